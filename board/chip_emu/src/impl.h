// Inside of the emulated chip: the CPU, the memory map, virtual time, events, the exception
// model and the peripheral units.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chip_emu/chip.h"
#include "elf_image.h"
#include "thumb_cycles.h"
#include "unit.h"

namespace chip_emu {

constexpr Cycles kNever = UINT64_MAX;
constexpr uint32_t kFlashSize = 128 * 1024;
constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 16 * 1024;
constexpr uint32_t kRowSize = 256;
constexpr uint32_t kPageSize = 64;
constexpr unsigned kIrqBase = 16;  // exception number of NVIC line 0
constexpr unsigned kSysTickExc = 15;
constexpr unsigned kPendSvExc = 14;
constexpr unsigned kSvcExc = 11;
constexpr unsigned kHardFaultExc = 3;
constexpr unsigned kThreadPriority = 4;  // below the lowest of the two priority bits

class Port;
class Gclk;
class Mclk;
class Oscctrl;
class Nvmctrl;
class Wdt;
class Tc0;
class SercomUsart;
class SercomI2cm;
class SysTick;
class Scb;
class Nvic;
class Osc32kctrl;
class Fdpll96m;

struct Impl {
  explicit Impl();
  ~Impl();

  // ---- image
  ElfImage elf;
  bool loaded = false;
  uint32_t area_base = kFlashSize - kFlashAreaBytes();
  // Flash reads need a wait state above this CPU clock (performance level 0, VDD > 2.7 V).
  static constexpr uint32_t kZeroWaitMaxHz = 7500000;
  // 1 wait state to the 12 MHz of PL0 (app note); above, only "2 or 3 beyond 28 MHz" is known:
  // 2 to 28 MHz and 3 beyond is the assumption.
  static constexpr uint32_t wait_states_needed(uint32_t hz) {
    return hz <= kZeroWaitMaxHz ? 0 : hz <= 12000000 ? 1 : hz <= 28000000 ? 2 : 3;
  }
  static constexpr uint32_t kFlashAreaBytes() { return board_host::kFlashAreaSize; }
  uint32_t stack_top = kRamBase + kRamSize;
  uint32_t static_end = kRamBase;    // end of .bss
  uint32_t default_handler = 0;      // the catch-all handler, if the image has one
  std::vector<uint8_t> flash_image;  // as loaded, for power-on
  std::string describe(uint32_t address) const;

  // ---- CPU
  uc_engine* uc = nullptr;
  uc_hook block_hook = 0;
  uc_hook default_hook = 0;
  uint32_t pc = 0;                            // where execution goes on
  std::vector<std::shared_ptr<void>> mapped;  // user data of the memory map's pages
  void create_cpu();
  uint32_t reg(int id) const;
  void set_reg(int id, uint32_t v);
  uint32_t mem32(uint32_t address) const;
  bool write_mem(uint32_t address, const void* data, size_t n);

  // ---- time
  Cycles now = 0;
  Cycles stop_at = 0;  // the block hook stops the CPU from here on
  uint64_t cpu_cycles = 0;
  uint32_t cpu_hz = 4000000;
  unsigned ticks_per_cycle = 2;  // 0: not a whole number, use the remainder below
  uint64_t tick_remainder = 0;
  uint32_t rws = 0;  // flash wait states
  void add_cycles(uint64_t c) {
    cpu_cycles += c;
    if (ticks_per_cycle != 0) {
      now += c * ticks_per_cycle;
    } else {
      add_cycles_slow(c);
    }
  }
  void add_cycles_slow(uint64_t c);
  void clock_changed();  // CPU clock or a generic clock moved
  Cycles time() const { return in_event ? event_time : now; }
  Cycles cycles_to_ticks(uint64_t c) const;

  // ---- per block
  struct CostEntry {
    uint32_t size = 0;
    BlockCost cost;
  };
  std::vector<CostEntry> cost_cache;  // by halfword of flash
  uint32_t pending_taken = 1;         // conditional branch target of the previous block
  bool watch_primask = false;
  uint32_t resume_pc = 0;   // set when the block hook stopped the CPU
  uint32_t exc_return = 0;  // set when a handler returned
  bool stop_request = false;
  const BlockCost& cost_of(uint32_t address, uint32_t size);
  void on_block(uint32_t address, uint32_t size);

