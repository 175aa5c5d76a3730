#include "saml21_model/units/wdt.h"

#include <stddef.h>

#include "board/registers.h"
#include "saml21_model/kernel.h"

namespace board_host {

using namespace board;  // register names as in the datasheet

namespace {

constexpr Cycles kSync = 40;  // kept shorter than a main-cycle pass

constexpr uint32_t kCtrla = offsetof(board::Wdt, CTRLA);
constexpr uint32_t kConfig = offsetof(board::Wdt, CONFIG);
constexpr uint32_t kEwctrl = offsetof(board::Wdt, EWCTRL);
constexpr uint32_t kIntenclr = offsetof(board::Wdt, INTENCLR);
constexpr uint32_t kIntenset = offsetof(board::Wdt, INTENSET);
constexpr uint32_t kIntflag = offsetof(board::Wdt, INTFLAG);
constexpr uint32_t kSyncbusy = offsetof(board::Wdt, SYNCBUSY);
constexpr uint32_t kClear = offsetof(board::Wdt, CLEAR);

// Codes of PER, WINDOW and EWOFFSET above this are reserved.
constexpr unsigned kLastCode = 11;
constexpr uint8_t kCtrlaBits = WDT_CTRLA_ENABLE | WDT_CTRLA_WEN | WDT_CTRLA_ALWAYSON;

// CONFIG and EWCTRL change only while the watchdog is off; EWCTRL's bits 7:4 are reserved.
// A write of CTRLA or CLEAR waits for its synchronisation. A kick is replayed by the leap.
const RegInfo kRegs[] = {
    {kCtrla, 1, "CTRLA", kCtrlaBits, 0, 1, WDT_SYNCBUSY_ENABLE | WDT_SYNCBUSY_WEN},
    {kConfig, 1, "CONFIG", 0xFF, 0xFF},
    {kEwctrl, 1, "EWCTRL", 0x0F, 0x0F},
    {kIntenclr, 1, "INTENCLR", WDT_INT_EW, 0},
    {kIntenset, 1, "INTENSET", WDT_INT_EW, 0},
    {kIntflag, 1, "INTFLAG", WDT_INT_EW, 0},
    {kSyncbusy, 4, "SYNCBUSY", 0, 0},
    {kClear, 1, "CLEAR", 0xFF, 0, 1, WDT_SYNCBUSY_CLEAR, true},
};

// In window mode the early warning comes as the window opens, whatever EWOFFSET holds: the
// sibling SAM0 parts' manuals say so, the L21's is silent. False: EWOFFSET counted from there.
constexpr bool kEarlyWarningAtWindowOpen = true;

// 2^(code+3) cycles of the 1.024 kHz clock (code 0..11); a cycle is 7812.5 CPU cycles.
Cycles period_of(unsigned code) {
  return (Cycles{1} << (code + 3)) * 15625 / 2;
}

bool reserved_code(uint32_t nibble) {
  return (nibble & 0xF) > kLastCode;
}

}  // namespace

Wdt::Wdt() : TableUnit("WDT", kBase, sizeof(board::Wdt), kRegs, sizeof kRegs / sizeof kRegs[0]) {
  take_part_in_leap();
}

void Wdt::reset() {
  ctrla_ = 0;
  config_ = 0xBB;
  ewctrl_ = 0x0B;
  inten_ = 0;
  intflag_ = 0;
  clear_until_ = 0;
  clear_sync();
  running_ = false;
  locked_ = false;
  start_ = 0;
  open_at_ = 0;
  timeout_at_ = kNever;
  ew_at_ = kNever;
  update_deadline();
  apply_forced();
}

void Wdt::update_deadline() {
  set_deadline(ew_at_ < timeout_at_ ? ew_at_ : timeout_at_);
}

bool Wdt::irq_level() const {
  return (intflag_ & inten_ & WDT_INT_EW) != 0;
}

// From an enable or a clear: in window mode the closed window (WINDOW) first, where a clear
// resets the chip, then the open one (PER) up to the time-out; in normal mode PER alone. WEN
// is taken here, so a change of it while running counts from the next clear.
void Wdt::start_period() {
  start_ = now();
  set_period_times();
}

void Wdt::set_period_times() {
  const bool window = (ctrla_ & WDT_CTRLA_WEN) != 0;
  open_at_ = start_ + (window ? period_of(config_ >> 4) : 0);
  const Cycles period = period_of(config_ & 0xF);
  timeout_at_ = open_at_ + period;
  if (window && kEarlyWarningAtWindowOpen) {
    ew_at_ = open_at_;
  } else {
    const Cycles ew = period_of(ewctrl_ & 0xF);
    // An early warning at or after the time-out never comes.
    ew_at_ = ew < period ? open_at_ + ew : kNever;
  }
  update_deadline();
}

void Wdt::stop() {
  running_ = false;
  timeout_at_ = kNever;
  ew_at_ = kNever;
  update_deadline();
}

void Wdt::on_deadline() {
  if (ew_at_ <= timeout_at_ && ew_at_ <= now()) {
    ew_at_ = kNever;
    update_deadline();
    intflag_ |= WDT_INT_EW;
    if ((inten_ & WDT_INT_EW) != 0) {
      pend_irq();
    }
    return;
  }
  stop();
  kernel().request_reset(ResetRequest::kWatchdog);
}

void Wdt::apply_forced() {
  if ((forced(kCtrla) & WDT_CTRLA_ALWAYSON) != 0 && !locked_) {
    locked_ = true;
    ctrla_ |= WDT_CTRLA_ALWAYSON | WDT_CTRLA_ENABLE;
    if (!running_) {
      running_ = true;
      start_period();
    }
  }
}

uint32_t Wdt::reg_read(const RegInfo& r) {
  switch (r.offset) {
    case kCtrla:
      return ctrla_;
    case kConfig:
      return config_;
    case kEwctrl:
      return ewctrl_;
    case kIntenclr:
    case kIntenset:
      return inten_;
    case kIntflag:
      kernel().stable_until(ew_at_);
      return intflag_;
    case kSyncbusy:
      return syncbusy();
    default:
      return 0;  // CLEAR is write-only
  }
}

void Wdt::reg_write(const RegInfo& r, uint32_t value) {
  Kernel& k = kernel();
  switch (r.offset) {
    case kCtrla:
      if (locked_) {
        return;  // ALWAYSON: CTRLA is frozen until power-on
      }
      ctrla_ = static_cast<uint8_t>(value);
      start_sync(WDT_SYNCBUSY_ENABLE | WDT_SYNCBUSY_WEN, kSync);
      if ((ctrla_ & WDT_CTRLA_ALWAYSON) != 0) {
        locked_ = true;
        ctrla_ |= WDT_CTRLA_ENABLE;
      }
      if ((ctrla_ & WDT_CTRLA_ENABLE) != 0 && !running_) {
        running_ = true;
        start_period();
      } else if ((ctrla_ & WDT_CTRLA_ENABLE) == 0 && running_) {
        stop();
      }
      return;
    case kConfig:
      if (reserved_code(value) || reserved_code(value >> 4)) {
        reserved_value();  // PER or WINDOW
      } else {
        config_ = static_cast<uint8_t>(value);
      }
      return;
    case kEwctrl:
      if (reserved_code(value)) {
        reserved_value();  // EWOFFSET
      } else {
        ewctrl_ = static_cast<uint8_t>(value);
      }
      return;
    case kIntenclr:
      inten_ &= static_cast<uint8_t>(~value);
      return;
    case kIntenset:
      inten_ |= static_cast<uint8_t>(value);
      if ((intflag_ & inten_) != 0) {
        pend_irq();
      }
      return;
    case kIntflag:
      intflag_ &= static_cast<uint8_t>(~value);
      return;
    default:  // CLEAR
      if (!running_) {
        k.effect();
        return;
      }
      // A wrong key, or a clear while the window is still closed, resets at once.
      if (value != WDT_CLEAR_KEY || now() < open_at_) {
        k.effect();
        stop();
        k.request_reset(ResetRequest::kWatchdog);
        return;
      }
      // A kick changes nothing the next pass would see: the leap replays it.
      clear_until_ = now() + kSync;
      start_sync(WDT_SYNCBUSY_CLEAR, kSync);
      start_period();
      if (kicks_ < kMaxKicks) {
        kick_offset_[kicks_] = now() - pass_start_;
      }
      ++kicks_;
      return;
  }
}

// ---------------------------------------------------------------- idle leap

void Wdt::pass_begin(Cycles start) {
  pass_start_ = start;
  kicks_ = 0;
}

Cycles Wdt::leap_bound(Cycles length) const {
  if (running_ && kicks_ != 0 && open_at_ != start_) {
    return 0;  // in window mode a pass's kicks may fall in the closed window: no pass skipped
  }
  // Kicks in every skipped pass keep pushing the deadlines out, unless a whole period fits in
  // one pass.
  if (kicks_ == 0 || kicks_ > kMaxKicks || !running_ || period_of(config_ & 0xF) <= length) {
    return deadline();
  }
  return kNever;
}

void Wdt::leap(Cycles first, Cycles length, Cycles passes) {
  if (kicks_ == 0 || kicks_ > kMaxKicks || !running_) {
    return;
  }
  UnitTable& table = kernel().table();
  if (table.logging()) {
    for (Cycles k = 0; k < passes; ++k) {
      for (unsigned i = 0; i < kicks_; ++i) {
        table.log_write(first + k * length + kick_offset_[i], log_address(kClear), WDT_CLEAR_KEY,
                        1);
      }
    }
  }
  const Cycles last_kick = first + (passes - 1) * length + kick_offset_[kicks_ - 1];
  clear_until_ += last_kick - start_;
  sync_until(WDT_SYNCBUSY_CLEAR, clear_until_);
  start_ = last_kick;
  set_period_times();
}

}  // namespace board_host
