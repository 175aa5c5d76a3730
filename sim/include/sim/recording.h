// Recorded motion in the CSV that accelerometer loggers write.
//
// One row per sample: a time column and the three axes. Separators: comma, semicolon or tab
// (with a semicolon or a tab, a decimal comma is read as a point). Blank lines and lines
// starting with '#' are skipped. The first other line may be a header naming the columns;
// names are matched without regard to case, spaces or brackets:
//   time:  t, time, timestamp, elapsed, seconds, ms, optionally with a unit: "time (s)",
//          "t_ms", "time [ms]", "seconds"
//   axes:  x, y, z, ax, acc_x, accel_x, acceleration_x, x_g, "x (m/s^2)", "ax [m/s²]", x_ms2 ...
// A header may hold other columns too (a temperature, a magnitude); they are ignored. Without
// a header the file holds exactly four columns: t_ms, x_g, y_g, z_g.
// Units: taken from the header names where they say one; otherwise a time column whose median
// step is below 0.05 is in seconds (20 Hz and more), else in milliseconds, and axes whose
// median magnitude exceeds 4 are in m/s² (a logger at rest reads 1 g, or 9.81 m/s²).
#pragma once

#include <string>
#include <vector>

#include "sim/acceleration.h"

namespace sim {

struct Recording {
  std::vector<Row> rows;  // in ms and g, whatever the file used
  double rate_hz = 0;     // from the median step of the time column (0 for a single row)
  bool time_in_seconds = false;
  bool accel_in_ms2 = false;
};

// Errors read "<name>:<line>: <reason>" or "<name>: <reason>".
bool parse_csv(const std::string& text, const std::string& name, Recording* out,
               std::string* error);
bool load_csv(const std::string& path, Recording* out, std::string* error);

constexpr double kStandardGravity = 9.80665;  // m/s² per g

}  // namespace sim
