// The NVIC registers of the Cortex-M0+ (ISER, ICER, ISPR, ICPR, IPR) over the kernel's
// interrupt controller. ARMv6-M has them word-access only: a byte or halfword access to an
// IPR is a mistake here, not the byte write of ARMv7-M.
#pragma once

#include "board/chip_map.h"
#include "saml21_model/table_unit.h"

namespace board_host {

class NvicUnit final : public TableUnit {
 public:
  static constexpr uint32_t kBase = board::chip_map::base(board::chip_map::NVIC);

  NvicUnit();
  void reset() override;

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
};

}  // namespace board_host
