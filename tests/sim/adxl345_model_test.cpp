// The ADXL345 model driven directly through its I2C device calls, in the board's virtual time.
#include "sim/adxl345_model.h"

#include <gtest/gtest.h>
#include <cmath>

#include <initializer_list>
#include <vector>

namespace {

using board_host::Board;
using board_host::Cycles;
using board_host::ms;
using board_host::us;
using sim::Acceleration;
using sim::Adxl345Model;
using namespace sim::adxl345;

constexpr uint8_t kFifo = 0x40;
constexpr uint8_t kStream = 0x80;
constexpr uint8_t k1600Hz = 0x0E;
constexpr uint8_t k100Hz = 0x0A;
constexpr uint8_t kFullRes8g = 0x0A;

// One write transaction: pointer, then data bytes. False when any byte is not acknowledged.
bool write_to(Adxl345Model& m, std::initializer_list<uint8_t> bytes) {
  bool ok = m.i2c_start(false);
  for (uint8_t b : bytes) {
    ok = ok && m.i2c_write(b);
  }
  m.i2c_stop();
  return ok;
}

// One read transaction of up to n bytes; fewer when the chip aborts.
std::vector<uint8_t> read_on(Adxl345Model& m, int n) {
  std::vector<uint8_t> got;
  if (m.i2c_start(true)) {
    for (int i = 0; i < n; ++i) {
      const int b = m.i2c_read();
      if (b < 0) {
        break;
      }
      got.push_back(static_cast<uint8_t>(b));
    }
  }
  m.i2c_stop();
  return got;
}

// What the firmware does: set the pointer with a write, stop, then read.
std::vector<uint8_t> read_from_on(Adxl345Model& m, uint8_t reg, int n) {
  write_to(m, {reg});
  return read_on(m, n);
}

int16_t axis(const std::vector<uint8_t>& b, int i) {
  return static_cast<int16_t>(b.at(2 * i) | b.at(2 * i + 1) << 8);
}

// At 100 Hz: sample n (from 0) reads z = n + 1 counts.
Acceleration ramp() {
  return Acceleration::table({{0, {0, 0, 0}}, {20000, {0, 0, 7.8}}});
}

class Adxl345Test : public ::testing::Test {
 protected:
  void SetUp() override {
    chip.attach();
    t0 = board.now();
    chip.set_time_origin(t0);
  }

  bool write(std::initializer_list<uint8_t> bytes) { return write_to(chip, bytes); }
  std::vector<uint8_t> read(int n) { return read_on(chip, n); }
  std::vector<uint8_t> read_from(uint8_t reg, int n) { return read_from_on(chip, reg, n); }
  uint8_t reg(uint8_t r) { return read_from(r, 1).at(0); }
  std::vector<uint8_t> sample() { return read_from(DATAX0, 6); }

  // Configures like the firmware's start sequence, with the given rate and FIFO_CTL.
  void start(uint8_t rate, uint8_t fifo_ctl, uint8_t format = kFullRes8g) {
    write({DATA_FORMAT, format});
    write({BW_RATE, rate});
    write({FIFO_CTL, fifo_ctl});
    write({INT_MAP, 0x00});
    write({INT_ENABLE, WATERMARK});
    write({POWER_CTL, 0x08});
    started = board.now();
  }
  void run_to(Cycles t) { board.run_until(t); }
  void use_ramp() { chip.set_acceleration(ramp()); }
  // Time of sample n at 100 Hz after `started`.
  Cycles at_100hz(int n) const { return started + us(11100) + ms(10) * n; }

