// The real firmware on the simulated board with the ADXL345 model on its bus.
#include <gtest/gtest.h>

#include <string>

#include "board_host/board.h"
#include "sim/adxl345_model.h"

namespace {

using board_host::Board;
using board_host::Cycles;
using board_host::ms;
using sim::Adxl345Model;
using namespace sim::adxl345;

const char kNoAnswer[] = "Acelerometro no responde";

class FirmwareOnModel : public ::testing::Test {
 protected:
  void SetUp() override {
    board.reset_simulation();
    chip.attach();
    chip.follow_board_power();
    board.power_on();
  }
  void TearDown() override { board.power_off(); }

  // Times at which the device finished sending the no-answer line.
  std::vector<Cycles> no_answer_times() const {
    std::vector<Cycles> times;
    const std::string text = board.serial_text();
    for (size_t at = text.find(kNoAnswer); at != std::string::npos;
         at = text.find(kNoAnswer, at + 1)) {
      times.push_back(board.serial_output()[at + sizeof kNoAnswer - 2].time);
    }
    return times;
  }

  Board& board = Board::instance();
  Adxl345Model chip{board};
};

TEST_F(FirmwareOnModel, ReadsFallBehindTheSamplingAndTheFifoStaysFull) {
  board.run_until(ms(1000));
  const auto* muestras = static_cast<const uint8_t*>(board.firmware_symbol("cmuestras_filtro"));
  ASSERT_NE(muestras, nullptr);
  EXPECT_TRUE(chip.measuring());
  EXPECT_EQ(chip.peek(FIFO_CTL), 0x40 | *muestras);
  EXPECT_EQ(chip.peek(BW_RATE), 0x0E);
  EXPECT_EQ(chip.peek(DATA_FORMAT), 0x0A);
  EXPECT_EQ(chip.peek(INT_ENABLE), WATERMARK);
  const auto before = chip.stats();
  board.run_until(ms(6000));
  const auto after = chip.stats();
  // 1600 samples a second arrive; one 6-byte burst with its pointer write takes about 0.94 ms
  // at 100 kHz as the chip's handler serves each byte, and the averaging and the root add
  // some 1.3 ms to each pass of ten: roughly half of them are read (the chip image reads
  // 52 %) and the rest find the FIFO full.
  const double kept = (after.popped - before.popped) / 5.0;
  const double lost = (after.dropped - before.dropped) / 5.0;
  EXPECT_NEAR(kept + lost, 1600, 2);
  EXPECT_GT(kept, 750);
  EXPECT_LT(kept, 900);
  EXPECT_GT(lost, 700);
  EXPECT_GE(chip.fifo_entries(), 20u);
  EXPECT_TRUE(no_answer_times().empty()) << board.serial_text();
}

TEST_F(FirmwareOnModel, ChipThatStopsAnsweringIsRestartedAfterOneSecond) {
  chip.set_absent_from(ms(3000));
  board.run_until(ms(5600));
  const auto times = no_answer_times();
  ASSERT_EQ(times.size(), 2u) << board.serial_text();
  EXPECT_GT(times[0], ms(3900));
  EXPECT_LT(times[0], ms(4200));
  EXPECT_NEAR(static_cast<double>(times[1] - times[0]), ms(1000), ms(100));
}

TEST_F(FirmwareOnModel, ShortBurstsDoNotStopTheSampling) {
  // Every other burst cut after 4 bytes: half the reads fail, the averages go on.
  chip.set_burst_fault([](uint64_t i) { return i % 2 == 1 ? 4 : -1; });
  board.run_until(ms(4000));
  EXPECT_GT(chip.stats().popped, 3000u);
  EXPECT_TRUE(no_answer_times().empty()) << board.serial_text();
}

}  // namespace
