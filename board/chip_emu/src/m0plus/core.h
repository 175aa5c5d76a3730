// A Cortex-M0+ core: the ARMv6-M Thumb instruction set and nothing beyond it, with the
// processor's cycle count per instruction and its faults. The core executes; the exception
// model around it (what is pending, stacking, priorities) belongs to its owner, which it stops
// for at an exception return, a fault or a request of the bus.
//
// Memory: flash and RAM are arrays the core reads and writes directly; every other address goes
// to the Bus. Instructions in flash are decoded once per address and kept until the flash
// bytes under them change (invalidate()).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace m0plus {

// Where the core's accesses outside flash and RAM go (peripherals, the core's own blocks, and
// addresses nothing holds), and the stores into flash (the flash controller's page buffer).
class Bus {
 public:
  virtual ~Bus() = default;
  virtual uint32_t read(uint32_t address, unsigned size) = 0;
  virtual void write(uint32_t address, uint32_t value, unsigned size) = 0;
  virtual void flash_write(uint32_t address, uint32_t value, unsigned size) = 0;
};

// Sees every RAM access while set (Core::watch), for tools that look for races.
class RamWatch {
 public:
  virtual ~RamWatch() = default;
  virtual void ram_access(uint32_t address, unsigned size, bool write, uint32_t pc) = 0;
};

// A peripheral behind an APB bridge makes the access wait for the bridge: no fact sheet gives
// the count, 2 cycles is the estimate.
constexpr unsigned kApbWaitCycles = 2;

// The Cortex-M0+ cycles of one instruction with no wait state (a conditional branch not
// taken), and its size in bytes: the timing table both engines charge by.
struct Timing {
  unsigned cycles;
  unsigned size;
};
Timing instruction_timing(uint32_t hw1, uint32_t hw2);

// What makes ARMv6-M raise a HardFault from the instruction stream.
enum class Fault : uint8_t {
  kNone,
  kUndefined,       // an encoding the Cortex-M0+ does not have
  kUnaligned,       // a halfword or word access off its boundary
  kExecuteNever,    // an instruction fetch from a region that cannot hold code
  kInvalidState,    // execution with the Thumb bit clear (a branch to an even address)
  kBreakpoint,      // BKPT with no debugger attached
  kSupervisorCall,  // SVC: the owner decides whether it is taken or escalates
  kUnmodelled,      // legal, but outside what this core models (the process stack)
};

const char* fault_name(Fault f);

enum class Stop : uint8_t {
  kBudget,     // the cycles asked for are spent
  kRequested,  // request_stop(): something outside the core wants to look
  kExcReturn,  // a handler branched to an EXC_RETURN value: exc_return()
  kFault,      // fault(), fault_pc(), fault_address()
  kSleep,      // WFI or WFE: nothing to do until an interrupt
};

// Memory map and bus timing of the SAML21: which regions are which, and what an access costs.
struct MemoryMap {
  const uint8_t* flash = nullptr;
  uint32_t flash_size = 0;
  uint8_t* ram = nullptr;
  uint32_t ram_base = 0;
  uint32_t ram_size = 0;
};

class Core {
 public:
  Core(const MemoryMap& map, Bus& bus);

  // ---- registers
  uint32_t r[16] = {};  // r[13] is the current stack pointer, r[15] the next instruction
  bool n = false, z = false, c = false, v = false;
  uint32_t ipsr = 0;
  uint32_t primask = 0;
  uint32_t control = 0;  // nPRIV (bit 0); the main stack only (SPSEL stays 0)
  uint32_t psp = 0;      // written and read back by MSR/MRS, never used as the stack
  bool thumb = true;     // EPSR.T: clear after a branch to an even address
  bool event = false;    // the event register of WFE and SEV
  uint32_t xpsr() const;
  void set_xpsr(uint32_t v);

