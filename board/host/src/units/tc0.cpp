/*
 * Models a 16-bit timer without stepping it: the count is worked out from the time since
 * period_start_, and a single deadline stands for the next wrap. Writes that affect the enable,
 * the waveform or CC0 go through update_running or schedule_compare, which move that deadline.
 * When it is reached, on_deadline sets the flags, checks the interrupt and schedules the next
 * wrap. The counter runs only while it is enabled and its clock channel is on and fed by generator
 * 0.
 */
#include "board_host/units/tc0.h"

#include <stddef.h>

#include "board/registers.h"
#include "board_host/kernel.h"
#include "board_host/units/gclk.h"

namespace board_host {

using namespace board;  // register names as in the datasheet

namespace {

constexpr Cycles kSync = 48;  // a few GCLK_TC and APB cycles

constexpr uint32_t kCtrla = offsetof(TcCount16, CTRLA);
constexpr uint32_t kCtrlbclr = offsetof(TcCount16, CTRLBCLR);
constexpr uint32_t kCtrlbset = offsetof(TcCount16, CTRLBSET);
constexpr uint32_t kEvctrl = offsetof(TcCount16, EVCTRL);
constexpr uint32_t kIntenclr = offsetof(TcCount16, INTENCLR);
constexpr uint32_t kIntenset = offsetof(TcCount16, INTENSET);
constexpr uint32_t kIntflag = offsetof(TcCount16, INTFLAG);
constexpr uint32_t kStatus = offsetof(TcCount16, STATUS);
constexpr uint32_t kWave = offsetof(TcCount16, WAVE);
constexpr uint32_t kDrvctrl = offsetof(TcCount16, DRVCTRL);
constexpr uint32_t kDbgctrl = offsetof(TcCount16, DBGCTRL);
constexpr uint32_t kSyncbusy = offsetof(TcCount16, SYNCBUSY);
constexpr uint32_t kCount = offsetof(TcCount16, COUNT);
constexpr uint32_t kCc0 = offsetof(TcCount16, CC);
constexpr uint32_t kCc1 = kCc0 + sizeof(TcCount16::CC[0]);

constexpr uint8_t kIntOvf = 1u << 0;
constexpr uint32_t kSyncSwrst = 1u << 0;
constexpr uint32_t kSyncEnable = 1u << 1;
constexpr uint32_t kSyncCtrlb = 1u << 2;
constexpr uint32_t kSyncCc0 = 1u << 6;

}  // namespace

Tc0::Tc0(const Gclk& gclk) : Unit("TC0", kBase, sizeof(TcCount16)), gclk_(gclk) {}

void Tc0::reset() {
  ctrla_ = 0;
  ctrlb_ = 0;
  evctrl_ = 0;
  inten_ = 0;
  intflag_ = 0;
  wave_ = 0;
  cc_[0] = cc_[1] = 0;
  drvctrl_ = 0;
  dbgctrl_ = 0;
  swrst_until_ = enable_until_ = cc0_until_ = other_until_ = 0;
  running_ = false;
  period_start_ = 0;
  set_deadline(kNever);
}

Cycles Tc0::prescale() const {
  static constexpr Cycles kDiv[8] = {1, 2, 4, 8, 16, 64, 256, 1024};
  return kDiv[(ctrla_ & TC_CTRLA_PRESCALER_Msk) >> TC_CTRLA_PRESCALER_Pos];
}

Cycles Tc0::period() const {
  const Cycles top = (wave_ & 3) == TC_WAVE_WAVEGEN_MFRQ ? cc_[0] : 0xFFFF;
  // The counter passes through TOP + 1 values, zero included. In match-frequency mode with CC0 =
  // 249 and a prescaler of 64, a period is 250 * 64 = 16000 cycles.
  return (top + 1) * prescale();
}

// Sets the deadline from the current period, so it has to follow any change to the running state,
// the period's start or its length.
void Tc0::schedule_compare() {
  if (!running_) {
    set_deadline(kNever);
    return;
  }
  Cycles at = period_start_ + period();
  // Suppose a period begun at 1000 is cut to 1600 cycles. At time 2000 the wrap simply moves to
  // 2600; at time 5000 that moment has passed, so a new period starts and wraps at 6600, with no
  // flag set for the missed one.
  if (at <= now()) {
    // TOP moved below the count: start over from here.
    period_start_ = now();
    at = now() + period();
  }
  set_deadline(at);
}

void Tc0::on_deadline() {
  // Steps from the old start and not from now(), so a late call does not make the wraps drift. It
  // must precede schedule_compare, which would otherwise find the old wrap already past and
  // restart the period.
  period_start_ += period();
  intflag_ |= TC_INT_MC0 | kIntOvf;  // both at the wrap
  irq_check();
  schedule_compare();
}

void Tc0::irq_check() {
  if (irq_level()) {
    pend_irq();
  }
}

// Nothing here watches the clock controller, so this has to be called after its settings for this
// timer change.
void Tc0::clock_changed() {
  update_running();
}

void Tc0::update_running() {
  const bool clocked =
      gclk_.enabled(GCLK_PCHCTRL_ID_TC0) && gclk_.generator(GCLK_PCHCTRL_ID_TC0) == 0;
  const bool run = clocked && (ctrla_ & TC_CTRLA_ENABLE) != 0;
  // Without this return, writing ENABLE again to a running counter would restart its count from
  // zero.
  if (run == running_) {
    return;
  }
  running_ = run;
  period_start_ = now();
  schedule_compare();
}

uint32_t Tc0::read(uint32_t offset, unsigned size) {
  Kernel& k = kernel();
  switch (offset) {
    case kCtrla: {
      uint32_t v = ctrla_;
      if (now() < swrst_until_) {
        v |= TC_CTRLA_SWRST;
        k.stable_until(swrst_until_);
      }
      return v;
    }
    case kCtrlbclr:
    case kCtrlbset:
      return ctrlb_;
    case kEvctrl:
      return evctrl_;
    case kIntenclr:
    case kIntenset:
      return inten_;
    case kIntflag:
      // The wrap at the deadline is what next sets flags, so a polling loop sees the same value
      // until then.
      k.stable_until(deadline());
      return intflag_;
    case kStatus:
      return 0;
    case kWave:
      return wave_;
    case kDrvctrl:
      return drvctrl_;
    case kDbgctrl:
      return dbgctrl_;
    case kSyncbusy: {
      const Cycles until[4] = {swrst_until_, enable_until_, cc0_until_, other_until_};
      const uint32_t bits[4] = {kSyncSwrst, kSyncEnable, kSyncCc0, kSyncCtrlb};
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        if (now() < until[i]) {
          v |= bits[i];
          k.stable_until(until[i]);
        }
      }
      return v;
    }
    case kCount:
      if (running_) {
        // This is TOP + 1, the number of count values. With 250 values and a prescaler of 64, 6400
        // cycles after the start the count reads 100.
        const Cycles top = period() / prescale();
        k.stable_until(now() + 1);
        return static_cast<uint32_t>(((now() - period_start_) / prescale()) % top);
      }
      return 0;
    case kCc0:
      return cc_[0];
    case kCc1:
      return cc_[1];
    default:
      report(Mistake::kUnclaimedAddress, offset, 0, size, false);
      return 0;
  }
}

