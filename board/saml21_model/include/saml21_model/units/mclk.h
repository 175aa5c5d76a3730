// The main clock: the CPU's clock (generator 0 through CPUDIV) and the bus masks, which answer
// whether a block's bus clock runs.
#pragma once

#include <stdint.h>

#include "board/chip_map.h"
#include "saml21_model/table_unit.h"

namespace board_host {

class ClockTree;
class Gclk;

class Mclk final : public TableUnit {
 public:
  static constexpr uint32_t kBase = board::chip_map::base(board::chip_map::MCLK);

  Mclk(ClockTree& clocks, const Gclk& gclk);
  void reset() override;
  // The CPU's clock (0 while generator 0 stands).
  uint32_t cpu_hz() const;
  // Whether the bus clock of a block runs (the core's blocks always have theirs).
  bool bus_clock_on(board::chip_map::Id id) const;

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  static constexpr unsigned kRegs = 11;
  ClockTree& clocks_;
  const Gclk& gclk_;
  uint32_t regs_[kRegs] = {};  // by the register's line in the table
};

}  // namespace board_host
