// The kernel: events and deadlines, the unit table, interrupt levels, and the idle leap.
#include "saml21_model/kernel.h"

#include <algorithm>

namespace board_host {

const char* mistake_name(Mistake kind) {
  switch (kind) {
    case Mistake::kUnclaimedAddress:
      return "unclaimed address";
    case Mistake::kReservedField:
      return "reserved field";
    case Mistake::kEnableProtected:
      return "enable-protected write";
    case Mistake::kFlashOutsideStorage:
      return "flash erase or page write outside the storage rows (on the chip it destroys the "
             "code or data there)";
    case Mistake::kFlashWrongSection:
      return "flash erase or page write by the other section's command (the RWW section takes "
             "RWWEEER and RWWEEWP, the main array ER and WP)";
    case Mistake::kWrongWidth:
      return "wrong width";
    case Mistake::kReadOnly:
      return "read-only register";
    case Mistake::kSyncBusy:
      return "write during synchronisation";
    case Mistake::kRule:
      return "rule";
  }
  return "mistake";
}

// The offset is turned into an absolute address and the kernel's time is added, so a unit names
// only its own offset.
void Unit::report(Mistake kind, uint32_t offset, uint32_t value, unsigned size, bool write) const {
  kernel_->report(MistakeReport{kernel_->now(), kind, name_, base_ + offset, value, size, write});
}

void Unit::report(const MistakeReport& m) const {
  kernel_->report(m);
}

uint32_t Unit::forced(uint32_t offset) const {
  return kernel_->table().forced(log_address(offset));
}

// ---------------------------------------------------------------- unit table

void UnitTable::add(Unit& unit, const void* host_block) {
  // A unit with a host block is logged and forced under that block's address, one without under
  // its own base. Keys for force() and release() must follow the same choice.
  unit.host_block_ = reinterpret_cast<uintptr_t>(host_block);
  const uintptr_t log_base = unit.host_block_ != 0 ? unit.host_block_ : unit.base();
  entries_.push_back(Entry{&unit, unit.host_block_, log_base});
}

void UnitTable::remove(const Unit& unit) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.unit == &unit; }),
                 entries_.end());
}

// Forced bits are ORed over the unit's answer, so forcing can set a bit but not clear one, and the
// unit's own read still runs.
uint32_t UnitTable::read(const Entry& e, uint32_t offset, unsigned size) const {
  return e.unit->read(offset, size) | forced(e.log_base + offset);
}

void UnitTable::write(const Entry& e, uint32_t offset, uint32_t value, unsigned size) {
  // The log is called before the unit acts, so a write that the unit goes on to refuse is passed
  // to it too.
  log_write(e.unit->kernel().now(), e.log_base + offset, value, size);
  e.unit->write(offset, value, size);
}

// Calls for one address add up: forcing 0x1 and then 0x4 gives 0x5. A single release() drops them
// both.
void UnitTable::force(uintptr_t address, uint32_t bits) {
  for (auto& f : forced_) {
    if (f.first == address) {
      f.second |= bits;
      return;
    }
  }
  forced_.emplace_back(address, bits);
}