  // ---- execution
  uint64_t cycles = 0;        // CPU cycles executed since the counter was last set
  uint64_t retired = 0;       // instructions completed
  RamWatch* watch = nullptr;  // every RAM access while set
  // Leaps over polling loops (on unless cleared): a turn that stored nothing, touched no
  // peripheral and left every register and flag as it found them is repeated, turn for turn,
  // until something outside the core changes memory, which only an interrupt does, so the
  // core charges the turns up to the budget at once. The stop comes at the same instruction
  // boundary as if each turn had run.
  bool leap = true;
  uint64_t leaped_cycles = 0;  // of `cycles`, how many were leaped
  // The registers or memory changed from outside (an exception entered or returned, a
  // reset): the turn being watched is not a turn of the loop any more.
  void break_turn() { turn_start_ = ~0u; }
  unsigned wait_states = 0;  // of every flash access (NVMCTRL.CTRLB.RWS)
  // Runs until `cycles` reaches `until` or a stop; instructions run whole.
  Stop run(uint64_t until);
  // One instruction, whatever the budget.
  Stop step() { return run(cycles + 1); }
  void request_stop() { stop_ = true; }
  // The instruction running now (during a bus access) or last run.
  uint32_t executing() const { return executing_; }

  uint32_t exc_return() const { return exc_return_; }
  Fault fault() const { return fault_; }
  uint32_t fault_pc() const { return fault_pc_; }            // the instruction that faulted
  uint32_t fault_address() const { return fault_address_; }  // the access or branch target
  uint32_t fault_instruction() const { return fault_insn_; }
  void clear_fault() { fault_ = Fault::kNone; }
  // The instruction at `pc` as it sits in memory (a 32-bit one with its first halfword high).
  uint32_t instruction_at(uint32_t pc) const;

  // Flash bytes changed under these addresses: their instructions are decoded again.
  void invalidate(uint32_t address, uint32_t length);
  void invalidate_all();

  // ---- memory, outside execution (the exception model's stacking, tests)
  bool read32(uint32_t address, uint32_t* v) const;
  bool write32(uint32_t address, uint32_t v);

 private:
  friend Timing instruction_timing(uint32_t hw1, uint32_t hw2);
  // One instruction as decoded: what it does, its registers, its immediate and its cycles on
  // the Cortex-M0+ with no wait state.
  struct Decoded {
    uint8_t op = 0;  // 0: not decoded yet
    uint8_t a = 0, b = 0, c = 0;
    uint8_t cycles = 1;
    uint8_t size = 2;
    int32_t imm = 0;
  };
  static Decoded decode(uint32_t hw1, uint32_t hw2);
  const Decoded* fetch(uint32_t pc, Decoded* scratch, uint64_t* cyc);
  bool load_fast(uint32_t address, unsigned size, uint32_t* v) const;
  bool store_fast(uint32_t address, uint32_t value, unsigned size);
  bool load(uint32_t address, unsigned size, uint32_t* v);
  bool store(uint32_t address, uint32_t value, unsigned size);
  bool load_slow(uint32_t address, unsigned size, uint32_t* v);
  bool store_slow(uint32_t address, uint32_t value, unsigned size);
  void branch(uint32_t target) {
    r[15] = target;
    fetched_ = ~0u;
  }
  void backward_branch(uint32_t target, uint64_t until);
  void touched() { turn_clean_ = false; }  // a store or a peripheral access in this turn
  bool interworking_branch(uint32_t target);
  void raise(Fault f, uint32_t address);

  MemoryMap map_;
  Bus& bus_;
  std::vector<Decoded> decoded_;  // by halfword of flash
  uint32_t fetched_ = ~0u;        // word address of the last fetch from flash
  bool stop_ = false;
  // The turn of a candidate polling loop: where it starts and the state it started with.
  uint32_t turn_start_ = ~0u;
  bool turn_clean_ = false;
  uint32_t turn_regs_[15] = {};
  uint32_t turn_flags_ = 0;
  uint64_t turn_cycles_ = 0;
  uint64_t turn_retired_ = 0;
  uint64_t until_ = 0;
  uint32_t executing_ = 0;
  Stop why_ = Stop::kBudget;
  uint32_t exc_return_ = 0;
  Fault fault_ = Fault::kNone;
  uint32_t fault_pc_ = 0;
  uint32_t fault_address_ = 0;
  uint32_t fault_insn_ = 0;
};

}  // namespace m0plus
