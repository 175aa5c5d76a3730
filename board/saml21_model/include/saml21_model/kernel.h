// The kernel of the simulated chip: the virtual clock, the event queue, the units with their
// deadlines, the unit table that reaches their registers by block address, the interrupt
// controller, reset requests and the idle leap. It names no peripheral and drives no CPU:
// whatever executes the program (the PC board's firmware thread, or an emulated core) charges
// the cycles it spends and runs what has come due.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <utility>
#include <vector>

#include "saml21_model/cycles.h"
#include "saml21_model/unit.h"

namespace board_host {

// A register write as the log keeps it.
struct RegWrite {
  Cycles time;
  uintptr_t address;  // on the PC: of the register cell in the host's block; else chip address
  uint32_t value;
  unsigned size;
};

// Units by block address. Adding a peripheral is one entry here (Kernel::attach).
class UnitTable {
 public:
  struct Entry {
    Unit* unit;
    uintptr_t host_block;  // the block object of board/include/board/registers.h on the PC, or 0
    uintptr_t log_base;    // what the log and forced bits key addresses by
  };

  void add(Unit& unit, const void* host_block);
  void remove(const Unit& unit);
  // The unit holding a chip address, with the offset into its block; null when none does.
  const Entry* find(uint32_t address, uint32_t* offset) const {
    for (const Entry& e : entries_) {
      if (address - e.unit->base() < e.unit->span()) {
        *offset = address - e.unit->base();
        return &e;
      }
    }
    return nullptr;
  }
  // The same for a register object of the host's blocks.
  const Entry* find_host(const void* reg, uint32_t* offset) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(reg);
    for (const Entry& e : entries_) {
      if (a - e.host_block < e.unit->span()) {
        *offset = static_cast<uint32_t>(a - e.host_block);
        return &e;
      }
    }
    return nullptr;
  }
  const std::vector<Entry>& entries() const { return entries_; }

  // Accesses through an entry: forced bits added to reads, writes logged.
  uint32_t read(const Entry& e, uint32_t offset, unsigned size) const;
  void write(const Entry& e, uint32_t offset, uint32_t value, unsigned size);

  // ---- the write log (on by default; a long simulation may switch it off)
  bool logging() const { return log_writes_; }
  void set_logging(bool on) { log_writes_ = on; }
  void log_write(Cycles time, uintptr_t address, uint32_t value, unsigned size) {
    if (log_writes_) {
      writes_.push_back(RegWrite{time, address, value, size});
    }
  }
  const std::vector<RegWrite>& writes() const { return writes_; }
  void clear_writes() { writes_.clear(); }

  // ---- bits a test forces to read as set, by log address
  void force(uintptr_t address, uint32_t bits);
  void release(uintptr_t address);
  uint32_t forced(uintptr_t address) const {
    for (const auto& f : forced_) {
      if (f.first == address) {
        return f.second;
      }
    }
    return 0;
  }
  void release_all() { forced_.clear(); }

 private:
  std::vector<Entry> entries_;
  std::vector<RegWrite> writes_;
  bool log_writes_ = true;
  std::vector<std::pair<uintptr_t, uint32_t>> forced_;
};

enum class ResetRequest : uint8_t { kNone, kWatchdog, kPowerOff };

// Lowest priority of the thread (main) context: above the four levels of the Cortex-M0+.
constexpr unsigned kThreadPriority = 4;

// The Cortex-M0+ interrupt controller: 32 lines, two priority bits each, and the priority
// the CPU runs at (with the interrupt lock of the firmware's main context).
class InterruptController {
 public:
  uint32_t enabled = 0;
  uint32_t pending = 0;
  uint32_t ipr[8] = {};
  unsigned exec_priority = kThreadPriority;
  unsigned lock_depth = 0;  // nesting of the firmware's interrupt lock: nothing runs while > 0

  unsigned priority_of(unsigned line) const { return (ipr[line / 4] >> ((line % 4) * 8 + 6)) & 3u; }
  // The pending enabled line of the highest priority (lowest line on a tie) if that priority
  // is above `current`; -1 otherwise.
  int highest(unsigned current) const {
    unsigned best = 32;
    unsigned best_priority = kThreadPriority;
    for (uint32_t left = pending & enabled; left != 0; left &= left - 1) {
      const auto line = static_cast<unsigned>(__builtin_ctz(left));
      if (priority_of(line) < best_priority) {
        best = line;
        best_priority = priority_of(line);
      }
    }
    return best < 32 && best_priority < current ? static_cast<int>(best) : -1;
  }
  void reset() { *this = InterruptController{}; }
};

