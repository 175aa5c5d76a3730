/*
 * Turns a logger's CSV text into rows of milliseconds and g. parse_csv() and load_csv() look for a
 * byte-order mark, bring UTF-16 to UTF-8 and feed a Reader one line at a time. Until the columns
 * are settled, Reader::line() tries each line as a header or a first data row; from then on lines
 * go to data_row(), which stores the numbers in the file's own units. Reader::finish() must come
 * last: it settles the units, scales the rows and writes the account. parse_column_map() prepares
 * the column names a caller may pass in.
 */
#include "sim/recording.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

#include "text.h"

namespace sim {
namespace {

using text::fail;
using text::trim;

// kNone means that nothing has stated the unit yet; Reader::finish() replaces it in all four
// columns before it scales the rows.
enum class Unit { kNone, kSeconds, kMillis, kMicros, kIso, kG, kMs2 };

// Where a column's unit came from, for the account of how the file was read.
enum class Said { kAssumed, kHeader, kMap };

struct Column {
  // Position among the fields of a line; -1 while no header field has been matched to the column.
  int index = -1;
  Unit unit = Unit::kNone;
  Said said = Said::kAssumed;
  std::string name;  // as in the header
};

// Sample rates of a motion logger: a time step outside them comes from a misread unit.
constexpr double kMinRateHz = 1;
constexpr double kMaxRateHz = 100000;
// Steps and magnitudes kept for the medians that tell the units: the start of a file shows
// its rate and its rest as well as the whole would, at a fixed cost.
constexpr size_t kMedianSamples = size_t{1} << 16;

const char* const kColumnNames[4] = {"time", "x", "y", "z"};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, and
// the bytes of a UTF-8 character such as "²" are negative where char is signed.
std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Lower case without spaces, quotes and brackets: "Time (s)" -> "times".
std::string key(const std::string& name) {
  std::string k;
  for (char c : trim(name)) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || c == '"' || c == '(' || c == ')' || c == '[' || c == ']') {
      continue;
    }
    k += static_cast<char>(std::tolower(u));
  }
  return k;
}

// Cuts the suffix off only when it is there and leaves *s alone otherwise, so callers can try a
// list of suffixes on the same string and stop at the first hit.
bool strip_suffix(std::string* s, const std::string& suffix) {
  if (s->size() >= suffix.size() &&
      s->compare(s->size() - suffix.size(), suffix.size(), suffix) == 0) {
    s->resize(s->size() - suffix.size());
    return true;
  }
  return false;
}

// A name of the time column, with the unit it states.
bool time_column(std::string k, Unit* unit) {
  // Names that are nothing but a unit come first: stripping "ms" from "ms" below would leave an
  // empty string, which is no name of the time column.
  if (k == "seconds" || k == "sec") {
    *unit = Unit::kSeconds;
    return true;
  }
  if (k == "ms" || k == "millis" || k == "milliseconds") {
    *unit = Unit::kMillis;
    return true;
  }
  *unit = Unit::kNone;
  // No check of the rest is needed here, as the comparison at the end decides: "time_ms" gives
  // "time" and is accepted, "items" gives "ite_"-like leftovers that match nothing.
  for (const char* s : {"_ms", "ms", "[ms]"}) {
    if (strip_suffix(&k, s)) {
      *unit = Unit::kMillis;
      break;
    }
  }
  if (*unit == Unit::kNone) {
    // A final "s" is common in ordinary words, so it counts as seconds only when a known name
    // remains: "times", from "Time (s)", gives "time", while "status" is left whole.
    for (const char* s : {"_s", "_sec", "s"}) {
      std::string t = k;
      if (strip_suffix(&t, s) && (t == "t" || t == "time" || t == "timestamp" || t == "elapsed")) {
        *unit = Unit::kSeconds;
        k = t;
        break;
      }
    }
  }
  strip_suffix(&k, "_");
  return k == "t" || k == "time" || k == "timestamp" || k == "elapsed";
}

