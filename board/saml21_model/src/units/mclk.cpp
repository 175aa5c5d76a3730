/*
 * Holds the clock controller's registers in regs_, one cell per row of kTable, and answers from
 * them how fast the CPU runs and whether a block's bus clock is on. TableUnit checks accesses
 * against the table first; only CPUDIV needs a further check, and a change to it is passed on to
 * the clock tree.
 */
#include "saml21_model/units/mclk.h"

#include <stddef.h>

#include "board/registers.h"
#include "saml21_model/kernel.h"
#include "saml21_model/units/gclk.h"
#include "saml21_model/units/oscillators.h"

namespace board_host {

namespace {

constexpr uint32_t kCpudiv = offsetof(board::Mclk, CPUDIV);

// The masks' writable bits are their reset values: every bus clock the chip has is on after
// reset, and the bits above are reserved. The fact sheet is silent on CTRLA's bits.
const RegInfo kTable[] = {
    {offsetof(board::Mclk, CTRLA), 1, "CTRLA", 0xFF, 0},
    {offsetof(board::Mclk, INTENCLR), 1, "INTENCLR", 0x01, 0},
    {offsetof(board::Mclk, INTENSET), 1, "INTENSET", 0x01, 0},
    {offsetof(board::Mclk, INTFLAG), 1, "INTFLAG", 0x01, 0},
    {kCpudiv, 1, "CPUDIV", 0xFF, 0},
    {offsetof(board::Mclk, AHBMASK), 4, "AHBMASK", 0xFFFFF, 0},
    {offsetof(board::Mclk, APBAMASK), 4, "APBAMASK", 0x1FFF, 0},
    {offsetof(board::Mclk, APBBMASK), 4, "APBBMASK", 0x17, 0},
    {offsetof(board::Mclk, APBCMASK), 4, "APBCMASK", 0x7FFF, 0},
    {offsetof(board::Mclk, APBDMASK), 4, "APBDMASK", 0xFF, 0},
    {offsetof(board::Mclk, APBEMASK), 4, "APBEMASK", 0x0F, 0},
};
// CPUDIV is reached by position as kTable[4], so a row added above it must move that index as
// well.
static_assert(sizeof kTable / sizeof kTable[0] == 11, "one cell per register");

// Works by address, so r must be a row of kTable itself, not a copy.
unsigned line_of(const RegInfo& r) {
  return static_cast<unsigned>(&r - kTable);
}

}  // namespace

Mclk::Mclk(ClockTree& clocks, const Gclk& gclk)
    : TableUnit("MCLK", kBase, sizeof(board::Mclk), kTable, sizeof kTable / sizeof kTable[0]),
      clocks_(clocks),
      gclk_(gclk) {}

uint32_t Mclk::cpu_hz() const {
  const uint32_t div = regs_[line_of(kTable[4])];
  return gclk_.generator_hz(0) / (div != 0 ? div : 1);
}

bool Mclk::bus_clock_on(board::chip_map::Id id) const {
  const board::chip_map::Block& b = board::chip_map::block(id);
  if (b.bus == board::chip_map::Bus::kNone) {
    // A block on no bus has no mask bit that could turn it off.
    return true;
  }
  const uint32_t offset = board::chip_map::mask_offset(b.bus);
  for (unsigned i = 0; i < kRegs; ++i) {
    if (kTable[i].offset == offset) {
      return (regs_[i] & board::chip_map::bus_mask(id)) != 0;
    }
  }
  return false;
}

void Mclk::reset() {
  for (unsigned i = 0; i < kRegs; ++i) {
    // The 4-byte rows are the masks.
    regs_[i] = kTable[i].width == 4 ? kTable[i].writable : 0;
  }
  regs_[line_of(kTable[4])] = 1;  // CPUDIV: undivided
}

uint32_t Mclk::reg_read(const RegInfo& r) {
  return regs_[line_of(r)];
}

void Mclk::reg_write(const RegInfo& r, uint32_t v) {
  // A power of two has one bit set: 4 & 3 is 0 and passes, 6 & 5 is 4 and is refused.
  if (r.offset == kCpudiv && (v == 0 || (v & (v - 1)) != 0)) {
    rule("CPUDIV = " + std::to_string(v) + " is reserved: the divider is a power of 2 to 128",
         kCpudiv);
    return;
  }
  // Stored before changed(), so that cpu_hz() already uses the new divider.
  regs_[line_of(r)] = v;
  if (r.offset == kCpudiv) {
    clocks_.changed();
  }
}

}  // namespace board_host
