/*
 * Converts text such as "1.5s" to whole nanoseconds using integers alone, so no floating-point
 * error creeps in. The text is trimmed, its suffix picks a scale, and the digits before and after
 * the point are scaled separately and added. Each failure goes through refuse(), which fills
 * *error and returns false; *nanoseconds is written only on success.
 */
#include "impact/duration.h"

namespace impact {

const char* const kDurationForms = "250ms, 2s, 1.5s, 10min, 1h, 40us";

namespace {

struct Unit {
  const char* name;
  uint64_t ns;
};
// Longest suffix first: "ms" and "min" before "s".
constexpr Unit kUnits[] = {{"min", 60000000000ull},
                           {"ms", 1000000ull},
                           {"us", 1000ull},
                           {"h", 3600000000000ull},
                           {"s", 1000000000ull}};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool refuse(std::string* error, std::string_view text, const std::string& why) {
  *error = why + " \"" + std::string(text) + "\" (examples: " + kDurationForms + ")";
  return false;
}

}  // namespace

bool parse_duration_ns(std::string_view text, BareNumber bare, uint64_t* nanoseconds,
                       std::string* error) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) {
    t.remove_prefix(1);
  }
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  if (t.empty()) {
    return refuse(error, text, "empty duration");
  }
  if (t.front() == '-') {
    return refuse(error, text, "negative duration");
  }
  // Units in any case: "250MS" is 250 ms.
  std::string folded(t);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  uint64_t scale = 0;
  std::string_view number = t;
  // The first match wins. The suffix is compared in lower case but cut from the original text,
  // which has the same length. A space before the unit stays in `number` and is refused below.
  for (const Unit& u : kUnits) {
    if (ends_with(folded, u.name)) {
      number = t.substr(0, t.size() - std::string_view(u.name).size());
      scale = u.ns;
      break;
    }
  }
  if (scale == 0) {
    if (bare == BareNumber::kRefused) {
      return refuse(error, text, "a duration needs a unit (us, ms, s, min, h):");
    }
    scale = 1000000ull;
  }
  // Whole digits, an optional point and fraction; no sign, no exponent.
  const size_t dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  const std::string_view frac =
      dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  // One side of the point may be empty, so ".5s" and "5.s" pass, but "." and a lone unit do not.
  if (whole.empty() && frac.empty()) {
    return refuse(error, text, "not a duration:");
  }
  for (std::string_view part : {whole, frac}) {
    for (char c : part) {
      if (c < '0' || c > '9') {
        return refuse(error, text, "not a duration:");
      }
    }
  }
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(kMaxDurationHours) * 3600000000000ull;
  unsigned __int128 ns = 0;
  for (char c : whole) {
    ns = ns * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, before scaling, so that a long run of digits cannot overflow. The
    // product below then stays under 2^128 even for hours.
    if (ns > limit) {
      return refuse(error, text,
                    "duration too long, at most " + std::to_string(kMaxDurationHours) + " h:");
    }
  }
  ns *= scale;
  // Digits below a tenth of a nanosecond cannot change the rounded result.
  unsigned __int128 f = 0, tens = 1;
  for (size_t i = 0; i < frac.size() && i < 20; ++i) {
    f = f * 10 + static_cast<unsigned>(frac[i] - '0');
    tens *= 10;
  }
  // Adding half of `tens` rounds to the nearest, halves up. "1.5s" adds (5 * 1000000000 + 5) / 10
  // = 500000000; "0.0005us" gives (5000 + 5000) / 10000 = 1.
  ns += (f * scale + tens / 2) / tens;
  // Repeated because the first check saw the number without its unit: "100000h" is exactly the
  // limit and passes, "100001h" does not.
  if (ns > limit) {
    return refuse(error, text,
                  "duration too long, at most " + std::to_string(kMaxDurationHours) + " h:");
  }
  *nanoseconds = static_cast<uint64_t>(ns);
  return true;
}

}  // namespace impact