// A name of an axis column ("x", "acc_x", "ax", "x_g", "x(m/s^2)" ...): the axis 0..2 or -1.
int axis_column(std::string k, Unit* unit) {
  *unit = Unit::kNone;
  // key() has already removed spaces and brackets, so "X (m/s^2)" arrives as "xm/s^2" and leaves
  // "x".
  for (const char* s : {"m/s^2", "m/s²", "m/s2", "ms^2", "ms2", "mps2", "m_s2", "m/s/s"}) {
    if (strip_suffix(&k, s)) {
      *unit = Unit::kMs2;
      break;
    }
  }
  // Tried only when no m/s² spelling matched. "acc_x_g" becomes "acc_x_" here, then "acc_x", and
  // the prefix loop reduces it to "x".
  if (*unit == Unit::kNone && k.size() > 1 && strip_suffix(&k, "g")) {
    *unit = Unit::kG;
  }
  strip_suffix(&k, "_");
  for (const char* p : {"acceleration_", "accel_", "acc_", "acc", "a_", "a"}) {
    const std::string prefix = p;
    // Exactly one character must follow the prefix, so "accuracy" is not cut down, and "acc_x"
    // matches "acc_" but not "acc".
    if (k.size() == prefix.size() + 1 && k.compare(0, prefix.size(), prefix) == 0) {
      k = k.substr(prefix.size());
      break;
    }
  }
  return k == "x" ? 0 : k == "y" ? 1 : k == "z" ? 2 : -1;
}

// Time and axes have separate lists, so "g" is refused for the time column and "ms" for an axis.
// *out keeps its value when the unit is unknown.
bool unit_of(const std::string& text, bool time, Unit* out) {
  const std::string u = lower(trim(text));
  struct Name {
    const char* text;
    Unit unit;
  };
  static const Name kTime[] = {
      {"s", Unit::kSeconds}, {"ms", Unit::kMillis}, {"us", Unit::kMicros}, {"iso", Unit::kIso}};
  static const Name kAxis[] = {
      {"g", Unit::kG}, {"m/s2", Unit::kMs2}, {"m/s^2", Unit::kMs2}, {"m/s²", Unit::kMs2}};
  for (const Name& n : time ? std::vector<Name>(std::begin(kTime), std::end(kTime))
                            : std::vector<Name>(std::begin(kAxis), std::end(kAxis))) {
    if (u == n.text) {
      *out = n.unit;
      return true;
    }
  }
  return false;
}

const char* unit_text(Unit u) {
  switch (u) {
    case Unit::kSeconds:
      return "s";
    case Unit::kMillis:
      return "ms";
    case Unit::kMicros:
      return "us";
    case Unit::kIso:
      return "ISO 8601";
    case Unit::kG:
      return "g";
    case Unit::kMs2:
      return "m/s^2";
    case Unit::kNone:
      break;
  }
  return "?";
}

// ISO 8601 counts as seconds because data_row() stores such times as seconds since the first row.
double ms_per(Unit u) {
  return u == Unit::kSeconds || u == Unit::kIso ? 1000.0 : u == Unit::kMicros ? 0.001 : 1.0;
}

std::string number(double v, const char* format = "%.3f") {
  char buf[48];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Whole numbers from 100 Hz on, since "%.3g" would print 200000 as 2e+05; below that three
// significant digits keep 12.5 as it is.
std::string rate_text(double hz) {
  return number(hz, hz >= 100 ? "%.0f" : "%.3g");
}

// Fields of one line; a field in double quotes may hold the separator and "" for a quote.
std::vector<std::string> split_fields(const std::string& line, char sep) {
  // Starting with one empty field means that the result is never empty, so line() can look at
  // fields[0] without a check.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == sep && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  // With a semicolon or tab as separator a comma can only be a decimal mark: "10;0,98" gives "10"
  // and "0.98". Header names and quoted fields are changed in the same way.
  if (sep != ',') {
    for (std::string& f : out) {
      std::replace(f.begin(), f.end(), ',', '.');
    }
  }
  return out;
}

// The comma comes last because it may be a decimal mark: "10;0,1;0,2;0,98" has more commas than it
// has separators, and the semicolon must win.
char separator_of(const std::string& line) {
  return line.find('\t') != std::string::npos  ? '\t'
         : line.find(';') != std::string::npos ? ';'
                                               : ',';
}

// Days since 1970-01-01 of a date of the Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March: 0 for March, 155 / 5 = 31 for April, 308 / 5 = 61
  // for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080; 584388 + 135080 - 719468 gives day 0.
  return era * 146097 + doe - 719468;
}

