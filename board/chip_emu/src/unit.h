// A register-level model of a block only the chip image meets. It is a unit of the board's
// kernel like the shared ones, on the same table-driven base: an access the table does not
// allow is reported, and the emulator stops the run on it.
#pragma once

#include <stdint.h>

#include <string>

#include "board/chip_map.h"
#include "saml21_model/kernel.h"
#include "saml21_model/table_unit.h"

namespace chip_emu {

struct Impl;

using board_host::RegInfo;
namespace chip_map = board::chip_map;

class Unit : public board_host::TableUnit {
 public:
  // The block `id` of the chip's table, its registers declared in `regs`.
  Unit(Impl& chip, chip_map::Id id, const RegInfo* regs, unsigned count)
      : board_host::TableUnit(chip_map::block(id).name, chip_map::base(id), chip_map::span(id),
                              regs, count),
        chip_(chip) {}
  virtual ~Unit() = default;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

 protected:
  Cycles time() const { return access_time(); }
  board_host::Kernel& k() const { return kernel(); }
  Impl& chip_;
};

// A block the image has no business with (RSTC, SUPC): any access to it fails.
class Unmodelled final : public Unit {
 public:
  Unmodelled(Impl& chip, chip_map::Id id) : Unit(chip, id, nullptr, 0) {}
  void reset() override {}

 private:
  uint32_t reg_read(const RegInfo&) override { return 0; }
  void reg_write(const RegInfo&, uint32_t) override {}
};

}  // namespace chip_emu
