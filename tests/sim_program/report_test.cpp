// The run report and the sweep, on scenarios whose answer is known: impact-sim as a process,
// its JSON figures and its CSV matrix read back.
#include <gtest/gtest.h>

#include <stdio.h>

#include <cmath>

#include <algorithm>
#include <functional>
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
  if (apart < 1e-3) {
    // The console was on: the light alarm has no message because the severe one stands for both.
    EXPECT_EQ(light[0].value("unreported", ""),
              "none of its own: the severe message of the same tick stands for both");
  }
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

// An 11 g knock on x: beyond the sensor's +-8 g. With the axis x and a threshold of 9 g the
// device can never count, and the report says so instead of blaming the averaging; with 7.5 g
// the alarm rises on the clipped samples. Both mark the clipped motion.
TEST(RunReport, ClippedMotionAndThresholdsBeyondTheSensorsReachAreMarked) {
  const struct {
    const char* threshold;
    size_t alarms;
    bool unreachable;
  } cases[] = {{"9.0", 0, true}, {"7.5", 1, false}};
  for (const auto& c : cases) {
    SimProcess p;
    write_flash(p, "flash.bin", {{"axis", "x"}, {"light.threshold", c.threshold}});
    const json j = report_of(p, {"--for", "2s", "--flash", p.path("flash.bin"), "--pulse",
                                 "x:11.0:300ms@1s", "--report", p.path("run.html")});
    EXPECT_EQ(of(j["detections"], "light").size(), c.alarms) << j.dump(1);
    EXPECT_EQ(j["threshold_reach"]["light"]["unreachable"], c.unreachable);
    EXPECT_NEAR(j["threshold_reach"]["light"]["reachable_g"].get<double>(), 7.987, 1e-3);
    // 300 ms at 1600 Hz, all on x.
    ASSERT_EQ(j["clipped"]["spans"].size(), 1u) << j["clipped"].dump();
    EXPECT_EQ(j["clipped"]["spans"][0]["axis"], "x");
    EXPECT_NEAR(j["clipped"]["spans"][0]["start_s"].get<double>(), 1.0, 1e-3);
    EXPECT_NEAR(j["clipped"]["samples"].get<double>(), 480, 2);
    const std::string html = p.read_file("run.html");
    EXPECT_NE(html.find("went beyond the sensor's full scale"), std::string::npos);
    EXPECT_EQ(html.find("<b class=\"unreachable\">") != std::string::npos, c.unreachable);
    if (c.unreachable) {
      const auto m = of(j["undetected"], "light");
      ASSERT_EQ(m.size(), 1u) << j.dump(1);
      EXPECT_EQ(m[0]["reason"],
                "the threshold lies above what the device can report on axis x (at most 7.99 g, "
                "the sensor's full scale)");
    }
  }
}

