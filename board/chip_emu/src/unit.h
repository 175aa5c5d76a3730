// A register-level model of one peripheral, reached by address through the memory map.
#pragma once

#include <stdint.h>

#include <string>

namespace chip_emu {

struct Impl;

// One register of a block: where it is, how wide, which bits a write may set. Accesses of
// another width, to an offset no register starts at, or with bits outside `writable` fail.
struct RegInfo {
  uint16_t offset;
  uint8_t width;  // bytes
  const char* name;
  uint32_t writable;    // 0: read-only
  uint32_t protected_;  // bits that may change only while the peripheral is disabled
};

class Unit {
 public:
  Unit(Impl& chip, const char* name, uint32_t base, const RegInfo* regs, unsigned count)
      : chip_(chip), name_(name), base_(base), regs_(regs), count_(count) {}
  virtual ~Unit() = default;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  const char* name() const { return name_; }
  uint32_t base() const { return base_; }
  virtual void reset() = 0;

  // Entry from the memory map: checks the access, then calls read()/write().
  uint32_t access_read(uint32_t offset, unsigned size);
  void access_write(uint32_t offset, uint32_t value, unsigned size);

 protected:
  virtual uint32_t read(const RegInfo& r) = 0;
  virtual void write(const RegInfo& r, uint32_t value) = 0;
  virtual bool enabled() const { return false; }
  // The bus clock this block needs: MCLK mask register offset and bit (none: offset 0).
  virtual bool bus_clock_on() const { return true; }

  const RegInfo* find(uint32_t offset) const;
  void set_table(const RegInfo* regs, unsigned count) {
    regs_ = regs;
    count_ = count;
  }
  Impl& chip_;

 private:
  const char* name_;
  uint32_t base_;
  const RegInfo* regs_;
  unsigned count_;
};

}  // namespace chip_emu