// An instant as whole seconds since 1970 and a fraction, kept apart so that differences of a
// few microseconds survive.
struct Instant {
  int64_t seconds = 0;
  double fraction = 0;
};

// "YYYY-MM-DD[T ]hh:mm:ss[.fff][Z|+hh:mm|-hhmm]".
bool parse_iso8601(const std::string& field, Instant* out) {
  const std::string s = trim(field);
  // Reads exactly n digits from position at; text that ends too soon or holds another character
  // fails, so the callers need no length check of their own.
  auto digits = [&](size_t at, size_t n, int64_t* v) {
    if (at + n > s.size()) {
      return false;
    }
    *v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
        return false;
      }
      *v = *v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test must stay first, as the fixed positions after it are read without further
  // checks. Second 60 is let through for leap seconds and lands on second 0 of the next minute.
  if (s.size() < 19 || !digits(0, 4, &y) || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != ' ') || !digits(11, 2, &h) || s[13] != ':' ||
      !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &sec) || mo < 1 || mo > 12 || d < 1 ||
      d > 31 || h > 23 || mi > 59 || sec > 60) {
    return false;
  }
  size_t at = 19;
  double fraction = 0;
  if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
    double scale = 0.1;
    size_t n = 0;
    for (++at; at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); ++at, ++n) {
      fraction += (s[at] - '0') * scale;
      scale /= 10;
    }
    // A decimal mark with no digit after it is refused.
    if (n == 0) {
      return false;
    }
  }
  int64_t offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int64_t oh = 0, om = 0;
    // Minutes start one place later when the offset has a colon: "+01:00" has them at at + 4,
    // "+0100" at at + 3.
    const size_t m = s.size() > at + 3 && s[at + 3] == ':' ? at + 4 : at + 3;
    if (!digits(at + 1, 2, &oh) || !digits(m, 2, &om)) {
      return false;
    }
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at = m + 2;
  }
  if (at != s.size()) {
    return false;
  }
  // Subtracting the offset gives UTC: 10:15 at +01:00 becomes 09:15. A time without an offset is
  // taken as UTC.
  out->seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  out->fraction = fraction;
  return true;
}

// Works on a copy because nth_element reorders its input. An even count gives the upper of the two
// middle values, 3 for {1, 2, 3, 4}; an empty list gives 0, which finish() reads as "no step
// known".
double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The reader, one line at a time, so that a file streams through it.
class Reader {
 public:
  // The map is held by reference and must outlive the reader.
  Reader(std::string name, const ColumnMap& map) : name_(std::move(name)), map_(map) {}
  bool line(const std::string& text, std::string* error);
  bool finish(Recording* out, std::string* error);
  std::string encoding;  // when not plain UTF-8: said in the account
  size_t size_hint = 0;  // bytes of the whole text, when known: the rows are reserved once

