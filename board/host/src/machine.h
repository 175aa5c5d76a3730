// Inside of the simulated board: the virtual clock, the event queue, the interrupt controller,
// the CPU thread and the peripheral state. One instance, `machine()`; everything here runs on
// the CPU thread, or on the controlling thread while the CPU thread waits.
#pragma once

#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_detail.h"
#include "board_host/board.h"

namespace board_host {
namespace detail {

constexpr Cycles kNever = UINT64_MAX;

// CPU time charged per operation, in cycles of the 8 MHz clock.
namespace cost {
constexpr Cycles kRegister = 10;
constexpr Cycles kPinMode = 40;
constexpr Cycles kDigitalWrite = 30;
constexpr Cycles kDigitalRead = 30;
constexpr Cycles kMillis = 20;
constexpr Cycles kUartWrite = 30;
constexpr Cycles kUartCall = 20;
constexpr Cycles kBegin = 200;
constexpr Cycles kWireCall = 15;
constexpr Cycles kWireTransaction = 40;
constexpr Cycles kLock = 6;
constexpr Cycles kFlashCall = 10;
constexpr Cycles kLoopCall = 20;
constexpr Cycles kIrqEntry = 15;  // Cortex-M0+ entry and exit latency
constexpr Cycles kIrqExit = 15;
constexpr Cycles kUartRxIsr = 60;
}  // namespace cost

// Kinds of entries in a pass trace (what the idle leap compares).
enum class Trace : uint32_t {
  kPinMode = 1,
  kDigitalWrite,
  kDigitalRead,
  kMillis,
  kUartWrite,
  kCommonCall,
  kRegRead,
  kRegWrite,
  kLock,
  kUnlock,
  kFlash,
  kI2c,
  kBegin,
};

constexpr uint32_t kFlashBase = 0x0001F000;  // row-aligned, inside the 128 KB of the chip
constexpr uint32_t kPageSize = 64;
constexpr uint32_t kRowSize = 256;
constexpr unsigned kUartIrq = 9;  // SERCOM1
constexpr unsigned kThreadPriority = 4;

enum class Reset { kNone, kWatchdog, kPowerOff };

struct Pin {
  uint32_t mode = 0;
  int out = 0;
  int driven = -1;
};

struct Tc0State {
  uint32_t ctrla = 0;
  uint8_t ctrlb = 0;
  uint16_t evctrl = 0;
  uint8_t inten = 0;
  uint8_t intflag = 0;
  uint8_t wave = 0;
  uint16_t cc[2] = {0, 0};
  Cycles swrst_until = 0;
  Cycles enable_until = 0;
  Cycles cc0_until = 0;
  Cycles other_until = 0;
  bool running = false;
  Cycles period_start = 0;
  Cycles next_compare = UINT64_MAX;  // a slot of its own: it comes every millisecond
};

struct WdtState {
  uint8_t ctrla = 0;
  uint8_t config = 0xBB;
  uint8_t ewctrl = 0x0B;
  uint8_t inten = 0;
  uint8_t intflag = 0;
  Cycles enable_until = 0;
  Cycles wen_until = 0;
  Cycles clear_until = 0;
  bool running = false;
  bool locked = false;  // ALWAYSON
  Cycles timeout_at = kNever;
  Cycles ew_at = kNever;
};

struct NvmState {
  uint32_t ctrlb = 0x80;
  uint32_t addr = 0;
  uint8_t inten = 0;
  uint8_t error = 0;
  Cycles ready_at = 0;
  std::array<uint8_t, kPageSize> page_buffer{};
  uint32_t page_buffer_address = 0;  // flash byte address of the page last loaded
};

struct GclkChannel {
  uint32_t value = 0;  // as written
  bool chen = false;   // as it reads back
  Cycles settle_at = 0;
};

// A pass of loop(), as the idle leap sees it.
struct PassRecord {
  bool valid = false;
  uint64_t hash = 0;
  uint64_t count = 0;
  Cycles start = 0;
  Cycles duration = 0;
  Cycles stable_until = kNever;
  bool effect = false;
  unsigned kicks = 0;
  Cycles kick_offset[4] = {};
};

struct Machine {
  Machine();

  // ---- clock and call boundaries
  Cycles now = 0;
  Cycles target = 0;
  Cycles due = 0;  // earliest of target and the next event
  bool irq_check = false;

  // Charges `c` cycles and runs what has come due. The hot path of the whole simulation.
  void step(Cycles c) {
    now += c;
    if (now >= due || irq_check) {
      slow_step();
    }
  }
  void slow_step();
  // Main-context wait: lets time pass up to t while events and interrupts run. Inline for
  // the common case of the bus: nothing comes due on the way, one jump.
  void idle_until(Cycles t) {
    if (t <= now) {
      return;
    }
    if (t < due && !irq_check && t < kNever - 1) {
      now = t;
      return;
    }
    idle_until_slow(t);
  }
  void idle_until_slow(Cycles t);
  void recompute_due();

