#include "duration.h"

#include <stdio.h>

#include <limits>

namespace impact_sim {

namespace {

bool unit_cycles(std::string_view unit, Cycles* cycles) {
  if (unit.empty() || unit == "ms") {
    *cycles = kCyclesPerMs;
  } else if (unit == "us") {
    *cycles = kCyclesPerUs;
  } else if (unit == "s") {
    *cycles = kCyclesPerSecond;
  } else if (unit == "min") {
    *cycles = 60 * kCyclesPerSecond;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool parse_duration(std::string_view text, Cycles* out, std::string* error) {
  size_t i = 0;
  // Integer and fraction are kept apart so that "1.5s" is exact, with no floating point.
  uint64_t whole = 0;
  bool digits = false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max() / 10;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (whole > kMax / 100) {
      *error = "duration too large: " + std::string(text);
      return false;
    }
    whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    digits = true;
    ++i;
  }
  uint64_t frac = 0;
  uint64_t frac_scale = 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits beyond nanosecond precision cannot change the result in cycles.
      if (frac_scale < 1000000000) {
        frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
        frac_scale *= 10;
      }
      digits = true;
      ++i;
    }
  }
  if (!digits) {
    *error = "not a duration: \"" + std::string(text) + "\" (write e.g. 250ms, 2s, 1.5s, 10min)";
    return false;
  }
  Cycles unit = 0;
  if (!unit_cycles(text.substr(i), &unit)) {
    *error = "unknown time unit in \"" + std::string(text) + "\" (use us, ms, s or min)";
    return false;
  }
  if (whole > std::numeric_limits<uint64_t>::max() / unit / 2) {
    *error = "duration too large: " + std::string(text);
    return false;
  }
  *out = whole * unit + (frac * unit + frac_scale / 2) / frac_scale;
  return true;
}

std::string format_time(Cycles t) {
  const uint64_t micros = t / kCyclesPerUs;
  char buf[40];
  snprintf(buf, sizeof buf, "%llu.%06llu s", static_cast<unsigned long long>(micros / 1000000),
           static_cast<unsigned long long>(micros % 1000000));
  return buf;
}

}  // namespace impact_sim
