// Calls into the board made while the device is in the middle of something: from a scheduled
// event on the CPU, or from the test while the firmware is paused inside a bus transaction.
#include <string>

#include "board_fixture.h"
#include "board_host/image_cycles.h"

namespace board_test {
namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(BoardTest, PowerOffFromAnEventCutsThereAndRunUntilReturns) {
  boot(kBusy);
  const Cycles at = ms(333) + 5;
  Cycles cut_seen = 0;
  bool same_time_ran = false;
  b.on_power_cut([&] { cut_seen = b.now(); });
  b.schedule(at, [&] { b.power_off(); });
  b.schedule(at, [&] { same_time_ran = true; });

  const Cycles stopped = b.run_until(ms(1000));
  EXPECT_FALSE(b.powered());
  EXPECT_EQ(cut_seen, at);
  EXPECT_GE(stopped, at);
  EXPECT_LT(stopped, at + us(50));
  EXPECT_FALSE(same_time_ran);  // nothing more ran with the power on
  ASSERT_FALSE(b.serial_output().empty());
  EXPECT_LE(b.serial_output().back().time, stopped);
  for (const auto& e : b.pin_edges()) {
    EXPECT_LE(e.time, stopped);
  }

  // Time goes on without power, and the device starts again as after any cut.
  EXPECT_EQ(b.run_until(ms(1000)), ms(1000));
  EXPECT_TRUE(same_time_ran);
  boot(kBusy);
  b.run_for(ms(100));
  EXPECT_EQ(count(b.serial_text(), "boot"), 2u);
  EXPECT_EQ(b.restarts(), 2u);
}

TEST_F(BoardTest, ClearingTheBusLogInsideATransactionKeepsThatTransaction) {
  Counter dev;
  b.attach_i2c(0x53, &dev);
  boot(kBusy);
  // Pause at every point of the first poll's 2-byte read and clear the log each time.
  Cycles t = ms(40);
  unsigned pauses_inside = 0;
  while (t < ms(60)) {
    b.run_until(t += us(7));
    const auto& log = b.i2c_log();
    if (!log.empty() && log.back().end == 0) {
      ++pauses_inside;
      b.clear_i2c_log();
      ASSERT_EQ(b.i2c_log().size(), 1u);
    }
  }
  EXPECT_GT(pauses_inside, 30u);
  const auto& log = b.i2c_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].read);
  EXPECT_TRUE(log[0].acked);
  const board_host::BusTiming r = board_host::image_bus_timing(true, 0);
  EXPECT_EQ(log[0].end - log[0].start, r.fixed + 2 * r.per_byte);  // as on the chip image
  EXPECT_EQ(log[0].bytes, (std::vector<uint8_t>{0, 1}));
  b.clear_i2c_log();  // nothing open: everything goes
  EXPECT_TRUE(b.i2c_log().empty());
}

TEST_F(BoardTest, BusWorksWithItsLogOff) {
  Counter dev;
  b.attach_i2c(0x53, &dev);
  b.set_i2c_logging(false);
  boot(kBusy);
  b.run_until(ms(120));
  EXPECT_TRUE(b.i2c_log().empty());
  EXPECT_EQ(dev.n, 4);  // the polls at 50 and 100 ms
  b.set_i2c_logging(true);
  b.run_until(ms(170));
  ASSERT_EQ(b.i2c_log().size(), 1u);
  EXPECT_EQ(b.i2c_log()[0].bytes, (std::vector<uint8_t>{4, 5}));
}

}  // namespace
}  // namespace board_test