 private:
  std::string where() const { return name_ + ":" + std::to_string(number_) + ": "; }
  // The columns a header line names; "" when all four are there, else what is missing.
  std::string header_columns(const std::vector<std::string>& fields, Column* cols) const;
  bool data_row(const std::string& t, const std::vector<std::string>& fields, std::string* error);
  // The line before the data that was meant as the header lacks a column.
  bool header_error(std::string* error) {
    // where() prints number_, so it is set back to the line that was meant as the header rather
    // than the line at which reading stopped.
    number_ = candidate_.line;
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): the message, once
    return fail(error, where() + "no column for " + candidate_.missing + " in the header \"" +
                           candidate_.text +
                           "\" (names such as time, t_ms, time (s), x, acc_x, x_g, "
                           "x (m/s^2); or name them with --columns)");
  }
  // The step must be above 0, which finish() checks before it calls. A step of 10 is 100 Hz in
  // milliseconds and 0.1 Hz, out of range, in seconds.
  bool rate_in_range(double step, Unit unit) const {
    const double rate = 1000.0 / (step * ms_per(unit));
    return rate >= kMinRateHz && rate <= kMaxRateHz;
  }

  std::string name_;
  const ColumnMap& map_;
  int number_ = 0;
  char sep_ = 0;  // fixed by the header or the first data row
  bool header_seen_ = false;
  Column cols_[4];
  // Fields each data row must have: four without a header, otherwise as many as the header holds,
  // ignored columns included.
  size_t columns_ = 4;
  int skipped_ = 0;  // lines before the header that are no header
  // The last line before the data that looked like a header and was not one.
  struct Candidate {
    int line = 0;
    std::string text, missing;
    size_t fields = 0;
  } candidate_;
  Recording rec_;
  bool iso_ = false;
  Instant first_{};
  std::string first_text_;
  std::vector<double> steps_, magnitudes_;
  size_t bytes_ = 0;      // read so far
  size_t rows_from_ = 0;  // bytes before the first row
};

// Rows read before the table is sized from the length of a row in the text.
constexpr size_t kRowsToEstimate = 1024;

