// The core's own SysTick and SCB.
#include "saml21_model/core/system_blocks.h"

#include <stddef.h>

#include <string>

#include "board/chip_map.h"
#include "board/chip_registers.h"
#include "saml21_model/kernel.h"

namespace board_host {

namespace map = board::chip_map;

namespace {

constexpr uint32_t kCpuid = 0x410CC601;  // Cortex-M0+ r0p1
// SysTick CALIB as this model has always read it: bit 30 (SKEW, TENMS is not an exact 10 ms)
// set, TENMS 0. The fact sheet gives no CALIB value for this chip.
constexpr uint32_t kCalib = 1u << 30;
// The vector table's alignment: its size (45 words) rounded up to a power of two.
constexpr uint32_t kVectorTableAlign = 256;

}  // namespace

// ---- SysTick
namespace {
constexpr uint16_t kCsr = offsetof(chip::SysTickRegs, CSR);
constexpr uint16_t kRvr = offsetof(chip::SysTickRegs, RVR);
constexpr uint16_t kCvr = offsetof(chip::SysTickRegs, CVR);
const RegInfo kSysTickRegs[] = {
    {kCsr, 4, "SYST_CSR", 0x7, 0},
    {kRvr, 4, "SYST_RVR", 0xFFFFFF, 0},
    {kCvr, 4, "SYST_CVR", 0xFFFFFFFF, 0},
    {offsetof(chip::SysTickRegs, CALIB), 4, "SYST_CALIB", 0, 0},
};
}  // namespace

SysTick::SysTick(CoreState& core)
    : TableUnit(map::block(map::SYSTICK).name, map::base(map::SYSTICK), map::span(map::SYSTICK),
                kSysTickRegs, 4),
      core_(core) {}

// No scheduled wrap may outlive a reset. anchor_ and period_ can stay stale, because a CVR read
// returns 0 while event_ is 0.
void SysTick::reset() {
  if (event_ != 0) {
    kernel().cancel(event_);
    event_ = 0;
  }
  csr_ = 0;
  rvr_ = 0;
}

// Begins a full period from the moment of the access, after dropping the wrap already scheduled,
// so at most one is ever outstanding. event_ stays 0, which marks the counter as stopped, when
// ENABLE is clear, the reload value is 0 or the external clock is selected.
void SysTick::restart() {
  if (event_ != 0) {
    kernel().cancel(event_);
    event_ = 0;
  }
  if ((csr_ & 1u) == 0 || rvr_ == 0) {
    return;
  }
  if ((csr_ & 4u) == 0) {
    rule("on the external reference clock (CSR.CLKSOURCE = 0): not modelled", kCsr);
    return;
  }
  anchor_ = access_time();
  // The counter passes through RVR down to 0, so a period is RVR + 1 core clocks: a reload of 7999
  // gives 8000, converted here to kernel time.
  period_ = core_.cycles_to_ticks(uint64_t{rvr_} + 1);
  event_ = kernel().schedule(anchor_ + period_, [this] { wrap(); });
}

// Runs at each end of a period and schedules the next one. COUNTFLAG is set whether or not TICKINT
// (bit 1) asks for the exception.
void SysTick::wrap() {
  csr_ |= 1u << 16;  // COUNTFLAG
  if ((csr_ & 2u) != 0) {
    core_.set_system_pending(CoreState::kSysTick, true);
    kernel().set_attention();
  }
  // Stepping from the previous anchor, not from the current time, keeps the wraps exactly one
  // period apart, with no drift.
  anchor_ += period_;
  event_ = kernel().schedule(anchor_ + period_, [this] { wrap(); });
}

// The period was converted at the old clock rate, so a running counter starts a whole new one; the
// part already counted is lost. A stopped counter stays stopped.
void SysTick::clock_changed() {
  if (event_ != 0) {
    restart();
  }
}

uint32_t SysTick::reg_read(const RegInfo& r) {
  switch (r.offset) {
    case kCsr: {
      const uint32_t v = csr_;
      // Reading CSR clears COUNTFLAG, so each wrap is reported to one read only.
      csr_ &= ~(1u << 16);
      return v;
    }
    case kRvr:
      return rvr_;
    case kCvr: {
      if (event_ == 0 || period_ == 0) {
        return 0;
      }
      const Cycles into = (access_time() - anchor_) % period_;
      // Scales the time left to the range RVR to 0. With RVR = 99 and a period of 100, 0 into it
      // reads 99, 50 reads 50 * 99 / 100 = 49, and 99 reads 0.
      return static_cast<uint32_t>((period_ - into) * rvr_ / period_);
    }
    default:
      return kCalib;  // CALIB
  }
}

void SysTick::reg_write(const RegInfo& r, uint32_t v) {
  switch (r.offset) {
    case kCsr:
      // COUNTFLAG survives a write to CSR; only a read of CSR, a write to CVR or a reset clears
      // it.
      csr_ = (csr_ & (1u << 16)) | v;
      restart();
      break;
    case kRvr:
      rvr_ = v;
      break;
    case kCvr:
      // The value written to CVR is ignored: any write clears COUNTFLAG and starts the count over.
      csr_ &= ~(1u << 16);
      restart();
      break;
    default:
      break;
  }
}

// ---- SCB
namespace {
constexpr uint16_t kCpuidReg = offsetof(chip::Scb, CPUID);
constexpr uint16_t kIcsr = offsetof(chip::Scb, ICSR);
constexpr uint16_t kVtor = offsetof(chip::Scb, VTOR);
constexpr uint16_t kAircr = offsetof(chip::Scb, AIRCR);
constexpr uint16_t kScr = offsetof(chip::Scb, SCR);
constexpr uint16_t kCcr = offsetof(chip::Scb, CCR);
constexpr uint16_t kShpr2 = offsetof(chip::Scb, SHPR2);
constexpr uint16_t kShpr3 = offsetof(chip::Scb, SHPR3);
const RegInfo kScbRegs[] = {
    {kCpuidReg, 4, "CPUID", 0, 0},       {kIcsr, 4, "ICSR", 0x9E000000, 0},
    {kVtor, 4, "VTOR", 0xFFFFFF80, 0},   {kAircr, 4, "AIRCR", 0xFFFF0006, 0},
    {kScr, 4, "SCR", 0x16, 0},           {kCcr, 4, "CCR", 0, 0},
    {kShpr2, 4, "SHPR2", 0xC0000000, 0}, {kShpr3, 4, "SHPR3", 0xC0C00000, 0},
};
}  // namespace

Scb::Scb(CoreState& core)
    : TableUnit(map::block(map::SCB).name, map::base(map::SCB), map::span(map::SCB), kScbRegs, 8),
      core_(core) {}

// VTOR and the pending exceptions are held by the core, so they are not touched here.
void Scb::reset() {
  shpr2 = shpr3 = scr_ = 0;
}

uint32_t Scb::reg_read(const RegInfo& r) {
  switch (r.offset) {
    case kCpuidReg:
      return kCpuid;
    case kIcsr: {
      uint32_t v = core_.active_exception();
      if (core_.system_pending(CoreState::kSysTick)) {
        v |= 1u << 26;
      }
      if (core_.system_pending(CoreState::kPendSv)) {
        v |= 1u << 28;
      }
      return v;
    }
    case kVtor:
      return core_.vtor();
    case kAircr:
      // The upper half reads as 0xFA05, not as the key 0x05FA that a write needs, so writing back
      // a value just read is refused.
      return 0xFA050000;
    case kScr:
      return scr_;
    case kCcr:
      return 0x208;  // STKALIGN, UNALIGN_TRP
    case kShpr2:
      return shpr2;
    case kShpr3:
      return shpr3;
    default:
      return 0;
  }
}

void Scb::reg_write(const RegInfo& r, uint32_t v) {
  switch (r.offset) {
    case kIcsr:
      // The set bits are handled before the clear bits, so a write carrying both for one exception
      // leaves it not pending.
      if ((v & (1u << 28)) != 0) {
        core_.set_system_pending(CoreState::kPendSv, true);
      }
      if ((v & (1u << 27)) != 0) {
        core_.set_system_pending(CoreState::kPendSv, false);
      }
      if ((v & (1u << 26)) != 0) {
        core_.set_system_pending(CoreState::kSysTick, true);
      }
      if ((v & (1u << 25)) != 0) {
        core_.set_system_pending(CoreState::kSysTick, false);
      }
      break;
    case kVtor:
      // Bit 7 can be written but still breaks the 256-byte alignment: 0x80 is reported and the old
      // table address stays, while 0x100 is accepted.
      if ((v & (kVectorTableAlign - 1)) != 0) {
        rule("VTOR = " + board_host::hex(v) + " is not aligned to " +
                 std::to_string(kVectorTableAlign) +
                 " bytes, which the chip's table of 45 vectors needs",
             kVtor);
        return;
      }
      core_.set_vtor(v);
      break;
    case kAircr:
      // The key is checked first: 0x05FA0004 requests a reset, 0x00000004 is only reported, and
      // 0x05FA0000 does nothing.
      if ((v >> 16) != 0x05FA) {
        rule("written without the key 0x05FA", kAircr);
      } else if ((v & 4u) != 0) {
        core_.request_system_reset();
      }
      break;
    case kScr:
      scr_ = v;
      break;
    case kShpr2:
      shpr2 = v;
      break;
    case kShpr3:
      shpr3 = v;
      break;
    default:
      break;
  }
}

}  // namespace board_host
