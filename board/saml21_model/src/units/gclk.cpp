#include "saml21_model/units/gclk.h"

#include <stddef.h>

#include <algorithm>

#include "board/registers.h"
#include "saml21_model/kernel.h"
#include "saml21_model/units/oscillators.h"

namespace board_host {

using namespace board;  // register names as in the datasheet

namespace {

constexpr Cycles kChannelSettle = 32;  // channel enable read-back
// A generator's synchronisation: a few cycles of the bus and of the generator's clock. No fact
// sheet gives the figure. Taken as 6 us, as TC0's; a switch to OSCULP32K may well take three of
// its cycles (92 us) on the chip, which would lengthen the image's start-up by 0.5 ms.
constexpr Cycles kGenctrlSync = 48;
// Generator 0 runs from OSC16M (SRC 6) with GENEN after reset: it clocks the CPU.
constexpr uint32_t kGenctrl0Reset = 0x00000106;

constexpr uint32_t kCtrla = offsetof(board::Gclk, CTRLA);
constexpr uint32_t kSyncbusy = offsetof(board::Gclk, SYNCBUSY);
constexpr uint32_t kGenctrl = offsetof(board::Gclk, GENCTRL);
constexpr uint32_t kPchctrl = offsetof(board::Gclk, PCHCTRL);

constexpr uint32_t kSyncSwrst = 1u << 0;
constexpr uint32_t kSyncGenctrl0 = 1u << 2;  // generator n: bit n + 2
constexpr uint32_t kPchctrlWrtlock = 1u << 7;
constexpr unsigned kSrcCodes = 9;  // SRC 0..8 name a source, the rest are reserved
constexpr uint32_t kSrcMask = 0xF;
constexpr uint32_t kGenen = 1u << 8;
constexpr uint32_t kDivsel = 1u << 12;
// The sources modelled (the others are named by the chip but not here).
constexpr uint32_t kSrcOsculp32k = 3;
constexpr uint32_t kSrcXosc32k = 5;
constexpr uint32_t kSrcOsc16m = 6;
constexpr uint32_t kSrcDpll96m = 8;

// GENCTRL: SRC, GENEN, IDC, OOV, OE, DIVSEL, RUNSTDBY, DIV. PCHCTRL: GEN, CHEN, WRTLOCK.
const RegInfo kRegs[] = {
    {kCtrla, 1, "CTRLA", 0x01, 0, 1, kSyncSwrst},
    {kSyncbusy, 4, "SYNCBUSY", 0, 0},
    {kGenctrl, 4, "GENCTRL", 0xFFFF3F0F, 0, Gclk::kGenerators, kSyncGenctrl0},
    {kPchctrl, 4, "PCHCTRL", 0xCF, 0, Gclk::kChannels},
};

}  // namespace

Gclk::Gclk(ClockTree& clocks)
    : TableUnit("GCLK", kBase, sizeof(board::Gclk), kRegs, sizeof kRegs / sizeof kRegs[0]),
      clocks_(clocks) {}

uint32_t Gclk::generator_hz(unsigned gen) const {
  const uint32_t g = gen < kGenerators ? genctrl_[gen] : 0;
  if ((g & kGenen) == 0 || osc_ == nullptr) {
    return 0;
  }
  uint32_t src = 0;
  switch (g & kSrcMask) {
    case kSrcOsculp32k:
      src = kOsculp32kHz;
      break;
    case kSrcXosc32k:
      src = osc32k_->xosc32k_hz();
      break;
    case kSrcOsc16m:
      src = osc_->osc16m_hz();
      break;
    case kSrcDpll96m:
      src = osc_->dpll_hz();
      break;
    default:
      return 0;  // refused at the write
  }
  const uint32_t div = g >> 16;
  if ((g & kDivsel) != 0) {  // 2^(DIV+1)
    return div >= 31 ? 0 : src >> (div + 1);
  }
  return src / std::max(1u, div);
}

void Gclk::reset() {
  ctrla_ = 0;
  genctrl_ = {};
  genctrl_[0] = kGenctrl0Reset;
  channels_ = {};
  clear_sync();
}

uint32_t Gclk::reg_read(const RegInfo& r) {
  switch (r.offset) {
    case kPchctrl: {
      const Channel& ch = channels_[index()];
      if (now() < ch.settle_at) {
        kernel().stable_until(ch.settle_at);
      }
      return (ch.value & ~GCLK_PCHCTRL_CHEN) | (ch.chen ? GCLK_PCHCTRL_CHEN : 0);
    }
    case kGenctrl:
      return genctrl_[index()];
    case kCtrla:
      return ctrla_;
    default:
      return syncbusy();
  }
}

void Gclk::reg_write(const RegInfo& r, uint32_t value) {
  switch (r.offset) {
    case kPchctrl: {
      const unsigned id = index();
      Channel& ch = channels_[id];
      const uint32_t offset = kPchctrl + 4 * id;
      if ((ch.value & kPchctrlWrtlock) != 0) {
        rule("PCHCTRL[" + std::to_string(id) + "] written while WRTLOCK locks it", offset);
        return;
      }
      const bool on = ch.chen || now() < ch.settle_at;  // enabled, or its enable in flight
      if (on && ((ch.value ^ value) & GCLK_PCHCTRL_GEN_Msk) != 0) {
        rule("PCHCTRL[" + std::to_string(id) + "].GEN changed from " +
                 std::to_string(ch.value & GCLK_PCHCTRL_GEN_Msk) + " to " +
                 std::to_string(value & GCLK_PCHCTRL_GEN_Msk) +
                 " while the channel is enabled: clear CHEN and wait until it reads 0 first",
             offset);
        return;
      }
      if ((value & GCLK_PCHCTRL_GEN_Msk) >= kGenerators) {
        rule("PCHCTRL[" + std::to_string(id) +
                 "].GEN = " + std::to_string(value & GCLK_PCHCTRL_GEN_Msk) + " names no generator",
             offset);
        return;
      }
      ch.value = value;
      ch.settle_at = now() + kChannelSettle;
      const bool chen = (value & GCLK_PCHCTRL_CHEN) != 0;
      kernel().schedule(ch.settle_at, [this, id, chen] {
        channels_[id].chen = chen;
        clocks_.changed();
      });
      return;
    }
    case kGenctrl: {
      const unsigned gen = index();
      if ((value & 0xF) >= kSrcCodes) {
        rule("GENCTRL[" + std::to_string(gen) + "].SRC = " + std::to_string(value & 0xF) +
                 " is reserved",
             kGenctrl + 4 * gen);
        return;
      }
      const uint32_t src = value & kSrcMask;
      if ((value & kGenen) != 0 && src != kSrcOsculp32k && src != kSrcXosc32k &&
          src != kSrcOsc16m && src != kSrcDpll96m) {
        rule("GENCTRL[" + std::to_string(gen) + "].SRC = " + std::to_string(src) +
                 " is not modelled (OSCULP32K = 3, XOSC32K = 5, OSC16M = 6 and DPLL96M = 8 are)",
             kGenctrl + 4 * gen);
        return;
      }
      genctrl_[gen] = value;
      start_sync(kSyncGenctrl0 << gen, kGenctrlSync);
      clocks_.changed();
      return;
    }
    default:  // CTRLA
      if ((value & kSyncSwrst) != 0) {
        reset();
        start_sync(kSyncSwrst, kChannelSettle);
      }
      return;
  }
}

}  // namespace board_host
