/*
 * Converts between the bytes of a configuration map and the values a user reads or types, driven
 * by the table kFields, whose rows give each field's address, width, kind, limits and substitute.
 * get_raw and set_raw move raw values in and out of a map, format_value and json_value turn them
 * into text, and parse_value turns text back into a raw value. The load rules work on raw values,
 * so a value goes through get_raw before it is judged. The last three functions compare a
 * threshold with the highest magnitude its axis can give. Everything works on arguments and
 * constant tables, so no call depends on an earlier one.
 */
#include "impact/config_map.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "impact/duration.h"

namespace impact::config {

// clang-format off
const std::array<Field, kFieldCount> kFields = {{
    // name                 addr w  kind            unit  checked min  max   excl sub
    {"samples",                0, 1, Kind::kSamples, "",   true,    0,    2, -1,   1},
    {"axis",                   1, 1, Kind::kAxis,    "",   true,    0,    3, -1,   3},
    {"light.enabled",          2, 1, Kind::kFlag,    "",   true,    0,    1, -1,   1},
    {"light.threshold",        3, 1, Kind::kTenths,  "g",  true,    1,  159, -1,  30},
    {"light.delay",            4, 2, Kind::kNumber,  "ms", true,    0, 9999, -1, 100},
    {"light.hold",             6, 1, Kind::kNumber,  "s",  true,    0,   99,  2,  10},
    {"light.inverted",         7, 1, Kind::kFlag,    "",   true,    0,    1, -1,   0},
    {"severe.enabled",         8, 1, Kind::kFlag,    "",   true,    0,    1, -1,   1},
    {"severe.threshold",       9, 1, Kind::kTenths,  "g",  true,   21,  159, -1,  50},
    {"severe.delay",          10, 2, Kind::kNumber,  "ms", true,    0, 9999, -1, 100},
    {"severe.hold",           12, 1, Kind::kNumber,  "s",  true,    1,   99, -1,  10},
    {"severe.inverted",       13, 1, Kind::kFlag,    "",   true,    0,    1, -1,   0},
    // Stored by every save of the device but never loaded or used by it.
    {"tilt.axis",             14, 1, Kind::kNumber,  "",   false,   0,  255, -1,   0},
    {"tilt.enabled",          15, 1, Kind::kNumber,  "",   false,   0,  255, -1,   0},
    {"tilt.threshold",        16, 1, Kind::kNumber,  "",   false,   0,  255, -1,   0},
    {"tilt.delay",            17, 2, Kind::kNumber,  "",   false,   0, 65535, -1,  0},
    {"tilt.inverted",         19, 1, Kind::kNumber,  "",   false,   0,  255, -1,   0},
    {"tilt.rocking_enabled",  20, 1, Kind::kNumber,  "",   false,   0,  255, -1,   0},
}};
// clang-format on

namespace {

// The index is the stored code. parse_value compares these with lower-cased input, so they must
// stay in lower case.
constexpr const char* kAxisNames[4] = {"x", "y", "z", "modulus"};
constexpr uint16_t kSamplesByCode[3] = {5, 10, 15};

// Integer arithmetic keeps the decimal exact: 45 gives "4.5", 159 gives "15.9" and 5 gives "0.5".
std::string tenths(uint16_t raw) {
  return std::to_string(raw / 10) + "." + std::to_string(raw % 10);
}

}  // namespace

// The match is exact, case included. The result points into kFields, so it stays valid for the
// whole run and two lookups of one field give equal pointers; add_assignment relies on that to
// find duplicates.
const Field* find_field(std::string_view name) {
  for (const auto& f : kFields) {
    if (name == f.name) {
      return &f;
    }
  }
  return nullptr;
}

// The bytes stand in address order, two-byte fields high byte first: the pair 0, 100 at addresses
// 4 and 5 is a light.delay of 100 ms. Bytes 0..13 equal the substitutes in kFields, but the tilt
// bytes do not (tilt.threshold is 45 here, its substitute 0), so this map cannot be built from the
// table.
Map factory_map() {
  return {1, 3, 1, 30, 0, 100, 10, 0, 1, 50, 0, 100, 10, 0, 2, 0, 45, 0, 100, 0, 0};
}

uint16_t get_raw(const Field& f, const Map& m) {
  if (f.width == 2) {
    // High byte first: 0x03 followed by 0xE8 reads as 1000.
    return static_cast<uint16_t>(m[f.address] << 8 | m[f.address + 1]);
  }
  return m[f.address];
}

// Nothing is checked here, and a one-byte field keeps just the low 8 bits (300 would be stored as
// 44), so pass a value that parse_value or get_raw produced for the same field.
void set_raw(const Field& f, uint16_t raw, Map& m) {
  if (f.width == 2) {
    m[f.address] = static_cast<uint8_t>(raw >> 8);
    m[f.address + 1] = static_cast<uint8_t>(raw);
  } else {
    m[f.address] = static_cast<uint8_t>(raw);
  }
}

bool valid_on_load(const Field& f, uint16_t raw) {
  if (!f.checked) {
    return true;
  }
  // For light.hold, 0..99 with 2 excluded, 1 and 3 stay but 2 does not. The raw value is unsigned,
  // so an `excluded` of -1 can never match it.
  return raw >= f.min && raw <= f.max && static_cast<int>(raw) != f.excluded;
}

// For example, a stored light.threshold of 0 is below its minimum of 1 and becomes 30, which is
// 3.0 g.
uint16_t loaded_raw(const Field& f, uint16_t raw) {
  return valid_on_load(f, raw) ? raw : f.substitute;
}

bool load_replaces_any(const Map& m) {
  for (const Field& f : kFields) {
    if (!valid_on_load(f, get_raw(f, m))) {
      return true;
    }
  }
  return false;
}

// Takes raw values straight from a map, valid or not, so the two kinds that index a name table
// check the code first. Flags come out as plain numbers.
std::string format_value(const Field& f, uint16_t raw) {
  switch (f.kind) {
    case Kind::kSamples:
      return raw <= 2 ? std::to_string(kSamplesByCode[raw]) : "invalid code " + std::to_string(raw);
    case Kind::kAxis:
      return raw <= 3 ? kAxisNames[raw] : "invalid code " + std::to_string(raw);
    case Kind::kTenths:
      return tenths(raw) + " g";
    case Kind::kFlag:
    case Kind::kNumber:
      break;
  }
  std::string s = std::to_string(raw);
  if (*f.unit) {
    s += std::string(" ") + f.unit;
  }
  return s;
}

// An unknown code becomes null so that the output stays valid JSON; names are quoted, and tenths
// are written as a bare number such as 4.5.
std::string json_value(const Field& f, uint16_t raw) {
  switch (f.kind) {
    case Kind::kSamples:
      return raw <= 2 ? std::to_string(kSamplesByCode[raw]) : "null";
    case Kind::kAxis:
      return raw <= 3 ? std::string("\"") + kAxisNames[raw] + "\"" : "null";
    case Kind::kTenths:
      return tenths(raw);
    case Kind::kFlag:
    case Kind::kNumber:
      break;
  }
  return std::to_string(raw);
}

// The limits come from the table, so messages follow any change made there: light.threshold gives
// "0.1..15.9 g, one decimal" and light.hold gives "0..99 s except 2".
std::string allowed(const Field& f) {
  switch (f.kind) {
    case Kind::kSamples:
      return "5, 10 or 15";
    case Kind::kAxis:
      return "x, y, z or modulus";
    case Kind::kFlag:
      return "on/off, yes/no, true/false or 1/0";
    case Kind::kTenths:
      return tenths(f.min) + ".." + tenths(f.max) + " g, one decimal";
    case Kind::kNumber:
      break;
  }
  std::string s = std::to_string(f.min) + ".." + std::to_string(f.max);
  if (*f.unit) {
    s += std::string(" ") + f.unit;
  }
  if (f.excluded >= 0) {
    s += " except " + std::to_string(f.excluded);
  }
  return s;
}

namespace {

// Changes ASCII letters alone and leaves other bytes as they are, so the UTF-8 superscript two in
// a unit still matches its spelling in kMetresPerSecondSquared.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return o;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whole digits with an optional point and fraction digits: no sign, no exponent, no base.
bool is_decimal(std::string_view s) {
  // The first point splits the text. "5." and ".5" are refused for an empty side, and "1.2.3"
  // because its second point lands among the fraction digits.
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && frac.empty())) {
    return false;
  }
  for (std::string_view part : {whole, frac}) {
    for (char c : part) {
      if (c < '0' || c > '9') {
        return false;
      }
    }
  }
  return true;
}

