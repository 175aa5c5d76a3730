// The development board's wiring: which PA line each board pin number is. The chip's pin
// services (include/board/pins.h) and the chip emulator's PORT use this one table.
#pragma once

#include <stdint.h>

namespace board_wiring {

struct PinMap {
  uint8_t board;
  uint8_t pa;
};

constexpr PinMap kPins[] = {
    {2, 18}, {3, 19},  {6, 16},  {7, 17},  {8, 4},   {9, 5},  {10, 6},
    {11, 7}, {14, 22}, {15, 23}, {16, 24}, {17, 25}, {22, 3},
};

}  // namespace board_wiring
