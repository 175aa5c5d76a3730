// Register cell of the simulated chip: every access goes to the peripheral model, costs
// CPU cycles and is a point where due interrupts run.
#pragma once

#include <stdint.h>

namespace board {

namespace hooks {
uint32_t reg_read(const void* reg, unsigned size);
void reg_write(void* reg, uint32_t value, unsigned size);
}  // namespace hooks

template <typename T>
struct Reg {
  operator T() const { return static_cast<T>(hooks::reg_read(this, sizeof(T))); }
  Reg& operator=(T value) {
    hooks::reg_write(this, value, sizeof(T));
    return *this;
  }
  Reg& operator|=(T bits) { return *this = static_cast<T>(T(*this) | bits); }
  Reg& operator&=(T bits) { return *this = static_cast<T>(T(*this) & bits); }
  Reg& operator=(const Reg&) = delete;  // copy a register only through its value

  T raw;  // the model's storage for the cell
};

}  // namespace board
