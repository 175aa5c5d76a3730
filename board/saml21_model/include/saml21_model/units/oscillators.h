// The crystal-locked clock of the chip: XOSC32K (in OSC32KCTRL) and FDPLL96M (in OSCCTRL).
// Their registers are not in the fact sheet; offsets and bits follow the data sheet's register
// summaries as remembered, the same values the chip code uses, both unconfirmed.
#pragma once

#include "units.h"

namespace chip_emu {

// The 32.768 kHz crystal oscillator. The crystal itself is the board's: it starts after
// Impl::crystal_start from ENABLE (never with kNever), then XOSC32KRDY waits the STARTUP count.
class Osc32kctrl final : public Unit {
 public:
  explicit Osc32kctrl(Impl& chip);
  void reset() override;
  uint32_t xosc32k_hz() const;  // at the 32 kHz output (EN32K); 0 while not ready

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override { return (xosc32k_ & 0x02) != 0; }
  uint16_t xosc32k_ = 0x0080;
  Cycles ready_at_ = kNever;
};

// The DPLL's registers sit in OSCCTRL's block, which forwards them here (DPLLCTRLA to
// DPLLSTATUS).
class Fdpll96m {
 public:
  explicit Fdpll96m(Impl& chip) : chip_(chip) {}
  void reset();
  static bool claims(uint32_t offset);
  static const RegInfo* registers(unsigned* count);
  uint32_t read(uint32_t offset) const;
  void write(uint32_t offset, uint32_t v, uint32_t address);
  uint32_t hz() const;  // 0 while off or not locked

 private:
  uint32_t reference_hz() const;
  bool enabled() const;
  Impl& chip_;
  uint8_t ctrla_ = 0x80;
  uint32_t ratio_ = 0;
  uint32_t ctrlb_ = 0;
  uint8_t presc_ = 0;
  Cycles locked_at_ = kNever;
  Cycles sync_until_ = 0;
};

}  // namespace chip_emu
