/*
 * Gives register access to the interrupt state that the kernel holds, keeping no copy of its own.
 * Reads return the kernel's words directly; writes set or clear bits in them and, where a line may
 * have become due, call on the kernel to look again. Offsets outside the handled registers are
 * reported as mistakes.
 */
#include "board_host/units/nvic.h"

#include <stddef.h>

#include "board/registers.h"
#include "board_host/kernel.h"

namespace board_host {

namespace {

constexpr uint32_t kIser = offsetof(board::Nvic, ISER);
constexpr uint32_t kIcer = offsetof(board::Nvic, ICER);
constexpr uint32_t kIspr = offsetof(board::Nvic, ISPR);
constexpr uint32_t kIcpr = offsetof(board::Nvic, ICPR);
constexpr uint32_t kIpr = offsetof(board::Nvic, IPR);
constexpr uint32_t kIprEnd = kIpr + sizeof(board::Nvic::IPR);
constexpr uint32_t kPriorityBits = 0xC0C0C0C0u;  // two bits per line; the others read 0

}  // namespace

NvicUnit::NvicUnit() : Unit("NVIC", kBase, sizeof(board::Nvic)) {}

void NvicUnit::reset() {
  // The controller's state lives in the kernel, which clears it with every chip reset.
}

uint32_t NvicUnit::read(uint32_t offset, unsigned size) {
  const InterruptController& c = kernel().interrupts();
  if (offset == kIser || offset == kIcer) {
    return c.enabled;
  }
  if (offset == kIspr || offset == kIcpr) {
    return c.pending;
  }
  if (offset >= kIpr && offset < kIprEnd) {
    return c.ipr[(offset - kIpr) / 4];
  }
  report(Mistake::kUnclaimedAddress, offset, 0, size, false);
  return 0;
}

void NvicUnit::write(uint32_t offset, uint32_t value, unsigned size) {
  Kernel& k = kernel();
  InterruptController& c = k.interrupts();
  k.effect();
  if (offset == kIser) {
    c.enabled |= value;
    k.set_attention();
  } else if (offset == kIcer) {
    // Pending bits are left alone, so a line that is pending while disabled is still pending when
    // it is enabled again.
    c.enabled &= ~value;
  } else if (offset == kIspr) {
    c.pending |= value;
    k.set_attention();
  } else if (offset == kIcpr) {
    c.pending &= ~value;
    k.reassert(-1);  // levels still asserted pend again
  } else if (offset >= kIpr && offset < kIprEnd) {
    c.ipr[(offset - kIpr) / 4] = value & kPriorityBits;
    k.set_attention();
  } else {
    report(Mistake::kUnclaimedAddress, offset, value, size, true);
  }
}

}  // namespace board_host
