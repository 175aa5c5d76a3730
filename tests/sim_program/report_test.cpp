// The run report and the sweep, on scenarios whose answer is known: impact-sim as a process,
// its JSON figures and its CSV matrix read back.
#include <gtest/gtest.h>

#include <stdio.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "impact/config_map.h"
#include "sim_process.h"
#include "sweep.h"

namespace {

using nlohmann::json;
using sim_test::SimProcess;
namespace config = impact::config;

// A flash file holding the factory configuration with some fields changed.
void write_flash(const SimProcess& p, const std::string& name,
                 const std::vector<std::pair<const char*, const char*>>& fields) {
  config::Map m = config::factory_map();
  for (const auto& [field, value] : fields) {
    const config::Field* f = config::find_field(field);
    uint16_t raw = 0;
    std::string error;
    ASSERT_TRUE(f && config::parse_value(*f, value, raw, error)) << field << ": " << error;
    config::set_raw(*f, raw, m);
  }
  const std::vector<uint8_t> image = impact_sim::flash_image(m);
  p.write_file(name, std::string(image.begin(), image.end()));
}

json report_of(const SimProcess& p, std::vector<std::string> args) {
  args.insert(args.end(), {"--report-json", p.path("run.json")});
  const sim_test::Result r = p.run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(p.read_file("run.json"));
}

// One line of CSV, quoted fields included.
std::vector<std::string> csv_cells(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::vector<json> of(const json& list, const char* detector) {
  std::vector<json> out;
  for (const json& e : list) {
    if (e.at("detector") == detector) {
      out.push_back(e);
    }
  }
  return out;
}

// A z pulse on top of gravity at 1 s, light alarm at 3.0 g after 100 ms (factory values).
TEST(RunReport, PulsesAroundTheDelayAreDetectedOrExplained) {
  SimProcess p;
  {
    // Longer than the delay by one average and a little: raised.
    const json j = report_of(p, {"--for", "2s", "--pulse", "z:3.0:110ms@1s"});
    const auto d = of(j["detections"], "light");
    ASSERT_EQ(d.size(), 1u) << j.dump(1);
    EXPECT_NEAR(d[0]["motion_start_s"].get<double>(), 1.0, 1e-3);
    // The delay, then the FIFO's lag of some 45-65 ms.
    EXPECT_GT(d[0]["latency_ms"].get<double>(), 100);
    EXPECT_LT(d[0]["latency_ms"].get<double>(), 175);
    EXPECT_NEAR(d[0]["device_peak_g"].get<double>(), 4.0, 0.01);
    EXPECT_NEAR(d[0]["margin_g"].get<double>(), 1.0, 0.01);
    EXPECT_TRUE(d[0]["reported"].is_null());  // debug console off: no message
    EXPECT_TRUE(j["undetected"].empty()) << j.dump(1);
  }
  {
    // Shorter than the delay: nothing raised, and the device's count says by how much.
    const json j = report_of(p, {"--for", "2s", "--pulse", "z:3.0:95ms@1s"});
    EXPECT_TRUE(j["detections"].empty()) << j.dump(1);
    const auto m = of(j["undetected"], "light");
    ASSERT_EQ(m.size(), 1u) << j.dump(1);
    const int counted = m[0]["counted_ms"];
    EXPECT_GE(counted, 80);
    EXPECT_LE(counted, 100);
    EXPECT_EQ(m[0]["reason"], "too short for the delay: counted " + std::to_string(counted) +
                                  " ms, needs more than 100 ms");
    EXPECT_NEAR(m[0]["start_s"].get<double>(), 1.0, 1e-3);
    EXPECT_NEAR(m[0]["end_s"].get<double>(), 1.095, 1e-3);
  }
  {
    // A few samples above the threshold: the averages never get there.
    const json j = report_of(p, {"--for", "2s", "--pulse", "z:3.0:2ms@1s"});
    const auto m = of(j["undetected"], "light");
    ASSERT_EQ(m.size(), 1u) << j.dump(1);
    EXPECT_EQ(m[0]["reason"], "the device's averages stayed at or below the threshold");
    EXPECT_EQ(m[0]["counted_ms"], 0);
  }
  // A second pulse while the first one's alarm is held (10 s), and a short one after the
  // cause but before the rise: the alarm is the first pulse's, the second raised nothing.
  struct Pair {
    const char* second;
    double second_at;
    const char* reason;  // then the rise of the alarm, then:
    const char* after;
  } pairs[] = {
      {"z:3.0:200ms@2s", 2.0, "alarm already raised (since ", " s)"},
      {"z:3.0:30ms@1130ms", 1.13, "alarm raised at ", " s by the motion before"},
  };
  for (const Pair& c : pairs) {
    const json j = report_of(p, {"--for", "3s", "--pulse", "z:3.0:120ms@1s", "--pulse", c.second});
    const auto d = of(j["detections"], "light");
    const auto m = of(j["undetected"], "light");
    ASSERT_EQ(d.size(), 1u) << j.dump(1);
    ASSERT_EQ(m.size(), 1u) << j.dump(1);
    EXPECT_NEAR(d[0]["motion_start_s"].get<double>(), 1.0, 1e-3);
    EXPECT_NEAR(m[0]["start_s"].get<double>(), c.second_at, 1e-3);
    char rise[32];
    snprintf(rise, sizeof rise, "%.3f", d[0]["output_rise_s"].get<double>());
    EXPECT_EQ(m[0]["reason"], std::string(c.reason) + rise + c.after);
  }
}

// The configuration comes from the flash file: a disabled detector is the reason it raised
// nothing, and an inverted output raises its alarm by falling.
TEST(RunReport, TheConfigurationInTheFlashFileDecides) {
  struct Case {
    const char* field;
    const char* value;
    size_t light_alarms;
    const char* reason;  // of the light episode that raised nothing
  } cases[] = {
      {"light.enabled", "0", 0, "detector disabled"},
      {"light.inverted", "1", 1, nullptr},
  };
  for (const auto& c : cases) {
    SimProcess p;
    write_flash(p, "flash.bin", {{c.field, c.value}});
    const json j =
        report_of(p, {"--for", "2s", "--flash", p.path("flash.bin"), "--pulse", "z:3.0:300ms@1s"});
    EXPECT_EQ(j["configuration"][c.field], std::stoi(c.value)) << c.field;
    const auto d = of(j["detections"], "light");
    const auto m = of(j["undetected"], "light");
    ASSERT_EQ(d.size(), c.light_alarms) << j.dump(1);
    if (c.reason) {
      ASSERT_EQ(m.size(), 1u) << j.dump(1);
      EXPECT_EQ(m[0]["reason"], c.reason);
    } else {
      EXPECT_TRUE(m.empty()) << j.dump(1);
      EXPECT_GT(d[0]["output_rise_s"].get<double>(), 1.1) << j.dump(1);
    }
  }
}

// With the debug console on, the severe alarm's message holds the values the device reported.
// Both alarms rise within a pass of each other: in the same tick (the light message is then
// not printed: code 1 is pending) or a pass apart, as where the pulse falls against the
// passes decides.
TEST(RunReport, ASeverePulseRaisesBothAlarmsAndTheSevereMessageIsRead) {
  SimProcess p;
  p.write_file("debug.txt", "500ms \"@DBG\\r\\n\"\n");
  const json j = report_of(
      p, {"--for", "2s", "--serial-in", p.path("debug.txt"), "--pulse", "z:6.0:200ms@1s"});
  const auto light = of(j["detections"], "light");
  const auto severe = of(j["detections"], "severe");
  ASSERT_EQ(light.size(), 1u) << j.dump(1);
  ASSERT_EQ(severe.size(), 1u) << j.dump(1);
  EXPECT_NEAR(severe[0]["motion_start_s"].get<double>(), 1.0, 1e-3);
  EXPECT_NEAR(severe[0]["motion_peak_g"].get<double>(), 7.0, 1e-9);
  EXPECT_NEAR(severe[0]["output_rise_s"].get<double>(), light[0]["output_rise_s"].get<double>(),
              20e-3);
  ASSERT_FALSE(severe[0]["reported"].is_null()) << j.dump(1);
  EXPECT_NEAR(severe[0]["reported"]["alarm_g"].get<double>(),
              severe[0]["device_peak_g"].get<double>(), 0.006);
  EXPECT_NEAR(severe[0]["reported"]["peak_g"].get<double>(), 7.0, 0.01);
  const double apart =
      severe[0]["output_rise_s"].get<double>() - light[0]["output_rise_s"].get<double>();
  EXPECT_EQ(light[0]["reported"].is_null(), apart < 1e-3);
  // The FIFO figures of the run: each sample read, lost or still in the FIFO.
  const json& f = j["fifo"];
  // 1600 samples a second once the start-up has set the chip measuring.
  EXPECT_GT(f["produced"].get<double>(), 1.5 * 1600);
  EXPECT_LE(f["produced"].get<double>(), 2 * 1600);
  EXPECT_LE(f["produced"].get<uint64_t>() - f["read"].get<uint64_t>() - f["lost"].get<uint64_t>(),
            32u);
  EXPECT_GT(f["age_worst_ms"].get<double>(), f["age_mean_ms"].get<double>());
  EXPECT_LT(f["age_worst_ms"].get<double>(), 70);  // the image's worst: 63 ms
}

// The chip image on the emulated chip: the same figures, read from its own RAM by symbol.
TEST(RunReport, TheChipImageGivesItsDetectionsFromItsOwnVariables) {
#ifndef IMPACT_SAML21_ELF
  GTEST_SKIP() << "no chip image in this build (IMPACT_SAML21_BUILD_DIR)";
#else
  SimProcess p;
  const json j = report_of(p, {"--image", IMPACT_SAML21_ELF, "--for", "2s", "--pulse",
                               "z:3.0:200ms@500ms", "--pulse", "z:6.0:150ms@1500ms"});
  const auto light = of(j["detections"], "light");
  const auto severe = of(j["detections"], "severe");
  ASSERT_EQ(light.size(), 1u) << j.dump(1);
  ASSERT_EQ(severe.size(), 1u) << j.dump(1);
  for (const auto& [d, start, peak] : {std::tuple{light[0], 0.5, 4.0}, {severe[0], 1.5, 7.0}}) {
    EXPECT_NEAR(d["motion_start_s"].get<double>(), start, 1e-3) << d.dump();
    EXPECT_GT(d["latency_ms"].get<double>(), 100) << d.dump();
    EXPECT_LT(d["latency_ms"].get<double>(), 200) << d.dump();
    EXPECT_NEAR(d["device_peak_g"].get<double>(), peak, 0.01) << d.dump();
  }
  // The light count climbed to the delay: 2 points per step, 101 steps and more.
  EXPECT_GT(j["series_points"]["light_count"].get<int>(), 200);
  EXPECT_GT(j["fifo"]["read"].get<int>(), 0);
#endif
}

TEST(RunReport, AReportPathThatCannotBeWrittenFailsBeforeTheRun) {
  SimProcess p;
  const sim_test::Result r = p.run({"--for", "1s", "--report", p.path("no/such/dir/r.html")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--report: cannot write"), std::string::npos) << r.err;
}

// Two recordings under a grid of 2 x 2 configurations, each with a known outcome.
TEST(Sweep, TheMatrixOfASmallGridIsTheKnownOne) {
  SimProcess p;
  // 60 ms at 4 g, then rest; and rest alone.
  p.write_file("bump.csv",
               "time (s),x (g),y (g),z (g)\n0,0,0,1\n0.5,0,0,1\n0.5,0,0,4\n0.56,0,0,4\n"
               "0.56,0,0,1\n1,0,0,1\n");
  p.write_file("rest.csv", "t_ms,x,y,z\n0,0,0,1\n1000,0,0,1\n");
  const sim_test::Result r = p.run({"sweep", p.path("bump.csv"), p.path("rest.csv"), "--set",
                                    "light.delay=20ms,100ms", "--set", "severe.threshold=3.5,5.0",
                                    "--set", "severe.delay=20ms", "--jobs", "4", "--csv", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("sweep: 8 runs of"), std::string::npos) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.substr(0, 50), "light.delay,severe.threshold,severe.delay,recordin");
  std::vector<std::string> got;
  while (std::getline(in, line)) {
    // The fields, the recording's name, then raised flags only: latencies and margins vary.
    const std::vector<std::string> f = csv_cells(line);
    ASSERT_EQ(f.size(), 13u) << line;
    got.push_back(f[0] + " " + f[1] + " " + f[3].substr(f[3].rfind('/') + 1) + " light " + f[4] +
                  " severe " + f[8]);
  }
  const std::vector<std::string> want = {
      "20 3.5 bump.csv light 1 severe 1",  "20 3.5 rest.csv light 0 severe 0",
      "20 5.0 bump.csv light 1 severe 0",  "20 5.0 rest.csv light 0 severe 0",
      "100 3.5 bump.csv light 0 severe 1", "100 3.5 rest.csv light 0 severe 0",
      "100 5.0 bump.csv light 0 severe 0", "100 5.0 rest.csv light 0 severe 0",
  };
  EXPECT_EQ(got, want) << r.out;
}

TEST(Sweep, GridValuesAreReadAsImpactCfgReadsThem) {
  struct Case {
    const char* setting;
    std::vector<uint16_t> raws;  // empty: refused
    const char* error;
  } cases[] = {
      {"light.threshold=2.5..4.0/0.5", {25, 30, 35, 40}, ""},
      {"light.delay=50ms,100ms,200ms", {50, 100, 200}, ""},
      {"light.delay=0ms..100ms/50ms", {0, 50, 100}, ""},
      {"severe.threshold=2.1..2.4/0.1", {21, 22, 23, 24}, ""},  // counted, not accumulated
      {"axis=z,modulus", {2, 3}, ""},
      {"light.hold=1,2,3", {}, "light.hold=2 is out of range: allowed 0..99 s except 2"},
      {"light.threshold=3..2/0.5", {}, "light.threshold: a range reads A..B/STEP"},
      {"light.delay=50ms..100s/10ms", {}, "light.delay: a range reads A..B/STEP"},
      {"light.limit=3", {}, "unknown field \"light.limit\" (fields: samples, axis,"},
      {"tilt.threshold=40,50", {40, 50}, ""},
      {"light.threshold", {}, "expected FIELD=VALUES"},
  };
  for (const auto& c : cases) {
    impact_sim::GridAxis a;
    std::string error;
    const bool ok = impact_sim::parse_grid_axis(c.setting, &a, &error);
    EXPECT_EQ(ok, !c.raws.empty()) << c.setting << ": " << error;
    if (ok) {
      EXPECT_EQ(a.raws, c.raws) << c.setting;
    } else {
      EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.setting;
    }
  }
}

}  // namespace
