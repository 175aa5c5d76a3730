// XOSC32K, OSC16M and FDPLL96M: enough of them to run the chip code's start-up at 8 MHz, a
// crystal-locked start-up, or a bootloader's fast clock, and to stop on what they do not model.
#include "saml21_model/units/oscillators.h"

#include <stddef.h>

#include <algorithm>
#include <string>

#include "board/chip_map.h"
#include "board/chip_registers.h"
#include "saml21_model/kernel.h"
#include "saml21_model/units/gclk.h"

namespace board_host {

namespace map = board::chip_map;

// remove_if moves the entries to keep to the front and erase cuts off the rest. A handle that is
// not in the list leaves the list as it is.
void ClockTree::forget(unsigned handle) {
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [&](const auto& l) { return l.first == handle; }),
                   listeners_.end());
}

namespace {

// ---- OSC32KCTRL
constexpr uint16_t kXoscEnable = chip::OSC32KCTRL_XOSC32K_ENABLE;
constexpr uint16_t kXtalen = chip::OSC32KCTRL_XOSC32K_XTALEN;
constexpr uint16_t kEn32k = chip::OSC32KCTRL_XOSC32K_EN32K;
constexpr uint16_t kXoscOndemand = chip::OSC32KCTRL_XOSC32K_ONDEMAND;
constexpr uint16_t kXosc32k = offsetof(chip::Osc32kctrl, XOSC32K);
const RegInfo kOsc32kRegs[] = {
    {offsetof(chip::Osc32kctrl, STATUS), 4, "STATUS", 0, 0},
    // ENABLE, XTALEN, EN32K, EN1K, RUNSTDBY, ONDEMAND, STARTUP, WRTLOCK; the set-up bits only
    // while the oscillator is off.
    {kXosc32k, 2, "XOSC32K", 0x17DE, 0x071C},
};
// STARTUP -> crystal cycles counted before XOSC32KRDY.
constexpr uint32_t kStartupCycles[8] = {2048, 4096, 16384, 32768, 65536, 131072, 262144, 0};

// ---- OSCCTRL
constexpr uint8_t kOsc16mEnable = chip::OSCCTRL_OSC16MCTRL_ENABLE;
// Mask of the two FSEL bits, 2 and 3. reg_write() compares them between the old and the new value.
constexpr uint8_t kOsc16mFsel = 0x0C;
constexpr uint8_t kOsc16mReset = 0x82;  // on, 4 MHz, on demand
constexpr uint16_t kOsc16mctrl = offsetof(chip::Oscctrl, OSC16MCTRL);
// Start-up of OSC16M after ENABLE. No fact sheet gives it; a few microseconds is the order of
// such oscillators.
constexpr Cycles kOsc16mStartup = kCpuHz * 3 / 1000000;
constexpr uint16_t kDpllctrla = offsetof(chip::Oscctrl, DPLLCTRLA);
constexpr uint16_t kDpllratio = offsetof(chip::Oscctrl, DPLLRATIO);
constexpr uint16_t kDpllctrlb = offsetof(chip::Oscctrl, DPLLCTRLB);
constexpr uint16_t kDpllpresc = offsetof(chip::Oscctrl, DPLLPRESC);
constexpr uint16_t kDpllsyncbusy = offsetof(chip::Oscctrl, DPLLSYNCBUSY);
const RegInfo kOscRegs[] = {
    {offsetof(chip::Oscctrl, STATUS), 4, "STATUS", 0, 0},
    {kOsc16mctrl, 1, "OSC16MCTRL", 0xCE, 0},
    {kDpllctrla, 1, "DPLLCTRLA", 0xC2, 0},
    {kDpllratio, 4, "DPLLRATIO", 0x000F0FFF, 0},
    {kDpllctrlb, 4, "DPLLCTRLB", 0x07FF173F, 0},
    {kDpllpresc, 1, "DPLLPRESC", 0x03, 0},
    {kDpllsyncbusy, 1, "DPLLSYNCBUSY", 0, 0},
    {offsetof(chip::Oscctrl, DPLLSTATUS), 1, "DPLLSTATUS", 0, 0},
};
constexpr uint8_t kDpllEnable = chip::OSCCTRL_DPLLCTRLA_ENABLE;
constexpr uint8_t kDpllOndemand = 0x80;
// Any DPLL write makes all three bits read as busy, whichever register was written.
constexpr uint8_t kDpllSyncBits = 0x0E;  // ENABLE, DPLLRATIO, DPLLPRESC
// No fact sheet gives the lock time; a few hundred reference periods is its order.
constexpr Cycles kDpllLockTime = kCpuHz * 2 / 1000;
// Cycles for which DPLLSYNCBUSY reads as busy after a write to a DPLL register.
constexpr Cycles kDpllSync = 32;
// Output range of the DPLL as remembered from the data sheet.
constexpr uint64_t kDpllMinHz = 48000000;
constexpr uint64_t kDpllMaxHz = 96000000;
constexpr unsigned kDpllRefChannel = 1;  // GCLK_DPLL

// The low 12 bits of the ratio plus one are the whole multiplier and bits 16 to 19 add sixteenths,
// so the sum is kept in sixteenths until the final division. With a 32768 Hz reference and
// 0x000B0B70 the factor is 2929 + 11/16, which gives exactly 96 MHz. The 64-bit reference keeps
// the product from wrapping at higher references.
uint64_t dpll_out(uint64_t ref, uint32_t ratio) {
  return ref * (16 * ((ratio & 0xFFF) + 1) + ((ratio >> 16) & 0xF)) / 16;
}

// ---- PM
constexpr uint16_t kPlcfg = offsetof(chip::Pm, PLCFG);
const RegInfo kPmRegs[] = {
    {kPlcfg, 1, "PLCFG", 0x83, 0},
    {offsetof(chip::Pm, INTFLAG), 1, "INTFLAG", 0x01, 0},
};

// Takes the length from the array's type, so adding a row to a register table needs no second
// edit. A plain pointer does not compile here.
template <size_t N>
constexpr unsigned count(const RegInfo (&)[N]) {
  return static_cast<unsigned>(N);
}

}  // namespace

