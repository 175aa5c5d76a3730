#include "thumb_cycles.h"

#include "board/chip_map.h"
#include "m0plus/core.h"

namespace chip_emu {

// Each instruction's cycles as our core charges them (m0plus::instruction_timing). The
// processor fetches 32 bits at a time: each word of the block is one flash access, and so is
// each literal load from flash.
BlockCost block_cost(const uint8_t* code, uint32_t address, uint32_t size) {
  BlockCost c;
  const uint32_t end = address + size;
  c.fetches = (end + 3) / 4 - address / 4;
  // Code runs from RAM or from below it: the main array or the RWW section.
  const bool in_flash = address < board::chip_map::kRam.base;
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
  }
  return c;
}

}  // namespace chip_emu