  Board& board = Board::instance();
  Adxl345Model chip{board};
  Cycles t0 = 0;
  Cycles started = 0;
};

TEST_F(Adxl345Test, ResetValuesAndReadOnlyRegisters) {
  EXPECT_EQ(reg(DEVID), 0xE5);
  EXPECT_EQ(reg(BW_RATE), 0x0A);
  EXPECT_EQ(reg(INT_SOURCE), 0x02);  // watermark: 0 entries >= samples 0
  EXPECT_EQ(reg(POWER_CTL), 0x00);
  EXPECT_EQ(reg(FIFO_STATUS), 0x00);
  // Reserved registers read 0; writes to them and to read-only registers change nothing.
  EXPECT_TRUE(write({0x01, 0x11, 0x22, 0x33}));
  EXPECT_TRUE(write({DEVID, 0x12}));
  EXPECT_TRUE(write({INT_SOURCE, 0xFF, 0x00, 0x00}));  // runs on into DATAX0, DATAX1
  EXPECT_TRUE(write({FIFO_STATUS, 0x3F}));
  const auto all = read_from(DEVID, 0x3A);
  for (int r = 0; r < 0x3A; ++r) {
    const int want = r == DEVID ? 0xE5 : r == BW_RATE ? 0x0A : r == INT_SOURCE ? 0x02 : 0;
    EXPECT_EQ(all[r], want) << "register " << r;
  }
}

TEST_F(Adxl345Test, PointerAutoIncrementsAndSurvivesTheStop) {
  EXPECT_TRUE(write({THRESH_TAP, 1, 2, 3}));  // THRESH_TAP, OFSX, OFSY
  EXPECT_EQ(read_from(THRESH_TAP, 3), (std::vector<uint8_t>{1, 2, 3}));
  write({BW_RATE});
  EXPECT_EQ(read(1).at(0), 0x0A);
  EXPECT_EQ(read(1).at(0), 0x00);  // no pointer write: continues at POWER_CTL
  EXPECT_TRUE(write({BW_RATE, 0x0F}));
  EXPECT_EQ(reg(BW_RATE), 0x0F);
}

TEST_F(Adxl345Test, FirstSampleComesOnePeriodAndTurnOnAfterMeasure) {
  struct Case {
    uint8_t rate;
    double odr_factor;
    double period_us;
  } cases[] = {
      {0x0F, 1.0, 312.5}, {0x0E, 1.0, 625},         {0x0D, 1.0, 1250},
      {0x0A, 1.0, 10000}, {0x0E, 0.95, 625 / 0.95}, {0x0E, 1.1, 625 / 1.1},
  };
  for (const auto& c : cases) {
    Adxl345Model m(board);
    m.set_odr_factor(c.odr_factor);
    write_to(m, {FIFO_CTL, kFifo});
    write_to(m, {BW_RATE, c.rate, 0x08});  // and POWER_CTL: measure
    const Cycles on = board.now();
    const double first = 1100 + c.period_us;
    for (int n = 0; n < 3; ++n) {
      const Cycles due = on + static_cast<Cycles>(std::llround((first + n * c.period_us) * 8));
      board.run_until(due - 2);  // a cycle of rounding either way
      EXPECT_EQ(m.fifo_entries(), static_cast<size_t>(n)) << int(c.rate) << " n " << n;
      board.run_until(due + 2);
      EXPECT_EQ(m.fifo_entries(), static_cast<size_t>(n + 1)) << int(c.rate) << " n " << n;
    }
    EXPECT_NEAR(m.odr_hz(), 8e6 / (c.period_us * 8), 1e-6);
  }
}

TEST_F(Adxl345Test, FullResolution8gCounts) {
  // 3.9 mg per count, rounded, saturating at 12 bits; at 1600 Hz the lowest bit is 0.
  struct Case {
    double g;
    int at_100hz;
    int at_1600hz;
  } cases[] = {
      {1.0, 256, 256},   {2.0, 513, 512},  // 2 g is 512.8 counts, not 512
      {0.0039, 1, 0},    {-0.0039, -1, -2},       {-0.0117, -3, -4},
      {0.0, 0, 0},       {7.98, 2046, 2046},      {7.99, 2047, 2046},
      {9.0, 2047, 2046}, {-7.9872, -2048, -2048}, {-20.0, -2048, -2048},
  };
  for (const auto& c : cases) {
    for (const uint8_t rate : {k100Hz, k1600Hz}) {
      Adxl345Model m(board);
      m.set_acceleration(Acceleration::constant({c.g, 0, c.g}));
      write_to(m, {DATA_FORMAT, kFullRes8g});
      write_to(m, {BW_RATE, rate, 0x08});
      board.run_for(ms(25));
      const auto b = read_from_on(m, DATAX0, 6);
      const int want = rate == k100Hz ? c.at_100hz : c.at_1600hz;
      EXPECT_EQ(axis(b, 0), want) << c.g << " g, rate " << int(rate);
      EXPECT_EQ(axis(b, 1), 0);
      EXPECT_EQ(axis(b, 2), want) << c.g << " g, rate " << int(rate);
      // Right-justified and sign-extended: the upper byte is all sign above bit 11.
      EXPECT_EQ(b[1] & 0xF8, want < 0 ? 0xF8 : 0x00) << c.g;
    }
  }
}

TEST_F(Adxl345Test, WatermarkIsALevelClearedOnlyByReadsBelowIt) {
  start(k100Hz, kFifo | 10);
  EXPECT_EQ(reg(INT_SOURCE), 0x00);
  run_to(at_100hz(8) + 1);  // 9 entries
  EXPECT_EQ(chip.int1_level(), 0);
  EXPECT_EQ(reg(INT_SOURCE), DATA_READY);
  run_to(at_100hz(9) + 1);  // 10 entries
  EXPECT_EQ(chip.int1_level(), 1);
  EXPECT_EQ(board.pin_level(Adxl345Model::kInt1Pin), 1);
  run_to(at_100hz(11) + 1);  // 12 entries
  write({POWER_CTL, 0x00});  // standby: the count holds still
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reg(INT_SOURCE), DATA_READY | WATERMARK) << "reading INT_SOURCE clears nothing";
  }
  EXPECT_EQ(chip.int1_level(), 1);
  sample();
  sample();  // 10 left: still at the watermark
  EXPECT_EQ(chip.int1_level(), 1);
  EXPECT_EQ(reg(INT_SOURCE) & WATERMARK, WATERMARK);
  sample();  // 9 left
  EXPECT_EQ(chip.int1_level(), 0);
  EXPECT_EQ(board.pin_level(Adxl345Model::kInt1Pin), 0);
  EXPECT_EQ(reg(INT_SOURCE), DATA_READY);
  EXPECT_EQ(reg(FIFO_STATUS), 9);
}

