// Inside of the emulator: the CPU, the memory map, the cycle count, the exception model, and
// the chip-only units, all on the board's kernel.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_host/board.h"
#include "chip_emu/chip.h"
#include "elf_image.h"
#include "m0plus/core.h"
#include "saml21_model/core/system_blocks.h"
#include "thumb_cycles.h"
#include "unit.h"

namespace chip_emu {

using board_host::kNever;
constexpr uint32_t kFlashSize = chip_map::kFlash.size;
constexpr uint32_t kRamBase = chip_map::kRam.base;
constexpr uint32_t kRamSize = chip_map::kRam.size;
constexpr uint32_t kTickHz = board_host::kCpuHz;  // the kernel counts cycles of 8 MHz
constexpr unsigned kIrqBase = 16;                 // exception number of NVIC line 0
constexpr unsigned kSysTickExc = 15;
constexpr unsigned kPendSvExc = 14;
constexpr unsigned kSvcExc = 11;
constexpr unsigned kHardFaultExc = 3;
constexpr unsigned kThreadPriority = board_host::kThreadPriority;
constexpr uint32_t kPaint = 0xDEADBEEF;  // RAM at power-on, for the stack's high-water mark
// Flash reads need a wait state above this CPU clock (performance level 0, VDD > 2.7 V).
constexpr uint32_t kZeroWaitMaxHz = 7500000;
// 1 wait state to the 12 MHz of PL0 (app note); above, only "2 or 3 beyond 28 MHz" is known:
// 2 to 28 MHz and 3 beyond is the assumption.
constexpr uint32_t wait_states_needed(uint32_t hz) {
  return hz <= kZeroWaitMaxHz ? 0 : hz <= 12000000 ? 1 : hz <= 28000000 ? 2 : 3;
}

// The CPU's registers as the exception model names them, on either engine.
enum CpuReg : int {
  kRegR0 = 0,
  kRegR12 = 12,
  kRegSp = 13,
  kRegLr = 14,
  kRegPc = 15,
  kRegXpsr,
  kRegIpsr,
  kRegPrimask,
  kRegControl,
};

class RaceWatch;
const char* exception_name(unsigned exc);
struct Impl;

// The emulator's exception state and clock as the core's SysTick and SCB see them.
class CoreView final : public board_host::CoreState {
 public:
  explicit CoreView(Impl& c) : c_(c) {}
  unsigned active_exception() const override;
  bool system_pending(unsigned exc) const override;
  void set_system_pending(unsigned exc, bool pending) override;
  uint32_t vtor() const override;
  void set_vtor(uint32_t v) override;
  void request_system_reset() override;
  Cycles cycles_to_ticks(uint64_t cycles) const override;

 private:
  Impl& c_;
};

struct Impl {
  explicit Impl(board_host::Board& b);
  ~Impl();

  board_host::Board& board;
  board_host::Chip& hw;  // the shared units and wires
  board_host::Kernel& k;

  // ---- image
  ElfImage elf;
  bool loaded = false;
  uint32_t area_base = kFlashSize - board_host::kFlashAreaSize;
  // The second copy's area, in the RWW section, when the image has one.
  uint32_t copy_base = board_host::Nvmctrl::kCopyBase;
  bool has_copy = false;
  uint32_t stack_top = kRamBase + kRamSize;
  uint32_t static_end = kRamBase;  // end of .bss
  uint32_t default_handler = 0;    // the catch-all handler, if the image has one
  std::vector<uint8_t> flash_image;
  std::string describe(uint32_t address) const;
  uint32_t reset_vectors() const;  // the vector table a reset starts from