  // The clock as the shared code's calls see it.
  board::detail::CallClock call_clock_view{};

  // ---- pass trace
  PassRecord pass;
  PassRecord prev_pass;
  bool leap_enabled = getenv("IMPACT_NO_LEAP") == nullptr;  // the variable helps a diagnosis
  Cycles leaped = 0;
  void trace(Trace kind, uint64_t a, uint64_t v) {
    if (pass.effect) {
      return;  // a pass with an effect is never compared
    }
    // One multiply on the running hash; the others do not wait for it.
    const uint64_t x =
        static_cast<uint64_t>(kind) * 0x9E3779B97F4A7C15ull + a * 0xC2B2AE3D27D4EB4Full + v;
    pass.hash = (pass.hash ^ x) * 0x100000001B3ull;
    ++pass.count;
  }
  void effect() { pass.effect = true; }
  void stable_until(Cycles t) {
    if (t < pass.stable_until) {
      pass.stable_until = t;
    }
  }
  void begin_pass();
  void end_pass();

  // ---- events
  // A binary heap in a vector, earliest (then first scheduled) on top. The functions of the
  // models are small enough to live inside std::function: scheduling allocates nothing once
  // the vector has grown. A cancelled event stays with an empty function; the top is always
  // a live one.
  struct QueuedEvent {
    Cycles at;
    Board::EventId id;  // also the order of scheduling
    std::function<void()> fn;
  };
  static bool later(const QueuedEvent& a, const QueuedEvent& b) {
    return a.at != b.at ? a.at > b.at : a.id > b.id;
  }
  std::vector<QueuedEvent> events;
  Board::EventId next_event_id = 1;
  bool in_event = false;
  Cycles event_time = 0;
  Board::EventId schedule(Cycles at, std::function<void()> fn);
  void cancel(Board::EventId id);
  void pop_event();
  Cycles next_queue_time() const { return events.empty() ? kNever : events.front().at; }
  Cycles next_event_time() const {  // queue, TC0 and watchdog
    const Cycles q = next_queue_time();
    const Cycles w = wdt_next();
    const Cycles t = q < w ? q : w;
    return t < tc0.next_compare ? t : tc0.next_compare;
  }
  bool run_one_due_event();
  void clear_events();

  // ---- interrupt controller
  uint32_t nvic_enabled = 0;
  uint32_t nvic_pending = 0;
  uint32_t nvic_ipr[8] = {};
  unsigned exec_priority = kThreadPriority;
  unsigned lock_depth = 0;
  unsigned priority_of(unsigned line) const {
    return (nvic_ipr[line / 4] >> ((line % 4) * 8 + 6)) & 3u;
  }
  void pend(unsigned line) {
    nvic_pending |= 1u << line;
    irq_check = true;
  }
  void dispatch_irqs();
  void run_handler(unsigned line);
  void reassert_level_irqs(unsigned line);

  // ---- power, reset and the CPU thread
  std::mutex mu;
  std::condition_variable cv;
  bool cpu_turn = false;
  std::thread cpu;
  bool cpu_started = false;
  jmp_buf top;
  bool powered = false;
  bool boot_pending = false;
  bool boot_from_power_on = false;
  Reset reset_request = Reset::kNone;
  bool in_dlopen = false;
  bool yielded_in_pass = false;
  uint32_t restarts = 0;
  ResetCause last_cause = ResetCause::PowerOn;
  Cycles boot_time = 0;
  std::function<void()>* job = nullptr;
  bool job_done = false;
  std::string firmware_path;
  void* handle = nullptr;
  void (*fw_setup)() = nullptr;
  void (*fw_loop)() = nullptr;
  void (*fw_tc0)() = nullptr;
  void (*fw_wdt)() = nullptr;
  uint8_t* fw_area = nullptr;
  uint8_t* fw_copy = nullptr;  // the second copy's area, when the firmware has one

  void hand_to_cpu();          // controller side
  void yield_to_controller();  // CPU side
  void check_reset() {
    if (reset_request != Reset::kNone && !in_dlopen) {
      longjmp(top, 1);
    }
  }
  void request_watchdog_reset() { reset_request = Reset::kWatchdog; }
  void cut_power();  // from either thread; the caller makes the CPU unwind
  void cpu_main();
  void boot();
  void reset_peripherals();

  // ---- realtime pacing
  bool realtime = false;
  Cycles realtime_virtual_start = 0;
  uint64_t realtime_wall_start_ns = 0;