TEST_F(Adxl345Test, Int1FollowsEnableMapAndInvert) {
  start(k100Hz, kFifo | 1);
  run_to(at_100hz(0) + 1);
  struct Case {
    uint8_t enable, map, format;
    int level;
  } cases[] = {
      {WATERMARK, 0x00, kFullRes8g, 1},
      {WATERMARK, 0x00, kFullRes8g | 0x20, 0},  // INT_INVERT: active low
      {WATERMARK, WATERMARK, kFullRes8g, 0},    // routed to INT2
      {0x00, 0x00, kFullRes8g, 0},
      {0x00, 0x00, kFullRes8g | 0x20, 1},           // inactive, inverted
      {DATA_READY | OVERRUN, 0x00, kFullRes8g, 1},  // data ready with one entry
      {OVERRUN, 0x00, kFullRes8g, 0},
  };
  for (const auto& c : cases) {
    write({INT_ENABLE, c.enable, c.map, 0x00, c.format});  // INT_ENABLE, INT_MAP, -, DATA_FORMAT
    EXPECT_EQ(chip.int1_level(), c.level) << int(c.enable) << " " << int(c.map);
    EXPECT_EQ(board.pin_level(Adxl345Model::kInt1Pin), c.level);
  }
}

TEST_F(Adxl345Test, OverrunAloneOnInt1RisesWhenTheFifoFillsAndFallsWithARead) {
  // INT1 is planned ahead only for sources that coming samples can change: with overrun the only
  // source routed to INT1, its edges must still come at the samples that fill the FIFO.
  for (const uint8_t mode : {kFifo, kStream}) {
    SCOPED_TRACE(int(mode));
    start(k100Hz, mode | 10);
    write({INT_ENABLE, OVERRUN});
    run_to(at_100hz(30) + 1);  // 31 entries
    EXPECT_EQ(chip.int1_level(), 0);
    run_to(at_100hz(31) + 1);  // 32 entries: full
    // The pin first: looking at the chip would take the due samples itself.
    EXPECT_EQ(board.pin_level(Adxl345Model::kInt1Pin), 1);
    EXPECT_EQ(chip.int1_level(), 1);
    sample();  // 31 left
    EXPECT_EQ(board.pin_level(Adxl345Model::kInt1Pin), 0);
    run_to(at_100hz(32) + 1);  // the next sample fills it again
    EXPECT_EQ(board.pin_level(Adxl345Model::kInt1Pin), 1);
    write({FIFO_CTL, 0x00});  // bypass empties the FIFO for the next mode
    write({POWER_CTL, 0x00});
  }
}

