// The storage area and the second copy's are linker sections of their own: whole rows of
// flash, nothing else in them, the primary where it has always been, the copy in the
// read-while-write section (not part of the programmed image: the linker script keeps it out).
#pragma once

// On the definition of the area, and of the second copy's.
#define BOARD_FLASH_AREA __attribute__((section(".eeprom_area"), used, aligned(256))) const
#define BOARD_FLASH_COPY_AREA __attribute__((section(".eeprom_copy"), used, aligned(256))) const
// On a declaration of it elsewhere.
#define BOARD_FLASH_AREA_DECL const
