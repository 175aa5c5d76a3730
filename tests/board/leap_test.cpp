// Skipping idle passes of loop() must not change anything a test or a PC could see.
#include <tuple>
#include <vector>

#include "board_fixture.h"

namespace board_test {
namespace {

// Plays the same scripted session on the simulated board twice, once with idle leaping off and
// once with it on, and demands identical records. run() drives the session and copies the board's
// logs into an Observed; expect_same() compares two of these field by field, so timestamps must
// agree to the cycle.
struct Observed {
  std::vector<std::tuple<Cycles, uint8_t>> serial;
  std::vector<std::tuple<Cycles, uint32_t, int>> edges;
  std::vector<std::tuple<Cycles, Cycles, uint8_t, std::vector<uint8_t>>> i2c;
  std::vector<std::tuple<Cycles, uintptr_t, uint32_t>> writes;
  uint32_t restarts = 0;
};

class LeapTest : public BoardTest {
 protected:
  // A run with serial input, INT1 edges, I2C polling and a watchdog restart in it.
  Observed run(bool leap, const char* firmware, int scenario) {
    b.reset_simulation();
    if (firmware != nullptr) {
      b.set_firmware_path(firmware);
    }
    b.set_idle_leap(leap);
    Counter dev;
    if (scenario >= 0) {
      b.attach_i2c(0x53, &dev);
    }
    b.power_on();
    if (scenario >= 0) {
      // Set between power_on() and the first run_until(), because the firmware needs its scenario
      // before setup() runs.
      sym<int>("scenario") = scenario;
    }
    b.run_until(ms(700));
    b.serial_send("hello");
    b.schedule(ms(900), [this] { b.drive_pin(17, 1); });
    b.schedule(ms(905), [this] { b.drive_pin(17, 0); });
    b.run_until(ms(1500));
    // In the test firmware a hung transfer stops the kicks, so the 2 s watchdog fires near 3600
    // ms, well before the run ends at 5000 ms.
    b.hang_i2c_at(ms(1600));
    b.run_until(ms(5000));
    Observed o;
    for (const auto& s : b.serial_output()) {
      o.serial.emplace_back(s.time, s.byte);
    }
    for (const auto& e : b.pin_edges()) {
      o.edges.emplace_back(e.time, e.pin, e.level);
    }
    for (const auto& t : b.i2c_log()) {
      o.i2c.emplace_back(t.start, t.end, t.address, t.bytes);
    }
    for (const auto& w : b.reg_writes()) {
      o.writes.emplace_back(w.time, w.address, w.value);
    }
    o.restarts = b.restarts();
    leaped = b.leaped_cycles();
    // The board holds a pointer to the local dev, so it is reset before returning, after the logs
    // and leaped are copied.
    b.reset_simulation();
    return o;
  }
  void expect_same(const Observed& a, const Observed& c) {
    EXPECT_EQ(a.serial, c.serial);
    EXPECT_EQ(a.edges, c.edges);
    EXPECT_EQ(a.i2c, c.i2c);
    EXPECT_EQ(a.writes, c.writes);
    EXPECT_EQ(a.restarts, c.restarts);
  }
  Cycles leaped = 0;
};

TEST_F(LeapTest, TestFirmwareSeesTheSameWithAndWithoutLeaping) {
  const Observed slow = run(false, nullptr, kBusy);
  // Checked now because the next run() overwrites leaped.
  EXPECT_EQ(leaped, 0u);
  const Observed fast = run(true, nullptr, kBusy);
  EXPECT_GT(leaped, ms(1000));  // the comparison is not vacuous
  // Power-on counts as the first start, the watchdog restart as the second.
  EXPECT_EQ(slow.restarts, 2u);
  EXPECT_GT(slow.serial.size(), 50u);
  EXPECT_FALSE(slow.edges.empty());
  expect_same(slow, fast);
}

TEST_F(LeapTest, RealFirmwareSeesTheSameWithAndWithoutLeaping) {
  const char* real = IMPACT_REAL_FIRMWARE;
  // Scenario -1 attaches no I2C device and leaves the scenario symbol untouched.
  const Observed slow = run(false, real, -1);
  const Observed fast = run(true, real, -1);
  EXPECT_GT(leaped, 0u);
  EXPECT_GT(slow.serial.size(), 100u);
  expect_same(slow, fast);
}

}  // namespace
}  // namespace board_test