TEST_F(Adxl345Test, OneReadTakesOneEntryWhateverItsLength) {
  use_ramp();
  start(k100Hz, kFifo | 31);
  run_to(at_100hz(19) + 1);
  write({POWER_CTL, 0x00});
  ASSERT_EQ(chip.fifo_entries(), 20u);
  int next = 1;  // z counts of the oldest entry
  struct Case {
    uint8_t from;
    int length;
  } cases[] = {{DATAX0, 1}, {DATAX0, 2},  {DATAX0, 5}, {DATAX0, 6},
               {DATAX0, 8}, {DATAX0, 12}, {0x34, 2},   {0x36, 1}};
  for (const auto& c : cases) {
    const size_t before = chip.fifo_entries();
    const auto got = read_from(c.from, c.length);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.length));
    EXPECT_EQ(chip.fifo_entries(), before - 1) << c.length << " bytes from " << int(c.from);
    if (c.from == 0x36) {
      EXPECT_EQ(got[0], next);  // DATAZ0 of the oldest entry
    }
    if (c.length >= 6) {
      EXPECT_EQ(axis(got, 2), next);
    }
    if (c.length >= 8) {
      EXPECT_EQ(got[6], kFifo | 31);                       // FIFO_CTL
      EXPECT_EQ(static_cast<size_t>(got[7]), before - 1);  // FIFO_STATUS: entry already out
    }
    ++next;
    // The rest of a short read is lost: the next whole read is the next sample.
    EXPECT_EQ(axis(sample(), 2), next) << c.length;
    ++next;
  }
}

TEST_F(Adxl345Test, FifoModeStopsAt32StreamKeepsTheLatest) {
  struct Case {
    uint8_t mode;
    int oldest;  // z counts of the oldest entry after 40 samples
  } cases[] = {{kFifo, 1}, {kStream, 9}};
  for (const auto& c : cases) {
    Adxl345Model m(board);
    m.set_time_origin(board.now());
    m.set_acceleration(ramp());
    write_to(m, {FIFO_CTL, uint8_t(c.mode | 16)});
    write_to(m, {POWER_CTL, 0x08});              // 100 Hz, 10-bit +/-2 g: the reset values
    board.run_for(us(11100) + ms(10) * 39 + 1);  // 40 samples
    EXPECT_EQ(m.fifo_entries(), 32u);
    EXPECT_EQ(m.peek(FIFO_STATUS), 32);
    EXPECT_EQ(m.peek(INT_SOURCE), DATA_READY | WATERMARK | OVERRUN);
    EXPECT_EQ(m.peek(0x36), c.oldest);
    const auto s = m.stats();
    EXPECT_EQ(s.samples, 40u);
    EXPECT_EQ(s.dropped, 8u);
  }
}

TEST_F(Adxl345Test, TriggerModeStreamsThenKeepsTheLastSamplesAndFills) {
  use_ramp();
  start(k100Hz, 0xC0 | 4);  // trigger mode on INT1, 4 samples kept
  write({INT_ENABLE, 0x00});
  run_to(at_100hz(39) + 1);  // 40 samples: streaming, the latest 32 kept
  EXPECT_EQ(reg(FIFO_STATUS), 32);
  write({INT_ENABLE, WATERMARK});  // INT1 rises: the trigger event
  EXPECT_EQ(reg(FIFO_STATUS), 0x80 | 4);
  EXPECT_EQ(chip.peek(0x36), 37);  // the last 4: samples 36..39
  run_to(at_100hz(80) + 1);        // then as FIFO mode: fills to 32 and stops
  EXPECT_EQ(reg(FIFO_STATUS), 0x80 | 32);
  EXPECT_EQ(axis(sample(), 2), 37);
  for (int i = 0; i < 30; ++i) {
    sample();
  }
  EXPECT_EQ(axis(sample(), 2), 68);  // sample 67, the 28th after the trigger
  // Bypass and back re-arms it: empty, streaming until the watermark triggers again.
  write({FIFO_CTL, 0x00});
  write({FIFO_CTL, 0xC0 | 4});
  EXPECT_EQ(reg(FIFO_STATUS), 0);
  run_to(at_100hz(84) + 1);
  EXPECT_EQ(reg(FIFO_STATUS), 0x80 | 4);
}

