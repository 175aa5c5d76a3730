// The PC board: the firmware as a shared object on a thread of its own (FirmwareCpu), strictly
// alternating with the controlling thread, charging cycles to the chip's kernel at every call
// into the board; the board services of the firmware (pins, time, Serial1, Wire, the lock).
// Beside it, for whichever CPU runs: power and resets (PowerSequencer, power.h), the flash's
// outside world (FlashBacking, flash_backing.h) and real-time pacing (Pacer, pacer.h). One
// instance, `machine()`; everything here runs on the CPU thread, or on the controlling thread
// while the CPU thread waits.
#pragma once

#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/calls.h"
#include "board/chip_map.h"
#include "board_host/board.h"
#include "board_host/image_cycles.h"
#include "flash_backing.h"
#include "pacer.h"
#include "power.h"
#include "saml21_model/chip.h"

namespace board_host {
namespace detail {

// CPU time charged per operation, in cycles of the 8 MHz clock.
namespace cost {
constexpr Cycles kRegister = 10;
// Pin configuration and output: the image's own functions, from the cycle table.
Cycles pin_mode();
Cycles digital_write();
// The chip's SysTick handler, entry included.
Cycles systick();
constexpr Cycles kDigitalRead = 30;
constexpr Cycles kMillis = 20;
// A byte printed, into the transmit ring: the image's write and ring push (the print layer's
// loop over a string's characters, some 17 cycles a character there, is not charged).
Cycles uart_write();
constexpr Cycles kBegin = 200;
constexpr Cycles kLock = 6;
constexpr Cycles kFlashCall = 10;
// A word into the flash page buffer: the store alone. The loop that packs four bytes into each
// word is the caller's code, in its measured cycles, due at each store.
constexpr Cycles kFlashStore = 2;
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

// The hardware behind Serial1: SERCOM1's receiver with its two-byte buffer, served by line 9
// at priority 3 as the core does, and its transmitter fed from the firmware's ring.
class UartService final : public Unit, public UartReceiver, public UartTransmitter {
 public:
  static constexpr unsigned kIrq = board::chip_map::irq(board::chip_map::SERCOM1);

  UartService(UartLine& line, const bool& powered)
      : Unit("SERCOM1 (Serial1)", 0, 0), line_(line), powered_(powered) {}
  void reset() override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  int irq_line() const override { return kIrq; }
  bool irq_level() const override { return !rx_hw.empty() || tx_taken > 0; }
  bool rx_ready() const override { return powered_ && on; }
  void rx_byte(const SerialByte& s) override;
  int tx_next() override;

  bool on = false;
  std::deque<uint8_t> rx_hw;  // the receive buffer, two bytes deep
  // Bytes the transmitter took from the ring whose interrupt has not run yet: on the chip the
  // handler moves each byte from the ring into the data register.
  unsigned tx_taken = 0;

 private:
  UartLine& line_;
  const bool& powered_;
};

// The hardware behind Wire: SERCOM5 as the I2C master.
class WireService final : public Unit {
 public:
  explicit WireService(I2cBus& bus) : Unit("SERCOM5 (Wire)", 0, 0), bus_(bus) {}
  void reset() override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  bool on = false;

 private:
  I2cBus& bus_;
};

struct Machine;

// The firmware thread as the board's CPU (what cpu.h asks of any CPU).
class FirmwareCpu final : public Cpu {
 public:
  explicit FirmwareCpu(Machine& m) : m_(m) {}
  void attached() override;
  void start(bool power_on) override;
  void run_to(Cycles t) override;
  void power_cut() override;
  void flash_changed(uint32_t offset, uint32_t length) override;

 private:
  Machine& m_;
};

struct Machine {
  Machine();

  Chip& chip;
  Kernel& k;

  // ---- clock and call boundaries
  Cycles now() const { return k.now(); }
  Cycles target = 0;  // where run_until stops