  // ---- callbacks
  std::vector<std::function<void(ResetCause)>> reset_fns;
  std::vector<std::function<void()>> power_cut_fns;
  std::vector<std::function<void(const PinEdge&)>> edge_fns;
  std::vector<std::function<void(const SerialByte&)>> serial_out_fns;
  std::vector<std::function<void(const SerialByte&)>> serial_in_fns;
  std::function<uint8_t(Cycles, uint8_t)> serial_filter;
  std::vector<std::function<void(bool, uint32_t)>> flash_op_fns;

  // ---- pins
  std::array<Pin, 32> pins{};
  std::vector<PinEdge> edges;
  int level(uint32_t pin) const {
    const Pin& p = pins[pin];
    if (p.mode == 1) {  // OUTPUT
      return p.out;
    }
    if (p.driven >= 0) {
      return p.driven;
    }
    return p.mode == 2 ? 1 : 0;  // INPUT_PULLUP
  }
  // Logs an edge when a device-side change moves the level of a pin that is or was an output.
  void note_level(uint32_t pin, int before, bool output_involved);

  // ---- serial line
  bool uart_on = false;
  std::vector<SerialByte> serial_out;
  bool tx_busy = false;
  bool tx_busy_follow = false;  // start_tx called at the end of a byte
  uint8_t tx_shift = 0;
  uint64_t tx_line_free_thirds = 0;  // in thirds of a cycle: a bit is exactly 625 of them
  Board::EventId tx_event = 0;
  std::deque<SerialByte> rx_line;  // bytes on their way from the PC, by arrival time
  uint64_t rx_line_free_thirds = 0;
  Board::EventId rx_event = 0;
  std::deque<uint8_t> rx_hw;  // SERCOM receive buffer, two bytes deep
  void start_tx();
  void tx_done();
  void rx_arrive();
  void schedule_rx();
  void uart_rx_isr();

  // ---- I2C
  std::array<I2cDevice*, 256> i2c_devices{};  // by address; null: nothing answers
  std::vector<I2cTransaction> i2c_log;
  bool log_i2c = true;
  // The transaction in progress: its log entry, or a scratch record while the log is off.
  static constexpr size_t kNoEntry = SIZE_MAX;
  size_t i2c_entry = kNoEntry;
  I2cTransaction i2c_scratch;
  I2cTransaction& i2c_begin();
  I2cTransaction& i2c_current() {
    return i2c_entry < i2c_log.size() ? i2c_log[i2c_entry] : i2c_scratch;
  }
  void i2c_end() { i2c_entry = kNoEntry; }
  void clear_i2c_log();
  Cycles hang_at = kNever;
  bool i2c_on = false;

  // ---- register log and forced bits
  bool log_reg_writes = true;
  std::vector<Board::RegWrite> reg_writes;
  std::vector<std::pair<uintptr_t, uint32_t>> forced;
  uint32_t forced_bits(const void* reg) const;

  // ---- peripherals
  Tc0State tc0;
  WdtState wdt;
  NvmState nvm;
  std::array<GclkChannel, 36> gclk{};
  void tc0_update_running();
  void tc0_schedule_compare();
  void tc0_compare();
  void tc0_irq_level();
  Cycles tc0_prescale() const;
  Cycles tc0_period() const;
  void wdt_start_period();
  void wdt_stop();
  void wdt_fire();
  Cycles wdt_next() const { return wdt.ew_at < wdt.timeout_at ? wdt.ew_at : wdt.timeout_at; }
  void wdt_apply_forced();

  // ---- flash
  // Offsets below kFlashAreaSize are in the primary area, the next kFlashAreaSize in the copy's.
  FlashArea flash{};
  FlashArea flash_copy{};
  uint8_t* flash_at(uint32_t offset) {
    return offset < kFlashAreaSize ? flash.data() + offset
                                   : flash_copy.data() + (offset - kFlashAreaSize);
  }
  FILE* flash_file = nullptr;
  bool flash_file_short = false;  // a file of one area, that grows at the first write of the copy
  uint32_t row_erases = 0;
  uint32_t page_writes = 0;
  uint32_t cut_after = 0;  // 0: off
  void flash_changed(uint32_t offset, uint32_t length, bool erase);
  void nvm_command(uint16_t value);
  bool area_offset(const volatile void* p, uint32_t* offset) const;

  uint32_t reg_read(const void* reg, unsigned size);
  void reg_write(void* reg, uint32_t value, unsigned size);
};

extern Machine* const the_machine;
inline Machine& machine() {
  return *the_machine;
}

// Register reads from the controlling thread (a test looking at a register) cost nothing and
// run nothing.
extern thread_local bool on_cpu_thread;

}  // namespace detail
}  // namespace board_host
