// The test modes and the test actions of the PC link, as a PC and a logic analyser see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "firmware_helpers.h"
#include "globals.h"
#include "impact/frames.h"
#include "scripted_adxl.h"

namespace impact_test {
namespace {

namespace frames = impact::frames;
using Bytes = std::vector<uint8_t>;

const uint32_t kLines[] = {PIN_SALIDA_LEVE,       PIN_SALIDA_GRAVE, PIN_SALIDA_PERMANENTE,
                           PIN_SALIDA_BASCULANTE, PIN_LED_7,        PIN_LED_6};

std::vector<int> levels(Device& d) {
  std::vector<int> v;
  for (uint32_t pin : kLines) {
    v.push_back(d.board().pin_level(pin));
  }
  return v;
}

uint8_t action(Device& d, uint8_t subcommand, uint8_t value) {
  const auto r = d.request(frames::test_request(subcommand, value), 200);
  EXPECT_TRUE(r);
  return r ? r->result : 0xEE;
}

TEST(TestMode, QuickTestWalksThePositionsOnceASecond) {
  Device d;
  d.attach_accelerometer();
  d.start_and_settle();
  const Cycles from = d.now();
  ASSERT_EQ(action(d, 0, 1), 1);
  d.run_ms(4500);
  // Rising edges of the four outputs, in time order: one output high per position.
  std::vector<board_host::PinEdge> rises;
  for (uint32_t pin : {8u, 9u, 11u, 10u}) {
    for (const auto& e : d.edges(pin, from)) {
      if (e.level == 1) {
        rises.push_back(e);
      }
    }
  }
  std::sort(rises.begin(), rises.end(), [](auto& a, auto& b) { return a.time < b.time; });
  ASSERT_EQ(rises.size(), 5u);
  const uint32_t order[] = {PIN_SALIDA_LEVE, PIN_SALIDA_GRAVE, PIN_SALIDA_PERMANENTE,
                            PIN_SALIDA_BASCULANTE, PIN_SALIDA_LEVE};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rises[i].pin, order[i]);
    if (i > 0) {
      // 1000 ms of millis() after the previous step ended; a step that reads a sample takes
      // some 9 ms.
      const double gap = to_ms(rises[i].time - rises[i - 1].time);
      EXPECT_GE(gap, 999.0);
      EXPECT_LE(gap, 1015.0);
    }
  }
  // The LEDs light at positions 1 (line 7) and 3 (line 6) only.
  for (uint32_t led : {7u, 6u}) {
    std::vector<Cycles> lit;
    for (const auto& e : d.edges(led, rises[0].time)) {
      if (e.level == 0) {
        lit.push_back(e.time);
      }
    }
    const Cycles pos = led == 7 ? rises[1].time : rises[3].time;
    ASSERT_EQ(lit.size(), 1u);
    EXPECT_LT(lit[0] > pos ? lit[0] - pos : pos - lit[0], board_host::us(100));
  }
}

TEST(TestMode, ActionsDriveTheLinesWhichKeepTheirLevelsInTheIdleTestMode) {
  Device d;  // nothing on the bus: the idle test mode must not restart the accelerometer
  d.start_and_settle();
  ASSERT_EQ(action(d, 0, 1), 1);
  ASSERT_EQ(action(d, 1, 0), 1);  // quick test off: idle
  // The quick test's first step found no sample and left the time-out running; from the
  // first idle step on it is held off.
  d.run_ms(1100);
  d.take_text();
  struct Case {
    uint8_t subcommand;
    uint8_t value;
    uint8_t result;
    std::vector<int> levels;  // pins 8, 9, 11, 10, 7, 6
  };
  const Case cases[] = {
      {2, 1, 1, {1, 0, 0, 0, 1, 1}}, {2, 2, 1, {0, 1, 0, 0, 1, 1}}, {2, 3, 1, {0, 0, 1, 0, 1, 1}},
      {2, 4, 1, {0, 0, 0, 1, 1, 1}}, {2, 9, 0, {0, 0, 0, 0, 1, 1}}, {3, 1, 1, {0, 0, 0, 0, 0, 1}},
      {3, 2, 1, {0, 0, 0, 0, 1, 0}}, {3, 3, 1, {0, 0, 0, 0, 0, 0}}, {3, 0, 1, {0, 0, 0, 0, 1, 1}},
      {3, 3, 1, {0, 0, 0, 0, 0, 0}}, {3, 4, 0, {0, 0, 0, 0, 1, 1}}, {2, 1, 1, {1, 0, 0, 0, 1, 1}},
      {3, 3, 1, {1, 0, 0, 0, 0, 0}},  // quick test not running: the outputs stay
      {1, 0, 1, {0, 0, 0, 0, 1, 1}}, {4, 1, 1, {0, 0, 0, 0, 1, 1}}, {4, 0, 1, {0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.subcommand) << "/" << int(c.value));
    EXPECT_EQ(action(d, c.subcommand, c.value), c.result);
    d.run_ms(20);
    EXPECT_EQ(levels(d), c.levels);
  }
  // Idle for good: the lines stay, and the silent accelerometer is not restarted.
  d.run_ms(3000);
  EXPECT_EQ(levels(d), cases[std::size(cases) - 1].levels);
  EXPECT_EQ(d.take_text().find("Acelerometro no responde"), std::string::npos);

  // With the quick test running, an output action stops it and darkens the LEDs.
  ASSERT_EQ(action(d, 1, 1), 1);
  d.run_ms(1500);
  ASSERT_EQ(action(d, 2, 2), 1);
  d.run_ms(2500);
  EXPECT_EQ(levels(d), (std::vector<int>{0, 1, 0, 0, 1, 1}));
  EXPECT_EQ(d.fw<sttest>("test").test_rapido, 0);
}

