// XOSC32K and FDPLL96M: enough of both to run a crystal-locked start-up, or a bootloader's
// fast clock, and to stop on what they do not model.
#include "crystal.h"

#include <stddef.h>

#include "board/chip_registers.h"

namespace chip_emu {

namespace {

constexpr uint16_t kXoscEnable = chip::OSC32KCTRL_XOSC32K_ENABLE;
constexpr uint16_t kXtalen = chip::OSC32KCTRL_XOSC32K_XTALEN;
constexpr uint16_t kEn32k = chip::OSC32KCTRL_XOSC32K_EN32K;
constexpr uint16_t kXoscOndemand = chip::OSC32KCTRL_XOSC32K_ONDEMAND;
constexpr uint32_t kCrystalHz = 32768;
constexpr uint16_t kXosc32k = offsetof(chip::Osc32kctrl, XOSC32K);
const RegInfo kOsc32kRegs[] = {
    {offsetof(chip::Osc32kctrl, STATUS), 4, "STATUS", 0, 0},
    // ENABLE, XTALEN, EN32K, EN1K, RUNSTDBY, ONDEMAND, STARTUP, WRTLOCK; the set-up bits only
    // while the oscillator is off.
    {kXosc32k, 2, "XOSC32K", 0x17DE, 0x071C},
};

// STARTUP -> crystal cycles counted before XOSC32KRDY.
constexpr uint32_t kStartupCycles[8] = {2048, 4096, 16384, 32768, 65536, 131072, 262144, 0};

constexpr uint16_t kDpllctrla = offsetof(chip::Oscctrl, DPLLCTRLA);
constexpr uint16_t kDpllratio = offsetof(chip::Oscctrl, DPLLRATIO);
constexpr uint16_t kDpllctrlb = offsetof(chip::Oscctrl, DPLLCTRLB);
constexpr uint16_t kDpllpresc = offsetof(chip::Oscctrl, DPLLPRESC);
constexpr uint16_t kDpllsyncbusy = offsetof(chip::Oscctrl, DPLLSYNCBUSY);
const RegInfo kDpllRegs[] = {
    {kDpllctrla, 1, "DPLLCTRLA", 0xC2, 0},
    {kDpllratio, 4, "DPLLRATIO", 0x000F0FFF, 0},
    {kDpllctrlb, 4, "DPLLCTRLB", 0x07FF173F, 0},
    {kDpllpresc, 1, "DPLLPRESC", 0x03, 0},
    {kDpllsyncbusy, 1, "DPLLSYNCBUSY", 0, 0},
    {offsetof(chip::Oscctrl, DPLLSTATUS), 1, "DPLLSTATUS", 0, 0},
};
constexpr uint8_t kDpllEnable = chip::OSCCTRL_DPLLCTRLA_ENABLE;
constexpr uint8_t kDpllOndemand = 0x80;
// No fact sheet gives the lock time; a few hundred reference periods is its order.
constexpr Cycles kDpllLockTime = kTickHz * 2 / 1000;
constexpr Cycles kDpllSync = 32;
// Output range of the DPLL as remembered from the data sheet.
constexpr uint64_t kDpllMinHz = 48000000;
constexpr uint64_t kDpllMaxHz = 96000000;
constexpr unsigned kDpllRefChannel = 1;  // GCLK_DPLL

}  // namespace

// ---- XOSC32K

Osc32kctrl::Osc32kctrl(Impl& chip) : Unit(chip, chip_map::OSC32KCTRL, kOsc32kRegs, 2) {}

void Osc32kctrl::reset() {
  xosc32k_ = 0x0080;  // off, on demand
  ready_at_ = kNever;
}

uint32_t Osc32kctrl::xosc32k_hz() const {
  return (xosc32k_ & kEn32k) != 0 && chip_.time() >= ready_at_ ? kCrystalHz : 0;
}

uint32_t Osc32kctrl::reg_read(const RegInfo& r) {
  if (r.offset == kXosc32k) {
    return xosc32k_;
  }
  if (time() < ready_at_) {
    k().stable_until(ready_at_);
    return 0;
  }
  return chip::OSC32KCTRL_STATUS_XOSC32KRDY;
}

void Osc32kctrl::reg_write(const RegInfo& r, uint32_t v) {
  const uint16_t before = xosc32k_;
  xosc32k_ = static_cast<uint16_t>(v);
  if ((v & kXoscEnable) == 0) {
    ready_at_ = kNever;
  } else if ((before & kXoscEnable) == 0) {
    if ((v & kXtalen) == 0 || (v & kXoscOndemand) != 0) {
      chip_.fail_at(
          "OSC32KCTRL.XOSC32K enabled as an external clock input or on demand: only an "
          "always-on crystal (XTALEN = 1, ONDEMAND = 0) is modelled",
          base() + r.offset);
      return;
    }
    const uint32_t count = kStartupCycles[(v >> 8) & 7];
    if (count == 0) {
      chip_.fail_at("OSC32KCTRL.XOSC32K.STARTUP = 7 is reserved", base() + r.offset);
      return;
    }
    ready_at_ = chip_.crystal_start == kNever
                    ? kNever
                    : chip_.time() + chip_.crystal_start + uint64_t{count} * kTickHz / kCrystalHz;
  }
  chip_.clock_changed();
}

// ---- FDPLL96M

bool Fdpll96m::claims(uint32_t offset) {
  return offset >= kDpllctrla && offset <= offsetof(chip::Oscctrl, DPLLSTATUS);
}

bool Fdpll96m::enabled() const {
  return (ctrla_ & kDpllEnable) != 0;
}

void Fdpll96m::reset() {
  ctrla_ = 0x80;
  ratio_ = ctrlb_ = 0;
  presc_ = 0;
  locked_at_ = kNever;
  sync_until_ = 0;
}

const RegInfo* Fdpll96m::registers(unsigned* count) {
  *count = sizeof kDpllRegs / sizeof kDpllRegs[0];
  return kDpllRegs;
}

uint32_t Fdpll96m::reference_hz() const {
  switch ((ctrlb_ >> 4) & 3u) {
    case 0:
      return chip_.osc32kctrl->xosc32k_hz();
    case 2:
      return chip_.channel_hz(kDpllRefChannel);
    default:
      return 0;
  }
}

uint32_t Fdpll96m::hz() const {
  if (!enabled() || chip_.time() < locked_at_) {
    return 0;
  }
  const uint64_t ref = reference_hz();
  const uint64_t sixteenths = 16 * ((ratio_ & 0xFFF) + 1) + ((ratio_ >> 16) & 0xF);
  return static_cast<uint32_t>((ref * sixteenths / 16) >> presc_);
}

uint32_t Fdpll96m::read(uint32_t offset) const {
  const Cycles now = chip_.time();
  switch (offset) {
    case kDpllctrla:
      return ctrla_;
    case kDpllratio:
      return ratio_;
    case kDpllctrlb:
      return ctrlb_;
    case kDpllpresc:
      return presc_;
    case kDpllsyncbusy:
      return now < sync_until_ ? 0x0E : 0;
    default:  // DPLLSTATUS: LOCK, CLKRDY
      return enabled() && now >= locked_at_ && reference_hz() != 0 ? 0x03 : 0;
  }
}

void Fdpll96m::write(uint32_t offset, uint32_t v, uint32_t address) {
  const Cycles now = chip_.time();
  sync_until_ = now + kDpllSync;
  switch (offset) {
    case kDpllctrla: {
      const bool was = enabled();
      ctrla_ = static_cast<uint8_t>(v);
      if (!enabled()) {
        locked_at_ = kNever;
      } else if (!was) {
        if ((v & kDpllOndemand) != 0) {
          chip_.fail_at("OSCCTRL.DPLLCTRLA enabled on demand: only an always-on DPLL is modelled",
                        address);
          return;
        }
        const uint64_t ref = reference_hz();
        const uint64_t out = ref * (16 * ((ratio_ & 0xFFF) + 1) + ((ratio_ >> 16) & 0xF)) / 16;
        if (((ctrlb_ >> 4) & 3u) == 1) {
          chip_.fail_at("OSCCTRL.DPLLCTRLB.REFCLK = XOSC: no high-speed crystal on this board",
                        address);
          return;
        }
        if (ref == 0) {
          // Never locks: the reference is not running.
          locked_at_ = kNever;
        } else if (out < kDpllMinHz || out > kDpllMaxHz) {
          chip_.fail_at("OSCCTRL.DPLLRATIO gives " + std::to_string(out) +
                            " Hz, outside the DPLL's 48-96 MHz",
                        address);
          return;
        } else {
          locked_at_ = now + kDpllLockTime;
        }
      }
      break;
    }
    case kDpllratio:
      ratio_ = v;
      break;
    case kDpllctrlb:
      if (enabled()) {
        chip_.fail_at("OSCCTRL.DPLLCTRLB written while the DPLL is enabled", address);
        return;
      }
      ctrlb_ = v;
      break;
    case kDpllpresc:
      presc_ = static_cast<uint8_t>(v);
      break;
    default:
      break;
  }
  chip_.clock_changed();
}

}  // namespace chip_emu
