#include "thumb_cycles.h"

namespace chip_emu {

namespace {

unsigned popcount8(unsigned v) {
  return static_cast<unsigned>(__builtin_popcount(v & 0xFFu));
}

}  // namespace

// Timings of the Cortex-M0+ with its single-cycle multiplier: one cycle for most, two for loads,
// stores and branches taken, three for BL, MRS, MSR and barriers, 1+N for multiple loads and
// stores, 3+N for a POP that loads PC. The processor fetches 32 bits at a time: each word of the
// block is one flash access, and so is each literal load from flash.
BlockCost block_cost(const uint8_t* code, uint32_t address, uint32_t size) {
  BlockCost c;
  const uint32_t end = address + size;
  c.fetches = (end + 3) / 4 - address / 4;
  const bool in_flash = address < 0x20000000u;
  for (uint32_t off = 0; off + 1 < size;) {
    const unsigned hw = static_cast<unsigned>(code[off] | (code[off + 1] << 8));
    if ((hw & 0xF800u) >= 0xE800u) {  // 32-bit: BL, MRS, MSR, DMB, DSB, ISB
      c.cycles += 3;
      off += 4;
      continue;
    }
    const uint32_t pc = address + off;
    off += 2;
    unsigned n = 1;
    if ((hw & 0xFC00u) == 0x4400u) {  // ADD, CMP, MOV with high registers; BX, BLX
      const unsigned op = (hw >> 8) & 3u;
      const unsigned rd = (hw & 7u) | ((hw >> 4) & 8u);
      n = (op == 3 || (op != 1 && rd == 15)) ? 2 : 1;
    } else if ((hw & 0xF800u) == 0x4800u) {  // LDR literal
      n = 2;
      if (in_flash) {
        ++c.fetches;
      }
    } else if (hw >= 0x5000u && hw < 0xA000u) {  // loads and stores
      n = 2;
    } else if ((hw & 0xFE00u) == 0xB400u) {  // PUSH
      n = 1 + popcount8(hw) + ((hw >> 8) & 1u);
    } else if ((hw & 0xFE00u) == 0xBC00u) {  // POP
      n = ((hw >> 8) & 1u) != 0 ? 3 + popcount8(hw) + 1 : 1 + popcount8(hw);
    } else if ((hw & 0xF000u) == 0xC000u) {  // LDM, STM
      n = 1 + popcount8(hw);
    } else if ((hw & 0xF000u) == 0xD000u && (hw & 0x0E00u) != 0x0E00u) {  // B<cond>
      n = 1;
      if (off >= size) {
        const int32_t imm = static_cast<int8_t>(hw & 0xFFu);
        c.taken_to = static_cast<uint32_t>(static_cast<int32_t>(pc + 4) + imm * 2);
      }
    } else if ((hw & 0xF800u) == 0xE000u) {  // B
      n = 2;
    }
    c.cycles += n;
  }
  return c;
}

}  // namespace chip_emu