TEST_F(Adxl345Test, FullFifoAcceptsTheFirstSampleAfterARead) {
  // While full, samples are refused but the output registers and the sample grid run on.
  use_ramp();
  start(k100Hz, kFifo | 16);
  std::vector<Cycles> popped;
  chip.on_pop([&](Cycles t) { popped.push_back(t); });
  run_to(at_100hz(500) + ms(3));  // full for about 4.7 s
  EXPECT_EQ(chip.stats().samples, 501u);
  EXPECT_EQ(chip.stats().dropped, 501u - 32u);
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(axis(sample(), 2), i + 1);  // the first 32 samples, in order
  }
  EXPECT_EQ(popped.back(), at_100hz(31));
  // An empty FIFO reads the output registers: the latest sample, and no entry is taken.
  EXPECT_EQ(axis(sample(), 2), 501);
  EXPECT_EQ(popped.size(), 32u);
  run_to(at_100hz(501) - 1);
  EXPECT_EQ(chip.fifo_entries(), 0u);
  run_to(at_100hz(501) + 1);
  ASSERT_EQ(chip.fifo_entries(), 1u);
  EXPECT_EQ(axis(sample(), 2), 502);
  EXPECT_EQ(popped.back(), at_100hz(501));
  EXPECT_EQ(chip.stats().samples, 502u);
}

TEST_F(Adxl345Test, BypassEmptiesTheFifoStandbyKeepsIt) {
  use_ramp();
  start(k100Hz, kFifo | 10);
  run_to(at_100hz(11) + 1);
  write({POWER_CTL, 0x00});
  board.run_for(ms(100));
  EXPECT_EQ(chip.fifo_entries(), 12u) << "standby keeps the FIFO and takes no samples";
  EXPECT_EQ(chip.stats().samples, 12u);
  EXPECT_EQ(chip.int1_level(), 1);
  // Measuring again: the first new sample after a period plus the turn-on time.
  write({POWER_CTL, 0x08});
  const Cycles on = board.now();
  board.run_until(on + us(11100) - 1);
  EXPECT_EQ(chip.fifo_entries(), 12u);
  board.run_until(on + us(11100) + 1);
  EXPECT_EQ(chip.fifo_entries(), 13u);
  EXPECT_EQ(axis(sample(), 2), 1);  // still the first samples, in order
  // Bypass (the firmware's stop sequence writes 0x01) empties it: the watermark goes away.
  write({FIFO_CTL, 0x01});
  EXPECT_EQ(chip.fifo_entries(), 0u);
  EXPECT_EQ(reg(FIFO_STATUS), 0);
  EXPECT_EQ(chip.int1_level(), 0);
  // Back to FIFO mode: it fills again from empty.
  write({FIFO_CTL, kFifo | 10});
  EXPECT_EQ(chip.fifo_entries(), 0u);
}

TEST_F(Adxl345Test, BypassOutputRegistersUpdateAtTheRate) {
  use_ramp();
  start(k100Hz, 0x00);
  write({INT_ENABLE, DATA_READY});
  run_to(at_100hz(0) + 1);
  EXPECT_EQ(chip.int1_level(), 1);
  EXPECT_EQ(reg(INT_SOURCE), DATA_READY | WATERMARK);  // samples 0: watermark always
  EXPECT_EQ(axis(sample(), 2), 1);
  EXPECT_EQ(chip.int1_level(), 0) << "a data read clears DATA_READY";
  EXPECT_EQ(chip.fifo_entries(), 0u);
  run_to(at_100hz(2) + 1);  // two samples unread: the second overwrote the first
  EXPECT_EQ(reg(INT_SOURCE), DATA_READY | WATERMARK | OVERRUN);
  // The burst is one snapshot even when a new sample lands in the middle of it.
  write({DATAX0});
  ASSERT_TRUE(chip.i2c_start(true));
  std::vector<uint8_t> b;
  for (int i = 0; i < 6; ++i) {
    b.push_back(static_cast<uint8_t>(chip.i2c_read()));
    if (i == 4) {
      run_to(at_100hz(3) + 1);
    }
  }
  chip.i2c_stop();
  EXPECT_EQ(axis(b, 2), 3);
  EXPECT_EQ(reg(INT_SOURCE), DATA_READY | WATERMARK) << "the new sample is unread";
  EXPECT_EQ(axis(sample(), 2), 4);
}

