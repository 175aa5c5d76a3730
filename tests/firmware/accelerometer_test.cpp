// The ADXL345 driver on the simulated bus: start and stop sequences, the register read, the
// burst read and the averaging with its test line.
#include <gtest/gtest.h>

#include <ctype.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "firmware_helpers.h"
#include "globals.h"
#include "scripted_adxl.h"

namespace impact_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The nine writes of the start sequence, FIFO_CTL carrying the watermark.
std::vector<Bytes> start_writes(uint8_t fifo_ctl) {
  return {{0x31, 0x0A},     {0x27, 0x00}, {0x2A, 0x00}, {0x2C, 0x0E}, {0x2E, 0x00},
          {0x38, fifo_ctl}, {0x2F, 0x00}, {0x2E, 0x02}, {0x2D, 0x08}};
}

// Checks that log[at..] holds the start sequence: INT_SOURCE read as two transactions, the
// nine writes, then the read-back of each register written (pointer write, 1-byte read).
void expect_start_sequence(const std::vector<board_host::I2cTransaction>& log, size_t at,
                           uint8_t fifo_ctl) {
  ASSERT_GE(log.size(), at + kStartSequenceTransactions);
  EXPECT_FALSE(log[at].read);
  EXPECT_EQ(log[at].bytes, Bytes{0x30});
  EXPECT_TRUE(log[at + 1].read);
  const auto writes = start_writes(fifo_ctl);
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(log[at + 2 + i].read);
    EXPECT_EQ(log[at + 2 + i].bytes, writes[i]);
  }
  const uint8_t read_back[] = {0x31, 0x27, 0x2A, 0x2C, 0x38, 0x2F, 0x2E, 0x2D};
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(log[at + 11 + 2 * i].read);
    EXPECT_EQ(log[at + 11 + 2 * i].bytes, Bytes{read_back[i]});
    EXPECT_TRUE(log[at + 12 + 2 * i].read);
  }
  for (size_t i = at; i < at + kStartSequenceTransactions; ++i) {
    EXPECT_EQ(log[i].address, 0x53);
  }
}

// A test line: millis() in decimal at the start of a line, then `rest`.
bool has_test_line(const std::string& text, const std::string& rest) {
  for (size_t p = text.find(rest); p != std::string::npos; p = text.find(rest, p + 1)) {
    size_t b = p;
    while (b > 0 && isdigit(static_cast<unsigned char>(text[b - 1]))) {
      --b;
    }
    if (b < p && (b == 0 || text[b - 1] == '\n')) {
      return true;
    }
  }
  return false;
}

