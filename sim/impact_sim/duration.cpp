#include "duration.h"

#include <stdio.h>

#include <cmath>

#include "sim/acceleration.h"

namespace impact_sim {

bool parse_duration(std::string_view text, Cycles* out, std::string* error) {
  double seconds = 0;
  if (!sim::parse_duration(std::string(text), &seconds, error)) {
    return false;
  }
  // Also keeps "nan", "inf" and runaway exponents out of the cycle count.
  constexpr double kMaxSeconds = 1e9;  // some 30 years of device time
  if (!(seconds >= 0 && seconds <= kMaxSeconds)) {
    *error = "duration out of range: \"" + std::string(text) + "\"";
    return false;
  }
  *out = static_cast<Cycles>(std::llround(seconds * kCyclesPerSecond));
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
