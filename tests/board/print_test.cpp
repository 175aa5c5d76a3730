#include "board_fixture.h"

namespace board_test {
namespace {

TEST_F(BoardTest, Smoke) {
  boot();
  b.run_for(ms(20));
  EXPECT_EQ(b.serial_text(), "boot\r\n");
}

}  // namespace
}  // namespace board_test
