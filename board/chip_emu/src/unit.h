// A register-level model of a block only the chip image programs. It is a unit of the board's
// kernel like the shared ones; its registers are described by a table, and an access the table
// does not allow stops the run.
#pragma once

#include <stdint.h>

#include <string>

#include "board_host/kernel.h"
#include "board_host/unit.h"

namespace chip_emu {

struct Impl;

// One register: where it is, how wide, which bits a write may set, and which of them only
// while the peripheral is disabled.
struct RegInfo {
  uint16_t offset;
  uint8_t width;  // bytes
  const char* name;
  uint32_t writable;  // 0: read-only
  uint32_t protected_;
};

class Unit : public board_host::Unit {
 public:
  Unit(Impl& chip, const char* name, uint32_t base, uint32_t span, const RegInfo* regs,
       unsigned count)
      : board_host::Unit(name, base, span), chip_(chip), regs_(regs), count_(count) {}
  virtual ~Unit() = default;

  // Checks the access against the table, then reg_read()/reg_write().
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  virtual void clock_changed() {}

 protected:
  virtual uint32_t reg_read(const RegInfo& r) = 0;
  virtual void reg_write(const RegInfo& r, uint32_t value) = 0;
  virtual bool enabled() const { return false; }
  void set_table(const RegInfo* regs, unsigned count) {
    regs_ = regs;
    count_ = count;
  }
  const RegInfo* find(uint32_t offset) const;
  Cycles time() const;  // of the access or the event running
  board_host::Kernel& k() const { return kernel(); }
  Impl& chip_;

 private:
  const RegInfo* regs_;
  unsigned count_;
};

}  // namespace chip_emu