// A pulse just long enough for its delay: whether the device counts past the delay depends on
// where the motion falls against its rhythm, so over 8 phases some raise the alarm and some do
// not. The report of one run (--phases) and the sweep agree phase by phase.
TEST(Phases, APulseJustLongEnoughForItsDelayRaisesTheAlarmInSomePhasesOnly) {
  SimProcess p;
  // 98 ms at 4 g from 0.5 s, played from 500 ms of device time (94 ms raises in one phase of
  // 8, 104 ms in all).
  p.write_file("pulse.csv",
               "time (s),x (g),y (g),z (g)\n0,0,0,1\n0.5,0,0,1\n0.5,0,0,4\n0.598,0,0,4\n"
               "0.598,0,0,1\n1,0,0,1\n");
  // A saved factory configuration, as each run of a sweep starts from.
  write_flash(p, "flash.bin", {});
  const json j =
      report_of(p, {"--for", "2s", "--flash", p.path("flash.bin"), "--accel",
                    "csv:" + p.path("pulse.csv"), "--motion-at", "500ms", "--phases", "8"});
  const json& ph = j["phases"];
  ASSERT_EQ(ph["count"], 8) << j.dump(1);
  const int raised = ph["light"]["raised"];
  EXPECT_GT(raised, 0) << ph.dump(1);
  EXPECT_LT(raised, 8) << ph.dump(1);
  EXPECT_EQ(ph["severe"]["raised"], 0);
  const json& lat = ph["light"]["latency_ms"];
  EXPECT_LE(lat["min"].get<double>(), lat["median"].get<double>());
  EXPECT_LE(lat["median"].get<double>(), lat["max"].get<double>());
  // Phase 0 is the run as asked for; the offsets split one pass of 10 samples in 8.
  ASSERT_EQ(ph["runs"].size(), 8u);
  EXPECT_EQ(ph["runs"][0]["light"]["raised"], !of(j["detections"], "light").empty());
  std::vector<int> report_raised;
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_NEAR(ph["runs"][k]["offset_ms"].get<double>(), 12.2 * static_cast<double>(k) / 8, 1e-6);
    report_raised.push_back(ph["runs"][k]["light"]["raised"].get<bool>() ? 1 : 0);
  }
  // The sweep of the same recording, settled as long: the same phases.
  const sim_test::Result r = p.run(
      {"sweep", p.path("pulse.csv"), "--settle", "500ms", "--for", "2s", "--csv", p.path("s.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(p.read_file("s.csv"));
  std::string line;
  std::getline(in, line);  // the engine
  std::getline(in, line);  // the sweep
  std::getline(in, line);  // the header
  std::vector<int> sweep_raised;
  while (std::getline(in, line)) {
    sweep_raised.push_back(std::stoi(csv_cells(line)[5]));
  }
  EXPECT_EQ(sweep_raised, report_raised) << p.read_file("s.csv");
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
  const sim_test::Result r =
      p.run({"sweep", p.path("bump.csv"), p.path("rest.csv"), "--set", "light.delay=20ms,100ms",
             "--set", "severe.threshold=3.5,5.0", "--set", "severe.delay=20ms", "--jobs", "4",
             "--phases", "1", "--csv", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("sweep: 8 runs of"), std::string::npos) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "# engine: the PC build of the firmware, on the simulated board");
  std::getline(in, line);
  EXPECT_EQ(line.rfind("# sweep: ", 0), 0u) << line;
  std::getline(in, line);
  EXPECT_EQ(line.substr(0, 50), "light.delay,severe.threshold,severe.delay,recordin");
  std::vector<std::string> got;
  while (std::getline(in, line)) {
    // The fields, the recording's name, then raised flags only: latencies and margins vary.
    const std::vector<std::string> f = csv_cells(line);
    ASSERT_EQ(f.size(), 18u) << line;
    EXPECT_EQ(f[4] + " " + f[5], "0 0.000") << line;  // one phase, at the settle time
    got.push_back(f[0] + " " + f[1] + " " + f[3].substr(f[3].rfind('/') + 1) + " light " + f[8] +
                  " severe " + f[12]);
  }
  const std::vector<std::string> want = {
      "20 3.5 bump.csv light 1 severe 1",  "20 3.5 rest.csv light 0 severe 0",
      "20 5.0 bump.csv light 1 severe 0",  "20 5.0 rest.csv light 0 severe 0",
      "100 3.5 bump.csv light 0 severe 1", "100 3.5 rest.csv light 0 severe 0",
      "100 5.0 bump.csv light 0 severe 0", "100 5.0 rest.csv light 0 severe 0",
  };
  EXPECT_EQ(got, want) << r.out;
}

// On the chip image, each run of the sweep is the single --image run of its configuration
// and phase: the same alarms, latencies and margins; and both name the image the same way.
TEST(Sweep, OnTheChipImageEachRunIsTheSingleImageRun) {
#ifndef IMPACT_SAML21_ELF
  GTEST_SKIP() << "no chip image in this build (IMPACT_SAML21_BUILD_DIR)";
#else
  SimProcess p;
  p.write_file("bump.csv",
               "time (s),x (g),y (g),z (g)\n0,0,0,1\n0.5,0,0,1\n0.5,0,0,4\n0.56,0,0,4\n"
               "0.56,0,0,1\n1,0,0,1\n");
  const sim_test::Result r =
      p.run({"sweep", p.path("bump.csv"), "--image", IMPACT_SAML21_ELF, "--set",
             "light.delay=20ms,100ms", "--phases", "2", "--for", "2100ms", "--csv", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string engine, line;
  std::getline(in, engine);
  EXPECT_EQ(engine.rfind("# engine: the chip image impacto.elf on the emulated SAML21, ", 0), 0u)
      << engine;
  std::getline(in, line);  // the sweep
  std::getline(in, line);  // the header
  size_t runs = 0;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = csv_cells(line);
    ASSERT_EQ(f.size(), 16u) << line;
    write_flash(p, "flash.bin", {{"light.delay", f[0].c_str()}});
    const long offset_us = std::lround(std::stod(f[3]) * 1000);
    const json j = report_of(p, {"--image", IMPACT_SAML21_ELF, "--flash", p.path("flash.bin"),
                                 "--accel", "csv:" + p.path("bump.csv"), "--motion-at",
                                 std::to_string(1000000 + offset_us) + "us", "--for", "2100ms"});
    EXPECT_EQ("# engine: " + j["engine"].get<std::string>(), engine);
    const auto light = of(j["detections"], "light");
    EXPECT_EQ(f[6], light.empty() ? "0" : "1") << line;
    if (!light.empty()) {
      char want[64];
      snprintf(want, sizeof want, "%.1f %.3f", light[0]["latency_ms"].get<double>(),
               light[0]["margin_g"].get<double>());
      EXPECT_EQ(f[7] + " " + f[8], want) << line;
    }
    ++runs;
  }
  EXPECT_EQ(runs, 4u) << r.out;
#endif
}

// The CSV as a spreadsheet or Python's csv module reads it: plain values (a name without
// quotes, numbers without units), and quotes only where CSV needs them, as around a name with
// a comma in it.
TEST(Sweep, TheCsvReadsBackAsPlainValues) {
  SimProcess p;
  p.write_file("rest, then still.csv", "t_ms,x,y,z\n0,0,0,1\n500,0,0,1\n");
  const sim_test::Result r = p.run({"sweep", p.path("rest, then still.csv"), "--set",
                                    "axis=x,modulus", "--set", "light.threshold=2.5,3", "--phases",
                                    "1", "--expect", "rest*=none", "--csv", p.path("s.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string check =
      "import csv,sys\n"
      "lines=[l for l in open(sys.argv[1],newline='') if not l.startswith('#')]\n"
      "rows=list(csv.DictReader(lines))\n"
      "assert len(rows)==4, rows\n"
      "assert [(r['axis'],r['light.threshold']) for r in rows]=="
      "[('x','2.5'),('x','3.0'),('modulus','2.5'),('modulus','3.0')], rows\n"
      "assert all(r['recording'].endswith('/rest, then still.csv') for r in rows), rows\n"
      "assert all(r['expected']=='none' and r['met']=='1' for r in rows), rows\n"
      "assert not any('\"' in v for r in rows for v in r.values()), rows\n";
  const test_support::Outcome py =
      test_support::run({"python3", "-c", check, p.path("s.csv")}, p.path(""));
  EXPECT_EQ(py.status, 0) << py.err << p.read_file("s.csv");
}

// The maps, the passing list and the CSV of a known matrix: two thresholds by two delays, a
// recording that must raise the light alarm and one that must raise nothing, two phases.
TEST(Sweep, TheExpectationMapOfAKnownGrid) {
  using impact_sim::Expect;
  impact_sim::Sweep s;
  for (const char* axis : {"light.threshold=3.0,4.0", "light.delay=0ms,100ms"}) {
    impact_sim::GridAxis a;
    std::string error;
    ASSERT_TRUE(impact_sim::parse_grid_axis(axis, &a, &error)) << error;
    s.axes.push_back(a);
  }
  s.configs = impact_sim::grid_maps(s.axes, config::factory_map());
  s.recordings = {"knock.csv", "rest.csv"};
  s.expected = {Expect::kLight, Expect::kNone};
  s.phases = 2;
  s.engine = "a test";
  // The knock raises the light alarm at 3.0 g in both phases, at 4.0 g with no delay in phase 0
  // only; the rest raises nothing but at 3.0 g with no delay (both phases).
  for (size_t c = 0; c < 4; ++c) {
    const bool low = c < 2, no_delay = c % 2 == 0;
    for (size_t rec = 0; rec < 2; ++rec) {
      for (unsigned k = 0; k < 2; ++k) {
        impact_sim::SweepRun run;
        run.config = c;
        run.recording = rec;
        run.phase = k;
        run.ok = true;
        run.light.raised = rec == 0 ? low || (no_delay && k == 0) : low && no_delay;
        run.light.margin_g = rec == 0 ? (low ? 1.0 : 0.1) : -2.0;
        run.severe.margin_g = -1.0 - static_cast<double>(c);
        s.runs.push_back(run);
      }
    }
  }
  std::ostringstream html;
  impact_sim::write_sweep_html(html, s);
  // row (threshold), column (delay): met of total (2 recordings x 2 phases)
  const std::pair<const char*, const char*> want[] = {
      {"data-row=\"3.0\" data-col=\"0\"", "data-met=\"2\" data-total=\"4\""},
      {"data-row=\"3.0\" data-col=\"100\"", "data-met=\"4\" data-total=\"4\""},
      {"data-row=\"4.0\" data-col=\"0\"", "data-met=\"3\" data-total=\"4\""},
      {"data-row=\"4.0\" data-col=\"100\"", "data-met=\"2\" data-total=\"4\""}};
  for (const auto& [cell, share] : want) {
    EXPECT_NE(html.str().find(std::string(cell) + " " + share), std::string::npos)
        << cell << " " << share;
  }
  // Only 3.0 g with 100 ms met both expectations in both phases; its worst margin is the
  // knock's light peak, 1 g above the threshold.
  const std::string page = html.str();
  const size_t passing = page.find("<table id=\"passing\">");
  const size_t end = page.find("</table>", passing);
  ASSERT_NE(passing, std::string::npos);
  const std::string list = page.substr(passing, end - passing);
  EXPECT_NE(list.find("<tr><td>3.0 g</td><td>100 ms</td><td>1.00</td>"), std::string::npos) << list;
  size_t rows = 0;
  for (size_t at = list.find("<tr><td>"); at != std::string::npos;
       at = list.find("<tr><td>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 1u) << list;
  // One CSV row per configuration, recording and phase.
  std::ostringstream csv;
  impact_sim::write_sweep_csv(csv, s);
  std::istringstream in(csv.str());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "# engine: a test");
  std::getline(in, line);
  std::getline(in, line);
  EXPECT_EQ(line.substr(0, 30), "3.0,0,knock.csv,0,0.000,light,") << line;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
  }
  EXPECT_EQ(n + 1, 16u);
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

// Recordings as loggers write them. Each file holds 2 s at 1 kHz with a 4 g push on z from
// 0.5 s to 1.0 s, enough for the light alarm; the report and standard error say how each was
// read.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Rows from t0 on (in the file's own time), one each millisecond; `row` writes one.
std::string rows(const std::function<std::string(int ms, double z)>& row) {
  std::string out;
  for (int ms = 0; ms <= 2000; ++ms) {
    out += row(ms, ms >= 500 && ms < 1000 ? 4.0 : 1.0);
  }
  return out;
}

std::string seconds(int ms, double offset_s = 0) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f", ms / 1000.0 + offset_s);
  return buf;
}

TEST(RecordedMotion, LoggerFilesAreReadAndTheReportSaysHow) {
  const auto plain = [](int ms, double z) {
    return seconds(ms) + ",0,0," + std::to_string(z) + "\n";
  };
  const std::string in_seconds = "time (s),x (g),y (g),z (g)\n" + rows(plain);
  const auto iso = [](int ms, double z) {
    char buf[96];
    snprintf(buf, sizeof buf, "\"2026-12-18T23:59:%02d.%03d+01:00\",\"0\",\"0\",\"%g\"\n",
             57 + ms / 1000, ms % 1000, z);
    return std::string(buf);
  };
  const auto german = [](int ms, double z) {
    std::string v = std::to_string(z * 9.80665);
    std::replace(v.begin(), v.end(), '.', ',');
    return std::to_string(ms) + ";0;0;" + v + "\n";
  };
  const auto late = [](int ms, double z) {
    return seconds(ms, 10) + ",0,0," + std::to_string(z) + "\n";
  };
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> args;
    const char* read_as;  // in the report's account and on standard error
    double rise_after;    // device time before which no alarm may rise, s
  } cases[] = {
      // No header and the time in seconds: as milliseconds it would be 1 MHz.
      {"seconds without a header", rows(plain), {}, "by position", 0.6},
      {"UTF-8 byte-order mark",
       "\xEF\xBB\xBF" + in_seconds,
       {},
       "UTF-8 with a byte-order mark",
       0.6},
      {"UTF-16", utf16le(in_seconds), {}, "UTF-16 (little-endian)", 0.6},
      {"metadata, quotes, ISO 8601",
       "Logger: MSR 165\nSerial: 4711\n\"Date/Time\",\"X\",\"Y\",\"Z\"\n" + rows(iso),
       {"--columns", "time=Date/Time"},
       "first row at 2026-12-18T23:59:57.000+01:00 (time 0); 2 lines before the header skipped",
       0.6},
      {"a column map with units",
       "Zeit;Beschl_X;Beschl_Y;Beschl_Z\n" + rows(german),
       {"--columns", "time=Zeit:ms,x=Beschl_X:m/s2,y=Beschl_Y:m/s2,z=Beschl_Z:m/s2"},
       "time = \"Zeit\" in ms (from --columns)",
       0.6},
      // A file whose time starts at 10 s plays from its first row when asked to.
      {"from the first row",
       "time (s),x,y,z\n" + rows(late),
       {"--motion-from-file-start"},
       "first row at 10.000 s, played from it",
       0.6},
  };
  for (const Case& c : cases) {
    SimProcess p;
    p.write_file("motion.csv", c.file);
    std::vector<std::string> args = {"--for",         "3s",
                                     "--accel",       "csv:" + p.path("motion.csv"),
                                     "--report-json", p.path("run.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const sim_test::Result r = p.run(args);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    const json j = json::parse(p.read_file("run.json"));
    EXPECT_NE(r.err.find(c.read_as), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_NE(j.value("recording", "").find(c.read_as), std::string::npos) << c.what;
    const auto light = of(j["detections"], "light");
    ASSERT_EQ(light.size(), 1u) << c.what << "\n" << j.dump(1);
    EXPECT_GT(light[0]["output_rise_s"].get<double>(), c.rise_after) << c.what;
    EXPECT_LT(light[0]["output_rise_s"].get<double>(), 1.0) << c.what;
  }
  // Played at the times it holds, the same file starts 10 s late, and both outputs say so.
  SimProcess p;
  p.write_file("late.csv", "time (s),x,y,z\n" + rows(late));
  const json j = report_of(p, {"--for", "3s", "--accel", "csv:" + p.path("late.csv")});
  EXPECT_TRUE(j["detections"].empty()) << j.dump(1);
  EXPECT_NE(j.value("recording", "").find("first row at 10.000 s"), std::string::npos);
  const sim_test::Result r = p.run({"--for", "10ms", "--accel", "csv:" + p.path("late.csv")});
  EXPECT_NE(r.err.find("note: the recording starts at 10.000 s of its time column"),
            std::string::npos)
      << r.err;
}

// A single run under a configuration given on the command line, read as impact-cfg reads it.
TEST(RunReport, SetGivesTheRunItsConfiguration) {
  SimProcess p;
  const std::vector<std::string> pulse = {"--for", "2s", "--pulse", "z:3.0:400ms@1s"};
  auto args = pulse;
  args.insert(args.end(), {"--set", "light.threshold=4.5", "--set", "severe.delay=20ms"});
  const json j = report_of(p, args);
  EXPECT_EQ(j["configuration"]["light.threshold"], 4.5) << j["configuration"].dump();
  EXPECT_EQ(j["configuration"]["severe.delay"], 20) << j["configuration"].dump();
  EXPECT_TRUE(of(j["detections"], "light").empty()) << j.dump(1);
  EXPECT_EQ(of(report_of(p, pulse)["detections"], "light").size(), 1u);  // the factory 3.0 g
}
