// The chip's cycle-counted start pause, on a counter that the test steps by hand.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "countdown.h"

namespace {

constexpr uint32_t kPeriod = 8000;  // SysTick reloads every millisecond at 8 MHz

TEST(Countdown, ElapsedAcrossAReload) {
  struct Case {
    uint32_t before, after, elapsed;
  };
  const Case cases[] = {{5000, 4000, 1000}, {100, 7900, 200}, {0, 7999, 1}, {300, 300, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(chip::countdown_elapsed(c.before, c.after, kPeriod), c.elapsed)
        << c.before << " -> " << c.after;
  }
}

TEST(Countdown, WaitEndsAfterTheCyclesWhereverTheCounterStands) {
  for (const uint32_t start : {0u, 1u, 4000u, 7999u}) {
    for (const uint32_t step : {7u, 13u, 501u}) {
      uint64_t t = 0;  // cycles since the first read
      uint32_t reads = 0;
      auto read = [&] {
        if (reads++ > 0) {
          t += step;
        }
        return static_cast<uint32_t>((start + kPeriod - t % kPeriod) % kPeriod);
      };
      chip::wait_countdown(read, kPeriod, kPeriod);
      EXPECT_GE(t, kPeriod) << start << " " << step;
      EXPECT_LT(t, kPeriod + step) << start << " " << step;
    }
  }
}

}  // namespace
