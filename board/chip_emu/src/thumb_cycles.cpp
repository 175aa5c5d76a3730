#include "thumb_cycles.h"

#include "board/chip_map.h"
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
// processor fetches 32 bits at a time: each word of the block is one flash access. (A data
// load from flash, literal or not, is one more, counted as it happens.)
BlockCost block_cost(const uint8_t* code, uint32_t address, uint32_t size) {
  BlockCost c;
  const uint32_t end = address + size;
  c.fetches = (end + 3) / 4 - address / 4;
  // Code runs from RAM or from below it: the main array or the RWW section.
  const bool in_flash = address < board::chip_map::kRam.base;
  bool goes_on = true;  // the last instruction may be followed by the next in memory
  for (uint32_t off = 0; off + 1 < size;) {
    const unsigned hw = static_cast<unsigned>(code[off] | (code[off + 1] << 8));
    const unsigned hw2 =
        off + 3 < size ? static_cast<unsigned>(code[off + 2] | (code[off + 3] << 8)) : 0;
    const m0plus::Timing t = m0plus::instruction_timing(hw, hw2);
    const uint32_t pc = address + off;
    off += t.size;
    if ((hw & 0xF000u) == 0xD000u && (hw & 0x0E00u) != 0x0E00u && off >= size) {
      // A closing conditional branch: one cycle more when taken.
      const int32_t imm = static_cast<int32_t>(hw & 0xFFu) - ((hw & 0x80u) != 0 ? 256 : 0);
      c.taken_to = static_cast<uint32_t>(static_cast<int32_t>(pc + 4) + imm * 2);
      if (c.taken_to == end) {
        c.next_cond = (hw >> 8) & 0xFu;
      }
    }
    c.cycles += t.cycles;
    goes_on = !always_branches(hw, hw2);
  }
  if (in_flash && goes_on && (end & 2u) != 0) {
    c.falls_into_word = end;
  }
  return c;
}

bool condition_holds(unsigned cond, uint32_t apsr) {
  const bool n = (apsr >> 31) & 1u, z = (apsr >> 30) & 1u, c = (apsr >> 29) & 1u,
             v = (apsr >> 28) & 1u;
  bool r = false;
  switch (cond >> 1) {
    case 0:
      r = z;
      break;
    case 1:
      r = c;
      break;
    case 2:
      r = n;
      break;
    case 3:
      r = v;
      break;
    case 4:
      r = c && !z;
      break;
    case 5:
      r = n == v;
      break;
    case 6:
      r = !z && n == v;
      break;
    default:
      return true;
  }
  return (cond & 1u) != 0 ? !r : r;
}

// The stack-relative forms, the literal loads, PUSH and POP are left out: none of them reaches a
// peripheral in code that runs from flash.
BlockAccess find_access(const uint8_t* code, uint32_t size, uint32_t from, uint32_t address,
                        const uint32_t low_regs[8]) {
  for (uint32_t off = from; off + 1 < size;) {
    const unsigned hw = static_cast<unsigned>(code[off] | (code[off + 1] << 8));
    const unsigned hw2 =
        off + 3 < size ? static_cast<unsigned>(code[off + 2] | (code[off + 3] << 8)) : 0;
    const uint32_t at = off;
    off += m0plus::instruction_timing(hw, hw2).size;
    const uint32_t rn = low_regs[(hw >> 3) & 7u];
    const uint32_t imm5 = (hw >> 6) & 0x1Fu;
    bool hit = false;
    bool multiple = false;
    if ((hw & 0xF000u) == 0x5000u) {  // register offset
      hit = rn + low_regs[(hw >> 6) & 7u] == address;
    } else if ((hw & 0xF000u) == 0x6000u) {  // word, immediate offset
      hit = rn + imm5 * 4 == address;
    } else if ((hw & 0xF000u) == 0x7000u) {  // byte
      hit = rn + imm5 == address;
    } else if ((hw & 0xF000u) == 0x8000u) {  // halfword
      hit = rn + imm5 * 2 == address;
    } else if ((hw & 0xF000u) == 0xC000u) {  // LDM, STM: base before any write-back
      const uint32_t base = low_regs[(hw >> 8) & 7u];
      hit = address - base < 4u * static_cast<uint32_t>(__builtin_popcount(hw & 0xFFu));
      multiple = true;
    }
    if (hit) {
      return BlockAccess{at, off, multiple};
    }
  }
  return BlockAccess{};
}

}  // namespace chip_emu
