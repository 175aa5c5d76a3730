#include "thumb_cycles.h"

#include "m0plus/core.h"

namespace chip_emu {

namespace {

// B, BX, BLX, BL, POP with the PC, and ADD or MOV to the PC: the next instruction in memory
// never follows.
bool always_branches(unsigned hw, unsigned hw2) {
  return (hw & 0xF800u) == 0xE000u || (hw & 0xFF00u) == 0x4700u || (hw & 0xFF00u) == 0xBD00u ||
         (hw & 0xFF87u) == 0x4487u || (hw & 0xFF87u) == 0x4687u ||
         ((hw & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0xD000u);
}

}  // namespace

// Each instruction's cycles as our core charges them (m0plus::instruction_timing). The
// processor fetches 32 bits at a time: each word of the block is one flash access, and so is
// each literal load from flash.
BlockCost block_cost(const uint8_t* code, uint32_t address, uint32_t size) {
  BlockCost c;
  const uint32_t end = address + size;
  c.fetches = (end + 3) / 4 - address / 4;
  const bool in_flash = address < 0x20000000u;
  bool goes_on = true;  // the last instruction may be followed by the next in memory
  for (uint32_t off = 0; off + 1 < size;) {
    const unsigned hw = static_cast<unsigned>(code[off] | (code[off + 1] << 8));
    const unsigned hw2 =
        off + 3 < size ? static_cast<unsigned>(code[off + 2] | (code[off + 3] << 8)) : 0;
    const m0plus::Timing t = m0plus::instruction_timing(hw, hw2);
    const uint32_t pc = address + off;
    off += t.size;
    if ((hw & 0xF800u) == 0x4800u && in_flash) {  // LDR literal
      ++c.fetches;
    } else if ((hw & 0xF000u) == 0xD000u && (hw & 0x0E00u) != 0x0E00u && off >= size) {
      // A closing conditional branch: one cycle more when taken.
      const int32_t imm = static_cast<int32_t>(hw & 0xFFu) - ((hw & 0x80u) != 0 ? 256 : 0);
      c.taken_to = static_cast<uint32_t>(static_cast<int32_t>(pc + 4) + imm * 2);
    }
    c.cycles += t.cycles;
    goes_on = !always_branches(hw, hw2);
  }
  // (A conditional branch to the next instruction leaves the engine no way to tell taken from
  // not taken: it is counted as taken.)
  if (in_flash && goes_on && (end & 2u) != 0 && c.taken_to != end) {
    c.falls_into_word = end;
  }
  return c;
}

}  // namespace chip_emu