// Matches each field first against the names in the map, then against the usual names. Each column
// takes the first field that fits, so a later duplicate is ignored.
std::string Reader::header_columns(const std::vector<std::string>& fields, Column* cols) const {
  for (int c = 0; c < 4; ++c) {
    cols[c] = Column{};
    // The result of unit_of() is not needed for maps made by parse_column_map(), which has already
    // refused unknown units.
    if (!map_.unit[c].empty()) {
      unit_of(map_.unit[c], c == 0, &cols[c].unit);
      cols[c].said = Said::kMap;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string name = trim(fields[i]);
    bool mapped = false;
    for (int c = 0; c < 4; ++c) {
      if (!map_.name[c].empty() && cols[c].index < 0 && lower(name) == lower(map_.name[c])) {
        cols[c].index = static_cast<int>(i);
        cols[c].name = name;
        mapped = true;
        break;
      }
    }
    // A field named by the map is not searched for a unit: without one in the map, the unit stays
    // open until finish().
    if (mapped) {
      continue;
    }
    Unit u = Unit::kNone;
    const std::string k = key(name);
    int c = -1;
    // A column that the map names is not looked for under its usual names, so a misspelt entry is
    // reported as missing instead of being replaced by another field.
    if (map_.name[0].empty() && cols[0].index < 0 && time_column(k, &u)) {
      c = 0;
    } else if (const int a = axis_column(k, &u);
               a >= 0 && map_.name[a + 1].empty() && cols[a + 1].index < 0) {
      c = a + 1;
    }
    if (c >= 0) {
      cols[c].index = static_cast<int>(i);
      cols[c].name = name;
      if (cols[c].said != Said::kMap && u != Unit::kNone) {
        cols[c].unit = u;
        cols[c].said = Said::kHeader;
      }
    }
  }
  std::string missing;
  for (int c = 0; c < 4; ++c) {
    if (cols[c].index < 0) {
      missing += missing.empty() ? "" : ", ";
      missing += kColumnNames[c];
      if (!map_.name[c].empty()) {
        missing += " (\"" + map_.name[c] + "\" in --columns)";
      }
    }
  }
  return missing;
}

// Takes the next line of the text and returns false, with *error set, at the first one that cannot
// be used. The order of the tests matters: once the header or a first row is known, a line can
// only be data.
bool Reader::line(const std::string& raw, std::string* error) {
  ++number_;
  bytes_ += raw.size() + 1;
  // Moves on with each line until a row is stored, and so ends up as the number of bytes before
  // the first row.
  if (rec_.rows.empty()) {
    rows_from_ = bytes_ - raw.size() - 1;
  }
  if (rec_.rows.size() == kRowsToEstimate && size_hint > bytes_) {
    // The rest of the text in rows of the length seen so far, and a margin: a long recording
    // is then held in one block of about its own size rather than one grown by doubling.
    const double per_row = static_cast<double>(bytes_ - rows_from_) / kRowsToEstimate;
    // With 40-byte rows and 4,000,000 bytes from the first row on, 1025 lines read give 40.04
    // bytes per row, and room for about 101,900 rows is reserved.
    rec_.rows.reserve(
        static_cast<size_t>(static_cast<double>(size_hint - rows_from_) / per_row * 1.02) + 16);
  }
  const std::string t = trim(raw);
  if (t.empty() || t[0] == '#') {
    return true;
  }
  if (header_seen_ || !rec_.rows.empty()) {
    return data_row(t, split_fields(t, sep_), error);
  }
  // Before the header: metadata lines, the header, or the first data row of a file without one.
  const char sep = separator_of(t);
  const std::vector<std::string> fields = split_fields(t, sep);
  Column cols[4];
  const std::string missing = header_columns(fields, cols);
  // Only a line that names all four columns is the header; its separator and field count then hold
  // for the rest of the file.
  if (missing.empty()) {
    header_seen_ = true;
    sep_ = sep;
    columns_ = fields.size();
    std::copy(cols, cols + 4, cols_);
    return true;
  }
  double v = 0;
  Instant instant;
  if (text::parse_number(fields[0], &v) || parse_iso8601(fields[0], &instant)) {
    // Data, and no header seen: a line before it with as many fields was meant as one.
    if (candidate_.line > 0 && candidate_.fields == fields.size()) {
      return header_error(error);
    }
    // Without a header the names in the map can match nothing, so the file is refused rather than
    // read by position against the user's wish.
    if (!map_.empty()) {
      return fail(error, where() +
                             "--columns names columns of a header, and this file has none "
                             "before its first row \"" +
                             t + "\"");
    }
    sep_ = sep;
    // Marking the time as assumed lets data_row() switch to ISO 8601 and finish() try seconds. The
    // axes are set to g outright, so their magnitude is not used to guess the unit.
    for (int c = 0; c < 4; ++c) {
      cols_[c] = Column{c, c == 0 ? Unit::kMillis : Unit::kG, Said::kAssumed, ""};
    }
    return data_row(t, fields, error);
  }
  ++skipped_;
  // A line with a single field, such as a title, cannot have been meant as a header and is just
  // skipped.
  if (fields.size() > 1) {
    candidate_ = {number_, t, missing, fields.size()};
  }
  return true;
}

// Checks and stores one row. Until finish() scales them, t_ms and g hold the values in the file's
// units, and t_ms holds seconds for ISO 8601 times.
bool Reader::data_row(const std::string& t, const std::vector<std::string>& fields,
                      std::string* error) {
  Row r{};
  double v[3] = {0, 0, 0};
  bool ok = fields.size() == columns_;
  // The index is used only when the field count is right, as it could lie outside a shorter line;
  // otherwise the whole line stands in and is not parsed.
  const std::string& time = ok ? fields[static_cast<size_t>(cols_[0].index)] : t;
  Instant instant;
  if (ok && rec_.rows.empty()) {
    // The first row tells numbers from dates, unless the column map said.
    iso_ = cols_[0].unit == Unit::kIso ||
           (cols_[0].said != Said::kMap && parse_iso8601(time, &instant));
    if (iso_) {
      cols_[0].unit = Unit::kIso;
      first_text_ = trim(time);
    }
  }
  if (ok && iso_) {
    ok = parse_iso8601(time, &instant);
    if (ok && rec_.rows.empty()) {
      first_ = instant;
    }
    // The whole seconds are subtracted as integers before the conversion to double, so the large
    // count since 1970 costs the fraction no precision.
    r.t_ms =
        static_cast<double>(instant.seconds - first_.seconds) + instant.fraction - first_.fraction;
  } else if (ok) {
    ok = text::parse_number(time, &r.t_ms);
  }
  for (int a = 0; a < 3 && ok; ++a) {
    ok = text::parse_number(fields[static_cast<size_t>(cols_[a + 1].index)], &v[a]);
  }
  if (!ok) {
    return fail(error, where() + "expected " + std::to_string(columns_) +
                           (iso_ ? " fields" : " numbers") +
                           (header_seen_ ? " as in the header" : " t_ms,x_g,y_g,z_g") + ", got \"" +
                           t + "\"");
  }
  r.g = Vec3{v[0], v[1], v[2]};
  if (!rec_.rows.empty()) {
    const double step = r.t_ms - rec_.rows.back().t_ms;
    // Equal times are allowed, as a table needs only non-decreasing ones. They add no step, so
    // that repeated timestamps do not pull the median to 0.
    if (step < 0) {
      return fail(error, where() + "time " + trim(time) + " is before the previous row's");
    }
    if (step > 0 && steps_.size() < kMedianSamples) {
      steps_.push_back(step);
    }
  }
  // Taken before any conversion, since finish() uses the size of the raw values to tell g from
  // m/s².
  if (magnitudes_.size() < kMedianSamples) {
    magnitudes_.push_back(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
  }
  rec_.rows.push_back(r);
  return true;
}

// Called once, after the last line: it settles the units, converts the rows in place and moves the
// recording into *out, which is written only on success.
bool Reader::finish(Recording* out, std::string* error) {
  if (rec_.rows.empty()) {
    if (candidate_.line > 0) {
      return header_error(error);
    }
    return fail(error, name_ + ": no data rows");
  }
  Recording& rec = rec_;
  // 0 when there is a single row or all rows share one time; the rate checks are then left out and
  // rate_hz is 0.
  const double step = median(steps_);
  Column& time = cols_[0];
  if (time.unit == Unit::kNone) {
    // A median step of 0.01 is read as seconds, 100 Hz, and a step of 10 as milliseconds, also 100
    // Hz.
    time.unit = step > 0 && step < 0.05 ? Unit::kSeconds : Unit::kMillis;
  }
  if (step > 0 && !rate_in_range(step, time.unit)) {
    const std::string as = rate_text(1000.0 / (step * ms_per(time.unit)));
    const Unit other = time.unit == Unit::kSeconds ? Unit::kMillis : Unit::kSeconds;
    const bool assumed = time.said == Said::kAssumed && time.unit != Unit::kIso;
    // A stated unit is never overruled. In a file without a header, a step of 0.005 would be
    // 200000 Hz in milliseconds; in seconds it is 200 Hz, so seconds are taken and a note is left.
    if (!assumed || !rate_in_range(step, other)) {
      return fail(error, name_ + ": a time step of " + number(step, "%.6g") + " " +
                             unit_text(time.unit) + " is a sample rate of " + as +
                             " Hz, outside 1 Hz to 100 kHz (give the unit of the time column, "
                             "e.g. --columns time=NAME:s, :ms or :us)");
    }
    rec.notes.push_back("time column taken in " + std::string(unit_text(other)) + ": in " +
                        unit_text(time.unit) + " its step of " + number(step, "%.6g") +
                        " would be a sample rate of " + as + " Hz");
    time.unit = other;
  }
  rec.time_in_seconds = time.unit == Unit::kSeconds || time.unit == Unit::kIso;
  bool axes_said = false;
  for (int a = 1; a < 4; ++a) {
    axes_said = axes_said || cols_[a].unit != Unit::kNone;
  }
  // Gravity keeps the median near 1 for a logger at rest in g and near 9.81 in m/s², so 4
  // separates the two. It counts only when no axis has a unit.
  const bool ms2_at_rest = median(magnitudes_) > 4;
  rec.accel_in_ms2 = axes_said ? cols_[1].unit == Unit::kMs2 : ms2_at_rest;
  const double to_ms = ms_per(time.unit);
  rec.rate_hz = step > 0 ? 1000.0 / (step * to_ms) : 0;
  bool ms2[3];
  for (int a = 0; a < 3; ++a) {
    Column& c = cols_[a + 1];
    if (c.unit == Unit::kNone) {
      c.unit = rec.accel_in_ms2 ? Unit::kMs2 : Unit::kG;
    }
    ms2[a] = c.unit == Unit::kMs2;
  }
  // Runs once, after all units are settled; the axes are converted one by one because a header may
  // give them different units.
  for (Row& r : rec.rows) {
    r.t_ms *= to_ms;
    double* v[3] = {&r.g.x, &r.g.y, &r.g.z};
    for (int a = 0; a < 3; ++a) {
      *v[a] = ms2[a] ? *v[a] / kStandardGravity : *v[a];
    }
  }
  // Already in milliseconds here; it is 0 for ISO 8601 times, which were stored relative to the
  // first row.
  rec.start_ms = rec.rows.front().t_ms;
  // The account: one line, as the report and standard error give it.
  static const char* const kSaid[] = {"assumed", "from the header", "from --columns"};
  std::string how = "columns";
  if (!header_seen_) {
    how += " by position (no header): t_ms, x_g, y_g, z_g";
  }
  if (header_seen_) {
    const auto unit = [&](const Column& c) {
      return std::string(" in ") + unit_text(c.unit) + " (" + kSaid[static_cast<int>(c.said)] + ")";
    };
    how += " time = \"" + cols_[0].name + "\"" + unit(cols_[0]);
    // When the three axes agree in unit and in its source, the unit is given once, after z, to
    // keep the account short.
    const bool alike = cols_[1].unit == cols_[2].unit && cols_[2].unit == cols_[3].unit &&
                       cols_[1].said == cols_[2].said && cols_[2].said == cols_[3].said;
    for (int c = 1; c < 4; ++c) {
      how += std::string(", ") + kColumnNames[c] + " = \"" + cols_[c].name + "\"" +
             (alike && c < 3 ? "" : unit(cols_[c]));
    }
  }
  how += "; " + (rec.rate_hz > 0 ? rate_text(rec.rate_hz) + " Hz" : "a single row") + ", " +
         std::to_string(rec.rows.size()) + " rows, " +
         number((rec.rows.back().t_ms - rec.start_ms) / 1000.0) + " s long, first row at " +
         (iso_ ? first_text_ + " (time 0)" : number(rec.start_ms / 1000.0) + " s");
  if (skipped_ > 0) {
    how += "; " + std::to_string(skipped_) + " line" + (skipped_ > 1 ? "s" : "") +
           " before the header skipped";
  }
  if (!encoding.empty()) {
    how += "; " + encoding;
  }
  rec.how = how;
  *out = std::move(rec);
  return true;
}

bool parse_lines(std::istream& in, Reader* reader, Recording* out, std::string* error) {
  std::string line;
  while (std::getline(in, line)) {
    if (!reader->line(line, error)) {
      return false;
    }
  }
  return reader->finish(out, error);
}

// UTF-16 text as UTF-8 (characters beyond the first plane become '?': no column name or
// number needs them).
std::string utf8_of_utf16(const std::string& bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // Takes two bytes at a time; an odd byte at the end is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<uint8_t>(bytes[i + (big_endian ? 1 : 0)]);
    const auto hi = static_cast<uint8_t>(bytes[i + (big_endian ? 0 : 1)]);
    const unsigned c = static_cast<unsigned>(hi) << 8 | lo;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two-byte form: 0x00B2, the "²" of "m/s²", becomes C2 B2, so a UTF-16 header can match the
      // UTF-8 unit names above.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c < 0xE000) {
      out += '?';
      // A high half, below 0xDC00, skips the unit that follows, so a pair gives one '?'; a low
      // half on its own gives one too.
      i += c < 0xDC00 ? 2 : 0;  // the low half of the pair goes with it
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The encoding a file's first bytes announce.
struct Encoding {
  size_t mark = 0;  // bytes of the byte-order mark
  bool utf16 = false, big_endian = false;
  const char* name = "";
};
Encoding encoding_of(const char* head, size_t n) {
  // Positions past the end read as 0, so a text shorter than a mark is handled like one without.
  const auto b = [&](size_t i) { return i < n ? static_cast<uint8_t>(head[i]) : 0; };
  if (n >= 2 && b(0) == 0xFF && b(1) == 0xFE) {
    return {2, true, false, "UTF-16 (little-endian)"};
  }
  if (n >= 2 && b(0) == 0xFE && b(1) == 0xFF) {
    return {2, true, true, "UTF-16 (big-endian)"};
  }
  if (n >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
    return {3, false, false, "UTF-8 with a byte-order mark"};
  }
  return {};
}

// For text held in memory: cuts off the mark, which would otherwise stick to the first column
// name, and converts UTF-16. size_hint stays 0, so no rows are reserved ahead.
bool parse_text(const std::string& text, Reader* reader, Recording* out, std::string* error) {
  const Encoding e = encoding_of(text.data(), text.size());
  reader->encoding = e.name;
  std::istringstream in(e.utf16 ? utf8_of_utf16(text.substr(e.mark), e.big_endian)
                                : text.substr(e.mark));
  return parse_lines(in, reader, out, error);
}

}  // namespace

// Checks all entries before *out is written, so a refused text leaves the caller's map as it was.
bool parse_column_map(const std::string& text, ColumnMap* out, std::string* error) {
  const std::string usage =
      "expected COLUMN=NAME[:UNIT],... with COLUMN time, x, y or z, e.g. "
      "time=Zeit:s,x=ax:m/s2,y=ay:m/s2,z=az:m/s2";
  const auto refuse = [&](const std::string& item) {
    std::string why = usage;
    why += ": \"" + item + '"';
    return fail(error, why);
  };
  ColumnMap map;
  for (const std::string& item : text::split(text, ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return refuse(item);
    }
    const std::string column = lower(trim(item.substr(0, eq)));
    std::string name = item.substr(eq + 1);
    // The last colon separates the unit, so a name may hold one if a unit follows: "time=T:1:s"
    // gives the name "T:1" in seconds.
    const size_t colon = name.rfind(':');
    std::string unit = colon == std::string::npos ? "" : trim(name.substr(colon + 1));
    name = trim(colon == std::string::npos ? name : name.substr(0, colon));
    // The position in kColumnNames is also the index into the map's name and unit arrays; 4 means
    // that the column is unknown.
    const auto c = std::find(std::begin(kColumnNames), std::end(kColumnNames), column) -
                   std::begin(kColumnNames);
    if (c == 4 || name.empty()) {
      return refuse(item);
    }
    if (!map.name[c].empty()) {
      return fail(error, "column " + column + " named twice");
    }
    Unit u = Unit::kNone;
    if (!unit.empty() && !unit_of(unit, c == 0, &u)) {
      std::string why = "unknown unit \"" + unit;
      why += "\" for " + column;
      why += c == 0 ? " (s, ms, us or iso)" : " (g or m/s2)";
      return fail(error, why);
    }
    map.name[c] = name;
    map.unit[c] = unit;
  }
  *out = map;
  return true;
}

bool parse_csv(const std::string& text, const std::string& name, Recording* out, std::string* error,
               const ColumnMap& columns) {
  Reader reader(name, columns);
  return parse_text(text, &reader, out, error);
}

bool load_csv(const std::string& path, Recording* out, std::string* error,
              const ColumnMap& columns) {
  // Binary mode keeps the bytes as they are, which UTF-16 and the byte positions used below rely
  // on.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return fail(error, path + ": cannot open");
  }
  Reader reader(path, columns);
  char head[3] = {0, 0, 0};
  f.read(head, 3);
  const Encoding e = encoding_of(head, static_cast<size_t>(f.gcount()));
  // Reading 3 bytes from a shorter file sets the end and failure flags, and with those set the
  // later seeks and reads would fail.
  f.clear();
  if (e.utf16) {
    // UTF-16 is rare and small enough to convert whole.
    f.seekg(0);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    return parse_text(bytes.str(), &reader, out, error);
  }
  // UTF-8 streams through line by line: the rows are the one copy held.
  reader.encoding = e.name;
  f.seekg(0, std::ios::end);
  // tellg() gives -1 on failure; it becomes 0, which turns the reservation in line() off.
  reader.size_hint = static_cast<size_t>(std::max<std::streamoff>(0, f.tellg()));
  // Back from the end to the first byte after the mark, so that the first line starts with its
  // text.
  f.seekg(static_cast<std::streamoff>(e.mark));
  return parse_lines(f, &reader, out, error);
}

}  // namespace sim
