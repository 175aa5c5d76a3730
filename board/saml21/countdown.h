// Waiting a number of CPU cycles on a running down-counter (SysTick), whatever the flash wait
// states or the interrupts in between cost. No register access here: the PC tests it too.
#pragma once

#include <stdint.h>

namespace chip {

// Cycles between two reads of a counter that counts down and reloads to period - 1.
constexpr uint32_t countdown_elapsed(uint32_t before, uint32_t after, uint32_t period) {
  return before >= after ? before - after : before + period - after;
}

// Returns once the counter has run `cycles` cycles. An interrupt longer than a whole period
// between two reads makes the wait longer, never shorter.
template <typename ReadCounter>
void wait_countdown(ReadCounter read, uint32_t period, uint32_t cycles) {
  uint32_t last = read();
  uint32_t elapsed = 0;
  while (elapsed < cycles) {
    const uint32_t now = read();
    elapsed += countdown_elapsed(last, now, period);
    last = now;
  }
}

}  // namespace chip
