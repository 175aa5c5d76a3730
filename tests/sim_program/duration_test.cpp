#include "duration.h"

#include <gtest/gtest.h>

namespace impact_sim {
namespace {

TEST(Duration, UnitsAndPlainMilliseconds) {
  struct Case {
    const char* text;
    Cycles cycles;
  } cases[] = {
      {"250ms", 250 * kCyclesPerMs},
      {"2s", 2 * kCyclesPerSecond},
      {"1.5s", 12000000},
      {"10min", 600 * kCyclesPerSecond},
      {"400", 400 * kCyclesPerMs},
      {"0", 0},
      {"0.5", 4000},
      {"40us", 320},
      {".25s", 2000000},
      {"1.0000001s", 8000001},  // rounds to the nearest cycle
  };
  for (const Case& c : cases) {
    Cycles got = 1;
    std::string error;
    EXPECT_TRUE(parse_duration(c.text, &got, &error)) << c.text << ": " << error;
    EXPECT_EQ(got, c.cycles) << c.text;
  }
}

TEST(Duration, RejectsWhatIsNotADuration) {
  for (const char* text : {"", "s", "-1s", "2h", "1.5.2s", "abc", "nan", "inf", "1e300s"}) {
    Cycles got = 0;
    std::string error;
    EXPECT_FALSE(parse_duration(text, &got, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(Duration, FormatsMicroseconds) {
  EXPECT_EQ(format_time(0), "0.000000 s");
  EXPECT_EQ(format_time(12 * kCyclesPerSecond + 3457 * kCyclesPerUs + 7), "12.003457 s");
}

}  // namespace
}  // namespace impact_sim
