// On the PC the storage area is ordinary memory that the flash controller model programs
// (erase, page write); the firmware itself only reads it and stores words through
// board::flash_store_word.
#pragma once

// On the definition of the area, and of the second copy's.
#define BOARD_FLASH_AREA alignas(256)
#define BOARD_FLASH_COPY_AREA alignas(256)
// On a declaration of it elsewhere.
#define BOARD_FLASH_AREA_DECL