TEST_F(Adxl345Test, AbsentOrFailingChipDoesNotAnswer) {
  chip.set_absent(true);
  EXPECT_FALSE(chip.i2c_start(false));
  EXPECT_FALSE(chip.i2c_start(true));
  chip.set_absent(false);
  EXPECT_EQ(reg(DEVID), 0xE5);

  start(k100Hz, kFifo | 1);
  run_to(at_100hz(0) + 1);
  EXPECT_EQ(chip.int1_level(), 1);
  chip.set_absent_from(board.now() + ms(50));
  board.run_for(ms(49));
  EXPECT_EQ(reg(DEVID), 0xE5);
  board.run_for(ms(2));
  EXPECT_FALSE(chip.i2c_start(false));
  chip.i2c_stop();
  EXPECT_NE(board.pin_level(Adxl345Model::kInt1Pin), 1) << "INT1 released";
  const uint64_t samples = chip.stats().samples;
  board.run_for(ms(100));
  EXPECT_EQ(chip.stats().samples, samples) << "a dead chip takes no samples";
}

TEST_F(Adxl345Test, ShortBurstsAbortAndLoseTheirSample) {
  use_ramp();
  start(k100Hz, kFifo | 31);
  run_to(at_100hz(9) + 1);
  write({POWER_CTL, 0x00});
  chip.abort_bursts(3, 2);
  EXPECT_EQ(read_from(DATAX0, 6).size(), 3u);
  EXPECT_EQ(chip.fifo_entries(), 9u);
  EXPECT_EQ(read_from(DATAX0, 6).size(), 3u);
  EXPECT_EQ(reg(FIFO_STATUS), 8) << "only data bursts are cut";
  EXPECT_EQ(axis(sample(), 2), 3);
  chip.abort_bursts(0, 1);
  EXPECT_TRUE(read_from(DATAX0, 6).empty());
  EXPECT_EQ(chip.fifo_entries(), 7u) << "no byte read, nothing taken";
  // Every third burst fails.
  const uint64_t base = chip.stats().bursts;
  chip.set_burst_fault([base](uint64_t i) { return (i - base) % 3 == 2 ? 5 : -1; });
  std::vector<size_t> lengths;
  lengths.reserve(6);
  for (int i = 0; i < 6; ++i) {
    lengths.push_back(read_from(DATAX0, 6).size());
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{6, 6, 5, 6, 6, 5}));
}

TEST_F(Adxl345Test, PowerCycleRestoresResetValues) {
  start(k1600Hz, kFifo | 10);
  board.run_for(ms(20));
  EXPECT_EQ(chip.int1_level(), 1);
  chip.power_off();
  EXPECT_FALSE(chip.i2c_start(false));
  EXPECT_NE(board.pin_level(Adxl345Model::kInt1Pin), 1);
  chip.power_on();
  EXPECT_EQ(reg(BW_RATE), 0x0A);
  EXPECT_EQ(reg(FIFO_CTL), 0x00);
  EXPECT_EQ(reg(INT_SOURCE), 0x02);
  EXPECT_EQ(chip.fifo_entries(), 0u);
  EXPECT_FALSE(chip.measuring());
  EXPECT_EQ(chip.int1_level(), 0);
}

}  // namespace

namespace {

// The master's acknowledge of the last byte it reads: a NACK lets the chip release SDA for the
// stop; an ACK makes it shift out the next register, and a 0 as that byte's first bit holds
// SDA low, so the stop fails and the bus stays held for every later transaction.
TEST_F(Adxl345Test, AnAcknowledgedLastByteHoldsTheBusWhenTheNextBitIsZero) {
  struct Case {
    uint8_t reg;
    bool ack;
    bool held;  // the next register's first bit is 0
  } cases[] = {
      {DEVID, false, false},
      {DEVID, true, true},                                  // register 0x01 reads 0
      {static_cast<uint8_t>(THRESH_TAP - 1), true, false},  // THRESH_TAP's 0x80 releases SDA
  };
  board_host::I2cBus& bus = board.chip().i2c;
  for (const Case& c : cases) {
    ASSERT_TRUE(write({THRESH_TAP, 0x80}));
    ASSERT_TRUE(write({c.reg}));
    ASSERT_FALSE(bus.start(Adxl345Model::kAddress, true, 1));
    ASSERT_TRUE(bus.address());
    const int b = bus.read();
    ASSERT_GE(b, 0);
    bus.received(static_cast<uint8_t>(b));
    bus.acknowledge(c.ack);
    bus.stop();
    EXPECT_EQ(bus.held(), c.held) << int{c.reg} << (c.ack ? " ACK" : " NACK");
    EXPECT_EQ(bus.start(Adxl345Model::kAddress, false, 1), c.held) << "the next start never comes";
    bus.stop();
    board.reset_simulation();  // a held bus stays held until the simulation starts afresh
    chip.attach();
  }
}

}  // namespace
