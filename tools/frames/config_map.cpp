#include "impact/config_map.h"

#include <cstring>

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

constexpr const char* kAxisNames[4] = {"x", "y", "z", "modulus"};
constexpr uint16_t kSamplesByCode[3] = {5, 10, 15};

std::string tenths(uint16_t raw) {
  return std::to_string(raw / 10) + "." + std::to_string(raw % 10);
}

// Unsigned decimal without sign or fill; false on anything else or above `limit`.
bool parse_uint(std::string_view s, uint32_t limit, uint32_t& out) {
  if (s.empty() || s.size() > 6) {
    return false;
  }
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > limit) {
    return false;
  }
  out = v;
  return true;
}

// "4.5", "4", "4.50" -> tenths; more than one significant decimal is refused.
bool parse_tenths(std::string_view s, uint32_t& out) {
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  uint32_t w = 0;
  if (!parse_uint(whole, 1000, w)) {
    return false;
  }
  uint32_t d = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (frac.empty()) {
      return false;
    }
    for (size_t i = 0; i < frac.size(); ++i) {
      if (frac[i] < '0' || frac[i] > '9') {
        return false;
      }
      if (i > 0 && frac[i] != '0') {
        return false;
      }
    }
    d = static_cast<uint32_t>(frac[0] - '0');
  }
  out = w * 10 + d;
  return true;
}

std::string_view strip_unit(std::string_view s, const char* unit) {
  const size_t n = std::strlen(unit);
  if (n > 0 && s.size() > n && s.substr(s.size() - n) == unit) {
    s.remove_suffix(n);
    while (!s.empty() && s.back() == ' ') {
      s.remove_suffix(1);
    }
  }
  return s;
}

}  // namespace

const Field* find_field(std::string_view name) {
  for (const auto& f : kFields) {
    if (name == f.name) {
      return &f;
    }
  }
  return nullptr;
}

Map factory_map() {
  return {1, 3, 1, 30, 0, 100, 10, 0, 1, 50, 0, 100, 10, 0, 2, 0, 45, 0, 100, 0, 0};
}

uint16_t get_raw(const Field& f, const Map& m) {
  if (f.width == 2) {
    return static_cast<uint16_t>(m[f.address] << 8 | m[f.address + 1]);
  }
  return m[f.address];
}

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
  return raw >= f.min && raw <= f.max && static_cast<int>(raw) != f.excluded;
}

uint16_t loaded_raw(const Field& f, uint16_t raw) {
  return valid_on_load(f, raw) ? raw : f.substitute;
}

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

std::string allowed(const Field& f) {
  switch (f.kind) {
    case Kind::kSamples:
      return "5, 10 or 15";
    case Kind::kAxis:
      return "x, y, z or modulus";
    case Kind::kFlag:
      return "0 or 1";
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

bool parse_value(const Field& f, std::string_view text, uint16_t& raw, std::string& error) {
  const std::string_view v = strip_unit(text, f.unit);
  bool ok = false;
  uint32_t r = 0;
  switch (f.kind) {
    case Kind::kSamples: {
      uint32_t n = 0;
      if (parse_uint(v, 15, n)) {
        for (uint32_t code = 0; code < 3; ++code) {
          if (kSamplesByCode[code] == n) {
            r = code;
            ok = true;
          }
        }
      }
      break;
    }
    case Kind::kAxis:
      for (uint32_t code = 0; code < 4; ++code) {
        if (v == kAxisNames[code]) {
          r = code;
          ok = true;
        }
      }
      break;
    case Kind::kFlag:
      if (v == "1" || v == "on" || v == "yes" || v == "true") {
        r = 1;
        ok = true;
      } else if (v == "0" || v == "off" || v == "no" || v == "false") {
        r = 0;
        ok = true;
      }
      break;
    case Kind::kTenths:
      ok = parse_tenths(v, r) && r <= 0xFFFF;
      break;
    case Kind::kNumber:
      ok = parse_uint(v, 0xFFFF, r);
      break;
  }
  if (ok) {
    ok = r >= f.min && r <= f.max && static_cast<int>(r) != f.excluded;
  }
  if (!ok) {
    error =
        std::string(f.name) + "=" + std::string(text) + " is out of range: allowed " + allowed(f);
    return false;
  }
  raw = static_cast<uint16_t>(r);
  return true;
}

}  // namespace impact::config
