// TC0 in 16-bit counter mode: the millisecond tick's timer. Counts GCLK channel 27 (which must
// run generator 0), wraps at CC0 in MFRQ, sets MC0 and OVF at the wrap.
#pragma once

#include "board_host/unit.h"

namespace board_host {

class Gclk;

class Tc0 final : public Unit {
 public:
  static constexpr uint32_t kBase = 0x42002000;
  static constexpr unsigned kIrq = 17;

  explicit Tc0(const Gclk& gclk);
  void reset() override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void on_deadline() override;  // the wrap
  int irq_line() const override { return kIrq; }
  bool irq_level() const override { return (intflag_ & inten_ & kIrqFlags) != 0; }
  // The clock of its GCLK channel has changed.
  void clock_changed();

 private:
  static constexpr uint8_t kIrqFlags = 0x33;  // OVF, ERR, MC0, MC1
  Cycles prescale() const;
  Cycles period() const;
  void update_running();
  void schedule_compare();
  void irq_check();

  const Gclk& gclk_;
  uint32_t ctrla_ = 0;
  uint8_t ctrlb_ = 0;
  uint16_t evctrl_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  uint8_t wave_ = 0;
  uint16_t cc_[2] = {0, 0};
  uint8_t drvctrl_ = 0;
  uint8_t dbgctrl_ = 0;
  Cycles swrst_until_ = 0;
  Cycles enable_until_ = 0;
  Cycles cc0_until_ = 0;
  Cycles other_until_ = 0;
  bool running_ = false;
  Cycles period_start_ = 0;
};

}  // namespace board_host
