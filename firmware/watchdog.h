// The hardware watchdog: a main cycle that stops kicking for one period restarts the chip.
#pragma once

#include <stdint.h>

// Period codes: the time-out is 2^(code + 3) cycles of the 1.024 kHz watchdog clock.
enum wdt_period : uint8_t {
  WDT_PERIOD_1DIV128 = 0,  // 7.8125 ms
  WDT_PERIOD_1DIV64 = 1,
  WDT_PERIOD_1DIV32 = 2,
  WDT_PERIOD_1DIV16 = 3,
  WDT_PERIOD_1DIV8 = 4,
  WDT_PERIOD_1DIV4 = 5,
  WDT_PERIOD_1DIV2 = 6,
  WDT_PERIOD_1X = 7,  // 1 s
  WDT_PERIOD_2X = 8,  // 2 s, the one in use
  WDT_PERIOD_4X = 9,
  WDT_PERIOD_8X = 10,
  WDT_PERIOD_16X = 11,
};

// Set by the early-warning interrupt; nothing consumes it.
extern volatile bool wdt_flag;

// Starts the watchdog in normal mode with `period` as time-out and early-warning offset.
// A watchdog locked on by ALWAYSON is left as it runs.
void wdt_enable(wdt_period period);

// The kick: one register read and at most one write, never waits. A clear that is still
// being synchronised makes it a no-op.
void wdt_reset();
