/*
 * Keeps the main clock controller's registers as raw bytes that read back what was written; no
 * write here gates or divides a clock. Reads and writes pass the same range check, and a refused
 * access is reported, reading as zero or storing nothing.
 */
#include "board_host/units/mclk.h"

#include <stddef.h>
#include <string.h>

#include "board/registers.h"
#include "board_host/kernel.h"

namespace board_host {

namespace {

constexpr uint32_t kCpudiv = offsetof(board::Mclk, CPUDIV);
constexpr uint32_t kAhbmask = offsetof(board::Mclk, AHBMASK);
constexpr uint32_t kApbamask = offsetof(board::Mclk, APBAMASK);
constexpr uint32_t kApbbmask = offsetof(board::Mclk, APBBMASK);
constexpr uint32_t kApbcmask = offsetof(board::Mclk, APBCMASK);
constexpr uint32_t kApbdmask = offsetof(board::Mclk, APBDMASK);
constexpr uint32_t kApbemask = offsetof(board::Mclk, APBEMASK);
constexpr uint32_t kReservedFrom = kCpudiv + 1;  // up to AHBMASK

}  // namespace

static_assert(sizeof(board::Mclk) <= 0x28, "MCLK storage");

Mclk::Mclk() : Unit("MCLK", kBase, sizeof(board::Mclk)) {}

void Mclk::reset() {
  memset(regs_, 0, sizeof(regs_));
  regs_[kCpudiv] = 1;
  const struct {
    uint32_t offset;
    uint32_t value;
  } masks[] = {{kAhbmask, 0xFFFFF}, {kApbamask, 0x1FFF}, {kApbbmask, 0x17},
               {kApbcmask, 0x7FFF}, {kApbdmask, 0xFF},   {kApbemask, 0x0F}};
  for (const auto& m : masks) {
    memcpy(regs_ + m.offset, &m.value, 4);
  }
}

// An access must lie wholly before or wholly after the reserved gap: one byte at CPUDIV passes,
// but four bytes there run into the gap and are refused.
bool Mclk::holds(uint32_t offset, unsigned size) const {
  return offset + size <= sizeof(board::Mclk) &&
         (offset + size <= kReservedFrom || offset >= kAhbmask);
}

uint32_t Mclk::read(uint32_t offset, unsigned size) {
  if (!holds(offset, size)) {
    report(Mistake::kUnclaimedAddress, offset, 0, size, false);
    return 0;
  }
  // Starts at zero because a one- or two-byte read fills only the low bytes.
  uint32_t v = 0;
  memcpy(&v, regs_ + offset, size);  // little-endian host, as the chip
  return v;
}

void Mclk::write(uint32_t offset, uint32_t value, unsigned size) {
  // Comes before the range check, so even a refused write counts as an effect of the pass.
  kernel().effect();
  if (!holds(offset, size)) {
    report(Mistake::kUnclaimedAddress, offset, value, size, true);
    return;
  }
  memcpy(regs_ + offset, &value, size);
}

}  // namespace board_host
