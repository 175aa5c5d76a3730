/*
 * Words mistake reports and gives register units their common access checks. An access is looked
 * up in the unit's register table, remembered in offset_, value_, size_ and write_, checked, and
 * only then handed to reg_read() or reg_write() with index_ set. rule() and reserved_value() draw
 * on the remembered access when a unit objects from inside those hooks. Synchronisation is kept as
 * one end time per bit and compared with the time of the access.
 */
#include "saml21_model/table_unit.h"

#include <stdio.h>

#include "saml21_model/kernel.h"

namespace board_host {

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

namespace {

std::string where(const MistakeReport& m) {
  return " (" + std::to_string(m.size) + " bytes at " + hex(m.address) + ")";
}

}  // namespace

std::string mistake_text(const MistakeReport& m) {
  const std::string unit = m.unit != nullptr ? m.unit : "no unit";
  const std::string reg = m.reg != nullptr ? unit + "." + m.reg : unit;
  switch (m.kind) {
    case Mistake::kUnclaimedAddress:
      if (m.unit == nullptr) {
        return std::string(m.write ? "write to" : "read of") + " an address no model holds" +
               where(m);
      }
      return std::string(m.write ? "write to no register of " : "read of no register of ") + unit +
             where(m);
    case Mistake::kWrongWidth:
      return std::string(m.write ? "wrong-width write to " : "wrong-width read of ") + reg +
             where(m);
    case Mistake::kReadOnly:
      return "write to the read-only register " + reg;
    case Mistake::kReservedField:
      // Reserved bits where the report names them; otherwise a value the field does not define.
      return m.bits != 0 ? "write of reserved bits " + hex(m.bits) + " to " + reg + " (value " +
                               hex(m.value) + ")"
                         : "write of a reserved value " + hex(m.value) + " to " + reg + where(m);
    case Mistake::kEnableProtected:
      return m.reg != nullptr ? "write to the enable-protected bits " + hex(m.bits) + " of " + reg +
                                    " while " + unit + " is enabled"
                              : "enable-protected write " + hex(m.value) + " to " + unit + where(m);
    case Mistake::kSyncBusy:
      return "write " + hex(m.value) + " to " + reg + " while its synchronisation is busy " +
             "(SYNCBUSY " + hex(m.bits) + "): the chip refuses it";
    case Mistake::kRule:
      return reg + ": " + m.rule;
    case Mistake::kFlashOutsideStorage:
    case Mistake::kFlashWrongSection:
      return std::string(mistake_name(m.kind)) + ": command " + hex(m.value) + " at " +
             hex(m.address) + " in " + unit;
  }
  return mistake_name(m.kind);
}

void TableUnit::index_registers() {
  // A table searched on every access: the answer for each offset of the block, once. The
  // first register of the table that holds an offset is its register, as the search finds.
  by_offset_.assign(count_ < 0xFF ? span() : 0, 0);
  // Runs from the last row to the first, so where rows overlap the earlier one overwrites the
  // later and wins.
  for (unsigned i = count_; i-- > 0;) {
    const RegInfo& r = regs_[i];
    for (uint32_t into = 0; into < uint32_t{r.width} * r.count; ++into) {
      if (r.offset + into < by_offset_.size()) {
        by_offset_[r.offset + into] = static_cast<uint8_t>(i + 1);
      }
    }
  }
}

const RegInfo* TableUnit::find(uint32_t offset) const {
  if (offset < by_offset_.size()) {
    const unsigned i = by_offset_[offset];
    return i != 0 ? &regs_[i - 1] : nullptr;
  }
  for (unsigned i = 0; i < count_; ++i) {
    const RegInfo& r = regs_[i];
    // Unsigned: an offset below the register wraps to a huge value and fails the test, as 4 - 8
    // gives 0xFFFFFFFC.
    const uint32_t into = offset - r.offset;
    if (into < uint32_t{r.width} * r.count) {
      return &r;  // at its start, or inside it (a narrower access: the wrong width)
    }
  }
  return nullptr;
}

// Inside an event, time is when the event was due, even if it runs late. A 48-cycle
// synchronisation started by an event due at 100 but run at 105 ends at 148, not 153.
Cycles TableUnit::access_time() const {
  return kernel().in_event() ? kernel().event_time() : now();
}

uint32_t TableUnit::read(uint32_t offset, unsigned size) {
  const RegInfo* r = find(offset);
  // Remembered before the checks.
  offset_ = offset;
  value_ = 0;
  size_ = size;
  write_ = false;
  if (r == nullptr || r->width != size) {
    MistakeReport m{now(),  r == nullptr ? Mistake::kUnclaimedAddress : Mistake::kWrongWidth,
                    name(), base() + offset,
                    0,      size,
                    false};
    m.reg = r != nullptr ? r->name : nullptr;
    report(m);
    return 0;
  }
  // Element of a register array: with width 4 and a start of 0x20, offset 0x2C gives 3.
  index_ = (offset - r->offset) / r->width;
  return reg_read(*r);
}

// The checks run in a fixed order and the first that fails names the mistake, so a refused write
// gives one report from here and does not reach reg_write().
void TableUnit::write(uint32_t offset, uint32_t value, unsigned size) {
  const RegInfo* r = find(offset);
  offset_ = offset;
  value_ = value;
  size_ = size;
  write_ = true;
  Mistake kind = Mistake::kUnclaimedAddress;
  uint32_t bits = 0;
  if (r != nullptr) {
    index_ = (offset - r->offset) / r->width;
    // The right size at the wrong place counts too: a 4-byte write two bytes into a 4-byte
    // register is refused.
    if (r->width != size || (offset - r->offset) % r->width != 0) {
      kind = Mistake::kWrongWidth;
    } else if (r->writable == 0) {
      kind = Mistake::kReadOnly;
    } else if ((value & ~r->writable) != 0) {
      kind = Mistake::kReservedField;
      bits = value & ~r->writable;
    } else if (((r->sync << index_) & syncbusy()) != 0) {
      kind = Mistake::kSyncBusy;
      bits = (r->sync << index_) & syncbusy();
    } else if (r->protected_ != 0 && enabled() &&
               ((bits = (reg_read(*r) ^ value) & r->protected_)) != 0) {
      kind = Mistake::kEnableProtected;
    } else {
      // An effect keeps the kernel from treating the pass as idle; registers marked replayed are
      // exempt.
      if (!r->replayed) {
        kernel().effect();
      }
      reg_write(*r, value);
      return;
    }
  }
  MistakeReport m{now(), kind, name(), base() + offset, value, size, true};
  m.reg = r != nullptr ? r->name : nullptr;
  m.bits = bits;
  report(m);
}

void TableUnit::rule(const std::string& text, uint32_t offset) const {
  MistakeReport m{now(), Mistake::kRule, name(), base() + offset, 0, 0, false};
  // Value, size and direction are filled in only if the rule concerns the register being accessed;
  // for another offset they stay zero.
  if (offset == offset_ && size_ != 0) {
    m.value = value_;
    m.size = size_;
    m.write = write_;
  }
  const RegInfo* r = find(offset);
  m.reg = r != nullptr ? r->name : nullptr;
  m.rule = text;
  report(m);
}

void TableUnit::reserved_value() const {
  MistakeReport m{now(), Mistake::kReservedField, name(), base() + offset_, value_, size_, write_};
  const RegInfo* r = find(offset_);
  m.reg = r != nullptr ? r->name : nullptr;
  report(m);
}

void TableUnit::start_sync(uint32_t bits, Cycles duration) {
  sync_until(bits, access_time() + duration);
}

// A new end replaces the old one, even with an earlier time, so the latest end is worked out again
// from all the bits.
void TableUnit::sync_until(uint32_t bits, Cycles t) {
  for (unsigned b = 0; b < kSyncBits; ++b) {
    if (((bits >> b) & 1u) != 0) {
      sync_until_[b] = t;
    }
  }
  last_sync_end_ = 0;
  for (const Cycles end : sync_until_) {
    last_sync_end_ = end > last_sync_end_ ? end : last_sync_end_;
  }
}

uint32_t TableUnit::syncbusy() const {
  const Cycles t = access_time();
  if (t >= last_sync_end_) {
    return 0;  // the common case: every synchronisation over
  }
  uint32_t v = 0;
  for (unsigned b = 0; b < kSyncBits; ++b) {
    // At the end time itself the bit already reads 0. The kernel is told of that time so that an
    // idle leap does not carry a stale busy bit past it.
    if (t < sync_until_[b]) {
      v |= 1u << b;
      kernel().stable_until(sync_until_[b]);
    }
  }
  return v;
}

}  // namespace board_host
