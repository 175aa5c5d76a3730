/*
 * Checks the conversion between duration text and clock cycles, at 8 cycles per microsecond. Each
 * accepted text is parsed under both bare-number policies, so a row fixes the value as well as
 * whether the unit may be left out.
 */
#include "duration.h"

#include <gtest/gtest.h>

namespace impact_sim {
namespace {

using impact::BareNumber;

TEST(Duration, UnitsInCyclesAndBareNumbersOnlyWhereMilliseconds) {
  struct Case {
    const char* text;
    Cycles cycles;
    // The result expected under kRefused: true where the text carries its own unit.
    bool bare_ok;  // accepted as milliseconds inside specs and scripts, refused as an option
  } cases[] = {
      {"250ms", 250 * kCyclesPerMs, true},
      {"2s", 2 * kCyclesPerSecond, true},
      {"1.5s", 12000000, true},
      {"10min", 600 * kCyclesPerSecond, true},
      {"2h", 7200 * kCyclesPerSecond, true},
      {"40us", 320, true},
      {".25s", 2000000, true},
      {"1.0000001s", 8000001, true},  // rounds to the nearest cycle
      {"400", 400 * kCyclesPerMs, false},
      {"0", 0, false},
      {"0.5", 4000, false},
  };
  for (const Case& c : cases) {
    // Starts at 1 so that the "0" row passes only if the parser really writes 0.
    Cycles got = 1;
    std::string error;
    EXPECT_TRUE(parse_duration(c.text, BareNumber::kMilliseconds, &got, &error))
        << c.text << ": " << error;
    EXPECT_EQ(got, c.cycles) << c.text;
    // Reset, so the second parse cannot pass on the first one's value.
    got = 1;
    EXPECT_EQ(parse_duration(c.text, BareNumber::kRefused, &got, &error), c.bare_ok) << c.text;
    if (c.bare_ok) {
      EXPECT_EQ(got, c.cycles) << c.text;
    } else {
      EXPECT_NE(error.find("needs a unit"), std::string::npos) << error;
      EXPECT_NE(error.find("250ms, 2s"), std::string::npos) << error;
    }
  }
}

TEST(Duration, RejectsWhatIsNotADuration) {
  for (const char* text : {"", " ", "s", "-1s", "+1s", "1.5.2s", "abc", "nan", "inf", "1e3ms",
                           "2 h", "100001h", "99999999999999999999999s"}) {
    for (BareNumber bare : {BareNumber::kRefused, BareNumber::kMilliseconds}) {
      Cycles got = 0;
      std::string error;
      EXPECT_FALSE(parse_duration(text, bare, &got, &error)) << text;
      EXPECT_NE(error.find("examples:"), std::string::npos) << text << ": " << error;
    }
  }
  // The upper limit is inclusive: 100000h parses, while 100001h above is refused.
  Cycles got = 0;
  std::string error;
  EXPECT_TRUE(parse_duration("100000h", BareNumber::kRefused, &got, &error)) << error;
}

TEST(Duration, FormatsMicroseconds) {
  EXPECT_EQ(format_time(0), "0.000000 s");
  // The 7 extra cycles are 0.875 us and are cut off, not rounded up to 12.003458.
  EXPECT_EQ(format_time(12 * kCyclesPerSecond + 3457 * kCyclesPerUs + 7), "12.003457 s");
}

}  // namespace
}  // namespace impact_sim
