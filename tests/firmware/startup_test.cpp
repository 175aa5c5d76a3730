// Start-up, the main cycle's supervision, the millisecond tick and the watchdog, seen on the
// pins, the serial line, the bus and the peripheral registers of the simulated board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "board/registers.h"
#include "firmware_helpers.h"
#include "globals.h"
#include "scripted_adxl.h"

namespace impact_test {
namespace {

uintptr_t addr(const void* reg) {
  return reinterpret_cast<uintptr_t>(reg);
}

// Virtual time at which the byte at `index` of the output since the Device began ended.
Cycles output_time(Device& d, size_t index) {
  const auto& out = d.board().serial_output();
  return out[out.size() - d.output().size() + index].time;
}

std::vector<Cycles> times_of(Device& d, const std::string& needle) {
  std::vector<Cycles> r;
  const std::string out = d.output();
  for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) {
    r.push_back(output_time(d, p));
  }
  return r;
}

TEST(StartUp, LinesSetUpBeforeTickWatchdogBannerStorageAndAccelerometer) {
  Device d;
  Cycles first_flash_op = 0;
  d.board().on_flash_op([&](bool, uint32_t) {
    if (first_flash_op == 0) {
      first_flash_op = d.board().now();
    }
  });
  d.start();
  d.run_ms(200);

  EXPECT_EQ(d.board().pin_mode(PIN_SALIDA_LEVE), OUTPUT);
  EXPECT_EQ(d.board().pin_mode(PIN_SALIDA_GRAVE), OUTPUT);
  EXPECT_EQ(d.board().pin_mode(PIN_SALIDA_BASCULANTE), OUTPUT);
  EXPECT_EQ(d.board().pin_mode(PIN_SALIDA_PERMANENTE), OUTPUT);
  EXPECT_EQ(d.board().pin_mode(PIN_ENTRADA_22), INPUT_PULLUP);
  EXPECT_EQ(d.board().pin_mode(PIN_INT1), INPUT_PULLDOWN);
  EXPECT_EQ(d.board().pin_mode(PIN_ENTRADA_16), INPUT_PULLDOWN);

  // LED lines go high (dark) first, line 7 before line 6.
  const auto led7 = d.edges(PIN_LED_7);
  const auto led6 = d.edges(PIN_LED_6);
  ASSERT_FALSE(led7.empty());
  ASSERT_FALSE(led6.empty());
  EXPECT_EQ(led7[0].level, 1);
  EXPECT_EQ(led6[0].level, 1);
  EXPECT_LT(led7[0].time, led6[0].time);

  Cycles tc0_enable = 0;
  Cycles wdt_enable = 0;
  for (const auto& w : d.board().reg_writes()) {
    if (w.address == addr(&TC0.CTRLA) && (w.value & board::TC_CTRLA_ENABLE) && !tc0_enable) {
      tc0_enable = w.time;
    }
    if (w.address == addr(&WDT.CTRLA) && (w.value & board::WDT_CTRLA_ENABLE) && !wdt_enable) {
      wdt_enable = w.time;
    }
  }
  ASSERT_NE(tc0_enable, 0u);
  ASSERT_NE(wdt_enable, 0u);
  EXPECT_LT(led6[0].time, tc0_enable);
  EXPECT_LT(tc0_enable, wdt_enable);
  EXPECT_LT(wdt_enable, output_time(d, 0));

  // A blank memory gets its factory configuration before the accelerometer is set up.
  const auto& bus = d.board().i2c_log();
  ASSERT_FALSE(bus.empty());
  ASSERT_NE(first_flash_op, 0u);
  EXPECT_LT(wdt_enable, first_flash_op);
  EXPECT_LT(first_flash_op, bus.front().start);
}

TEST(StartUp, BannerIsTheFirstTextOfEveryStartAndAWatchdogRestartResetsTheState) {
  Device d;
  d.start();
  d.run_ms(200);
  EXPECT_EQ(d.output_since_start().substr(0, 160), banner());

  // Debug on, then the main cycle stalls in the next accelerometer restart (about 1 s).
  d.send("@DBG\r\n");
  d.run_ms(50);
  ASSERT_EQ(d.fw<volatile uint8_t>("cdebug"), 1);
  const uint32_t starts = d.board().restarts();
  const uint32_t erases = d.board().flash_row_erases();
  const Cycles hang = d.now();
  d.board().hang_i2c_at(hang);

  ASSERT_TRUE(
      d.run_until_true([&] { return d.board().restarts() > starts; }, board_host::ms(4000)));
  EXPECT_EQ(d.board().last_reset_cause(), board_host::ResetCause::Watchdog);
  d.run_ms(300);
  EXPECT_EQ(d.output_since_start().substr(0, 160), banner());
  EXPECT_EQ(d.output_since_start().find("Debug"), std::string::npos);
  // Reset values again; the stored configuration is loaded as it is, not written again.
  EXPECT_EQ(d.fw<volatile uint8_t>("cdebug"), 0);
  EXPECT_EQ(d.fw<uint8_t>("cmuestras_filtro"), 10);
  EXPECT_EQ(d.board().flash_row_erases(), erases);
}

TEST(StartUp, StoppedMainCycleRestartsTwoSecondsAfterTheLastKick) {
  Device d;
  d.start();
  d.run_ms(1500);  // past the first accelerometer restart
  const uint32_t starts = d.board().restarts();
  // The next restart attempt (at about 2 s) never finishes its first transaction.
  const Cycles hang_from = d.now();
  d.board().hang_i2c_at(hang_from);
  Cycles last_kick = 0;
  ASSERT_TRUE(d.run_until_true(
      [&] {
        for (auto it = d.board().reg_writes().rbegin(); it != d.board().reg_writes().rend(); ++it) {
          if (it->address == addr(&WDT.CLEAR)) {
            last_kick = it->time;
            break;
          }
        }
        return d.board().restarts() > starts;
      },
      board_host::ms(5000), board_host::ms(1)));
  const double gap_ms = to_ms(d.start_time() - last_kick);
  EXPECT_GE(gap_ms, 1990.0);
  EXPECT_LE(gap_ms, 2010.0);
}

TEST(StartUp, SilentAccelerometerIsReportedOnceASecondWithDebugOff) {
  Device d;
  d.start();
  const uint32_t starts = d.board().restarts();
  d.run_ms(5500);
  ASSERT_EQ(d.fw<volatile uint8_t>("cdebug"), 0);
  const auto t = times_of(d, "Acelerometro no responde\r\n");
  ASSERT_EQ(t.size(), 5u);
  const double first_ms = to_ms(t[0] - d.start_time());
  // A second of ticks after the start-up (12.5 ms); the factory save on blank flash holds the
  // CPU for 44 erases and page writes, and the compares over each make one tick.
  EXPECT_GT(first_ms, 990.0);
  EXPECT_LT(first_ms, 1100.0);
  for (size_t i = 1; i < t.size(); ++i) {
    EXPECT_NEAR(to_ms(t[i] - t[i - 1]), 1000.0, 10.0);
  }
  EXPECT_EQ(d.board().restarts(), starts);  // the watchdog is still kicked
}

size_t writes_to(Device& d, const void* reg, uint32_t* last_value = nullptr) {
  size_t n = 0;
  for (const auto& w : d.board().reg_writes()) {
    if (w.address == addr(reg)) {
      ++n;
      if (last_value != nullptr) {
        *last_value = w.value;
      }
    }
  }
  return n;
}

TEST(Watchdog, TwoSecondPeriodGoesToConfigAndEarlyWarningWithoutWindowMode) {
  Device d;
  d.start_and_settle();
  uint32_t v = 0;
  EXPECT_EQ(writes_to(d, &WDT.CONFIG, &v), 1u);
  EXPECT_EQ(v, 8u);
  EXPECT_EQ(writes_to(d, &WDT.EWCTRL, &v), 1u);
  EXPECT_EQ(v, 8u);
  // Disabled, window mode off, then enabled again: the last CTRLA written.
  ASSERT_EQ(writes_to(d, &WDT.CTRLA, &v), 3u);
  EXPECT_EQ(v & board::WDT_CTRLA_WEN, 0u);
  EXPECT_NE(v & board::WDT_CTRLA_ENABLE, 0u);
  EXPECT_EQ(writes_to(d, &WDT.INTENSET, &v), 1u);
  EXPECT_EQ(v, board::WDT_INT_EW);
  EXPECT_GE(writes_to(d, &MCLK.APBAMASK, &v), 1u);
  EXPECT_NE(v & board::MCLK_APBAMASK_WDT, 0u);
}

TEST(Watchdog, LockedOnByAlwaysOnOnlyTheBusClockIsSet) {
  Device d;
  d.board().on_reset(
      [&](board_host::ResetCause) { d.board().force_reg(&WDT.CTRLA, board::WDT_CTRLA_ALWAYSON); });
  d.start_and_settle();
  uint32_t v = 0;
  EXPECT_GE(writes_to(d, &MCLK.APBAMASK, &v), 1u);
  EXPECT_NE(v & board::MCLK_APBAMASK_WDT, 0u);
  for (const void* reg :
       {static_cast<const void*>(&WDT.CTRLA), static_cast<const void*>(&WDT.CONFIG),
        static_cast<const void*>(&WDT.EWCTRL), static_cast<const void*>(&WDT.INTENSET)}) {
    EXPECT_EQ(writes_to(d, reg), 0u);
  }
  EXPECT_GT(writes_to(d, &WDT.CLEAR), 0u);  // kicks work the same
}

TEST(Watchdog, KickWhileAClearIsStillSynchronisingWritesNothing) {
  Device d;
  d.start_and_settle();
  d.board().force_reg(&WDT.SYNCBUSY, board::WDT_SYNCBUSY_CLEAR);
  d.board().clear_reg_writes();
  d.run_ms(20);
  EXPECT_EQ(writes_to(d, &WDT.CLEAR), 0u);
  d.board().release_reg(&WDT.SYNCBUSY);
  d.run_ms(20);
  uint32_t v = 0;
  EXPECT_GT(writes_to(d, &WDT.CLEAR, &v), 0u);
  EXPECT_EQ(v, board::WDT_CLEAR_KEY);
}

// Drives INT1 with one level per tick (set between ticks) and returns the debounced level
// after each tick.
std::vector<int> drive_int1(Device& d, const std::vector<int>& levels) {
  volatile uint8_t& estado = d.fw<volatile uint8_t>("cestado_int1");
  align_to_tick(d);
  Cycles mid = d.now() + kTick / 2;
  std::vector<int> seen;
  for (int level : levels) {
    d.run_until(mid);
    d.board().drive_pin(PIN_INT1, level);
    mid += kTick;
    d.run_until(mid - kTick / 4);  // the tick has seen the level
    seen.push_back(estado);
  }
  return seen;
}

size_t data_bursts(Device& d) {
  size_t n = 0;
  for (const auto& t : d.board().i2c_log()) {
    n += !t.read && t.bytes.size() == 1 && t.bytes[0] == 0x32;
  }
  return n;
}

TEST(Tick, Int1IsDebouncedOverThreeTicks) {
  struct Case {
    const char* name;
    std::vector<int> levels;
    std::vector<int> debounced;
    bool sample_taken;
  };
  const std::vector<Case> cases = {
      {"one-tick pulse", {1, 0, 0, 0}, {0, 0, 0, 0}, false},
      {"two-tick pulse", {1, 1, 0, 0}, {0, 0, 0, 0}, false},
      {"three-tick pulse", {1, 1, 1, 0, 0, 0, 0}, {0, 0, 1, 1, 1, 0, 0}, true},
      {"gaps of one and two ticks",
       {1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0},
       {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    ScriptedAdxl chip(d.board());  // acknowledges: the bursts show on the bus
    d.start_and_settle();
    d.board().clear_i2c_log();
    EXPECT_EQ(drive_int1(d, c.levels), c.debounced);
    d.run_ms(20);
    EXPECT_EQ(data_bursts(d) > 0, c.sample_taken);
    if (c.sample_taken) {
      EXPECT_EQ(d.fw<volatile uint8_t>("cdatos_ready"), 0);  // taken while low: latch cleared
    }
  }
}

TEST(Tick, SecondRiseLatchesDataReadyOnlyAfterThreeLowTicks) {
  Device d;
  ScriptedAdxl chip(d.board());
  d.start_and_settle();
  volatile uint8_t& ready = d.fw<volatile uint8_t>("cdatos_ready");
  // Two lows after the rise: still high for the debounce, no new latch.
  drive_int1(d, {1, 1, 1, 0, 0, 1, 1, 1});
  d.run_ms(5);
  EXPECT_EQ(ready, 1);  // held while INT1 stays high
  drive_int1(d, {0, 0, 0});
  d.run_ms(15);  // the pass in progress ends (one that reads the FIFO takes some 12 ms)
  EXPECT_EQ(ready, 0);
  d.board().clear_i2c_log();
  EXPECT_EQ(drive_int1(d, {1, 1, 1}), (std::vector<int>{0, 0, 1}));
  d.run_ms(5);
  EXPECT_GT(data_bursts(d), 0u);
}

TEST(Tick, FiveSecondHoldEndsBetweenFourPointNineAndFiveSecondsAfterTheRaise) {
  Device d;
  d.start();
  d.run_ms(200);
  auto& cfg = d.fw<volatile stconfig_impacto>("config_impacto");
  volatile float& fmedida = d.fw<volatile float>("fmedida");
  volatile uint8_t& alarm = d.fw<volatile uint8_t>("cimpacto_grave");
  cfg.cenable_leve = 0;
  cfg.iretardo_impacto_grave = 0;
  cfg.ctiempo_alarma_impacto_grave = 5;

  fmedida = 9.0f;
  ASSERT_TRUE(d.run_until_true([&] { return alarm == 1; }, 2 * kTick, 100));
  const Cycles raised = d.now();
  fmedida = 0.0f;
  ASSERT_TRUE(d.run_until_true([&] { return alarm == 0; }, board_host::ms(6000), 800));
  const double held_ms = to_ms(d.now() - raised);
  EXPECT_GE(held_ms, 4900.0);
  EXPECT_LE(held_ms, 5000.2);

  // The severe output follows the flag within a pass.
  d.run_ms(5);
  const auto out = d.edges(PIN_SALIDA_GRAVE, raised - kTick);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].level, 1);
  EXPECT_EQ(out[1].level, 0);
  // A pass with an accelerometer restart in it (nothing answers) takes a few ms.
  EXPECT_NEAR(to_ms(out[1].time - out[0].time), held_ms, 4.0);
}

}  // namespace
}  // namespace impact_test
