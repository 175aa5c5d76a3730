// The main clock: CPU divider and the bus masks, plain storage with their reset values.
#pragma once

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
  uint8_t ctrla_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  uint8_t cpudiv_ = 1;
  uint32_t mask_[6] = {};  // AHBMASK, APBAMASK .. APBEMASK
};

}  // namespace board_host
