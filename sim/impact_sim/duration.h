// Device time on the command line and in serial scripts, in cycles of the simulated CPU clock.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "board_host/board.h"
#include "impact/duration.h"

namespace impact_sim {

using Cycles = uint64_t;  // of the simulated CPU clock
constexpr Cycles kCyclesPerSecond = board_host::kCpuHz;
constexpr Cycles kCyclesPerMs = kCyclesPerSecond / 1000;
constexpr Cycles kCyclesPerUs = kCyclesPerSecond / 1000000;

// Parses `text` ("250ms", "2s", "1.5s", "10min", "1h", "40us") into cycles, rounded to the
// nearest; `bare` says whether a plain number is refused or milliseconds. On failure returns
// false with a short reason in *error.
bool parse_duration(std::string_view text, impact::BareNumber bare, Cycles* out,
                    std::string* error);

// Device time as "12.345678 s" (microsecond resolution), for logs and messages.
std::string format_time(Cycles t);

}  // namespace impact_sim
