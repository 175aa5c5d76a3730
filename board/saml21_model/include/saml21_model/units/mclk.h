// The main clock: CPU divider and the bus masks, plain storage with their reset values.
#pragma once

#include <stdint.h>

#include "board/chip_map.h"
#include "saml21_model/table_unit.h"

namespace board_host {

class Mclk final : public TableUnit {
 public:
  static constexpr uint32_t kBase = board::chip_map::base(board::chip_map::MCLK);

  Mclk();
  void reset() override;

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  static constexpr unsigned kRegs = 11;
  uint32_t regs_[kRegs] = {};  // by the register's line in the table
};

}  // namespace board_host
