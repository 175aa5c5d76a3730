// Recorded motion in the CSV that accelerometer loggers write.
//
// One row per sample: a time column and the three axes. Separators: comma, semicolon or tab
// (with a semicolon or a tab, a decimal comma is read as a point). Fields may be quoted
// ("0.5", as spreadsheet programs write them). The text may be UTF-8, with or without a
// byte-order mark, or UTF-16 with its byte-order mark. Blank lines and lines starting with '#'
// are skipped, and so are lines of metadata before the header (a logger's name, its serial
// number, a start date). The header names the columns; names are matched without regard to
// case, spaces or brackets:
//   time:  t, time, timestamp, elapsed, seconds, ms, optionally with a unit: "time (s)",
//          "t_ms", "time [ms]", "seconds"
//   axes:  x, y, z, ax, acc_x, accel_x, acceleration_x, x_g, "x (m/s^2)", "ax [m/s²]", x_ms2 ...
// A column map names columns the reader does not know, with their units. A header may hold
// other columns too (a temperature, a magnitude); they are ignored. Without a header the file
// holds exactly four columns: t_ms, x_g, y_g, z_g.
// Time: a number, or an ISO 8601 date and time ("2026-12-18T10:15:30.125Z", also with a space
// for the T and with an offset such as +01:00), taken relative to the first row.
// Units: taken from the column map or the header names where they say one; otherwise a time
// column whose median step is below 0.05 is in seconds (20 Hz and more), else in milliseconds,
// and axes whose median magnitude exceeds 4 are in m/s² (a logger at rest reads 1 g, or
// 9.81 m/s²). A time step that gives a sample rate outside 1 Hz to 100 kHz in the unit stated
// is refused; in the unit assumed, the other unit is taken when it gives such a rate (with a
// note), otherwise the file is refused.
#pragma once

#include <string>
#include <vector>

#include "sim/acceleration.h"

namespace sim {

struct Recording {
  std::vector<Row> rows;  // in ms (as in the file's time column) and g, whatever the file used
  double rate_hz = 0;     // from the median step of the time column (0 for a single row)
  bool time_in_seconds = false;
  bool accel_in_ms2 = false;
  double start_ms = 0;             // time of the first row (0 for ISO 8601 timestamps)
  std::string how;                 // how the file was read: columns, units, rate, duration, start
  std::vector<std::string> notes;  // what was assumed and deserves a warning
};

// Columns named by the user for headers the reader does not know: "time=Zeit:s,x=ax:m/s2".
// Any of time, x, y and z; a unit is optional: s, ms, us or iso for the time, g or m/s2 for
// an axis. Names are matched as written, without regard to case or quotes.
struct ColumnMap {
  std::string name[4];  // time, x, y, z; "" finds the column by its usual names
  std::string unit[4];  // "" when not given
  bool empty() const {
    return name[0].empty() && name[1].empty() && name[2].empty() && name[3].empty();
  }
};
bool parse_column_map(const std::string& text, ColumnMap* out, std::string* error);

// Errors read "<name>:<line>: <reason>" or "<name>: <reason>".
bool parse_csv(const std::string& text, const std::string& name, Recording* out, std::string* error,
               const ColumnMap& columns = {});
// Reads the file as it streams in: the rows are the only copy of the recording held.
bool load_csv(const std::string& path, Recording* out, std::string* error,
              const ColumnMap& columns = {});

constexpr double kStandardGravity = 9.80665;  // m/s² per g

}  // namespace sim
