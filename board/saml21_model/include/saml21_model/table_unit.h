// A unit whose registers are declared in a table: offset, width, name, the bits a write may
// set, the bits the peripheral's enable protects and the synchronisation a write must wait
// for. The base checks every access against the table and reports a mistake in the one form
// all units share; the unit itself holds only the side effects.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "saml21_model/unit.h"

namespace board_host {

std::string hex(uint32_t v);  // 0x and eight digits, as the reports print addresses

struct RegInfo {
  uint16_t offset;
  uint8_t width;  // bytes; the one width the register is accessed with
  const char* name;
  uint32_t writable;    // bits a write may set (0: read-only)
  uint32_t protected_;  // of those, the bits that change only while the peripheral is disabled
  uint8_t count = 1;    // an array of `count` registers, `width` apart
  // SYNCBUSY bits a write must find clear (the write is refused if not); for an array, the
  // bits of register i are these shifted up by i.
  uint32_t sync = 0;
  // A write the idle leap replays itself (the watchdog's kick): the base does not count it as
  // an effect of the pass; the unit calls kernel().effect() where it has one.
  bool replayed = false;
};

class TableUnit : public Unit {
 public:
  TableUnit(const char* name, uint32_t base, uint32_t span, const RegInfo* regs, unsigned count)
      : Unit(name, base, span), regs_(regs), count_(count) {
    index_registers();
  }

  // Checks the access against the table, then reg_read()/reg_write().
  uint32_t read(uint32_t offset, unsigned size) final;
  void write(uint32_t offset, uint32_t value, unsigned size) final;

 protected:
  ~TableUnit() = default;
  virtual uint32_t reg_read(const RegInfo& r) = 0;
  virtual void reg_write(const RegInfo& r, uint32_t value) = 0;
  virtual bool enabled() const { return false; }

  void set_table(const RegInfo* regs, unsigned count) {
    regs_ = regs;
    count_ = count;
    index_registers();
  }
  // The register holding `offset` (at its start or inside it), or null.
  const RegInfo* find(uint32_t offset) const;
  // Index into an array register of the access being handled (0 for a single register).
  unsigned index() const { return index_; }
  // Time of the access, or of the event running.
  Cycles access_time() const;

  // A rule of the peripheral broken by the access being handled (or, outside an access, by
  // the unit's own state at `offset`).
  void rule(const std::string& text, uint32_t offset) const;
  // A reserved value (a code the field does not define) written by the access being handled.
  void reserved_value() const;

  // Synchronisation: `bits` of SYNCBUSY busy for `duration` from now.
  void start_sync(uint32_t bits, Cycles duration);
  // SYNCBUSY as it reads now; the read's value stays until the earliest busy bit clears.
  uint32_t syncbusy() const;
  void clear_sync() {
    sync_until_ = {};
    last_sync_end_ = 0;
  }
  // `bits` of SYNCBUSY busy until t (for a unit that replays skipped writes).
  void sync_until(uint32_t bits, Cycles t);

 private:
  static constexpr unsigned kSyncBits = 16;
  void index_registers();
  const RegInfo* regs_;
  unsigned count_;
  // By offset into the block: 1 + the index of the register holding that byte, 0 for none.
  std::vector<uint8_t> by_offset_;
  unsigned index_ = 0;
  uint32_t offset_ = 0;  // of the access being handled
  uint32_t value_ = 0;
  unsigned size_ = 0;
  bool write_ = false;
  std::array<Cycles, kSyncBits> sync_until_{};
  Cycles last_sync_end_ = 0;  // the latest of them
};

}  // namespace board_host
