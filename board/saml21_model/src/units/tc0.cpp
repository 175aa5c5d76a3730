#include "saml21_model/units/tc0.h"

#include <stddef.h>

#include "board/registers.h"
#include "saml21_model/kernel.h"
#include "saml21_model/units/gclk.h"

namespace board_host {

using namespace board;  // register names as in the datasheet

namespace {

// Synchronisation of a write (or a command) to the counter's clock domain: a few cycles of
// GCLK_TC and of the bus. No fact sheet gives the figure; 48 kernel cycles (6 us) is the
// assumption.
constexpr Cycles kSync = 48;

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
// The 8-bit counter's layout: PER just below CC0, the compare registers one byte each.
constexpr uint32_t kPer8 = kCc0 - 1;
constexpr uint32_t kCc1Of8 = kCc0 + 1;

constexpr uint32_t kCtrlaMode = 3u << 2;
constexpr uint32_t kModeCount8 = 1u << 2;
constexpr uint32_t kModeCount32 = 2u << 2;
constexpr uint8_t kCtrlbDir = 1u << 0;
constexpr uint8_t kCtrlbOneshot = 1u << 2;
constexpr unsigned kCmdPos = 5;
constexpr uint8_t kCtrlbCmd = 7u << kCmdPos;
enum Command : unsigned { kNone, kRetrigger, kStop, kUpdate, kReadsync };
constexpr uint8_t kIntOvf = 1u << 0;
constexpr uint8_t kStatusStop = 1u << 0;

constexpr uint32_t kSyncSwrst = 1u << 0;
constexpr uint32_t kSyncEnable = 1u << 1;
constexpr uint32_t kSyncCtrlb = 1u << 2;
constexpr uint32_t kSyncCount = 1u << 4;
constexpr uint32_t kSyncPer = 1u << 5;
constexpr uint32_t kSyncCc0 = 1u << 6;
constexpr uint32_t kSyncCc1 = 1u << 7;

// CTRLA: SWRST, ENABLE, MODE, PRESCSYNC, RUNSTDBY, ONDEMAND, PRESCALER, ALOCK, CAPTEN0/1 and
// COPEN0/1; all but SWRST and ENABLE enable-protected. The fact sheet is silent on the bits of
// EVCTRL, STATUS, DRVCTRL and DBGCTRL: any bit may be written there.
constexpr uint32_t kCtrlaBits = 0x00330FFF;
constexpr uint32_t kCtrlaProtected = 0x00330FFC;
constexpr uint8_t kCtrlbBits = 0xE7;  // DIR, LUPD, ONESHOT, CMD
constexpr uint8_t kIntBits = 0x33;

#define TC_COMMON_REGS                                                                             \
  {kCtrla, 4, "CTRLA", kCtrlaBits, kCtrlaProtected, 1, kSyncSwrst | kSyncEnable},                  \
      {kCtrlbclr, 1, "CTRLBCLR", kCtrlbBits, 0, 1, kSyncCtrlb},                                    \
      {kCtrlbset, 1, "CTRLBSET", kCtrlbBits, 0, 1, kSyncCtrlb}, {kEvctrl, 2, "EVCTRL", 0xFFFF, 0}, \
      {kIntenclr, 1, "INTENCLR", kIntBits, 0}, {kIntenset, 1, "INTENSET", kIntBits, 0},            \
      {kIntflag, 1, "INTFLAG", kIntBits, 0}, {kStatus, 1, "STATUS", 0xFF, 0},                      \
      {kWave, 1, "WAVE", 0x03, 0}, {kDrvctrl, 1, "DRVCTRL", 0xFF, 0},                              \
      {kDbgctrl, 1, "DBGCTRL", 0xFF, 0}, {                                                         \
    kSyncbusy, 4, "SYNCBUSY", 0, 0                                                                 \
  }

const RegInfo kCount16Regs[] = {
    TC_COMMON_REGS,
    {kCount, 2, "COUNT", 0xFFFF, 0, 1, kSyncCount},
    {kCc0, 2, "CC0", 0xFFFF, 0, 1, kSyncCc0},
    {kCc1, 2, "CC1", 0xFFFF, 0, 1, kSyncCc1},
};
const RegInfo kCount8Regs[] = {
    TC_COMMON_REGS,
    {kCount, 1, "COUNT", 0xFF, 0, 1, kSyncCount},
    {kPer8, 1, "PER", 0xFF, 0, 1, kSyncPer},
    {kCc0, 1, "CC0", 0xFF, 0, 1, kSyncCc0},
    {kCc1Of8, 1, "CC1", 0xFF, 0, 1, kSyncCc1},
};
#undef TC_COMMON_REGS

constexpr unsigned kCount16N = sizeof kCount16Regs / sizeof kCount16Regs[0];
constexpr unsigned kCount8N = sizeof kCount8Regs / sizeof kCount8Regs[0];

}  // namespace

Tc0::Tc0(const Gclk& gclk)
    : TableUnit("TC0", kBase, sizeof(TcCount16), kCount16Regs, kCount16N), gclk_(gclk) {}

void Tc0::reset() {
  ctrla_ = 0;
  ctrlb_ = 0;
  evctrl_ = 0;
  inten_ = 0;
  intflag_ = 0;
  wave_ = 0;
  per_ = 0xFF;
  cc_[0] = cc_[1] = 0;
  drvctrl_ = 0;
  dbgctrl_ = 0;
  stopped_ = true;
  running_ = false;
  hz_ = 0;
  period_start_ = 0;
  count_read_ = 0;
  count_synced_ = true;
  clear_sync();
  set_table(kCount16Regs, kCount16N);
  set_deadline(kNever);
}

bool Tc0::enabled() const {
  return (ctrla_ & TC_CTRLA_ENABLE) != 0;
}

bool Tc0::eight_bit() const {
  return (ctrla_ & kCtrlaMode) == kModeCount8;
}

Cycles Tc0::prescale() const {
  static constexpr Cycles kDiv[8] = {1, 2, 4, 8, 16, 64, 256, 1024};
  return kDiv[(ctrla_ & TC_CTRLA_PRESCALER_Msk) >> TC_CTRLA_PRESCALER_Pos];
}

uint32_t Tc0::top() const {
  if ((wave_ & 3) == TC_WAVE_WAVEGEN_MFRQ) {
    return cc_[0];
  }
  return eight_bit() ? per_ : 0xFFFF;
}

Cycles Tc0::period() const {
  // Counter clocks of one wrap, in kernel cycles at the channel's rate (rounded to the nearest
  // cycle where the rate does not divide the kernel's clock).
  const Cycles clocks = (Cycles{top()} + 1) * prescale();
  return (clocks * kCpuHz + hz_ / 2) / hz_;
}

uint32_t Tc0::count_now() const {
  if (!running_) {
    return count_read_;
  }
  const Cycles clocks = (access_time() - period_start_) * hz_ / kCpuHz;
  return static_cast<uint32_t>((clocks / prescale()) % (Cycles{top()} + 1));
}

void Tc0::schedule_compare() {
  if (!running_) {
    set_deadline(kNever);
    return;
  }
  Cycles at = period_start_ + period();
  if (at <= now()) {
    // TOP moved below the count: start over from here.
    period_start_ = now();
    at = now() + period();
  }
  set_deadline(at);
}

void Tc0::on_deadline() {
  period_start_ += period();
  intflag_ |= TC_INT_MC0 | kIntOvf;  // both at the wrap
  irq_check();
  if ((ctrlb_ & kCtrlbOneshot) != 0) {
    stopped_ = true;  // one-shot: the counter stops at the wrap, from 0
    count_read_ = 0;
    update_running();
    return;
  }
  // Run late (a CPU held by a flash erase jumps the clock over the wraps due meanwhile): the
  // counter went on counting, so the wraps passed set the flag once and the next one keeps
  // its place.
  while (period_start_ + period() <= now()) {
    period_start_ += period();
  }
  schedule_compare();
}

void Tc0::irq_check() {
  if (irq_level()) {
    pend_irq();
  }
}

void Tc0::clock_changed() {
  update_running();
}

void Tc0::update_running() {
  const uint32_t hz = gclk_.channel_hz(GCLK_PCHCTRL_ID_TC0);
  const bool run = hz != 0 && enabled() && !stopped_;
  if (run == running_ && (!run || hz == hz_)) {
    return;
  }
  const uint32_t count = count_now();
  running_ = run;
  hz_ = hz;
  if (run) {
    count_synced_ = false;  // COUNT moves on from here: a read needs a READSYNC first
    // Goes on from where it stood.
    period_start_ = now() - (Cycles{count} * prescale() * kCpuHz) / hz_;
  } else {
    count_read_ = count;
  }
  schedule_compare();
}

void Tc0::command(unsigned cmd) {
  switch (cmd) {
    case kRetrigger:
      stopped_ = false;
      count_read_ = 0;
      running_ = false;  // restarts from 0
      update_running();
      break;
    case kStop:
      if (!stopped_) {
        stopped_ = true;
        update_running();
      }
      break;
    case kUpdate:
      break;  // CC and PER are written directly here: nothing buffered to copy
    case kReadsync:
      count_read_ = count_now();
      count_synced_ = true;
      start_sync(kSyncCount, kSync);
      break;
    default:
      rule("CTRLBSET.CMD = " + std::to_string(cmd) + " is reserved", kCtrlbset);
      break;
  }
}

uint32_t Tc0::reg_read(const RegInfo& r) {
  Kernel& k = kernel();
  switch (r.offset) {
    case kCtrla:
      if ((syncbusy() & kSyncSwrst) != 0) {
        return ctrla_ | TC_CTRLA_SWRST;
      }
      return ctrla_;
    case kCtrlbclr:
    case kCtrlbset:
      return ctrlb_;
    case kEvctrl:
      return evctrl_;
    case kIntenclr:
    case kIntenset:
      return inten_;
    case kIntflag:
      k.stable_until(deadline());
      return intflag_;
    case kStatus:
      return running_ || !stopped_ ? 0 : kStatusStop;
    case kWave:
      return wave_;
    case kDrvctrl:
      return drvctrl_;
    case kDbgctrl:
      return dbgctrl_;
    case kSyncbusy:
      return syncbusy();
    case kCount:
      // COUNT reads what the last READSYNC brought over from the counter's clock domain: a read
      // of a running counter needs a READSYNC (and its SYNCBUSY.COUNT clear) before it.
      if (running_ && (!count_synced_ || (syncbusy() & kSyncCount) != 0)) {
        rule(
            "COUNT read while the counter runs without a READSYNC completed before it "
            "(CTRLBSET.CMD = READSYNC, then SYNCBUSY.COUNT clear): the value is stale",
            kCount);
      }
      count_synced_ = false;
      return count_read_;
    case kPer8:
      return per_;
    case kCc0:
      return cc_[0];
    default:  // CC1 of either layout
      return cc_[1];
  }
}

void Tc0::reg_write(const RegInfo& r, uint32_t v) {
  switch (r.offset) {
    case kCtrla:
      if ((v & TC_CTRLA_SWRST) != 0) {
        reset();
        start_sync(kSyncSwrst, kSync);
        return;
      }
      if ((v & TC_CTRLA_ENABLE) == 0 || !enabled()) {
        if ((v & kCtrlaMode) == kCtrlaMode) {
          rule("CTRLA.MODE = 3 is reserved", kCtrla);
          return;
        }
        if ((v & kCtrlaMode) == kModeCount32) {
          rule("CTRLA.MODE = COUNT32 pairs TC0 with TC1, which this chip model does not have",
               kCtrla);
          return;
        }
      }
      if ((v & TC_CTRLA_ENABLE) != 0 && !enabled()) {
        stopped_ = false;  // enabling starts the counter
      }
      ctrla_ = v;
      if (!enabled()) {
        stopped_ = true;
      }
      if (eight_bit()) {
        set_table(kCount8Regs, kCount8N);
      } else {
        set_table(kCount16Regs, kCount16N);
      }
      start_sync(kSyncEnable, kSync);
      update_running();
      return;
    case kCtrlbclr:
      ctrlb_ &= static_cast<uint8_t>(~(v & ~kCtrlbCmd));
      start_sync(kSyncCtrlb, kSync);
      return;
    case kCtrlbset:
      if ((v & kCtrlbDir) != 0) {
        rule("CTRLBSET.DIR (counting down) is not modelled", kCtrlbset);
        return;
      }
      ctrlb_ |= static_cast<uint8_t>(v & ~kCtrlbCmd);
      start_sync(kSyncCtrlb, kSync);
      command((v & kCtrlbCmd) >> kCmdPos);
      return;
    case kEvctrl:
      evctrl_ = static_cast<uint16_t>(v);
      return;
    case kIntenclr:
      inten_ &= static_cast<uint8_t>(~v);
      return;
    case kIntenset:
      inten_ |= static_cast<uint8_t>(v);
      irq_check();
      return;
    case kIntflag:
      intflag_ &= static_cast<uint8_t>(~v);
      return;
    case kStatus:
      return;  // no buffer-valid flags to clear: nothing is buffered
    case kWave:
      wave_ = static_cast<uint8_t>(v);
      schedule_compare();
      return;
    case kDrvctrl:
      drvctrl_ = static_cast<uint8_t>(v);
      return;
    case kDbgctrl:
      dbgctrl_ = static_cast<uint8_t>(v);
      return;
    case kCount: {
      const bool run = running_;
      running_ = false;
      count_read_ = v;
      if (run) {
        update_running();  // goes on from the written value
      }
      start_sync(kSyncCount, kSync);
      return;
    }
    case kPer8:
      per_ = static_cast<uint8_t>(v);
      start_sync(kSyncPer, kSync);
      schedule_compare();
      return;
    case kCc0:
      cc_[0] = static_cast<uint16_t>(v);
      start_sync(kSyncCc0, kSync);
      schedule_compare();
      return;
    default:
      cc_[1] = static_cast<uint16_t>(v);
      start_sync(kSyncCc1, kSync);
      return;
  }
}

}  // namespace board_host