// ---- XOSC32K

Osc32kctrl::Osc32kctrl(ClockTree& clocks)
    : TableUnit(map::block(map::OSC32KCTRL).name, map::base(map::OSC32KCTRL),
                map::span(map::OSC32KCTRL), kOsc32kRegs, count(kOsc32kRegs)),
      clocks_(clocks) {}

// Leaves crystal_start_ alone: the crystal's own start delay is no register and outlives a reset
// of the unit. clear() puts that back as well.
void Osc32kctrl::reset() {
  xosc32k_ = 0x0080;  // off, on demand
  ready_at_ = kNever;
}

void Osc32kctrl::clear() {
  reset();
  crystal_start_ = kCrystalStart;
}

bool Osc32kctrl::enabled() const {
  return (xosc32k_ & kXoscEnable) != 0;
}

// Zero stands for a stopped clock. ENABLE needs no test of its own, because ready_at_ is kNever
// while the oscillator is off.
uint32_t Osc32kctrl::xosc32k_hz() const {
  return (xosc32k_ & kEn32k) != 0 && access_time() >= ready_at_ ? kCrystalHz : 0;
}

uint32_t Osc32kctrl::reg_read(const RegInfo& r) {
  if (r.offset == kXosc32k) {
    return xosc32k_;
  }
  if (access_time() < ready_at_) {
    // Gives the kernel the time until which this answer holds; a loop polling for XOSC32KRDY sees
    // 0 up to ready_at_.
    kernel().stable_until(ready_at_);
    return 0;
  }
  return chip::OSC32KCTRL_STATUS_XOSC32KRDY;
}

// The start-up time begins on the step of ENABLE from 0 to 1. A later write that keeps ENABLE set
// leaves ready_at_ as it was, so the count does not start again.
void Osc32kctrl::reg_write(const RegInfo& r, uint32_t v) {
  const uint16_t before = xosc32k_;
  xosc32k_ = static_cast<uint16_t>(v);
  if ((v & kXoscEnable) == 0) {
    ready_at_ = kNever;
  } else if ((before & kXoscEnable) == 0) {
    // This return and the next one leave ready_at_ at kNever, so a set-up that is not modelled
    // never reports ready and gives no clock.
    if ((v & kXtalen) == 0 || (v & kXoscOndemand) != 0) {
      rule(
          "enabled as an external clock input or on demand: only an always-on crystal "
          "(XTALEN = 1, ONDEMAND = 0) is modelled",
          r.offset);
      return;
    }
    // STARTUP sits in bits 8 to 10. A value of 1 picks 4096 cycles, which is 125 ms of a 32768 Hz
    // crystal; the 0 in the last place of the table marks the reserved setting.
    const uint32_t cycles = kStartupCycles[(v >> 8) & 7];
    if (cycles == 0) {
      rule("STARTUP = 7 is reserved", r.offset);
      return;
    }
    // A crystal_start_ of kNever stands for a crystal that does not start, and is tested before
    // any sum so that it stays kNever. The product is taken in 64 bits because 262144 cycles times
    // a clock in the megahertz exceeds 32 bits.
    ready_at_ = crystal_start_ == kNever
                    ? kNever
                    : access_time() + crystal_start_ + uint64_t{cycles} * kCpuHz / kCrystalHz;
  }
  clocks_.changed();
}

