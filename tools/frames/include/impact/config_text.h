// The configuration map as text a technician reads and edits: one `name = value` line per
// field, the values as `impact-cfg show` prints them ("3.0 g", "100 ms", "modulus"), `#`
// starting a comment. Pure rendering and parsing, no I/O: the command-line tool and a browser
// page share it, so errors come back as values with their line numbers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "impact/config_map.h"

namespace impact::config {

// One value for one field, from a command line or from a line of a text.
struct Assignment {
  const Field* field = nullptr;
  uint16_t raw = 0;
  size_t line = 0;   // 1-based line of the text; 0 on a command line
  std::string note;  // how a value was taken, when that is worth saying (m/s² to g), or empty
};

struct TextError {
  size_t line = 0;  // 1-based
  std::string message;
};

// "name=value" or "name = value", the value checked as parse_value() checks it. On refusal
// `error` says why ("unknown field x", "light.hold=2 is out of range: ...").
bool parse_assignment(std::string_view text, Assignment& out, std::string& error);

// Adds `a` to `list` unless its field is there already; then `error` names both places.
bool add_assignment(std::vector<Assignment>& list, const Assignment& a, std::string& error);

// The whole map as a text: a comment with `title` (when not empty), then every field as
// "name = value" with the values it takes as a comment.
std::string render_text(const Map& m, std::string_view title = {});

// Reads a text of "name = value" lines, and also the lines `impact-cfg show` prints (name,
// value, "raw" and the bytes, anything after them). Blank lines and comments are skipped,
// lines may end in CR LF, each field may appear once. Returns the assignments in the order of
// the text; every line that is refused adds one entry to `errors`.
std::vector<Assignment> parse_text(std::string_view text, std::vector<TextError>& errors);

// `m` with the assignments' values.
Map apply(const std::vector<Assignment>& values, Map m);

// A field whose stored value would change from `have` to `want`.
struct FieldChange {
  const Field* field = nullptr;
  uint16_t from = 0, to = 0;
};
std::vector<FieldChange> diff_fields(const Map& have, const Map& want);

// One line per change: "light.threshold       3.0 g -> 4.5 g", and where the device would
// not keep the new value, what it stores instead on its next load.
std::string render_changes(const std::vector<FieldChange>& changes);

// Fields of `m` the device replaces on its next load ("light.threshold 0.0 g (the device
// stores 3.0 g)"), comma separated; empty when it keeps them all.
std::string replaced_fields(const Map& m);

}  // namespace impact::config
