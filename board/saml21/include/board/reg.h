// Register cell of the chip: one volatile word of the memory-mapped peripheral.
#pragma once

#include <stdint.h>

namespace board {

template <typename T>
struct Reg {
  operator T() const { return raw; }
  Reg& operator=(T value) {
    raw = value;
    return *this;
  }
  Reg& operator|=(T bits) { return *this = static_cast<T>(raw | bits); }
  Reg& operator&=(T bits) { return *this = static_cast<T>(raw & bits); }
  Reg& operator=(const Reg&) = delete;

  volatile T raw;
};

}  // namespace board
