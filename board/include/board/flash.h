// Access to program flash beyond plain reads: the firmware erases and programs it through
// NVMCTRL, and stores words into the page buffer through the flash address space.
#pragma once

#include <stdint.h>

#include "board/flash_area.h"  // BOARD_FLASH_AREA: from the backend's include directory

namespace board {

// Byte address of p in the chip's flash address space (what NVMCTRL.ADDR counts in, / 2).
uint32_t flash_address(const volatile void* p);

// One 32-bit store to the flash location p; it lands in the NVM page buffer.
void flash_store_word(const volatile void* p, uint32_t word);

}  // namespace board
