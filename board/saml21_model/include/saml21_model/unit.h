// A peripheral model of the simulated chip: its own state, one reset, register handlers by
// offset into its block, a deadline and an interrupt line. The kernel runs the unit when its
// deadline comes and asks it for its line level; the unit table reaches its registers by the
// chip's address of the block (and, on the PC, by the host's register object).
#pragma once

#include <stdint.h>

#include <string>

#include "saml21_model/cycles.h"

namespace board_host {

class Kernel;

// A mistake of the program, seen at a register. The PC board keeps going as the chip would
// (the access reads 0 or changes nothing); the chip emulator stops the run on it.
enum class Mistake : uint8_t {
  kUnclaimedAddress,  // no unit holds the address, or the unit has no register there
  kReservedField,     // a reserved value or bit written
  kEnableProtected,   // a field written while the peripheral's enable protects it
  // A flash erase or page write outside the storage rows (address: the row or page), which on
  // the chip would destroy the code or data there; or one given by the other section's command
  // (an erase of the RWW section by ER, of the main array by RWWEEER).
  kFlashOutsideStorage,
  kFlashWrongSection,
  kWrongWidth,  // a register accessed with a width it does not have
  kReadOnly,    // a write to a register that only reads
  kSyncBusy,    // a write while the register's synchronisation is still busy
  kRule,        // a rule of the peripheral broken (the report's text names it)
};

struct MistakeReport {
  Cycles time;
  Mistake kind;
  const char* unit;  // null for an unclaimed address
  uint32_t address;  // chip address
  uint32_t value;    // written value (0 for a read)
  unsigned size;     // 1, 2 or 4
  bool write;
  const char* reg = nullptr;  // the register's name, where the unit has one there
  uint32_t bits = 0;          // the offending bits (reserved, enable-protected, busy)
  std::string rule{};         // kRule: what the chip requires
};

const char* mistake_name(Mistake kind);
// The report as one sentence, the same for every unit: what was done, to which register, and
// the rule it breaks.
std::string mistake_text(const MistakeReport& m);

class Unit {
 public:
  // base and span: the register block at the chip's address (span 0: a unit without registers,
  // such as the serial line service of the PC board).
  Unit(const char* name, uint32_t base, uint32_t span) : name_(name), base_(base), span_(span) {}
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  const char* name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t span() const { return span_; }

  // State of a chip reset (power-on or watchdog).
  virtual void reset() = 0;
  // State of a fresh simulation: reset, and whatever survives a chip reset cleared too
  // (counters, logs).
  virtual void clear() { reset(); }

  // Register access at `offset` into the block, 1, 2 or 4 bytes; the kernel's time is the
  // access's time.
  virtual uint32_t read(uint32_t offset, unsigned size) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;

  // The next time the unit must run (kNever: none). The kernel calls on_deadline() once its
  // clock has reached it; the unit then sets its next deadline.
  Cycles deadline() const { return deadline_; }
  virtual void on_deadline() {}

  // Interrupt line of the unit (-1: none) and its level. Lines are levels: a line still high
  // after its handler or after a clear of its pending bit pends again.
  virtual int irq_line() const { return -1; }
  virtual bool irq_level() const { return false; }

  // Idle leap: the kernel may skip passes of the main loop that repeat exactly; no pass skipped
  // goes past a unit's deadline. A unit whose part in a pass the leap must replay instead
  // calls take_part_in_leap() in its constructor and gets: pass_begin at the start of each
  // pass; leap_bound, the time before which skipping passes of this length cannot change what
  // the unit does (default: its deadline); leap, its share of `passes` skipped passes of
  // `length` cycles, the first starting at `first`.
  virtual void pass_begin(Cycles start) { (void)start; }
  virtual Cycles leap_bound(Cycles length) const {
    (void)length;
    return deadline_;
  }
  virtual void leap(Cycles first, Cycles length, Cycles passes) {
    (void)first;
    (void)length;
    (void)passes;
  }

 protected:
  ~Unit() = default;
  Kernel& kernel() const { return *kernel_; }
  void take_part_in_leap() { leap_hooks_ = true; }
  Cycles now() const;
  void set_deadline(Cycles t);
  void pend_irq();  // pends irq_line()
  // A register this unit does not hold, or a mistake in a write to one it holds.
  void report(Mistake kind, uint32_t offset, uint32_t value, unsigned size, bool write) const;
  void report(const MistakeReport& m) const;
  // Address of the register at `offset` in the write log and the forced bits.
  uintptr_t log_address(uint32_t offset) const {
    return (host_block_ != 0 ? host_block_ : base_) + offset;
  }
  // Bits of the register at `offset` that a test forces to read as set.
  uint32_t forced(uint32_t offset) const;

 private:
  friend class Kernel;
  friend class UnitTable;
  const char* name_;
  uint32_t base_;
  uint32_t span_;
  Kernel* kernel_ = nullptr;
  uintptr_t host_block_ = 0;  // the register block object on the PC, 0 for none
  Cycles deadline_ = kNever;
  unsigned index_ = 0;  // order of attachment
  bool timed_ = false;  // among the kernel's units with deadlines
  bool leap_hooks_ = false;
};

}  // namespace board_host
