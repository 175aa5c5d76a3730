// The main clock: CPU divider and the bus masks, plain storage with their reset values.
#pragma once

#include <stdint.h>

#include "board_host/unit.h"

namespace board_host {

class Mclk final : public Unit {
 public:
  static constexpr uint32_t kBase = 0x40000400;

  Mclk();
  void reset() override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

 private:
  bool holds(uint32_t offset, unsigned size) const;
  uint8_t regs_[0x28] = {};  // the block as plain storage
};

}  // namespace board_host
