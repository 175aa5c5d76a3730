// Acceleration sources: tables from CSV, pulses, noise, and the command-line text parsers.
#include "sim/acceleration.h"

#include <gtest/gtest.h>

#include "sim/recording.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace {

using sim::Acceleration;
using sim::Axis;
using sim::Pulse;
using sim::PulseShape;
using sim::Row;
using sim::Vec3;

// A parse failure is recorded with the parser's message but does not stop the test, which then
// goes on with whatever rows r holds.
std::vector<Row> csv(const std::string& text) {
  sim::Recording r;
  std::string error;
  EXPECT_TRUE(sim::parse_csv(text, "t.csv", &r, &error)) << error;
  return r.rows;
}

TEST(CsvTable, InterpolatesBetweenRowsAndHoldsTheEnds) {
  // The text mixes a header, a blank line, a comment line and a CRLF ending, and all must be
  // accepted. Row times are in milliseconds, while at() takes seconds.
  const auto a =
      Acceleration::table(csv("t_ms,x_g,y_g,z_g\n"
                              "100, 0, 0, 1\n"
                              "\n"
                              "# a comment\n"
                              "200, 2, -1, 1\n"
                              "300, 2, -1, 3\r\n"));
  // Between rows each axis is interpolated by itself: 0.275 s lies three quarters of the way from
  // 200 to 300 ms, so z is 1 + 0.75 * 2 = 2.5.
  struct Case {
    double t_s;
    Vec3 want;
  } cases[] = {
      {0.0, {0, 0, 1}},      // before the first row: held
      {0.15, {1, -0.5, 1}},  // straight line
      {0.2, {2, -1, 1}},    {0.275, {2, -1, 2.5}},
      {0.3, {2, -1, 3}},    {50.0, {2, -1, 3}},  // after the last row: held
  };
  for (const auto& c : cases) {
    const Vec3 v = a.at(c.t_s);
    EXPECT_NEAR(v.x, c.want.x, 1e-12) << c.t_s;
    EXPECT_NEAR(v.y, c.want.y, 1e-12) << c.t_s;
    EXPECT_NEAR(v.z, c.want.z, 1e-12) << c.t_s;
  }
}

TEST(CsvTable, EqualTimesGiveAStep) {
  // Two rows may share a time. The checks sit 0.1 ms either side of the jump, so the value at
  // exactly 100 ms is left open.
  const auto a = Acceleration::table(csv("0,0,0,0\n100,0,0,0\n100,0,0,5\n"));
  EXPECT_NEAR(a.at(0.0999).z, 0, 1e-12);
  EXPECT_NEAR(a.at(0.1001).z, 5, 1e-12);
}