// ---- OSC16M and FDPLL96M

Oscctrl::Oscctrl(ClockTree& clocks, const Osc32kctrl& osc32k, const Gclk& gclk)
    : TableUnit(map::block(map::OSCCTRL).name, map::base(map::OSCCTRL), map::span(map::OSCCTRL),
                kOscRegs, count(kOscRegs)),
      clocks_(clocks),
      osc32k_(osc32k),
      gclk_(gclk) {}

// After a reset OSC16M counts as running already, since its ready time is 0, while the DPLL is off
// and its lock time is kNever.
void Oscctrl::reset() {
  osc16mctrl_ = kOsc16mReset;
  osc16m_ready_at_ = 0;
  dpll_ctrla_ = 0x80;
  dpll_ratio_ = dpll_ctrlb_ = 0;
  dpll_presc_ = 0;
  dpll_locked_at_ = kNever;
  dpll_sync_until_ = 0;
}

// Sets the register directly and so passes by both the FSEL rule and the start-up delay of
// reg_write(): the 8 MHz clock is there at once.
void Oscctrl::run_osc16m_at_8mhz() {
  osc16mctrl_ = chip::OSCCTRL_OSC16MCTRL_FSEL_8MHZ | kOsc16mEnable;
  osc16m_ready_at_ = 0;
  clocks_.changed();
}

uint32_t Oscctrl::osc16m_hz() const {
  if ((osc16mctrl_ & kOsc16mEnable) == 0 || access_time() < osc16m_ready_at_) {
    return 0;
  }
  // FSEL 0, 1, 2 and 3 give 4, 8, 12 and 16 MHz.
  return 4000000u * (((osc16mctrl_ >> 2) & 3u) + 1);
}

bool Oscctrl::dpll_enabled() const {
  return (dpll_ctrla_ & kDpllEnable) != 0;
}

// Bits 4 and 5 of DPLLCTRLB choose the reference: 0 is the 32 kHz crystal and 2 the generic clock
// channel. The other two choices give 0, which callers take as no reference.
uint32_t Oscctrl::dpll_reference_hz() const {
  switch ((dpll_ctrlb_ >> 4) & 3u) {
    case 0:
      return osc32k_.xosc32k_hz();
    case 2:
      return gclk_.channel_hz(kDpllRefChannel);
    default:
      return 0;
  }
}

uint32_t Oscctrl::dpll_hz() const {
  if (!dpll_enabled() || access_time() < dpll_locked_at_) {
    return 0;
  }
  // The reference is looked up on every call, so a reference that stops after the lock brings the
  // output to 0. DPLLPRESC acts as a shift: 96 MHz with a value of 1 becomes 48 MHz.
  return static_cast<uint32_t>(dpll_out(dpll_reference_hz(), dpll_ratio_) >> dpll_presc_);
}

uint32_t Oscctrl::reg_read(const RegInfo& r) {
  const Cycles now = access_time();
  switch (r.offset) {
    case kOsc16mctrl:
      return osc16mctrl_;
    case kDpllctrla:
      return dpll_ctrla_;
    case kDpllratio:
      return dpll_ratio_;
    case kDpllctrlb:
      return dpll_ctrlb_;
    case kDpllpresc:
      return dpll_presc_;
    case kDpllsyncbusy:
      return now < dpll_sync_until_ ? kDpllSyncBits : 0;
    case offsetof(chip::Oscctrl, DPLLSTATUS):
      // Lock is reported only while the reference still runs, in step with dpll_hz().
      return dpll_enabled() && now >= dpll_locked_at_ && dpll_reference_hz() != 0
                 ? chip::OSCCTRL_DPLLSTATUS_LOCK | chip::OSCCTRL_DPLLSTATUS_CLKRDY
                 : 0;
    default:  // STATUS
      if (now < osc16m_ready_at_) {
        kernel().stable_until(osc16m_ready_at_);
      }
      return osc16m_hz() != 0 ? chip::OSCCTRL_STATUS_OSC16MRDY : 0;
  }
}

