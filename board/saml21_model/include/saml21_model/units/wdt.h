// The watchdog: time-out and early warning from the 1.024 kHz clock, window mode, the CLEAR
// key, ALWAYSON; reserved codes of PER, WINDOW and EWOFFSET are reported as mistakes.
// It owns what the idle leap must know about it: the kicks of skipped passes push its
// deadlines out, and the CLEAR writes they would have made are replayed into the log.
#pragma once

#include "board/chip_map.h"
#include "saml21_model/table_unit.h"

namespace board_host {

class Wdt final : public TableUnit {
 public:
  static constexpr uint32_t kBase = board::chip_map::base(board::chip_map::WDT);
  static constexpr unsigned kIrq = board::chip_map::irq(board::chip_map::WDT);

  Wdt();
  void reset() override;
  void on_deadline() override;
  int irq_line() const override { return kIrq; }
  bool irq_level() const override;
  void pass_begin(Cycles start) override;
  Cycles leap_bound(Cycles length) const override;
  void leap(Cycles first, Cycles length, Cycles passes) override;
  // A test has forced ALWAYSON in CTRLA: the watchdog runs from now on until power-on.
  void apply_forced();

 private:
  static constexpr unsigned kMaxKicks = 4;
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override { return running_; }
  void start_period();
  void set_period_times();
  void stop();
  void update_deadline();

  uint8_t ctrla_ = 0;
  uint8_t config_ = 0xBB;
  uint8_t ewctrl_ = 0x0B;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  Cycles clear_until_ = 0;  // the last kick's synchronisation, which the leap moves on
  bool running_ = false;
  bool locked_ = false;  // ALWAYSON
  Cycles start_ = 0;     // the period's start: enable or last clear
  Cycles open_at_ = 0;   // a clear before this resets the chip (window mode); start_ otherwise
  Cycles timeout_at_ = kNever;
  Cycles ew_at_ = kNever;
  // Kicks of the pass in progress, by offset from its start.
  Cycles pass_start_ = 0;
  unsigned kicks_ = 0;
  Cycles kick_offset_[kMaxKicks] = {};
};

}  // namespace board_host