TEST(TestMode, ActionsStopARunningQuickTestAndClearItsLines) {
  struct Case {
    uint8_t subcommand;
    uint8_t value;
    std::vector<int> levels;  // pins 8, 9, 11, 10, 7, 6
  };
  const Case cases[] = {
      {1, 0, {0, 0, 0, 0, 1, 1}}, {3, 1, {0, 0, 0, 0, 0, 1}}, {3, 7, {0, 0, 0, 0, 1, 1}},
      {4, 1, {0, 0, 0, 0, 1, 1}}, {4, 0, {0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.subcommand) << "/" << int(c.value));
    Device d;
    d.start_and_settle();
    ASSERT_EQ(action(d, 0, 1), 1);
    d.run_ms(1100);  // second position: pin 9 high, LED 7 lit
    ASSERT_EQ(levels(d), (std::vector<int>{0, 1, 0, 0, 0, 1}));
    action(d, c.subcommand, c.value);
    d.run_ms(2500);  // the quick test would have moved on twice
    EXPECT_EQ(levels(d), c.levels);
    const sttest& t = d.fw<sttest>("test");
    EXPECT_EQ(t.test_rapido, 0);
    EXPECT_EQ(t.posicion_test_rapido, 0);
    EXPECT_EQ(t.test_acelerometro, c.subcommand == 4 && c.value == 1 ? 1 : 0);
  }
}

TEST(TestMode, LinesSetByThePcAreOverwrittenInNormalMode) {
  Device d;
  d.attach_accelerometer();
  d.start_and_settle();
  const Cycles from = d.now();
  ASSERT_EQ(action(d, 2, 1), 1);
  d.run_ms(50);
  const auto e = d.edges(PIN_SALIDA_LEVE, from);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].level, 1);
  EXPECT_EQ(e[1].level, 0);
  EXPECT_EQ(d.board().pin_level(PIN_SALIDA_LEVE), 0);
}

TEST(RawPrint, EverySampleIsPrintedInGAndLeavingRestoresTheSampleCount) {
  Device d;
  ScriptedAdxl chip(d.board());
  chip.repeat({5, -3, 256});
  d.start_and_settle();
  d.send("@DBG\r\n");
  d.run_ms(3100);
  d.take_text();
  d.board().clear_i2c_log();
  ASSERT_EQ(action(d, 0, 100), 1);
  EXPECT_EQ(d.fw<uint8_t>("cmuestras_filtro"), 5);
  bool watermark_5 = false;
  for (const auto& t : d.board().i2c_log()) {
    watermark_5 |= t.bytes == Bytes{0x38, 0x45};
  }
  EXPECT_TRUE(watermark_5);

  d.board().drive_pin(PIN_INT1, 1);
  d.run_ms(10);
  d.board().drive_pin(PIN_INT1, 0);
  d.run_ms(10);
  EXPECT_NE(d.take_text().find("X:0.02 - Y:-0.01 - Z:1.00\r\n"), std::string::npos);

  // Back to normal mode: configuration reloaded (its text before the response), chip set up
  // again with the stored sample count.
  d.board().clear_i2c_log();
  d.send(frames::test_request(0, 0));
  d.run_ms(100);
  std::string before;
  bool answered = false;
  while (auto ev = d.pop_event()) {
    if (ev->kind == frames::StreamParser::Event::kResponse) {
      answered = true;
      break;
    }
    before += ev->text;
  }
  EXPECT_TRUE(answered);
  EXPECT_NE(before.find("cargado:\r\nm:10\r\n"), std::string::npos);
  EXPECT_EQ(d.fw<uint8_t>("cmuestras_filtro"), 10);
  EXPECT_EQ(d.fw<sttest>("test").en_test, 0);
  bool watermark_10 = false;
  for (const auto& t : d.board().i2c_log()) {
    watermark_10 |= t.bytes == Bytes{0x38, 0x4A};
  }
  EXPECT_TRUE(watermark_10);
}

}  // namespace
}  // namespace impact_test