  // ---- CPU: our own core, or Unicorn
  Engine engine = Engine::kM0plus;
  uc_engine* uc = nullptr;
  uint32_t pc = 0;                            // where execution goes on
  std::vector<std::shared_ptr<void>> mapped;  // user data of the memory map's pages
  std::vector<uint8_t> flash_mem;             // our core's memories
  std::vector<uint8_t> ram_mem;
  std::unique_ptr<m0plus::Bus> core_bus;
  std::unique_ptr<m0plus::Core> m0;
  // A profiler's observer on our core: the core runs an instruction at a time while it is set.
  std::function<void(uint32_t, uint64_t, unsigned)> m0_observer;
  uint64_t m0_charged = 0;           // of m0->cycles, what the kernel has been charged
  std::vector<uint32_t> mmio_pages;  // 1 KB pages that hold a unit, below the core's blocks
  // By 1 KB page of the peripheral region: 1 + the index in page_entries of the unit that
  // starts there, 0 for none (the same pages as mmio_pages, found without a search).
  std::vector<uint16_t> page_units;
  struct PageEntry {
    size_t index;  // in the kernel's table, as it was when the pages were listed
    const board_host::Unit* unit;
  };
  std::vector<PageEntry> page_entries;
  // The kernel's read and write of a register, the unit found by its page when it can be.
  uint32_t unit_read(uint32_t address, unsigned size);
  void unit_write(uint32_t address, uint32_t value, unsigned size);
  const board_host::UnitTable::Entry* unit_at(uint32_t address, uint32_t* offset) const;
  void create_cpu();
  void create_m0();
  uint32_t reg(int id) const;
  void set_reg(int id, uint32_t v);
  uint32_t mem32(uint32_t address) const;
  bool write_mem(uint32_t address, const void* data, size_t n);
  // A store to flash (the page buffer's write port); false: the run stops on it.
  bool store_to_flash(uint32_t address, unsigned size, uint32_t value);
  // A read of the read-while-write section, from the flash model.
  uint32_t rww_read(uint32_t address, unsigned size);
  // The register accesses outside RAM and flash, on either engine: checks, the unit, and what
  // a write may move (a clock, the flash timing, an interrupt).
  uint32_t bus_read(uint32_t address, unsigned size);
  void bus_write(uint32_t address, uint32_t value, unsigned size);
  bool mapped_page(uint32_t address) const;
  void sync_cycles();  // our core's cycles to the kernel and the running handler
  void run_m0();       // one batch of our core's instructions, and what stopped it
  void core_fault();   // our core stopped on a fault
  void hard_fault(const std::string& what, uint32_t address, uint32_t at);

  // ---- interrupt jitter: a seeded delay before a pending exception is taken
  uint64_t jitter_state = 0;  // 0: off
  unsigned jitter_max = 0;    // cycles
  uint64_t jitter_until = 0;  // m0->cycles at which the armed exception is taken
  bool jitter_armed = false;
  bool leap_loops = true;
  unsigned next_jitter();
  std::unique_ptr<RaceWatch> race;  // with the jitter: a missing interrupt lock stops the run

  // ---- time
  uint64_t cpu_cycles = 0;
  uint32_t cpu_hz = 4000000;
  unsigned ticks_per_cycle = 2;  // 0: not a whole number, carry the remainder below
  uint64_t tick_remainder = 0;
  uint32_t rws = 0;  // flash wait states
  Cycles time() const { return k.in_event() ? k.event_time() : k.now(); }
  void add_cycles(uint64_t c) {
    cpu_cycles += c;
    if (ticks_per_cycle != 0) {
      k.charge(c * ticks_per_cycle);
    } else {
      add_cycles_slow(c);
    }
  }
  void add_cycles_slow(uint64_t c);
  Cycles cycles_to_ticks(uint64_t c) const;
  void clock_changed();  // the chip's clock tree may have moved the CPU clock or a channel