  // Charges `c` cycles and runs what has come due. The hot path of the whole simulation.
  void step(Cycles c) {
    if (k.charge(c)) {
      slow_step();
    }
  }
  void slow_step();
  // A stretch of the firmware's own code: like step, but what comes due within it (a byte on
  // the line, the tick) runs at its time, as the chip interrupts its computation.
  void compute(Cycles c) {
    for (;;) {
      const Cycles now = k.now();
      const Cycles room = k.due() > now ? k.due() - now : 0;
      if (c <= room) {
        step(c);
        return;
      }
      step(room);
      c -= room;
    }
  }
  // Main-context wait: lets time pass up to t while events and interrupts run. Inline for
  // the common case of the bus: nothing comes due on the way, one jump.
  void idle_until(Cycles t) {
    if (t <= k.now()) {
      return;
    }
    if (t < k.due() && !k.attention() && t < kNever - 1) {
      k.jump_to(t);
      return;
    }
    idle_until_slow(t);
  }
  void idle_until_slow(Cycles t);
  // A row erase or page write holds the flash the CPU fetches from: until t the firmware and
  // its handlers stand still while the peripherals go on, and interrupts only pend (TC0's
  // compares over a stall make one tick). Then what is pending runs.
  void stall_for_flash();
  // The kernel runs freely while the firmware's constructors run: nothing can stop there.
  void update_limit() { k.set_limit(in_dlopen ? kNever : target); }

  // The firmware's own computation: the image's cycles of each firmware function, charged as
  // it returns (function_charges.cpp). Bound to the module after each load.
  void bind_function_costs();
  void unbind_function_costs();
  void function_entered(const void* fn);
  bool entering_handler = false;  // set while run_handler calls a vector, until it is entered
  void function_returned();
  void block_entered(uintptr_t block);
  // A function of the board layer called from the firmware (on the image, a function of the
  // cycle table): the caller's own cycles before it fall due.
  void board_function_called(const FunctionCost* callee);
  // Whether a function of the firmware module has the image's cycles in the table.
  bool has_function_cost(const void* fn) const;
  // The alarms' state as the tick's handler would find it (kStateKeyed), -1 while unknown.
  int alarm_state() const;
  // Whether the firmware code running is of a function charged piece by piece: the pieces hold
  // the image's own instructions, its register and flash accesses among them.
  bool in_pieces() const;

  // The clock as the shared code's calls see it.
  board::detail::CallClock call_clock_view{};

  // ---- pass trace
  bool yielded_in_pass = false;
  void trace(Trace kind, uint64_t a, uint64_t v) { k.trace(static_cast<uint32_t>(kind), a, v); }
  void begin_pass() {
    k.begin_pass();
    yielded_in_pass = false;
  }

  // ---- interrupts: the vector table of the firmware's handlers
  void (*vectors[32])() = {};
  void dispatch_irqs();
  void run_handler(unsigned line);
  // The latest stretch of handlers that, on the chip, keep the I2C master's own handler from
  // serving a byte: it shares their priority, so a byte ended meanwhile waits for the
  // stretch's end, and the bus with it. Handlers run back to back make one stretch.
  Cycles bus_held_from = kNever;
  Cycles bus_held_until = 0;

  // ---- power, reset and the CPU thread
  std::mutex mu;
  std::condition_variable cv;
  bool cpu_turn = false;
  std::thread cpu;
  bool cpu_started = false;
  jmp_buf top;
  bool boot_pending = false;
  bool boot_from_power_on = false;
  bool in_dlopen = false;
  std::function<void()>* job = nullptr;
  bool job_done = false;
  std::string firmware_path;
  void* handle = nullptr;
  void (*fw_setup)() = nullptr;
  void (*fw_loop)() = nullptr;
  uint8_t* fw_area = nullptr;
  uint8_t* fw_copy = nullptr;  // the second copy's area, when the firmware has one

  void hand_to_cpu();          // controller side
  void yield_to_controller();  // CPU side
  void check_reset() {
    if (k.reset_request() != ResetRequest::kNone && !in_dlopen) {
      longjmp(top, 1);
    }
  }
  void cpu_main();
  void boot();

  // ---- power and resets, for whichever CPU runs
  PowerSequencer power{chip};

  // ---- realtime pacing
  Pacer pacer;

  // ---- callbacks

  // ---- the services' hardware
  UartService uart{chip.uart, power.powered};
  WireService wire{chip.i2c};
  void uart_rx_isr();

  // ---- flash: the firmware's view of the areas, the backing file, the power cut
  // The CPU that runs the program: the firmware thread, or another (the chip emulator).
  FirmwareCpu firmware_cpu{*this};
  Cpu* active_cpu = &firmware_cpu;
  FlashBacking flash;  // the backing file, the listeners, the cuts armed on operations
  void flash_changed(bool erase, uint32_t offset, uint32_t length);
  void mirror_flash(uint32_t offset, uint32_t length);  // to the firmware's view and the file
  // Offset into the image (the copy's area from kFlashAreaSize on) of a firmware address.
  bool area_offset(const volatile void* p, uint32_t* offset) const;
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
