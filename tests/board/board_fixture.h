// A fresh simulated board with the test firmware for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "board_host/board.h"

namespace board_test {

// A bus device that acknowledges everything and answers every read with a counting byte.
struct Counter : board_host::I2cDevice {
  uint8_t n = 0;
  bool i2c_start(bool) override { return true; }
  bool i2c_write(uint8_t) override { return true; }
  int i2c_read() override { return n++; }
  void i2c_stop() override {}
};

using board_host::Board;
using board_host::Cycles;
using board_host::ms;
using board_host::us;

enum Scenario { kIdle = 0, kNoKick = 1, kBusy = 2, kSlowWarning = 3 };

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b.reset_simulation();
    b.set_firmware_path(TEST_FIRMWARE_PATH);
  }
  void TearDown() override { b.reset_simulation(); }

  // Loads the test firmware with the scenario; setup() has not run yet.
  void boot(int scenario = kIdle) {
    b.power_on();
    sym<int>("scenario") = scenario;
    b.run_for(board_host::kStartUpTime);  // the tests' times count from setup()
  }
  template <typename T>
  T& sym(const char* name) {
    void* p = b.firmware_symbol(name);
    EXPECT_NE(p, nullptr) << name;
    return *static_cast<T*>(p);
  }

  Board& b = Board::instance();
};

}  // namespace board_test
