// Durations as both programs read them: a decimal number and a unit, "40us", "250ms", "1.5s",
// "10min", "2h". An option's value must carry its unit; inside compact specs and scripts, where
// times have always been milliseconds, a bare number still means milliseconds.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace impact {

enum class BareNumber { kRefused, kMilliseconds };

// The accepted forms, for messages.
extern const char* const kDurationForms;

// Longest duration accepted, in hours: far beyond any run, far below any overflow.
constexpr uint64_t kMaxDurationHours = 100000;

// Parses `text` into nanoseconds, rounded to the nearest; units in any case. On failure returns
// false with a one-line reason in *error that shows the accepted forms ("negative duration" for
// a leading minus).
bool parse_duration_ns(std::string_view text, BareNumber bare, uint64_t* nanoseconds,
                       std::string* error);

}  // namespace impact
