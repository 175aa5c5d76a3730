// Impact detection and its outputs on the whole device: the two detectors in the tick, the
// magnitude from a sample, the alarm lines, the LED patterns and the debug messages.
//
// Most cases drive the magnitude `fmedida` as a square pulse, tick by tick, with nothing on the
// bus so that no sample overwrites it; the last one runs the ADXL345 model.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "adxl345.h"
#include "board/board.h"
#include "firmware_helpers.h"
#include "globals.h"
#include "scripted_adxl.h"
#include "sim/acceleration.h"

namespace impact_test {
namespace {

// Runs n ticks; before(i) runs between tick i - 1 and tick i, after(i) right after tick i.
void per_tick(Device& d, size_t n, const std::function<void(size_t)>& before,
              const std::function<void(size_t)>& after) {
  align_to_tick(d);
  Cycles mid = d.now() + kTick / 2;
  for (size_t i = 0; i < n; ++i) {
    d.run_until(mid);
    before(i);
    mid += kTick;
    d.run_until(mid - kTick / 4);
    after(i);
  }
}

struct Firmware {
  explicit Firmware(Device& d)
      : cfg(d.fw<volatile stconfig_impacto>("config_impacto")),
        fmedida(d.fw<volatile float>("fmedida")),
        grave(d.fw<volatile uint8_t>("cimpacto_grave")),
        leve(d.fw<volatile uint8_t>("cimpacto_leve")),
        cdebug(d.fw<volatile uint8_t>("cdebug")),
        fvalores_grave(&d.fw<volatile float>("fvalores_grave")) {}
  volatile stconfig_impacto& cfg;
  volatile float& fmedida;
  volatile uint8_t& grave;
  volatile uint8_t& leve;
  volatile uint8_t& cdebug;
  volatile float* fvalores_grave;
};

// A started device with nothing on the bus, past its start-up.
struct Started {
  Started() : fw((d.start_and_settle(), d)) {}
  Device d;
  Firmware fw;
};

TEST(Detection, AlarmIsRaisedAtTheTickAfterTheDelayAboveTheThreshold) {
  struct Case {
    const char* name;
    uint16_t delay;
    std::vector<float> magnitude;  // per tick
    int raised_at;                 // tick index, -1 for never
  };
  auto run = [](std::initializer_list<std::pair<size_t, float>> parts) {
    std::vector<float> v;
    for (auto [n, f] : parts) {
      v.insert(v.end(), n, f);
    }
    return v;
  };
  const std::vector<Case> cases = {
      {"delay 100", 100, run({{110, 4.1f}}), 100},
      {"delay 0", 0, run({{3, 4.1f}}), 0},
      {"equal is below", 0, run({{50, 4.0f}}), -1},
      {"a tick at the threshold restarts the count", 5, run({{5, 4.1f}, {1, 4.0f}, {10, 4.1f}}),
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    s.fw.cfg.cenable_leve = 0;
    s.fw.cfg.fumbral_impacto_grave = 4.0f;
    s.fw.cfg.iretardo_impacto_grave = c.delay;
    int raised = -1;
    per_tick(
        s.d, c.magnitude.size(), [&](size_t i) { s.fw.fmedida = c.magnitude[i]; },
        [&](size_t i) {
          if (raised < 0 && s.fw.grave == 1) {
            raised = static_cast<int>(i);
          }
        });
    EXPECT_EQ(raised, c.raised_at);
    if (c.delay == 0 && raised >= 0) {
      EXPECT_EQ(s.fw.fvalores_grave[1], 0.0f);  // no second tick: no peak
    }
  }
}

TEST(Detection, BothAlarmsInOneTickLeaveTheSevereMessagePending) {
  Started s;
  s.fw.cdebug = 1;
  s.fw.cfg.iretardo_impacto_leve = 0;
  s.fw.cfg.iretardo_impacto_grave = 0;
  s.d.take_text();
  per_tick(
      s.d, 1, [&](size_t) { s.fw.fmedida = 9.0f; }, [](size_t) {});
  s.fw.fmedida = 0.0f;
  s.d.run_ms(20);
  EXPECT_EQ(s.fw.grave, 1);
  EXPECT_EQ(s.fw.leve, 1);
  const std::string text = s.d.take_text();
  EXPECT_NE(text.find("Detectado impacto grave:\r\n"), std::string::npos);
  EXPECT_EQ(text.find("Detectado impacto leve:"), std::string::npos);
}

TEST(Detection, HoldOfZeroKeepsTheAlarmUntilTheDetectorIsDisabled) {
  Started s;
  s.fw.cfg.cenable_leve = 0;
  s.fw.cfg.iretardo_impacto_grave = 0;
  s.fw.cfg.ctiempo_alarma_impacto_grave = 0;
  per_tick(
      s.d, 1, [&](size_t) { s.fw.fmedida = 9.0f; }, [](size_t) {});
  s.fw.fmedida = 0.0f;
  s.d.run_ms(3000);
  EXPECT_EQ(s.fw.grave, 1);
  EXPECT_EQ(s.d.board().pin_level(PIN_SALIDA_GRAVE), 1);
  s.fw.cfg.cenable_grave = 0;
  s.d.run_ms(5);
  EXPECT_EQ(s.fw.grave, 0);
  EXPECT_EQ(s.d.board().pin_level(PIN_SALIDA_GRAVE), 0);
}

TEST(Outputs, AlarmLinesFollowFlagInversionAndEnable) {
  struct Case {
    uint8_t enable;
    uint8_t invert;
    bool impact;
    int level;
  };
  const Case cases[] = {{1, 0, false, 0}, {1, 0, true, 1},  {1, 1, false, 1},
                        {1, 1, true, 0},  {0, 1, false, 0}, {0, 1, true, 0}};
  for (bool severe : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << (severe ? "severe" : "light") << " enable " << int(c.enable) << " invert "
                   << int(c.invert) << " impact " << c.impact);
      Started s;
      auto& cfg = s.fw.cfg;
      cfg.iretardo_impacto_leve = cfg.iretardo_impacto_grave = 0;
      cfg.ctiempo_alarma_impacto_leve = cfg.ctiempo_alarma_impacto_grave = 0;
      // The other detector stays out of the way.
      if (severe) {
        cfg.cenable_leve = 0;
        cfg.cenable_grave = c.enable;
        cfg.cinvertir_grave = c.invert;
      } else {
        cfg.cenable_grave = 0;
        cfg.cenable_leve = c.enable;
        cfg.cinvertir_leve = c.invert;
      }
      if (c.impact) {
        per_tick(
            s.d, 1, [&](size_t) { s.fw.fmedida = 9.0f; }, [](size_t) {});
        s.fw.fmedida = 0.0f;
      }
      s.d.run_ms(10);
      EXPECT_EQ(s.d.board().pin_level(severe ? PIN_SALIDA_GRAVE : PIN_SALIDA_LEVE), c.level);
      EXPECT_EQ(s.d.board().pin_level(severe ? PIN_SALIDA_LEVE : PIN_SALIDA_GRAVE), 0);
      EXPECT_EQ(s.d.board().pin_level(PIN_SALIDA_BASCULANTE), 0);
      EXPECT_EQ(s.d.board().pin_level(PIN_SALIDA_PERMANENTE), 0);
    }
  }
}

// Low spans (fall to rise) of a pin in [from, to), in ms, and the times of their falls.
struct LowSpans {
  std::vector<double> length_ms;
  std::vector<Cycles> falls;
};
LowSpans low_spans(Device& d, uint32_t pin, Cycles from) {
  LowSpans r;
  Cycles fall = 0;
  bool low = false;
  for (const auto& e : d.edges(pin, from)) {
    if (e.level == 0) {
      fall = e.time;
      low = true;
    } else if (low) {
      r.length_ms.push_back(to_ms(e.time - fall));
      r.falls.push_back(fall);
      low = false;
    }
  }
  return r;
}

TEST(Leds, PatternsOfTheThreeStates) {
  struct Case {
    const char* name;
    float magnitude;    // raises nothing, the light alarm, or both
    uint32_t blinking;  // the line that shows the state
    uint32_t dark;      // the line that stays high
    double low_ms;      // each time the LED is lit
    double period_ms;   // between two lightings
  };
  const Case cases[] = {{"no alarm", 0.0f, PIN_LED_6, PIN_LED_7, 200, 1000},
                        {"light alarm", 3.5f, PIN_LED_7, PIN_LED_6, 200, 1000},
                        {"severe alarm", 9.0f, PIN_LED_7, PIN_LED_6, 100, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    auto& cfg = s.fw.cfg;
    cfg.iretardo_impacto_leve = cfg.iretardo_impacto_grave = 0;
    cfg.ctiempo_alarma_impacto_leve = cfg.ctiempo_alarma_impacto_grave = 0;  // held for good
    per_tick(
        s.d, 1, [&](size_t) { s.fw.fmedida = c.magnitude; }, [](size_t) {});
    s.fw.fmedida = 0.0f;
    s.d.run_ms(1100);  // past the change of state
    const Cycles from = s.d.now();
    s.d.run_ms(3000);
    EXPECT_TRUE(s.d.edges(c.dark, from).empty());
    EXPECT_EQ(s.d.board().pin_level(c.dark), 1);
    const LowSpans spans = low_spans(s.d, c.blinking, from);
    ASSERT_GE(spans.length_ms.size(), 2u);
    // Edges come from the main cycle: a pass that restarts the silent accelerometer (some 20
    // unanswered transactions) delays one by up to 3 ms.
    for (size_t i = 0; i < spans.length_ms.size(); ++i) {
      EXPECT_NEAR(spans.length_ms[i], c.low_ms, 3.5);
      if (i > 0) {
        EXPECT_NEAR(to_ms(spans.falls[i] - spans.falls[i - 1]), c.period_ms, 3.5);
      }
    }
  }
}

TEST(DebugMessages, TextsCarryTheEpisodeValuesAndTheLatestSample) {
  Started s;
  auto& cfg = s.fw.cfg;
  s.fw.cdebug = 1;
  cfg.cenable_leve = 0;
  cfg.fumbral_impacto_grave = 4.0f;
  cfg.iretardo_impacto_grave = 2;
  cfg.ctiempo_alarma_impacto_grave = 1;
  s.d.take_text();
  const float run[] = {4.12f, 5.30f, 4.51f, 0.0f};
  per_tick(
      s.d, 4, [&](size_t i) { s.fw.fmedida = run[i]; }, [](size_t) {});
  s.d.run_ms(20);
  EXPECT_NE(s.d.take_text().find("Detectado impacto grave:\r\ntr:4.12 - pk:5.30 - al:4.51\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(s.fw.fvalores_grave[0], 0.0f);  // cleared once printed
  s.d.run_ms(1100);
  EXPECT_NE(s.d.take_text().find("Fin alarma impacto grave\r\n\r\n"), std::string::npos);

  // Light detector with no delay: the peak was never taken.
  cfg.cenable_leve = 1;
  cfg.fumbral_impacto_leve = 3.0f;
  cfg.iretardo_impacto_leve = 0;
  cfg.ctiempo_alarma_impacto_leve = 1;
  per_tick(
      s.d, 1, [&](size_t) { s.fw.fmedida = 3.5f; }, [](size_t) {});
  s.d.run_ms(1200);
  const std::string light = s.d.take_text();
  EXPECT_NE(light.find("Detectado impacto leve:\r\ntr:3.50 - pk:0.00 - al:3.50\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(light.find("Fin alarma impacto leve\r\n\r\n"), std::string::npos);

  // The periodic message shows the latest sample, and the magnitude for the modulus only.
  s.fw.fmedida = 1.23f;
  s.d.fw<aceleracion>("acMedida") = {5, -3, 256};
  s.d.run_ms(1100);
  EXPECT_NE(s.d.take_text().find("X:0.02\r\nY:-0.01\r\nZ:1.00\r\nM:1.23\r\n\r\n"),
            std::string::npos);
  cfg.ceje = 2;
  s.d.run_ms(1100);
  const std::string axis = s.d.take_text();
  EXPECT_NE(axis.find("X:0.02\r\nY:-0.01\r\nZ:1.00\r\n\r\n"), std::string::npos);
  EXPECT_EQ(axis.find("M:"), std::string::npos);
}

TEST(Magnitude, FromOneSampleOnTheConfiguredAxisOrTheModulus) {
  struct Case {
    ScriptedSample sample;
    uint8_t axis;
    uint32_t steps;  // of 0.0039 g
  };
  const Case cases[] = {
      {{0, 0, 256}, 3, 255},  // a perfect square gives one step less: 0.9945 g
      {{0, 0, 257}, 3, 256},  // 0.9984 g
      {{3, 4, 0}, 3, 4},      // 25 = 5^2
      {{10, 10, 10}, 3, 17},  // 300: 17^2 = 289 <= 300 < 324
      {{0, 0, 0}, 3, 0},
      {{-100, 7, 9}, 0, 100},
      {{7, -2048, 9}, 1, 2048},
      {{7, 9, -1}, 2, 1},
      // Counts the chip cannot give, as from a garbled burst: the 32-bit sum wraps negative.
      {{-32768, -32768, -32768}, 3, 0},
      {{-32768, 0, 0}, 0, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sample.x << "," << c.sample.y << "," << c.sample.z
                                    << " axis " << int(c.axis));
    Device d;
    ScriptedAdxl chip(d.board());
    chip.repeat(c.sample);
    d.start_and_settle();
    Firmware fw(d);
    fw.cfg.ceje = c.axis;
    fw.fmedida = -1.0f;
    d.board().drive_pin(PIN_INT1, 1);  // a watermark: the main cycle takes samples
    d.run_ms(10);
    d.board().drive_pin(PIN_INT1, 0);
    d.run_ms(10);
    EXPECT_EQ(fw.fmedida, static_cast<float>(c.steps * 0.0039));
  }
}

TEST(Detection, SquarePulseOnTheModelRaisesBothAlarmsAfterTheirDelay) {
  // Factory configuration: light 3.0 g, severe 5.0 g, both 100 ms delay and 10 s hold.
  Device d;
  sim::Pulse pulse;
  pulse.axis = sim::Axis::Z;
  pulse.amplitude_g = 6.0;
  pulse.duration_s = 0.4;
  pulse.start_s = 2.0;
  d.attach_accelerometer(sim::Acceleration::rest().add(pulse));
  d.start();
  d.run_ms(3000);
  const Cycles pulse_at = d.start_time() + board_host::ms(2000);
  const auto severe = d.edges(PIN_SALIDA_GRAVE);
  const auto light = d.edges(PIN_SALIDA_LEVE);
  ASSERT_FALSE(severe.empty());
  ASSERT_FALSE(light.empty());
  EXPECT_EQ(severe[0].level, 1);
  EXPECT_EQ(light[0].level, 1);
  // The delay, plus the age of the magnitude: the FIFO runs full at 1600 Hz while 100 kHz
  // reads drain 10 samples per average, so the pulse shows some 45 to 65 ms late.
  for (const auto* line : {&severe, &light}) {
    const double after_ms = to_ms((*line)[0].time - pulse_at);
    EXPECT_GT(after_ms, 100.0);
    EXPECT_LT(after_ms, 175.0);
  }
  EXPECT_LT(light[0].time, severe[0].time);  // the lower threshold is crossed first
  EXPECT_EQ(d.fw<uint8_t>("cled_estado"), 3);
  EXPECT_EQ(d.output().find("Acelerometro no responde"), std::string::npos);
}

}  // namespace
}  // namespace impact_test
