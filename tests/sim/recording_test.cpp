// Recorded motion as loggers write it: header names, units, separators, the sample rate.
#include "sim/recording.h"

#include <gtest/gtest.h>

namespace {

TEST(Recording, HeaderNamesAndUnitsGiveMillisecondsAndG) {
  struct Case {
    const char* text;
    double t1_ms;  // time of the second row
    double z1_g;   // z of the second row
    double rate_hz;
  } cases[] = {
      // today's form, no header: t_ms, x_g, y_g, z_g
      {"0,0,0,1\n2,0,0,3\n4,0,0,1\n", 2, 3, 500},
      {"time (s),x (g),y (g),z (g)\n0,0,0,1\n0.000625,0,0,3\n0.00125,0,0,1\n", 0.625, 3, 1600},
      {"t_ms;acc_x;acc_y;acc_z\n0;0;0;1\n1,5;0;0;2,5\n3;0;0;1\n", 1.5, 2.5, 1000.0 / 1.5},
      // columns in another order, an extra column, m/s² in the names
      {"temp,Z [m/s^2],Y [m/s^2],X [m/s^2],Timestamp [ms]\n20,9.80665,0,0,0\n"
       "20,19.6133,0,0,10\n20,9.80665,0,0,20\n",
       10, 2, 100},
      // units left unsaid: seconds from the step, m/s² from the magnitude at rest
      {"time\tax\tay\taz\n0\t0\t0\t9.81\n0.001\t0\t0\t29.42\n0.002\t0\t0\t9.81\n", 1,
       29.42 / 9.80665, 1000},
      {"Time,X,Y,Z\n0,0,0,1\n5,0,0,2\n10,0,0,1\n", 5, 2, 200},
  };
  for (const auto& c : cases) {
    sim::Recording r;
    std::string error;
    ASSERT_TRUE(sim::parse_csv(c.text, "r.csv", &r, &error)) << c.text << ": " << error;
    ASSERT_EQ(r.rows.size(), 3u) << c.text;
    EXPECT_NEAR(r.rows[1].t_ms, c.t1_ms, 1e-9) << c.text;
    EXPECT_NEAR(r.rows[1].g.z, c.z1_g, 1e-9) << c.text;
    EXPECT_NEAR(r.rows[0].g.x + r.rows[0].g.y, 0, 1e-12) << c.text;
    EXPECT_NEAR(r.rate_hz, c.rate_hz, 1e-6) << c.text;
  }
}

TEST(Recording, AHeaderWithoutTheFourColumnsOrARowThatDoesNotFitIsRefused) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"time,x,y\n0,0,0\n", "r.csv:1: no column for z in the header \"time,x,y\""},
      {"# logger 7\nsample,x,y,z\n", "r.csv:2: no column for time in the header \"sample,x,y,z\""},
      {"t_ms,x,y,z,temp\n0,0,0,1,20\n1,0,0,1\n",
       "r.csv:3: expected 5 numbers as in the header, got \"1,0,0,1\""},
      {"time_s,x,y,z\n0.5,0,0,1\n0.4,0,0,1\n", "r.csv:3: time 0.4 is before the previous row's"},
  };
  for (const auto& c : cases) {
    sim::Recording r;
    std::string error;
    EXPECT_FALSE(sim::parse_csv(c.text, "r.csv", &r, &error)) << c.text;
    EXPECT_EQ(error.substr(0, error.find(" (names")), c.error);
  }
}

}  // namespace

namespace {

// Times (ms) and z (g) of every row.
std::vector<std::pair<double, double>> tz(const sim::Recording& r) {
  std::vector<std::pair<double, double>> out;
  for (const sim::Row& row : r.rows) {
    out.push_back({row.t_ms, row.g.z});
  }
  return out;
}

TEST(Recording, LoggerFormsQuotesDatesMetadataAndAColumnMap) {
  sim::ColumnMap zeit;
  std::string error;
  ASSERT_TRUE(sim::parse_column_map("time=Zeit:s, z=Beschl Z:m/s2", &zeit, &error)) << error;
  const std::string utf16 = std::string("\xFF\xFE", 2) +
                            std::string("t\0,\0x\0,\0y\0,\0z\0\n\0", 16) +
                            std::string("0\0,\0000\0,\0000\0,\0001\0\n\0", 16) +
                            std::string("5\0,\0000\0,\0000\0,\0002\0\n\0", 16);
  struct Case {
    std::string text;
    sim::ColumnMap map;
    std::vector<std::pair<double, double>> want;
    const char* how;  // a part of the account
  } cases[] = {
      // Quoted fields, a separator inside quotes, metadata lines before the header.
      {"Device;\"MSR 165\"\nStart;2026-12-18\n\"Time [ms]\";\"X\";\"Y\";\"Z\";\"note\"\n"
       "\"0\";\"0\";\"0\";\"1,5\";\"a;b\"\n\"2,5\";\"0\";\"0\";\"2\";\"\"\n",
       {},
       {{0, 1.5}, {2.5, 2}},
       "2 lines before the header skipped"},
      // ISO 8601 with offsets, relative to the first row (22:59:59.999 and 23:00:00.001 UTC).
      {"timestamp,x,y,z\n2026-12-18T23:59:59.999+01:00,0,0,1\n2026-12-18 23:00:00.001Z,0,0,2\n",
       {},
       {{0, 1}, {2, 2}},
       "first row at 2026-12-18T23:59:59.999+01:00 (time 0)"},
      {"timestamp,x,y,z\n2026-12-18T10:00:00+0100,0,0,1\n2026-12-18T09:00:00.5Z,0,0,2\n",
       {},
       {{0, 1}, {500, 2}},
       "time = \"timestamp\" in ISO 8601"},
      // Names the reader does not know, with units; the other columns found as usual.
      {"Zeit,ax,ay,Beschl Z\n0,0,0,9.80665\n0.01,0,0,19.6133\n",
       zeit,
       {{0, 1}, {10, 2}},
       "z = \"Beschl Z\" in m/s^2 (from --columns)"},
      {utf16, {}, {{0, 1}, {5, 2}}, "UTF-16 (little-endian)"},
  };
  for (const Case& c : cases) {
    sim::Recording r;
    ASSERT_TRUE(sim::parse_csv(c.text, "r.csv", &r, &error, c.map)) << c.text << ": " << error;
    ASSERT_EQ(tz(r).size(), c.want.size()) << c.text;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR(tz(r)[i].first, c.want[i].first, 1e-6) << c.text;
      EXPECT_NEAR(tz(r)[i].second, c.want[i].second, 1e-9) << c.text;
    }
    EXPECT_NE(r.how.find(c.how), std::string::npos) << r.how;
  }
}