void UnitTable::release(uintptr_t address) {
  for (size_t i = 0; i < forced_.size(); ++i) {
    if (forced_[i].first == address) {
      forced_.erase(forced_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// ---------------------------------------------------------------- units

void Kernel::attach(Unit& unit, const void* host_block) {
  unit.kernel_ = this;
  unit.index_ = static_cast<unsigned>(units_.size());
  units_.push_back(&unit);
  if (unit.leap_hooks_) {
    leapers_.push_back(&unit);
  }
  // A negative line means no interrupt. Several units may share a line, as each gets its own pair
  // here.
  if (unit.irq_line() >= 0 && unit.irq_line() < 32) {
    lines_.emplace_back(static_cast<unsigned>(unit.irq_line()), &unit);
  }
  // A unit without an address span can still have deadlines and interrupts, but no access is
  // routed to it.
  if (unit.span() != 0) {
    table_.add(unit, host_block);
  }
}

// The strict comparison keeps the first of equal deadlines. As timed_ is ordered by index_, the
// tie goes to the lower index.
void Kernel::find_earliest() {
  unit_due_ = kNever;
  earliest_ = nullptr;
  for (Unit* u : timed_) {
    if (u->deadline_ < unit_due_) {
      unit_due_ = u->deadline_;
      earliest_ = u;
    }
  }
}

void Kernel::detach(Unit& unit) {
  table_.remove(unit);
  units_.erase(std::remove(units_.begin(), units_.end(), &unit), units_.end());
  timed_.erase(std::remove(timed_.begin(), timed_.end(), &unit), timed_.end());
  leapers_.erase(std::remove(leapers_.begin(), leapers_.end(), &unit), leapers_.end());
  lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                              [&](const auto& l) { return l.second == &unit; }),
               lines_.end());
  unit.timed_ = false;
  unit.kernel_ = nullptr;
  // earliest_ may still point at the unit just removed, so it is found anew before the due time is
  // derived from it.
  find_earliest();
  recompute_due();
}

// Inserts before the first unit with a higher index_, which keeps the order that find_earliest()
// relies on for ties.
void Kernel::add_timed(Unit& unit) {
  unit.timed_ = true;
  auto at = std::find_if(timed_.begin(), timed_.end(),
                         [&](const Unit* u) { return u->index_ > unit.index_; });
  timed_.insert(at, &unit);
}

uint32_t Kernel::read(uint32_t address, unsigned size) {
  uint32_t offset = 0;
  const UnitTable::Entry* e = table_.find(address, &offset);
  if (e == nullptr) {
    report(MistakeReport{now_, Mistake::kUnclaimedAddress, nullptr, address, 0, size, false});
    return 0;
  }
  return table_.read(*e, offset, size);
}

void Kernel::write(uint32_t address, uint32_t value, unsigned size) {
  uint32_t offset = 0;
  const UnitTable::Entry* e = table_.find(address, &offset);
  if (e == nullptr) {
    report(MistakeReport{now_, Mistake::kUnclaimedAddress, nullptr, address, value, size, true});
    return;
  }
  table_.write(*e, offset, value, size);
}

void Kernel::reset_units() {
  irq_.reset();
  for (Unit* u : units_) {
    u->reset();
  }
  // Cleared after the units have been reset, so that a request for attention raised during their
  // resets does not outlive them.
  attention_ = false;
  recompute_due();
}

void Kernel::clear_units() {
  irq_.reset();
  // Forced bits go first: no unit may take one over into its fresh state.
  table_.release_all();
  table_.clear_writes();
  table_.set_logging(true);
  for (Unit* u : units_) {
    u->clear();
  }
  attention_ = false;
  recompute_due();
}

// Pends again each line whose unit still holds its level high; a negative argument covers all
// lines.
void Kernel::reassert(int line) {
  for (const auto& l : lines_) {
    if ((line < 0 || l.first == static_cast<unsigned>(line)) && l.second->irq_level()) {
      pend(l.first);
    }
  }
}

// ---------------------------------------------------------------- events

Kernel::EventId Kernel::schedule(Cycles at, std::function<void()> fn) {
  const EventId id = next_event_id_++;
  events_.push_back(QueuedEvent{at, id, std::move(fn)});
  std::push_heap(events_.begin(), events_.end(), later);
  // A new event can only bring the due time forward, so a comparison is enough and no full
  // recompute is needed.
  if (at < due_) {
    due_ = at;
  }
  return id;
}

// Cancelled events keep their place in the heap with an empty fn. Dropping them as they reach the
// front means that a non-empty queue starts with a live event, so its front time can be used as it
// stands.
void Kernel::pop_event() {
  std::pop_heap(events_.begin(), events_.end(), later);
  events_.pop_back();
  while (!events_.empty() && !events_.front().fn) {
    std::pop_heap(events_.begin(), events_.end(), later);
    events_.pop_back();
  }
}

void Kernel::cancel(EventId id) {
  // Few events wait at any time: a scan is cheaper than an index kept up to date.
  for (QueuedEvent& e : events_) {
    if (e.id == id) {
      // Taking an entry out of the middle would break the heap order, so it only loses its
      // function. The front is popped at once, and the loop must end there because the vector has
      // changed under it. An unknown id does nothing.
      e.fn = nullptr;
      if (&e == &events_.front()) {
        pop_event();
      }
      return;
    }
  }
}

// Runs at most one deadline or event that is due by now_, and returns false if there is none.
// on_deadline() has to move or clear the unit's deadline, or the same unit stays due and run_to()
// does not get past it.
bool Kernel::run_one_due() {
  // A unit wins a tie with the queue, the first attached a tie between units.
  const Cycles u = unit_due_;
  const Cycles q = next_queue_time();
  if (q > now_ && u > now_) {
    return false;
  }
  if (u <= q) {
    earliest_->on_deadline();
    return true;
  }
  const Cycles at = events_.front().at;
  // The function is moved out and its entry popped before the call, since it may schedule or
  // cancel events and so rearrange the vector.
  std::function<void()> fn = std::move(events_.front().fn);
  pop_event();
  // An event may itself run further events, so the outer event's state is saved and put back.
  // event_time_ is the time the event was due, which can lie before now_.
  const bool outer = in_event_;
  const Cycles outer_time = event_time_;
  in_event_ = true;
  event_time_ = at;
  fn();
  in_event_ = outer;
  event_time_ = outer_time;
  return true;
}

// Steps the clock from one due time to the next and never backwards. From 100 to 200 with events
// at 90 and 150, the first runs at 100, the second at 150, and the clock ends at 200. Work that a
// handler adds at or before t runs in the same call.
void Kernel::run_to(Cycles t) {
  while (next_event_time() <= t) {
    const Cycles at = next_event_time();
    if (at > now_) {
      now_ = at;
    }
    run_one_due();
  }
  if (t > now_) {
    now_ = t;
  }
}

void Kernel::clear_time() {
  events_.clear();
  now_ = 0;
  limit_ = 0;
  in_event_ = false;
}

// ---------------------------------------------------------------- idle leap

void Kernel::begin_pass() {
  pass_.valid = false;
  pass_.hash = 0xCBF29CE484222325ull;
  pass_.count = 0;
  pass_.start = now_;
  // Starts without a limit; units lower it during the pass through stable_until() when a value
  // they return will change at a known time.
  pass_.stable_until = kNever;
  pass_.effect = false;
  for (Unit* u : leapers_) {
    u->pass_begin(now_);
  }
}

// Compares the pass just ended with the one before. If both did the same in the same time and
// without effect, further passes would repeat them, so the clock skips as many whole passes as fit
// before anything can change.
void Kernel::end_pass(bool no_compare) {
  pass_.duration = now_ - pass_.start;
  if (no_compare || !leap_enabled_) {
    pass_.effect = true;
  }
  if (pass_.effect) {
    // After a pass with an effect there is nothing to compare with, so two more equal passes are
    // needed before a leap.
    prev_pass_.valid = false;
    return;
  }
  const bool same = prev_pass_.valid && prev_pass_.hash == pass_.hash &&
                    prev_pass_.count == pass_.count && prev_pass_.duration == pass_.duration;
  prev_pass_ = pass_;
  prev_pass_.valid = true;
  // A pass that took no time cannot be repeated to reach a later time, and would make the division
  // below divide by zero.
  if (!same || pass_.duration == 0) {
    return;
  }
  const Cycles d = pass_.duration;
  Cycles bound = std::min({limit_, pass_.stable_until, next_queue_time()});
  // Units with leap hooks are left out here because leap_bound() speaks for them; the deadline of
  // any other timed unit must not be jumped over.
  for (const Unit* u : timed_) {
    if (!u->leap_hooks_) {
      bound = std::min(bound, u->deadline_);
    }
  }
  for (const Unit* u : leapers_) {
    bound = std::min(bound, u->leap_bound(d));
  }
  if (bound <= now_ + d) {
    return;
  }
  // The leap ends strictly before the bound, so the pass that meets the change is really run. With
  // now_ 1000 and d 10, a bound of 1055 gives n = 5 and time 1050; a bound of 1050 gives n = 4 and
  // time 1040.
  const Cycles n = (bound - 1 - now_) / d;
  if (n == 0) {
    return;
  }
  // The units are told while now_ still holds the time before the leap; the clock moves
  // afterwards.
  for (Unit* u : leapers_) {
    u->leap(now_, d, n);
  }
  now_ += n * d;
  leaped_ += n * d;
  // The stored pass is moved to look like the last one skipped, ending at the new now_.
  prev_pass_.start = now_ - d;
  recompute_due();
}

}  // namespace board_host
