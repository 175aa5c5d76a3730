/*
 * Converts between written durations and cycles of the simulated clock, going through nanoseconds
 * on the way in and whole microseconds on the way out.
 */
#include "duration.h"

#include <stdio.h>

namespace impact_sim {

bool parse_duration(std::string_view text, impact::BareNumber bare, Cycles* out,
                    std::string* error) {
  uint64_t ns = 0;
  if (!impact::parse_duration_ns(text, bare, &ns, error)) {
    return false;
  }
  // The product of nanoseconds and clock rate can exceed 64 bits, hence the 128-bit type; adding
  // half the divisor rounds the quotient.
  constexpr unsigned __int128 kNsPerSecond = 1000000000;
  *out = static_cast<Cycles>(
      (static_cast<unsigned __int128>(ns) * kCyclesPerSecond + kNsPerSecond / 2) / kNsPerSecond);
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
