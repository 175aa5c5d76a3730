// The run report and the sweep, on scenarios whose answer is known: impact-sim as a process,
// its JSON figures and its CSV matrix read back.
#include <gtest/gtest.h>

#include <stdio.h>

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
    // The delay, then the FIFO's lag of some 35-45 ms.
    EXPECT_GT(d[0]["latency_ms"].get<double>(), 100);
    EXPECT_LT(d[0]["latency_ms"].get<double>(), 160);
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
// Both alarms rise in the same tick, so the light message is not printed (code 1 is pending).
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
              1e-3);
  ASSERT_FALSE(severe[0]["reported"].is_null()) << j.dump(1);
  EXPECT_NEAR(severe[0]["reported"]["alarm_g"].get<double>(),
              severe[0]["device_peak_g"].get<double>(), 0.006);
  EXPECT_NEAR(severe[0]["reported"]["peak_g"].get<double>(), 7.0, 0.01);
  EXPECT_TRUE(light[0]["reported"].is_null());
  // The console was on: the light alarm has no message because the severe one stands for both.
  EXPECT_EQ(light[0].value("unreported", ""),
            "none of its own: the severe message of the same tick stands for both");
  // The FIFO figures of the run: each sample read, lost or still in the FIFO.
  const json& f = j["fifo"];
  // 1600 samples a second once the start-up has set the chip measuring.
  EXPECT_GT(f["produced"].get<double>(), 1.5 * 1600);
  EXPECT_LE(f["produced"].get<double>(), 2 * 1600);
  EXPECT_LE(f["produced"].get<uint64_t>() - f["read"].get<uint64_t>() - f["lost"].get<uint64_t>(),
            32u);
  EXPECT_GT(f["age_worst_ms"].get<double>(), f["age_mean_ms"].get<double>());
  EXPECT_LT(f["age_worst_ms"].get<double>(), 50);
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