TEST(Accelerometer, StartSequenceSetsTheWatermarkToTheConfiguredSampleCount) {
  const struct {
    uint8_t code;
    uint8_t fifo_ctl;
  } cases[] = {{0, 0x45}, {1, 0x4A}, {2, 0x4F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    Device d;
    d.set_flash(committed_area(factory_with(0, c.code)));
    d.attach_accelerometer();
    d.start();
    d.run_ms(30);
    const auto& log = d.board().i2c_log();
    expect_start_sequence(log, 0, c.fifo_ctl);
    EXPECT_TRUE(log[1].acked);
    EXPECT_EQ(log[1].bytes.size(), 1u);
  }
}

TEST(Accelerometer, SilentChipIsStoppedAndStartedAgainAfterOneSecond) {
  Device d;
  ScriptedAdxl chip(d.board());  // answers on the bus, but never raises a watermark
  d.start();
  d.run_ms(1200);
  const auto& log = d.board().i2c_log();
  expect_start_sequence(log, 0, 0x4A);
  const size_t stop = kStartSequenceTransactions;
  ASSERT_GE(log.size(), 2 * stop + 3);
  EXPECT_EQ(log[stop].bytes, (Bytes{0x38, 0x01}));
  EXPECT_EQ(log[stop + 1].bytes, (Bytes{0x2E, 0x00}));
  EXPECT_EQ(log[stop + 2].bytes, (Bytes{0x2D, 0x00}));
  expect_start_sequence(log, stop + 3, 0x4A);
  EXPECT_GT(static_cast<double>(log[stop].start - d.start_time()) / 8000.0, 990.0);
}

// The chip loses its power for a moment just before each write of the start sequence and comes
// back with its reset values, so that it gets only the rest of the sequence. Whatever the
// instant, it ends up set up as the sequence says, and a pulse later on raises the light alarm.
TEST(Accelerometer, BrownOutAtEveryWriteOfTheStartSequenceStillEndsSetUp) {
  const sim::Acceleration pulse =
      sim::Acceleration::rest().add({sim::Axis::Z, 3.0, 0.4, 3.0, sim::PulseShape::Square});
  std::vector<Cycles> write_starts;
  {
    Device d;
    d.set_flash(committed_area(kFactoryConfig));
    d.attach_accelerometer();
    d.start_and_settle();
    const auto& log = d.board().i2c_log();
    for (size_t i = 2; i < 11; ++i) {
      write_starts.push_back(log[i].start);
    }
  }
  for (size_t i = 0; i < write_starts.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "before write " << i + 1);
    Device d;
    d.set_flash(committed_area(kFactoryConfig));
    sim::Adxl345Model& chip = d.attach_accelerometer(pulse);
    // Between two transactions: the one before ends some 80 cycles earlier.
    d.board().schedule(write_starts[i] - 16, [&] { chip.power_off(); });
    d.board().schedule(write_starts[i] - 8, [&] { chip.power_on(); });
    d.start();
    d.run_ms(2500);
    EXPECT_TRUE(chip.measuring());
    EXPECT_EQ(chip.peek(0x31), 0x0A);
    EXPECT_EQ(chip.peek(0x2C), 0x0E);
    EXPECT_EQ(chip.peek(0x38), 0x4A);
    EXPECT_EQ(chip.peek(0x2E), 0x02);
    EXPECT_EQ(chip.peek(0x2F), 0x00);
    const Cycles before_pulse = d.now();
    d.run_ms(1000);
    const auto light = d.edges(8, before_pulse);
    ASSERT_FALSE(light.empty());
    EXPECT_EQ(light[0].level, 1);
  }
}