  // ---- per block
  struct CostEntry {
    uint32_t size = 0;
    BlockCost cost;
  };
  std::vector<CostEntry> cost_cache;  // by halfword of flash
  uint32_t pending_taken = 1;         // conditional branch target of the previous block
  unsigned pending_cond = 16;         // its condition when it went to the next instruction
  uint32_t pending_word = 1;          // where the previous block went on inside a fetched word
  bool watch_primask = false;
  bool stop_request = false;
  uint32_t resume_pc = 0;   // set when the block hook stopped the CPU
  uint32_t exc_return = 0;  // set when a handler returned
  const BlockCost& cost_of(uint32_t address, uint32_t size);
  void on_block(uint32_t address, uint32_t size);
  // The running block's cycles are charged up to each bus access as it comes, so that a
  // peripheral sees the time of the instruction that reaches it, and the rest as the next
  // block starts (or the engine stops).
  uint32_t block_at = 0;
  uint32_t block_size = 0;
  uint32_t block_from = 0;   // offset where the search for its next access starts
  int64_t block_before = 0;  // its cycles ahead of its instructions' own (+1 taken, -RWS)
  uint64_t block_total = 0;
  uint64_t block_charged = 0;
  uint32_t block_prefix_fetches = 0;  // its words of code up to the last access found
  std::vector<uint8_t> block_code;    // its bytes once an access needed them
  void settle_block();
  void block_access(uint32_t address, bool single_cycle);

  // ---- exceptions
  struct Active {
    unsigned exc;
    unsigned priority;
    uint32_t exc_return;
    uint32_t frame;   // where the interrupted context is stacked
    uint64_t cycles;  // of this run, nested handlers excluded
  };
  std::vector<Active> active;
  uint32_t sys_pending = 0;  // bit per system exception number
  std::array<uint64_t, 48> exc_cycles{};
  std::array<uint64_t, 48> exc_runs{};
  uint32_t tc0_worst = 0;
  uint64_t tc0_total = 0;
  uint64_t tc0_runs = 0;
  uint32_t tc0_worst_latency = 0;
  Cycles tc0_compare_time = kNever;
  void pend_system(unsigned exc);
  void irq_changed() { stop_request = true; }  // look between two blocks
  unsigned priority_of(unsigned exc) const;
  int next_exception(unsigned below) const;
  unsigned execution_priority() const;
  void take_exception_if_due();
  void enter(unsigned exc);
  void activate(unsigned exc, uint32_t exc_return, uint32_t frame);
  void exception_return(uint32_t value);
  std::string frame_text() const;

  // ---- reset, failure
  std::string failure;
  void fail(const std::string& what);
  void fail_at(const std::string& what, uint32_t address);
  uint32_t code_pc() const;  // the instruction running, as near as the engine knows
  void reset_core(bool power_on, board_host::ResetCause cause = board_host::ResetCause::Watchdog);
  bool system_reset = false;  // SYSRESETREQ: the CPU restarts at its next boundary
  void request_system_reset();
  void run_to(Cycles t);
  // Between two runs of the CPU, on either engine: the events due, resets, the end of the
  // run, the exception to take.
  enum class Next : uint8_t { kExecute, kAgain, kReturn };
  Next between_runs(Cycles t);

  // ---- units
  std::vector<std::unique_ptr<Unit>> units;
  board_host::Port* port = nullptr;  // the chip's
  CoreView core_view{*this};
  std::unique_ptr<board_host::SysTick> systick;  // the core's own blocks
  std::unique_ptr<board_host::Scb> scb;
  unsigned clock_listener = 0;   // on the chip's clock tree while this emulator lives
  bool faults_to_image = false;  // a CPU fault enters the image's HardFault handler
  uint32_t fault_at = 0;         // pc of a fault to be taken by the image
  uint32_t vtor = 0;
  void create_units();
  uint32_t peek(uint32_t address, unsigned size);  // a register without side effects
  // The rate of a generic clock channel, from the chip's clock tree (0 while it is off).
  uint32_t channel_hz(unsigned channel) const { return hw.gclk.channel_hz(channel); }
  bool check_access(uint32_t address, uint32_t value, unsigned size, bool write);
  std::vector<uint8_t> page_slots;  // by 1 KB page of the peripherals: 1 + its block's id, or 0
};

}  // namespace chip_emu