void Oscctrl::reg_write(const RegInfo& r, uint32_t v) {
  if (r.offset != kOsc16mctrl) {
    dpll_write(r, v);
    return;
  }
  const uint8_t before = osc16mctrl_;
  // Refused only when ENABLE is set both before and after the write. From 0x82 to 0x86 the FSEL
  // bits differ by 0x04, so the write is dropped; a write that switches the oscillator on may
  // choose a new FSEL.
  if ((before & kOsc16mEnable) != 0 && (v & kOsc16mEnable) != 0 &&
      ((before ^ v) & kOsc16mFsel) != 0) {
    rule("FSEL changed while OSC16M runs: switch it off first", r.offset);
    return;
  }
  osc16mctrl_ = static_cast<uint8_t>(v);
  if ((v & kOsc16mEnable) != 0 && (before & kOsc16mEnable) == 0) {
    osc16m_ready_at_ = access_time() + kOsc16mStartup;
  }
  clocks_.changed();
}

// The busy time is set before the value is looked at, so a refused write also starts it. The
// refusals return early and do not reach clocks_.changed().
void Oscctrl::dpll_write(const RegInfo& r, uint32_t v) {
  const Cycles now = access_time();
  dpll_sync_until_ = now + kDpllSync;
  switch (r.offset) {
    case kDpllctrla: {
      const bool was = dpll_enabled();
      // Stored before the checks, so that dpll_enabled() describes the new value and was the old
      // one.
      dpll_ctrla_ = static_cast<uint8_t>(v);
      if (!dpll_enabled()) {
        dpll_locked_at_ = kNever;
      } else if (!was) {
        if ((v & kDpllOndemand) != 0) {
          rule("enabled on demand: only an always-on DPLL is modelled", r.offset);
          return;
        }
        if (((dpll_ctrlb_ >> 4) & 3u) == 1) {
          rule("DPLLCTRLB.REFCLK = XOSC: no high-speed crystal on this board", r.offset);
          return;
        }
        // Reference and ratio count as they stand at this write, so DPLLCTRLB, DPLLRATIO and the
        // reference clock have to be set up before ENABLE. With no reference the lock time stays
        // kNever even if the clock starts later; ENABLE has to go off and on again. The range
        // applies to the output before DPLLPRESC divides it.
        const uint64_t ref = dpll_reference_hz();
        const uint64_t out = dpll_out(ref, dpll_ratio_);
        if (ref == 0) {
          // Never locks: the reference is not running.
          dpll_locked_at_ = kNever;
        } else if (out < kDpllMinHz || out > kDpllMaxHz) {
          rule("DPLLRATIO gives " + std::to_string(out) + " Hz, outside the DPLL's 48-96 MHz",
               r.offset);
          return;
        } else {
          dpll_locked_at_ = now + kDpllLockTime;
        }
      }
      break;
    }
    case kDpllratio:
      dpll_ratio_ = v;
      break;
    case kDpllctrlb:
      if (dpll_enabled()) {
        rule("written while the DPLL is enabled", r.offset);
        return;
      }
      dpll_ctrlb_ = v;
      break;
    case kDpllpresc:
      dpll_presc_ = static_cast<uint8_t>(v);
      break;
    default:
      break;
  }
  clocks_.changed();
}

// ---- PM

Pm::Pm()
    : TableUnit(map::block(map::PM).name, map::base(map::PM), map::span(map::PM), kPmRegs,
                count(kPmRegs)) {}

uint32_t Pm::reg_read(const RegInfo& r) {
  return r.offset == kPlcfg ? plcfg_ : chip::PM_INTFLAG_PLRDY;  // the level is reached at once
}

// A write to INTFLAG has no effect, as its ready flag is a constant in reg_read().
void Pm::reg_write(const RegInfo& r, uint32_t v) {
  if (r.offset == kPlcfg) {
    plcfg_ = static_cast<uint8_t>(v);
  }
}

}  // namespace board_host
