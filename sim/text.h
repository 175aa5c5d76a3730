// Small text helpers of the acceleration sources' parsers.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace sim::text {

// Newlines are not stripped, and blank input gives an empty string.
inline std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return "";
  }
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Whole-string number; strtod alone would accept "1.5abc".
inline bool parse_number(const std::string& text, double* out) {
  const std::string t = trim(text);
  if (t.empty()) {
    return false;
  }
  char* end = nullptr;
  // strtod sets errno only on failure, so a stale value would reject a good number.
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  // For "1.5abc" end stops after 3 of 6 characters, so it fails; "inf" and "nan" parse but are
  // refused as not finite. On failure *out stays untouched.
  if (errno != 0 || end != t.c_str() + t.size() || !std::isfinite(v)) {
    return false;
  }
  *out = v;
  return true;
}

// Empty fields are kept: "a,,b" split at ',' gives "a", "", "b", and an empty string gives one
// empty part.
inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) {
      return parts;
    }
    from = at + 1;
  }
}

// Always false, so a parser can record the reason and fail in one return statement; error may be
// null.
inline bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) {
    *error = why;
  }
  return false;
}

}  // namespace sim::text
