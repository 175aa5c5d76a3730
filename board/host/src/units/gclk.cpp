/*
 * Models the generic clock controller as plain stored registers, except for a channel's enable
 * bit, which follows a write only after a delay. A channel write stores the value at once and
 * schedules a kernel event; that event flips the bit that reads report and then tells the change
 * listener, if one is set.
 */
#include "board_host/units/gclk.h"

#include <stddef.h>

#include "board/registers.h"
#include "board_host/kernel.h"

namespace board_host {

using namespace board;  // register names as in the datasheet

namespace {

constexpr Cycles kSync = 32;  // channel enable read-back
// Generator 0 runs from OSC16M (SRC 6) with GENEN after reset: it clocks the CPU.
constexpr uint32_t kGenctrl0Reset = 0x00000106;

constexpr uint32_t kCtrla = offsetof(board::Gclk, CTRLA);
constexpr uint32_t kSyncbusy = offsetof(board::Gclk, SYNCBUSY);
constexpr uint32_t kGenctrl = offsetof(board::Gclk, GENCTRL);
constexpr uint32_t kPchctrl = offsetof(board::Gclk, PCHCTRL);
constexpr uint32_t kStride = sizeof(uint32_t);

}  // namespace

Gclk::Gclk() : Unit("GCLK", kBase, sizeof(board::Gclk)) {}

void Gclk::reset() {
  ctrla_ = 0;
  genctrl_ = {};
  genctrl_[0] = kGenctrl0Reset;
  channels_ = {};
}

uint32_t Gclk::read(uint32_t offset, unsigned size) {
  if (offset >= kPchctrl) {
    const Channel& ch = channels_[(offset - kPchctrl) / kStride];
    if (now() < ch.settle_at) {
      // The enable bit may change at settle_at, so a loop polling it can count on this answer only
      // until then.
      kernel().stable_until(ch.settle_at);
    }
    // CHEN comes from the settled state, not from the value written: after enabling at cycle 100,
    // reads show the old bit until the event due at 132.
    return (ch.value & ~GCLK_PCHCTRL_CHEN) | (ch.chen ? GCLK_PCHCTRL_CHEN : 0);
  }
  if (offset >= kGenctrl && offset < kGenctrl + genctrl_.size() * kStride) {
    return genctrl_[(offset - kGenctrl) / kStride];
  }
  if (offset == kCtrla) {
    return ctrla_;
  }
  if (offset == kSyncbusy) {
    return 0;
  }
  report(Mistake::kUnclaimedAddress, offset, 0, size, false);
  return 0;
}

void Gclk::write(uint32_t offset, uint32_t value, unsigned size) {
  kernel().effect();
  if (offset >= kPchctrl) {
    const unsigned id = (offset - kPchctrl) / kStride;
    Channel& ch = channels_[id];
    ch.value = value;
    ch.settle_at = now() + kSync;
    const bool chen = (value & GCLK_PCHCTRL_CHEN) != 0;
    // The event carries its own write's enable bit, so a second write within the delay does not
    // alter what the first one applies.
    kernel().schedule(ch.settle_at, [this, id, chen] {
      channels_[id].chen = chen;
      if (change_fn_) {
        change_fn_(id);
      }
    });
    return;
  }
  if (offset >= kGenctrl && offset < kGenctrl + genctrl_.size() * kStride) {
    genctrl_[(offset - kGenctrl) / kStride] = value;
    return;
  }
  if (offset == kCtrla) {
    ctrla_ = static_cast<uint8_t>(value);
    return;
  }
  report(Mistake::kUnclaimedAddress, offset, value, size, true);
}

}  // namespace board_host
