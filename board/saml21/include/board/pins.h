// Board pin number -> PA line on the chip, and the read of a pin known at compile time.
#pragma once

#include <stdint.h>

#include "../../chip.h"
#include "../../wiring.h"

namespace chip {

constexpr uint8_t kNoPin = 0xFF;

// Pins 2/3 (Serial1) and 14/15 (Wire) belong to their SERCOMs.
using board_wiring::kPins;
using board_wiring::PinMap;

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
