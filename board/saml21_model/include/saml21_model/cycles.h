// Virtual time of the simulated board, in cycles of the 8 MHz CPU clock.
#pragma once

#include <stdint.h>

namespace board_host {

using Cycles = uint64_t;
// The one definition of the CPU clock of the whole simulation.
constexpr Cycles kCpuHz = 8000000;
// A deadline that never comes.
constexpr Cycles kNever = UINT64_MAX;

constexpr Cycles us(uint64_t n) {
  return n * kCpuHz / 1000000;
}
constexpr Cycles ms(uint64_t n) {
  return n * kCpuHz / 1000;
}

}  // namespace board_host
