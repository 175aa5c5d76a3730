// The storage area is its own linker section: whole rows of flash, nothing else in them.
#pragma once

// On the definition of the area.
#define BOARD_FLASH_AREA __attribute__((section(".eeprom_area"), used, aligned(256))) const
// On a declaration of it elsewhere.
#define BOARD_FLASH_AREA_DECL const
