// TC0 as a 16-bit or an 8-bit counter: the millisecond tick's timer. Counts its generic clock
// channel (27) at the channel's rate through the prescaler, wraps at TOP (CC0 in MFRQ, the
// counter's maximum or PER otherwise), sets MC0 and OVF at the wrap; the CTRLB commands
// (RETRIGGER, STOP, UPDATE, READSYNC), one-shot operation and the read synchronisation of
// COUNT as the chip has them.
#pragma once

#include <functional>

#include "board/chip_map.h"
#include "saml21_model/table_unit.h"

namespace board_host {

class Gclk;

class Tc0 final : public TableUnit {
 public:
  static constexpr uint32_t kBase = board::chip_map::base(board::chip_map::TC0);
  static constexpr unsigned kIrq = board::chip_map::irq(board::chip_map::TC0);

  explicit Tc0(const Gclk& gclk);
  void reset() override;
  void on_deadline() override;  // the wrap
  int irq_line() const override { return kIrq; }
  bool irq_level() const override { return (intflag_ & inten_ & kIrqFlags) != 0; }
  // The clock of its GCLK channel may have changed.
  void clock_changed();

 private:
  static constexpr uint8_t kIrqFlags = 0x33;  // OVF, ERR, MC0, MC1
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override;
  bool eight_bit() const;
  Cycles prescale() const;
  uint32_t top() const;
  Cycles period() const;  // of one wrap, in kernel cycles
  uint32_t count_now() const;
  void update_running();
  void schedule_compare();
  void irq_check();
  void command(unsigned cmd);

  const Gclk& gclk_;
  uint32_t ctrla_ = 0;
  uint8_t ctrlb_ = 0;
  uint16_t evctrl_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  uint8_t wave_ = 0;
  uint8_t per_ = 0xFF;  // 8-bit mode's period
  uint16_t cc_[2] = {0, 0};
  uint8_t drvctrl_ = 0;
  uint8_t dbgctrl_ = 0;
  bool stopped_ = true;  // STATUS.STOP: by reset, by the STOP command or a one-shot wrap
  bool running_ = false;
  uint32_t hz_ = 0;  // the channel's rate while running
  Cycles period_start_ = 0;
  uint32_t count_read_ = 0;   // COUNT as the last READSYNC left it
  bool count_synced_ = true;  // a READSYNC since the last read of a running COUNT
};

}  // namespace board_host
