// The read of a pin known at compile time: on the simulated board, the ordinary read.
#pragma once

#include <stdint.h>

template <uint32_t Pin>
inline int digitalRead() {
  return digitalRead(Pin);
}