// A pass of the main loop, as the idle leap sees it: a hash of every observable call of the
// pass, and whether anything in it changed state that the next pass would see (an effect).
struct PassRecord {
  bool valid = false;
  uint64_t hash = 0;
  uint64_t count = 0;
  Cycles start = 0;
  Cycles duration = 0;
  Cycles stable_until = kNever;
  bool effect = false;
};

class Kernel {
 public:
  using EventId = uint64_t;

  // ---------------------------------------------------------------- clock
  Cycles now() const { return now_; }
  // Earliest of the limit and the next event or unit deadline.
  Cycles due() const { return due_; }
  // Something other than time asks the CPU to look (a pended line, an unlocked lock).
  bool attention() const { return attention_; }
  void set_attention() { attention_ = true; }
  void clear_attention() { attention_ = false; }
  // The time at which the driving CPU wants control back (kNever: none).
  Cycles limit() const { return limit_; }
  void set_limit(Cycles t) {
    limit_ = t;
    recompute_due();
  }
  // Charges c cycles of the CPU; true when something may have come due (run_due next).
  bool charge(Cycles c) {
    now_ += c;
    return now_ >= due_ || attention_;
  }
  // Moves the clock to t (never back) without running anything: for waits whose end the
  // caller has checked against due().
  void jump_to(Cycles t) {
    if (t > now_) {
      now_ = t;
    }
  }
  // For another CPU: adds the cycles it executed and runs every event and deadline that came
  // due. Then query interrupts() and reset_request().
  void advance(Cycles c) {
    now_ += c;
    if (now_ >= due_) {
      run_due();
      recompute_due();
    }
  }
  // Runs every event and deadline due now, stopping at a power-off request.
  void run_due() {
    while (reset_ != ResetRequest::kPowerOff && run_one_due()) {
    }
  }
  // Runs the earliest event or unit deadline if it is due; false when none is.
  bool run_one_due();
  // Lets time pass up to t running everything due on the way (no CPU runs meanwhile).
  void run_to(Cycles t);
  Cycles next_event_time() const {
    const Cycles q = next_queue_time();
    const Cycles u = next_deadline();
    return q < u ? q : u;
  }
  Cycles next_queue_time() const { return events_.empty() ? kNever : events_.front().at; }
  Cycles next_deadline() const { return unit_due_; }
  void recompute_due() {
    const Cycles e = next_event_time();
    due_ = e < limit_ ? e : limit_;
  }
  // Time back to 0, every event dropped (a fresh simulation).
  void clear_time();

  // Raw clock cells, for the per-call accounting of the PC board's shared code.
  Cycles* now_cell() { return &now_; }
  const Cycles* due_cell() const { return &due_; }
  const bool* attention_cell() const { return &attention_; }

  // ---------------------------------------------------------------- events
  // fn runs once the clock has reached `at` (device models, the line services' bytes). While
  // it runs, event_time() is `at`.
  EventId schedule(Cycles at, std::function<void()> fn);
  void cancel(EventId id);
  bool in_event() const { return in_event_; }
  Cycles event_time() const { return event_time_; }
  void leave_events() { in_event_ = false; }  // a restart has unwound the event's frames

  // ---------------------------------------------------------------- units
  // Adds a unit: its deadline and interrupt line to the kernel, its block (if it has one) to
  // the table. host_block: its register object on the PC, or null.
  void attach(Unit& unit, const void* host_block = nullptr);
  // Takes a unit out again (its owner goes away: a second CPU's own units).
  void detach(Unit& unit);
  UnitTable& table() { return table_; }
  const UnitTable& table() const { return table_; }
  // Register access by chip address; an address no unit holds reads 0, ignores the write and
  // reports kUnclaimedAddress.
  uint32_t read(uint32_t address, unsigned size);
  void write(uint32_t address, uint32_t value, unsigned size);
  // A chip reset: every unit back to its reset state, the interrupt controller cleared.
  void reset_units();
  // A fresh simulation: every unit cleared.
  void clear_units();
  void add_timed(Unit& unit);
  void deadline_changed(Unit& unit) {
    if (unit.deadline_ < unit_due_ || (unit.deadline_ == unit_due_ &&
                                       (earliest_ == nullptr || unit.index_ < earliest_->index_))) {
      unit_due_ = unit.deadline_;
      earliest_ = &unit;
    } else if (earliest_ == &unit) {
      find_earliest();  // it moved later: another may come first now
    }
    if (unit.deadline_ < due_) {
      due_ = unit.deadline_;
    }
  }

