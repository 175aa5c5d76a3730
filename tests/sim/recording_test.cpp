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
