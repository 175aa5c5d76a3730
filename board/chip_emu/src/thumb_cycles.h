// Cortex-M0+ cycle counts of a block of Thumb code, decoded once per block.
#pragma once

#include <stdint.h>

namespace chip_emu {

struct BlockCost {
  uint32_t cycles = 0;    // with no wait state, conditional branches not taken
  uint32_t fetches = 0;   // words of code fetched from flash, each taking the wait states
  uint32_t taken_to = 0;  // target of a closing conditional branch (+1 cycle when taken), or 0
  // The address after the block when the block ends in the first halfword of a word and its
  // last instruction may go on in sequence (no branch, or a conditional one not taken), or 0:
  // a block that starts there finds its first word fetched already.
  uint32_t falls_into_word = 0;
  // The condition of a closing conditional branch to the next instruction, which continues
  // there taken or not (the flags tell), or 16.
  unsigned next_cond = 16;
};

// Whether condition `cond` (0-14) holds with the flags of `apsr`.
bool condition_holds(unsigned cond, uint32_t apsr);

// `code` holds the block's `size` bytes starting at `address`. Over the first bytes of a block
// only, the cost of the instructions that far.
BlockCost block_cost(const uint8_t* code, uint32_t address, uint32_t size);

// The load or store of a block that made a bus access at `address`: the first from offset
// `from` on whose addressing, with r0-r7 as `low_regs` holds them at the access, covers it.
struct BlockAccess {
  uint32_t offset = 0;    // of the instruction in the block
  uint32_t end = 0;       // offset after it; 0 when no instruction matches
  bool multiple = false;  // LDM or STM: the next accesses may be its own too
};
BlockAccess find_access(const uint8_t* code, uint32_t size, uint32_t from, uint32_t address,
                        const uint32_t low_regs[8]);

}  // namespace chip_emu
