#include "saml21_model/core/nvic.h"

#include <stddef.h>

#include "board/registers.h"
#include "saml21_model/kernel.h"

namespace board_host {

namespace {

constexpr uint32_t kIser = offsetof(board::Nvic, ISER);
constexpr uint32_t kIcer = offsetof(board::Nvic, ICER);
constexpr uint32_t kIspr = offsetof(board::Nvic, ISPR);
constexpr uint32_t kIcpr = offsetof(board::Nvic, ICPR);
constexpr uint32_t kIpr = offsetof(board::Nvic, IPR);
constexpr uint32_t kPriorityBits = 0xC0C0C0C0u;  // two bits per line; the others read 0

// The unimplemented priority bits are write-ignored, not reserved: any value may be written.
const RegInfo kRegs[] = {
    {kIser, 4, "ISER", 0xFFFFFFFF, 0},
    {kIcer, 4, "ICER", 0xFFFFFFFF, 0},
    {kIspr, 4, "ISPR", 0xFFFFFFFF, 0},
    {kIcpr, 4, "ICPR", 0xFFFFFFFF, 0},
    {kIpr, 4, "IPR", 0xFFFFFFFF, 0, sizeof(board::Nvic::IPR) / sizeof(board::Nvic::IPR[0])},
};

}  // namespace

NvicUnit::NvicUnit()
    : TableUnit("NVIC", kBase, sizeof(board::Nvic), kRegs, sizeof kRegs / sizeof kRegs[0]) {}

void NvicUnit::reset() {
  // The controller's state lives in the kernel, which clears it with every chip reset.
}

uint32_t NvicUnit::reg_read(const RegInfo& r) {
  const InterruptController& c = kernel().interrupts();
  switch (r.offset) {
    case kIser:
    case kIcer:
      return c.enabled;
    case kIspr:
    case kIcpr:
      return c.pending;
    default:
      return c.ipr[index()];
  }
}

void NvicUnit::reg_write(const RegInfo& r, uint32_t value) {
  Kernel& k = kernel();
  InterruptController& c = k.interrupts();
  switch (r.offset) {
    case kIser:
      c.enabled |= value;
      k.set_attention();
      break;
    case kIcer:
      c.enabled &= ~value;
      break;
    case kIspr:
      c.pending |= value;
      k.set_attention();
      break;
    case kIcpr:
      c.pending &= ~value;
      k.reassert(-1);  // levels still asserted pend again
      break;
    default:
      c.ipr[index()] = value & kPriorityBits;
      k.set_attention();
      break;
  }
}

}  // namespace board_host