void Tc0::write(uint32_t offset, uint32_t value, unsigned size) {
  kernel().effect();
  switch (offset) {
    case kCtrla:
      if ((value & TC_CTRLA_SWRST) != 0) {
        reset();
        // Has to come after reset(), which zeroes this time along with the others.
        swrst_until_ = now() + kSync;
        return;
      }
      if ((ctrla_ & TC_CTRLA_ENABLE) != 0) {
        // Enable-protected fields keep their values while the counter runs.
        if (((ctrla_ ^ value) & ~TC_CTRLA_ENABLE) != 0) {
          report(Mistake::kEnableProtected, offset, value, size, true);
        }
        // While enabled, just the ENABLE bit is taken from the write. A write that clears ENABLE
        // and also picks a new prescaler stops the counter, is reported, and keeps the old
        // prescaler; a second write is needed to change it.
        ctrla_ = (ctrla_ & ~TC_CTRLA_ENABLE) | (value & TC_CTRLA_ENABLE);
      } else {
        ctrla_ = value & ~TC_CTRLA_SWRST;
      }
      enable_until_ = now() + kSync;
      update_running();
      return;
    case kCtrlbclr:
      ctrlb_ &= static_cast<uint8_t>(~value);
      return;
    case kCtrlbset:
      ctrlb_ |= static_cast<uint8_t>(value);
      return;
    case kEvctrl:
      evctrl_ = static_cast<uint16_t>(value);
      return;
    case kIntenclr:
      inten_ &= static_cast<uint8_t>(~value);
      return;
    case kIntenset:
      inten_ |= static_cast<uint8_t>(value);
      // A flag may have been set before its interrupt was enabled, so the level is checked here as
      // well as at the wrap.
      irq_check();
      return;
    case kIntflag:
      intflag_ &= static_cast<uint8_t>(~value);
      return;
    case kWave:
      wave_ = static_cast<uint8_t>(value);
      other_until_ = now() + kSync;
      schedule_compare();
      return;
    case kDrvctrl:
      drvctrl_ = static_cast<uint8_t>(value);
      return;
    case kDbgctrl:
      dbgctrl_ = static_cast<uint8_t>(value);
      return;
    case kCc0:
      cc_[0] = static_cast<uint16_t>(value);
      cc0_until_ = now() + kSync;
      // In match-frequency mode CC0 is TOP, so a new value moves the wrap of the period already
      // under way.
      schedule_compare();
      return;
    case kCc1:
      cc_[1] = static_cast<uint16_t>(value);
      return;
    default:
      report(Mistake::kUnclaimedAddress, offset, value, size, true);
      return;
  }
}

}  // namespace board_host