TEST(CsvTable, BadRowsAreReportedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"0,0,0,1\n10,0,zero,1\n",
       "t.csv:2: expected 4 numbers t_ms,x_g,y_g,z_g, got \"10,0,zero,1\""},
      {"0,0,0,1\n\n10,0,1\n", "t.csv:3: expected 4 numbers t_ms,x_g,y_g,z_g, got \"10,0,1\""},
      {"0,0,0,1\n10,0,0,1,7\n", "t.csv:2: expected 4 numbers t_ms,x_g,y_g,z_g, got \"10,0,0,1,7\""},
      {"0,0,0,1\nt,x,y,z\n", "t.csv:2: expected 4 numbers t_ms,x_g,y_g,z_g, got \"t,x,y,z\""},
      {"20,0,0,1\n10,0,0,1\n", "t.csv:2: time 10 is before the previous row's"},
      {"1.5,0,0\n", "t.csv:1: expected 4 numbers t_ms,x_g,y_g,z_g, got \"1.5,0,0\""},
      {"t_ms,x_g,y_g,z_g\n", "t.csv: no data rows"},
      {"", "t.csv: no data rows"},
  };
  for (const auto& c : cases) {
    sim::Recording r;
    std::string error;
    EXPECT_FALSE(sim::parse_csv(c.text, "t.csv", &r, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(CsvTable, LoadsFromAFileOrSaysItCannot) {
  const std::string path = ::testing::TempDir() + "accel_test_rows.csv";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the parser opens it.
  std::ofstream(path) << "t_ms,x_g,y_g,z_g\n0,0,0,1\n1000,0,0,2\n";
  Acceleration a;
  std::string error;
  ASSERT_TRUE(sim::parse_accel_option("csv:" + path, &a, &error)) << error;
  EXPECT_NEAR(a.at(0.5).z, 1.5, 1e-12);
  std::remove(path.c_str());
  EXPECT_FALSE(sim::parse_accel_option("csv:" + path, &a, &error));
  EXPECT_EQ(error, path + ": cannot open");
}

TEST(Pulses, SquareAndHalfSineOnOneAxisOnTopOfTheBase) {
  auto a = Acceleration::rest();
  // The fields are axis, amplitude in g, duration and start in seconds. This pulse covers 3.0 s up
  // to but not including 3.4 s and adds to the resting 1 g, giving 4 g.
  a.add(Pulse{Axis::Z, 3.0, 0.4, 3.0, PulseShape::Square});
  // A quarter of the way through, at 1.025 s, the half-sine has reached sin(pi/4) of its -2 g
  // peak.
  a.add(Pulse{Axis::X, -2.0, 0.1, 1.0, PulseShape::HalfSine});
  struct Case {
    double t_s;
    Vec3 want;
  } cases[] = {
      {2.9999, {0, 0, 1}},
      {3.0, {0, 0, 4}},
      {3.3999, {0, 0, 4}},
      {3.4, {0, 0, 1}},  // the square ends after its duration
      {1.0, {0, 0, 1}},
      {1.05, {-2, 0, 1}},  // half-sine: peak in the middle
      {1.025, {-2 * std::sin(M_PI / 4), 0, 1}},
      {1.1, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    const Vec3 v = a.at(c.t_s);
    EXPECT_NEAR(v.x, c.want.x, 1e-9) << c.t_s;
    EXPECT_NEAR(v.y, c.want.y, 1e-9) << c.t_s;
    EXPECT_NEAR(v.z, c.want.z, 1e-9) << c.t_s;
  }
}

TEST(Pulses, OverlappingPulsesAdd) {
  auto a = Acceleration::constant({1, 0, 0});
  a.add(Pulse{Axis::X, 1.0, 1.0, 0.0, PulseShape::Square})
      .add(Pulse{Axis::X, 0.5, 1.0, 0.5, PulseShape::Square});
  // The pulses cover 0 to 1 s and 0.5 to 1.5 s over a base of 1 g: 1 + 1, then 1 + 1 + 0.5, then 1
  // + 0.5.
  EXPECT_DOUBLE_EQ(a.at(0.25).x, 2.0);
  EXPECT_DOUBLE_EQ(a.at(0.75).x, 2.5);
  EXPECT_DOUBLE_EQ(a.at(1.25).x, 1.5);
}

TEST(Noise, RepeatsForASeedAndHasTheAskedRms) {
  auto a = Acceleration::rest().with_noise(0.05, 7);
  auto same = Acceleration::rest().with_noise(0.05, 7);
  auto other = Acceleration::rest().with_noise(0.05, 8);
  // Evaluated in a different order, the same instants give the same values.
  const Vec3 late = same.at_cycles(5000 * 999);
  double sum = 0, sum2 = 0;
  int differ = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const uint64_t t = 5000ull * i;
    const Vec3 v = a.at_cycles(t);
    const Vec3 w = same.at_cycles(t);
    // Equality is exact because the same seed and instant must give the same bits; ASSERT stops at
    // the first mismatch instead of reporting thousands.
    ASSERT_EQ(v.x, w.x);
    ASSERT_EQ(v.z, w.z);
    differ += other.at_cycles(t).x != v.x;
    // The resting 1 g is taken off z so that all three axes contribute pure noise to the sums.
    for (double d : {v.x, v.y, v.z - 1.0}) {
      sum += d;
      sum2 += d * d;
    }
  }
  EXPECT_EQ(late.y, a.at_cycles(5000 * 999).y);
  EXPECT_EQ(differ, n);
  // With 60000 values the mean's standard error is about 0.0002 and that of the RMS about 0.00015,
  // so both tolerances are roughly ten times wider than chance needs.
  EXPECT_NEAR(sum / (3 * n), 0.0, 0.002);
  EXPECT_NEAR(std::sqrt(sum2 / (3 * n)), 0.05, 0.0015);
  // The axes are not copies of each other.
  const Vec3 v = a.at_cycles(12345);
  EXPECT_NE(v.x, v.y);
  EXPECT_NE(v.y, v.z - 1.0);
}

TEST(Noise, FixedValuesForAFixedSeed) {
  // Our own generator: these values must not move with the compiler or the standard library.
  EXPECT_NEAR(sim::gaussian(1, 0), -0.49125875133967029, 1e-12);
  EXPECT_NEAR(sim::gaussian(1, 2), 0.6328082456653481, 1e-12);
  const Vec3 v = Acceleration::rest().with_noise(0.1, 42).at_cycles(5000);
  EXPECT_NEAR(v.x, 0.14139547888411105, 1e-12);
  EXPECT_NEAR(v.y, 0.045878174199501881, 1e-12);
  EXPECT_NEAR(v.z, 1.0035642880407261, 1e-12);
}

TEST(AccelOptions, Accel) {
  Acceleration a;
  std::string error;
  ASSERT_TRUE(sim::parse_accel_option("rest", &a, &error));
  EXPECT_EQ(a.at(3.0).z, 1.0);
  // Parsing into the same object replaces the earlier source: z becomes 0.2, not 1.2.
  ASSERT_TRUE(sim::parse_accel_option("const:0.5,-1,2e-1", &a, &error));
  EXPECT_EQ(a.at(3.0).x, 0.5);
  EXPECT_EQ(a.at(3.0).y, -1.0);
  EXPECT_EQ(a.at(3.0).z, 0.2);
  for (const char* bad :
       {"", "Rest", "const:1,2", "const:1,2,3,4", "const:a,b,c", "csv:", "file"}) {
    EXPECT_FALSE(sim::parse_accel_option(bad, &a, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(AccelOptions, Pulse) {
  Pulse p;
  std::string error;
  // The form is axis:amplitude:duration@start with an optional shape. Times without a unit are
  // milliseconds, and a missing shape means square.
  ASSERT_TRUE(sim::parse_pulse_option("z:3.0:400@3000", &p, &error)) << error;
  EXPECT_EQ(p.axis, Axis::Z);
  EXPECT_EQ(p.amplitude_g, 3.0);
  EXPECT_DOUBLE_EQ(p.duration_s, 0.4);
  EXPECT_DOUBLE_EQ(p.start_s, 3.0);
  EXPECT_EQ(p.shape, PulseShape::Square);
  ASSERT_TRUE(sim::parse_pulse_option("x:-1.5:20ms@1.5s:halfsine", &p, &error)) << error;
  EXPECT_EQ(p.axis, Axis::X);
  EXPECT_EQ(p.amplitude_g, -1.5);
  EXPECT_DOUBLE_EQ(p.duration_s, 0.02);
  EXPECT_DOUBLE_EQ(p.start_s, 1.5);
  EXPECT_EQ(p.shape, PulseShape::HalfSine);
  // These cover a missing start, an unknown axis, amplitude, shape or unit, a missing or negative
  // duration, and a trailing extra field.
  for (const char* bad : {"z:3:400", "w:3:400@0", "z:big:400@0", "z:3:400@0:round", "z:3@0",
                          "z:3:-5@0", "z:3:400@1d", "z:3:400@0:square:x"}) {
    EXPECT_FALSE(sim::parse_pulse_option(bad, &p, &error)) << bad;
    EXPECT_NE(error.find("bad pulse"), std::string::npos) << bad;
  }
}

TEST(AccelOptions, Durations) {
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {{"250ms", 0.25}, {"2s", 2},    {"1.5s", 1.5},
               {"10min", 600},  {"400", 0.4}, {"300us", 0.0003}};
  for (const auto& c : cases) {
    // No case expects -1, so a parser that returned true without storing a result would be caught.
    double s = -1;
    std::string error;
    ASSERT_TRUE(sim::parse_duration(c.text, &s, &error)) << c.text;
    EXPECT_DOUBLE_EQ(s, c.seconds) << c.text;
  }
  // A number is required, the unit must follow it directly, and signs or a second decimal point
  // are refused.
  for (const char* bad : {"", "ms", "2 h", "-1s", "1.5.2s"}) {
    double s = 0;
    std::string error;
    EXPECT_FALSE(sim::parse_duration(bad, &s, &error)) << bad;
  }
}

}  // namespace
