// Number formatting of Serial1, as the PC sees it on the line.
#include <math.h>

#include <functional>

#include "board/board.h"
#include "board_fixture.h"

namespace board_test {
namespace {

// Checks the exact text and byte counts that Serial1 produces for floats, integers and line ends.
// Each check passes a lambda to printed(), which runs it on the device, lets simulated time pass
// and returns only the serial text added since.
class PrintTest : public BoardTest {
 protected:
  // What fn prints, once the transmitter has sent it.
  std::string printed(const std::function<void()>& fn) {
    const size_t before = b.serial_text().size();
    b.run_in_device(fn);
    // At 38400 baud a byte takes about 0.26 ms, so 50 ms covers roughly 190 bytes, far more than
    // these cases print.
    b.run_for(ms(50));
    return b.serial_text().substr(before);
  }
};

struct FloatCase {
  double value;
  const char* text;
};

TEST_F(PrintTest, FloatsAddHalfACentThenCut) {
  boot();
  // Lets the 6-byte boot line leave first; otherwise its tail would land in the first result.
  b.run_for(ms(10));
  // For example, 3.999 + 0.005 = 4.004 is cut to 4.00. Negative infinity and negative overflow
  // print without a sign.
  const FloatCase cases[] = {
      {1.005, "1.00"},  // 1.005 is stored a little below
      {-0.004, "-0.00"},  {2.675, "2.67"}, {NAN, "nan"},         {INFINITY, "inf"},
      {-INFINITY, "inf"}, {5e9, "ovf"},    {-5e9, "ovf"},        {-1.5, "-1.50"},
      {0.0, "0.00"},      {3.999, "4.00"}, {12.345678, "12.35"}, {0.0039 * 1000, "3.90"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed([&] { Serial1.print(c.value); }), c.text) << c.value;
  }
}

TEST_F(PrintTest, IntegersInBase10And16) {
  boot();
  b.run_for(ms(10));
  EXPECT_EQ(printed([] { Serial1.print(0); }), "0");
  EXPECT_EQ(printed([] { Serial1.print(-123); }), "-123");
  EXPECT_EQ(printed([] { Serial1.print(-2147483647L - 1); }), "-2147483648");
  EXPECT_EQ(printed([] { Serial1.print(4294967295UL); }), "4294967295");
  EXPECT_EQ(printed([] { Serial1.print(static_cast<unsigned char>(200)); }), "200");
  EXPECT_EQ(printed([] { Serial1.print(0x0A, 16); }), "A");
  EXPECT_EQ(printed([] { Serial1.print(0xBEEFu, 16); }), "BEEF");
  // Negative values in base 16 appear as 32-bit two's complement, eight digits.
  EXPECT_EQ(printed([] { Serial1.print(-1, 16); }), "FFFFFFFF");
  EXPECT_EQ(printed([] { Serial1.print(-2L, 16); }), "FFFFFFFE");
  EXPECT_EQ(printed([] { Serial1.print('x'); }), "x");
}

TEST_F(PrintTest, PrintlnEndsWithCrLfAndCountsBytes) {
  boot();
  b.run_for(ms(10));
  size_t n = 0;
  EXPECT_EQ(printed([&] { n = Serial1.println(-7); }), "-7\r\n");
  // Two characters for -7 plus CR and LF.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(printed([&] { n = Serial1.println(); }), "\r\n");
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(printed([&] { n = Serial1.println(1.5); }), "1.50\r\n");
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(printed([&] { n = Serial1.println(255, 16); }), "FF\r\n");
  EXPECT_EQ(n, 4u);
}

}  // namespace
}  // namespace board_test
