#include "saml21_model/units/gclk.h"

#include <stddef.h>

#include "board/registers.h"
#include "saml21_model/kernel.h"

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

// GENCTRL: SRC, GENEN, IDC, OOV, OE, DIVSEL, RUNSTDBY, DIV. PCHCTRL: GEN, CHEN, WRTLOCK.
const RegInfo kRegs[] = {
    {kCtrla, 1, "CTRLA", 0x01, 0, 1, kSyncSwrst},
    {kSyncbusy, 4, "SYNCBUSY", 0, 0},
    {kGenctrl, 4, "GENCTRL", 0xFFFF3F0F, 0, Gclk::kGenerators, kSyncGenctrl0},
    {kPchctrl, 4, "PCHCTRL", 0xCF, 0, Gclk::kChannels},
};

}  // namespace

Gclk::Gclk()
    : TableUnit("GCLK", kBase, sizeof(board::Gclk), kRegs, sizeof kRegs / sizeof kRegs[0]) {
  set_generator_rate(nullptr);
}

void Gclk::set_generator_rate(std::function<uint32_t(unsigned gen)> fn) {
  if (fn) {
    generator_hz_ = std::move(fn);
  } else {
    generator_hz_ = [](unsigned gen) { return gen == 0 ? static_cast<uint32_t>(kCpuHz) : 0u; };
  }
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
        if (change_fn_) {
          change_fn_(id);
        }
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
      genctrl_[gen] = value;
      start_sync(kSyncGenctrl0 << gen, kGenctrlSync);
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
