// The NVIC registers of the Cortex-M0+ (ISER, ICER, ISPR, ICPR, IPR) over the kernel's
// interrupt controller.
#pragma once

#include "board_host/unit.h"

namespace board_host {

class NvicUnit final : public Unit {
 public:
  static constexpr uint32_t kBase = 0xE000E100;

  NvicUnit();
  void reset() override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
};

}  // namespace board_host
