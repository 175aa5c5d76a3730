// Durations on the command line and in serial scripts: "250ms", "2s", "1.5s", "10min", "40us";
// a plain number is milliseconds.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace impact_sim {

using Cycles = uint64_t;  // of the simulated 8 MHz CPU clock
constexpr Cycles kCyclesPerUs = 8;
constexpr Cycles kCyclesPerMs = 8000;
constexpr Cycles kCyclesPerSecond = 8000000;

// Parses `text` (the syntax of the acceleration sources' durations) into CPU cycles, rounded to
// the nearest cycle. On failure returns false and puts a short reason in *error.
bool parse_duration(std::string_view text, Cycles* out, std::string* error);

// Device time as "12.345678 s" (microsecond resolution), for logs and messages.
std::string format_time(Cycles t);

}  // namespace impact_sim
