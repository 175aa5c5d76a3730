// Board pin number -> PA line on the chip, and the read of a pin known at compile time.
#pragma once

#include <stdint.h>

#include "../../chip.h"

namespace chip {

constexpr uint8_t kNoPin = 0xFF;

struct PinMap {
  uint8_t board;
  uint8_t pa;
};

// Pins 2/3 (Serial1) and 14/15 (Wire) belong to their SERCOMs.
constexpr PinMap kPins[] = {
    {2, 18}, {3, 19},  {6, 16},  {7, 17},  {8, 4},   {9, 5},  {10, 6},
    {11, 7}, {14, 22}, {15, 23}, {16, 24}, {17, 25}, {22, 3},
};

constexpr uint8_t pa_of(uint32_t pin) {
  for (const PinMap& m : kPins) {
    if (m.board == pin) {
      return m.pa;
    }
  }
  return kNoPin;
}

}  // namespace chip

// The lookup is done by the compiler: one load of PORT.IN, a shift and a mask.
template <uint32_t Pin>
inline int digitalRead() {
  constexpr uint8_t pa = chip::pa_of(Pin);
  static_assert(pa != chip::kNoPin, "not a board pin");
  return static_cast<int>((chip::PORT.IN >> pa) & 1u);
}