  // ---------------------------------------------------------------- interrupts
  InterruptController& interrupts() { return irq_; }
  const InterruptController& interrupts() const { return irq_; }
  void pend(unsigned line) {
    irq_.pending |= 1u << line;
    attention_ = true;
  }
  // Clears the pending bit as the handler starts (the CPU took the line).
  void acknowledge(unsigned line) { irq_.pending &= ~(1u << line); }
  // Units whose line is `line` (or every line, for -1) pend again while their level is high.
  void reassert(int line);

  // ---------------------------------------------------------------- resets
  // Requested by a unit (watchdog) or the board (power); the CPU acts on it at its next
  // boundary and clears it.
  void request_reset(ResetRequest r) {
    reset_ = r;
    if (r == ResetRequest::kPowerOff) {
      attention_ = true;
    }
  }
  ResetRequest reset_request() const { return reset_; }
  void clear_reset_request() { reset_ = ResetRequest::kNone; }

  // ---------------------------------------------------------------- mistakes
  // The PC board sets none: a mistake changes nothing there. The chip emulator stops its run.
  void set_mistake_handler(std::function<void(const MistakeReport&)> fn) {
    mistake_fn_ = std::move(fn);
  }
  void report(const MistakeReport& m) const {
    if (mistake_fn_) {
      mistake_fn_(m);
    }
  }

  // ---------------------------------------------------------------- idle leap
  // The CPU marks the passes of the main loop; every observable call adds to the pass's hash.
  // When a pass without effect repeats the one before it exactly, end_pass skips as many
  // further passes as cannot change anything (up to the limit, the next event, each unit's
  // leap bound and the pass's own stable time) by moving the clock.
  void trace(uint32_t kind, uint64_t a, uint64_t v) {
    if (pass_.effect) {
      return;  // a pass with an effect is never compared
    }
    // One multiply on the running hash; the others do not wait for it.
    const uint64_t x = kind * 0x9E3779B97F4A7C15ull + a * 0xC2B2AE3D27D4EB4Full + v;
    pass_.hash = (pass_.hash ^ x) * 0x100000001B3ull;
    ++pass_.count;
  }
  void effect() { pass_.effect = true; }
  bool pass_has_effect() const { return pass_.effect; }
  const bool* pass_effect_cell() const { return &pass_.effect; }
  void stable_until(Cycles t) {
    if (t < pass_.stable_until) {
      pass_.stable_until = t;
    }
  }
  Cycles pass_start() const { return pass_.start; }
  void begin_pass();
  // no_compare: the pass must not be compared (the CPU gave control away during it).
  void end_pass(bool no_compare);
  void forget_pass() { prev_pass_.valid = false; }
  void set_leap(bool on) { leap_enabled_ = on; }
  Cycles leaped() const { return leaped_; }
  void clear_leaped() { leaped_ = 0; }

 private:
  struct QueuedEvent {
    Cycles at;
    EventId id;  // also the order of scheduling
    std::function<void()> fn;
  };
  static bool later(const QueuedEvent& a, const QueuedEvent& b) {
    return a.at != b.at ? a.at > b.at : a.id > b.id;
  }
  void pop_event();

  Cycles now_ = 0;
  Cycles limit_ = 0;
  Cycles due_ = 0;
  bool attention_ = false;
  // A binary heap, earliest (then first scheduled) on top. A cancelled event stays with an
  // empty function; the top is always a live one.
  std::vector<QueuedEvent> events_;
  EventId next_event_id_ = 1;
  bool in_event_ = false;
  Cycles event_time_ = 0;

  std::vector<Unit*> units_;  // in the order of attachment: a tie of deadlines goes to the first
  std::vector<Unit*> timed_;  // those that have set a deadline, in the same order
  // The earliest of their deadlines, and its unit (the first attached of a tie).
  Cycles unit_due_ = kNever;
  Unit* earliest_ = nullptr;
  void find_earliest();
  std::vector<Unit*> leapers_;  // those with a part in the idle leap
  // Units with an interrupt line. A line may have two: SERCOM1's register model and the PC
  // firmware's serial service, of which only the running CPU's is ever high.
  std::vector<std::pair<unsigned, const Unit*>> lines_;
  UnitTable table_;
  InterruptController irq_;
  ResetRequest reset_ = ResetRequest::kNone;
  std::function<void(const MistakeReport&)> mistake_fn_;

  PassRecord pass_;
  PassRecord prev_pass_;
  bool leap_enabled_ = true;
  Cycles leaped_ = 0;
};

inline Cycles Unit::now() const {
  return kernel_->now();
}
inline void Unit::set_deadline(Cycles t) {
  deadline_ = t;
  if (!timed_) {
    kernel_->add_timed(*this);
  }
  kernel_->deadline_changed(*this);
}
inline void Unit::pend_irq() {
  kernel_->pend(static_cast<unsigned>(irq_line()));
}

}  // namespace board_host