// The unit of the time column against the sample rate it gives: a stated unit is believed or
// the file refused; an assumed one gives way to the other when that makes sense.
TEST(Recording, ATimeStepOutsideALoggersRatesIsReadInTheOtherUnitOrRefused) {
  struct Case {
    const char* text;
    double rate_hz;  // 0: refused
    const char* said;
  } cases[] = {
      {"0,0,0,1\n0.001,0,0,1\n0.002,0,0,1\n", 1000,
       "time column taken in s: in ms its step of 0.001 would be a sample rate of 1000000 Hz"},
      {"time,x,y,z\n0,0,0,1\n2000,0,0,1\n", 0,
       "r.csv: a time step of 2000 ms is a sample rate of 0.5 Hz, outside 1 Hz to 100 kHz"},
      {"t_ms,x,y,z\n0,0,0,1\n0.001,0,0,1\n", 0,
       "r.csv: a time step of 0.001 ms is a sample rate of 1000000 Hz, outside 1 Hz to 100 kHz"},
      {"t_ms,x,y,z\n0,0,0,1\n0.01,0,0,1\n", 100000, ""},  // the edge is in
  };
  for (const Case& c : cases) {
    sim::Recording r;
    std::string error;
    const bool ok = sim::parse_csv(c.text, "r.csv", &r, &error);
    EXPECT_EQ(ok, c.rate_hz > 0) << c.text << ": " << error;
    if (ok) {
      EXPECT_NEAR(r.rate_hz, c.rate_hz, 1e-6) << c.text;
      EXPECT_EQ(r.notes.empty() ? "" : r.notes[0], c.said) << c.text;
    } else {
      EXPECT_EQ(error.substr(0, error.find(" (give")), c.said) << c.text;
    }
  }
}

TEST(Recording, AColumnMapOrADateThatDoesNotFitIsRefused) {
  struct Case {
    const char* map;
    const char* text;
    const char* error;
  } cases[] = {
      {"time=Zeit", "Uhrzeit,x,y,z\n0,0,0,1\n",
       "r.csv:1: no column for time (\"Zeit\" in --columns) in the header \"Uhrzeit,x,y,z\""},
      {"time=Zeit", "0,0,0,1\n", "r.csv:1: --columns names columns of a header"},
      {"", "timestamp,x,y,z\n2026-12-18T10:00:00Z,0,0,1\n2026-12-18T10:00:61Z,0,0,1\n",
       "r.csv:3: expected 4 fields as in the header, got \"2026-12-18T10:00:61Z,0,0,1\""},
      {"", "Logger 7\nSerial 4711\n", "r.csv: no data rows"},
  };
  for (const Case& c : cases) {
    sim::ColumnMap map;
    std::string error;
    ASSERT_TRUE(sim::parse_column_map(c.map, &map, &error) || *c.map == 0) << error;
    sim::Recording r;
    EXPECT_FALSE(sim::parse_csv(c.text, "r.csv", &r, &error, map)) << c.text;
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.text;
  }
  for (const auto& [text, error] : std::vector<std::pair<const char*, const char*>>{
           {"speed=v", "expected COLUMN=NAME[:UNIT]"},
           {"x=ax:km/h", "unknown unit \"km/h\" for x (g or m/s2)"},
           {"x=a,x=b", "column x named twice"}}) {
    sim::ColumnMap map;
    std::string why;
    EXPECT_FALSE(sim::parse_column_map(text, &map, &why)) << text;
    EXPECT_EQ(why.substr(0, std::string(error).size()), error) << text;
  }
}

}  // namespace
