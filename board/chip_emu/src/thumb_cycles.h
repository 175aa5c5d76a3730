// Cortex-M0+ cycle counts of a block of Thumb code, decoded once per block.
#pragma once

#include <stdint.h>

namespace chip_emu {

struct BlockCost {
  uint32_t cycles = 0;    // with no wait state, conditional branches not taken
  uint32_t fetches = 0;   // flash accesses that each take the wait states (fetches, literals)
  uint32_t taken_to = 0;  // target of a closing conditional branch (+1 cycle when taken), or 0
  // The address after the block when the block ends in the first halfword of a word and its
  // last instruction may go on in sequence (no branch, or a conditional one not taken), or 0:
  // a block that starts there finds its first word fetched already.
  uint32_t falls_into_word = 0;
};

// `code` holds the block's `size` bytes starting at `address`.
BlockCost block_cost(const uint8_t* code, uint32_t address, uint32_t size);

}  // namespace chip_emu