  // ---- events
  struct Event {
    std::function<void()> fn;
  };
  std::map<std::pair<Cycles, Chip::EventId>, std::function<void()>> events;
  std::unordered_map<Chip::EventId, Cycles> event_at;
  Chip::EventId next_event = 1;
  bool in_event = false;
  Cycles event_time = 0;
  Chip::EventId schedule(Cycles at, std::function<void()> fn);
  void cancel(Chip::EventId& id);  // and sets it to 0
  Cycles next_event_time() const { return events.empty() ? kNever : events.begin()->first.first; }
  void run_due_events();

  // ---- exceptions
  struct Active {
    unsigned exc;
    unsigned priority;
    uint32_t exc_return;
    uint64_t cycles;  // of this run, nested handlers excluded
  };
  std::vector<Active> active;
  uint32_t irq_level = 0;    // lines raised by the models
  uint32_t irq_latched = 0;  // pended by a pulse or ISPR
  uint32_t irq_active = 0;
  uint32_t sys_pending = 0;  // bit per system exception number
  std::array<uint64_t, 48> exc_cycles{};
  std::array<uint64_t, 48> exc_runs{};
  uint32_t tc0_worst = 0;
  uint64_t tc0_total = 0;
  uint64_t tc0_runs = 0;
  uint32_t tc0_worst_latency = 0;
  Cycles tc0_compare_time = kNever;
  void set_irq(unsigned line, bool level);
  void pend_irq(unsigned line);
  void pend_system(unsigned exc);
  void irq_changed();  // something may be taken now
  unsigned priority_of(unsigned exc) const;
  int next_exception(unsigned below) const;  // pending exception above priority `below`, or -1
  unsigned execution_priority() const;
  bool take_exception_if_due();
  void enter(unsigned exc);
  void exception_return(uint32_t value);
  std::string frame_text() const;

  // ---- power, reset, failure
  bool powered = false;
  bool reset_pending = false;
  ResetCause reset_cause = ResetCause::PowerOn;
  ResetCause last_cause = ResetCause::PowerOn;
  uint32_t restarts = 0;
  std::string failure;
  void fail(const std::string& what);  // stops the run
  void fail_at(const std::string& what, uint32_t address);
  void request_reset(ResetCause cause);
  void reset_core();
  void power_on();
  void power_off();
  Cycles run_until(Cycles t);
  std::vector<std::function<void(ResetCause)>> reset_fns;
  std::vector<std::function<void()>> power_cut_fns;

  // ---- flash
  FlashArea area{};
  FILE* flash_file = nullptr;
  uint32_t cut_after = 0;
  std::vector<std::function<void(bool, uint32_t)>> flash_op_fns;
  void flash_op_done(bool erase, uint32_t address);
  bool flash_store(uint32_t address, unsigned size, uint32_t value);  // a CPU write to flash

  // ---- lines outside
  std::vector<std::function<void(const PinEdge&)>> edge_fns;
  std::vector<std::function<void(const SerialByte&)>> serial_out_fns;
  std::vector<std::function<void(const SerialByte&)>> serial_in_fns;
  std::function<uint8_t(Cycles, uint8_t)> serial_filter;
  std::string serial_text;
  uint64_t rx_line_free_thirds = 0;
  std::array<I2cDevice*, 128> i2c{};
  Cycles i2c_hang_at = kNever;
  uint64_t i2c_count = 0;

  // ---- units
  std::vector<std::unique_ptr<Unit>> units;
  Port* port = nullptr;
  Gclk* gclk = nullptr;
  Mclk* mclk = nullptr;
  Oscctrl* oscctrl = nullptr;
  Nvmctrl* nvmctrl = nullptr;
  Wdt* wdt = nullptr;
  Tc0* tc0 = nullptr;
  SercomUsart* usart = nullptr;
  SercomI2cm* i2cm = nullptr;
  SysTick* systick = nullptr;
  Scb* scb = nullptr;
  Nvic* nvic = nullptr;
  Osc32kctrl* osc32kctrl = nullptr;
  std::unique_ptr<Fdpll96m> dpll;
  Cycles crystal_start = kTickHz / 4;  // from XOSC32K's ENABLE to its first cycle; kNever: dead
  bool faults_to_image = false;        // a CPU fault enters the image's HardFault handler
  uint32_t fault_at = 0;               // pc of a fault to be taken by the image
  uint32_t vtor = 0;
  void create_units();
  uint32_t generator_hz(unsigned gen) const;
  uint32_t channel_hz(unsigned channel) const;  // 0 while the channel is off
  bool apb_on(unsigned bridge, unsigned bit) const;
};

}  // namespace chip_emu