// A chip that keeps answering with another value than it was given gets the sequence three
// times in all, with the warning before the second and the third, and no more.
TEST(Accelerometer, StartSequenceRunsAgainOnAMismatchedReadBackThreeTimesAtMost) {
  Device d;
  d.set_flash(committed_area(kFactoryConfig));
  ScriptedAdxl chip(d.board());
  chip.stick(0x2C, 0x0A);  // BW_RATE keeps its reset value
  d.start();
  d.run_ms(500);
  const auto& log = d.board().i2c_log();
  ASSERT_EQ(log.size(), 3 * kStartSequenceTransactions);
  for (size_t run = 0; run < 3; ++run) {
    expect_start_sequence(log, run * kStartSequenceTransactions, 0x4A);
  }
  const std::string out = d.output_since_start();
  const std::string warning = "Acelerometro no responde\r\n";
  size_t warnings = 0;
  for (size_t p = out.find(warning); p != std::string::npos; p = out.find(warning, p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
}

TEST(Accelerometer, RegisterReadOnASilentBusGives255AndLeavesNothingBehind) {
  auto leer_registro = [](Device& d) {
    return d.fw_function<uint8_t(uint8_t)>("_Z13leer_registroh");
  };
  {
    Device d;
    d.start_and_settle();
    uint8_t v = 0;
    int left = -1;
    d.in_device([&] {
      v = leer_registro(d)(0x00);
      left = Wire.available();
    });
    EXPECT_EQ(v, 255);
    EXPECT_EQ(left, 0);
  }
  {
    Device d;
    d.attach_accelerometer();
    d.start_and_settle();
    uint8_t v = 0;
    d.in_device([&] { v = leer_registro(d)(0x00); });
    EXPECT_EQ(v, 0xE5);  // DEVID
  }
}

TEST(Accelerometer, BurstIsLittleEndianSignedAndAShortBurstWritesNothing) {
  Device d;
  ScriptedAdxl chip(d.board());
  d.start_and_settle();
  auto leer = d.fw_function<uint8_t(int16_t*, int16_t*, int16_t*)>("_Z16leer_aceleracionPsS_S_");
  int16_t x = 99, y = 99, z = 99;
  uint8_t ok = 9;
  chip.queue_raw({0x34, 0x12, 0xFE, 0xFF, 0x00, 0x01});
  d.in_device([&] { ok = leer(&x, &y, &z); });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(x, 4660);
  EXPECT_EQ(y, -2);
  EXPECT_EQ(z, 256);

  chip.queue({{7, 7, 7, 5}});  // five bytes, then the chip lets go
  d.in_device([&] { ok = leer(&x, &y, &z); });
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(x, 4660);
  EXPECT_EQ(y, -2);
  EXPECT_EQ(z, 256);
}

TEST(Accelerometer, AverageTruncatesTowardZeroOverTheGoodReadsOnly) {
  const ScriptedSample lost{1000, 1000, 1000, 0};  // no byte at all
  const ScriptedSample cut{1000, 1000, 1000, 3};
  struct Case {
    const char* name;
    uint8_t samples;
    std::vector<ScriptedSample> script;
    int16_t x, y, z;
    int count;
  };
  std::vector<ScriptedSample> fifteen;
  for (int16_t i = 0; i < 15; ++i) {
    fifteen.push_back({i, static_cast<int16_t>(-i), 256});
  }
  const std::vector<Case> cases = {
      {"toward zero", 5, {{-1, 1, 3}, {-2, 2, 3}, {-1, 1, 4}, {-2, 2, 4}, {-1, 1, 4}}, -1, 1, 3, 5},
      {"fifteen", 15, fifteen, 7, -7, 256, 15},
      {"three of ten lost",
       10,
       {{10, -20, 250},
        lost,
        {10, -20, 250},
        {12, -22, 252},
        cut,
        {10, -20, 250},
        {10, -20, 250},
        lost,
        {10, -20, 250},
        {12, -22, 252}},
       10,
       -20,
       250,
       7},
      {"all lost", 10, std::vector<ScriptedSample>(10, lost), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    ScriptedAdxl chip(d.board());
    d.start_and_settle();
    d.take_text();
    chip.queue(c.script);
    d.fw<uint8_t>("cmuestras_filtro") = c.samples;
    d.fw<sttest>("test").test_acelerometro = 1;
    auto media = d.fw_function<void(int16_t*, int16_t*, int16_t*)>("_Z17media_aceleracionPsS_S_");
    int16_t x = 77, y = 77, z = 77;
    d.in_device([&] { media(&x, &y, &z); });
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(z, c.z);
    d.run_ms(10);
    const std::string line = "(" + std::to_string(c.count) + ")->X: " + std::to_string(c.x) +
                             "\tY: " + std::to_string(c.y) + "\tZ: " + std::to_string(c.z) + "\r\n";
    EXPECT_TRUE(has_test_line(d.take_text(), line)) << line;
  }
}

TEST(Accelerometer, TestLineOnlyWhileATestIsOn) {
  Device d;
  ScriptedAdxl chip(d.board());
  d.start_and_settle();
  d.take_text();
  auto media = d.fw_function<void(int16_t*, int16_t*, int16_t*)>("_Z17media_aceleracionPsS_S_");
  int16_t x, y, z;
  d.fw<volatile uint8_t>("cdebug") = 1;  // the debug console plays no part
  d.in_device([&] { media(&x, &y, &z); });
  d.run_ms(10);
  EXPECT_EQ(d.take_text().find("->X:"), std::string::npos);
  d.fw<sttest>("test").test_rapido = 1;
  d.in_device([&] { media(&x, &y, &z); });
  d.run_ms(10);
  EXPECT_NE(d.take_text().find("->X:"), std::string::npos);
}

}  // namespace
}  // namespace impact_test