// Zero means the unit is no time unit; parse_value uses that to choose between its duration branch
// and the others.
uint64_t time_unit_ns(const char* unit) {
  return std::strcmp(unit, "ms") == 0  ? 1000000ull
         : std::strcmp(unit, "s") == 0 ? 1000000000ull
                                       : 0;
}

}  // namespace

namespace {

// Spellings of metres per second squared, compared in lower case.
constexpr const char* kMetresPerSecondSquared[] = {"m/s2", "m/s^2", "m/s\xc2\xb2"};
// Standard gravity: 1 g in m/s².
constexpr double kStandardGravity = 9.80665;

// The comparison is exact, so the unit must already be trimmed and in lower case.
bool is_metres_per_second_squared(const std::string& unit) {
  for (const char* u : kMetresPerSecondSquared) {
    if (unit == u) {
      return true;
    }
  }
  return false;
}

// Letters only: a word that could be a unit, as opposed to digits run together ("0x1E").
bool is_word(const std::string& s) {
  for (char c : s) {
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return !s.empty();
}

}  // namespace

// On success `raw` is set; on refusal it is left alone and `error` is filled. `note` is written
// for m/s² alone, before the range check, so it can be set even when the value is then refused.
bool parse_value(const Field& f, std::string_view text, uint16_t& raw, std::string& error,
                 std::string* note) {
  const std::string_view t = trim(text);
  const std::string given(text);
  const std::string takes = std::string(" (") + f.name + " takes " + allowed(f) + ")";
  // Words first: the kinds whose values are names.
  if (f.kind == Kind::kAxis || f.kind == Kind::kFlag) {
    const std::string w = lower(t);
    int r = -1;
    if (f.kind == Kind::kAxis) {
      for (int code = 0; code < 4; ++code) {
        if (w == kAxisNames[code]) {
          r = code;
        }
      }
    } else if (w == "1" || w == "on" || w == "yes" || w == "true") {
      r = 1;
    } else if (w == "0" || w == "off" || w == "no" || w == "false") {
      r = 0;
    }
    if (r < 0) {
      error = std::string(f.name) + "=" + given + ": expected " + allowed(f);
      return false;
    }
    raw = static_cast<uint16_t>(r);
    return true;
  }
  // A number, then an optional unit in any case ("4.5G", "250MS", "30 m/s2").
  if (!t.empty() && t.front() == '-') {
    // Caught early so that the user reads "is negative" with the allowed range; the digit scan
    // below would stop at the sign and report "not a number".
    error = std::string(f.name) + "=" + given + " is negative: allowed " + allowed(f);
    return false;
  }
  size_t end = 0;
  // "4.5G" splits into "4.5" and "g". "0x1E" splits into "0" and "x1e", which is_word then refuses
  // because of the digit.
  while (end < t.size() && (std::isdigit(static_cast<unsigned char>(t[end])) || t[end] == '.')) {
    ++end;
  }
  const std::string_view number = t.substr(0, end);
  const std::string unit = lower(trim(t.substr(end)));
  const uint64_t field_ns = time_unit_ns(f.unit);
  const bool metric = f.kind == Kind::kTenths && is_metres_per_second_squared(unit);
  // The m/s² spellings contain a slash, which is_word refuses, hence their exemption.
  if (!is_decimal(number) || (!unit.empty() && !metric && !is_word(unit))) {
    error = "not a number: " + given + takes;
    return false;
  }
  // The value in the field's own steps: tenths of g, milliseconds, seconds or units.
  uint64_t value = 0;
  std::string step;
  bool whole = true;
  if (field_ns != 0) {
    uint64_t ns = 0;
    std::string why;
    // A bare number gets the field's own unit first, since the duration parser is told to refuse
    // one without: "250" for light.delay is passed on as "250ms".
    if (!impact::parse_duration_ns(std::string(number) + (unit.empty() ? f.unit : unit),
                                   impact::BareNumber::kRefused, &ns, &why)) {
      error = std::string(f.name) + "=" + given + ": " + f.name + " is a duration in " + f.unit +
              " (" + impact::kDurationForms + ")";
      return false;
    }
    // Both the quotient and the remainder matter: 1,500,000,000 ns in a field of seconds gives 1
    // with a remainder, and is refused below rather than cut to 1 s.
    value = ns / field_ns;
    whole = ns % field_ns == 0;
    step = std::string("1 ") + f.unit;
  } else if (metric) {
    // A value in m/s² rarely falls on a tenth of a g: it is taken to the nearest step, and the
    // note says which.
    const double g = std::strtod(std::string(number).c_str(), nullptr) / kStandardGravity;
    // 30 m/s² is 3.059 g, or 30.59 tenths, which rounds to 31 and is stored as 3.1 g. A huge
    // number skips llround, whose result would not fit, and takes a value above 0xFFFF that the
    // range check refuses.
    value = g < 100000.0 ? static_cast<uint64_t>(std::llround(g * 10.0)) : 1000000;
    if (note != nullptr) {
      char b[96];
      // The cap at 9999 keeps the cast to 16 bits from wrapping; it affects the wording of the
      // note and not the value checked below.
      std::snprintf(b, sizeof b, "%.3f g, taken as %s g", g,
                    tenths(static_cast<uint16_t>(std::min<uint64_t>(value, 9999))).c_str());
      *note = std::string(f.name) + "=" + given + " is " + b;
    }
  } else {
    // A missing unit means the field's own. Fields with an empty unit, such as samples, refuse
    // whatever word follows the number.
    if (!unit.empty() && unit != f.unit) {
      error = std::string(f.name) + "=" + given + ": unknown unit " + unit + takes;
      return false;
    }
    const size_t dot = number.find('.');
    const std::string_view digits = number.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? "" : number.substr(dot + 1);
    // Trailing zeros carry no value, so "4.50" counts as one decimal and "10.0" as a whole number.
    while (!frac.empty() && frac.back() == '0') {
      frac.remove_suffix(1);
    }
    const size_t decimals = f.kind == Kind::kTenths ? 1 : 0;
    // Six digits at most, then one decimal, keep the sum below 10,000,000, so the loop cannot
    // overflow.
    if (digits.size() > 6) {
      value = 1000000;  // far out of every range
    } else {
      for (char c : digits) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      // "4.5" becomes 4 * 10 + 5 = 45. For "4.55" the second decimal is not read here, but `whole`
      // turns false and the value is refused.
      if (decimals == 1) {
        value = value * 10 + (frac.empty() ? 0 : static_cast<uint64_t>(frac[0] - '0'));
      }
    }
    whole = frac.size() <= decimals;
    step = decimals == 1 ? "0.1 g" : "1";
  }
  if (!whole) {
    error = given + ": " + f.name + " has steps of " + step;
    return false;
  }
  uint32_t r = 0;
  // Tested before narrowing, so that a large 64-bit value cannot wrap round into the valid range.
  bool ok = value <= 0xFFFF;
  if (ok && f.kind == Kind::kSamples) {
    // The user gives a count but the device stores its code: "10" becomes 1, and 7 matches no code
    // and is refused. The limits below then apply to the code.
    ok = false;
    for (uint32_t code = 0; code < 3; ++code) {
      if (kSamplesByCode[code] == value) {
        r = code;
        ok = true;
      }
    }
  } else if (ok) {
    r = static_cast<uint32_t>(value);
  }
  if (ok) {
    // Unlike valid_on_load this ignores `checked`, so the tilt fields are held to their limits
    // too, which keeps the value within the field's width.
    ok = r >= f.min && r <= f.max && static_cast<int>(r) != f.excluded;
  }
  if (!ok) {
    error = std::string(f.name) + "=" + given + " is out of range: allowed " + allowed(f);
    return false;
  }
  raw = static_cast<uint16_t>(r);
  return true;
}

// One axis reaches 2048 * 0.0039 = 7.9872 g. Codes from 3 up are treated as the modulus: the root
// of 3 * 2048 * 2048 = 12582912 is cut to 3547 counts, about 13.83 g.
double reachable_g(uint16_t axis) {
  if (axis < 3) {
    return kFullScaleCounts * kCountG;
  }
  // The device's root by odd-number subtraction: the floor of the root, one less for a
  // perfect square.
  const uint64_t s = 3ull * kFullScaleCounts * kFullScaleCounts;
  uint64_t k = 0;
  while ((k + 1) * (k + 1) <= s) {
    ++k;
  }
  if (k * k == s) {
    --k;
  }
  return static_cast<double>(k) * kCountG;
}

bool threshold_unreachable(uint16_t threshold_tenths, uint16_t axis) {
  // Compared in single precision, as the device holds both.
  return !(static_cast<float>(reachable_g(axis)) > static_cast<float>(threshold_tenths) / 10.0f);
}

// An axis code above 3 is named modulus, matching how reachable_g treats it, and this also keeps
// the name lookup within its table.
std::string reach_warning(const Field& threshold, uint16_t threshold_tenths, uint16_t axis) {
  if (!threshold_unreachable(threshold_tenths, axis)) {
    return "";
  }
  char reach[32];
  snprintf(reach, sizeof reach, "%.2f", reachable_g(axis));
  return std::string(threshold.name) + "=" + format_value(threshold, threshold_tenths) +
         " lies above what the device can report on axis " + kAxisNames[axis < 4 ? axis : 3] +
         " (at most " + reach + " g, the sensor's full scale): that alarm can never rise";
}

}  // namespace impact::config
