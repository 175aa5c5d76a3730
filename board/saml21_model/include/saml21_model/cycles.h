// Virtual time of the simulated board: the kernel counts ticks of 125 ns, kCpuHz of them a
// second, whatever clock the CPU runs at. The chip code's start-up sets the CPU to 8 MHz, so a
// cycle of the PC board's firmware is one tick; the chip emulator converts its CPU's cycles at
// the rate MCLK gives (4 MHz after reset, 48 MHz after some bootloaders).
#pragma once

#include <stdint.h>

namespace board_host {

using Cycles = uint64_t;
// Ticks a second: the one definition of the simulation's time base.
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
