/*
 * Turns text into lists of field assignments and maps back into text. Each form of input ends in
 * parse_named, which finds the field and has parse_value check the value; add_assignment then
 * keeps a field from being named twice, and apply writes the finished list over a map. In the
 * other direction render_text writes a map as an editable file, and the remaining functions
 * describe differences and values the device would replace. No state is held between calls.
 */
#include "impact/config_text.h"

#include <algorithm>

namespace impact::config {
namespace {

// Column widths of the name and the value, as `impact-cfg show` lays its lines out.
constexpr size_t kNameColumn = 22;
constexpr size_t kValueColumn = 16;

// '\r' counts as space so that lines ending in CR LF parse like the others.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Adds at least one space even when the text fills its column, so neighbouring columns never run
// together.
std::string padded(std::string s, size_t width) {
  s.resize(std::max(s.size() + 1, width), ' ');
  return s;
}

// The value of a line as `show` prints it: "light.threshold   3.0 g   raw 1E   ! ...", from
// after the name up to the word "raw".
std::string_view show_value(std::string_view rest) {
  // Looks for "raw" as a word of its own and skips it inside a longer word. If there is none, the
  // whole rest is the value.
  for (size_t at = rest.find("raw"); at != std::string_view::npos; at = rest.find("raw", at + 1)) {
    const bool starts = at == 0 || is_space(rest[at - 1]);
    const bool ends = at + 3 == rest.size() || is_space(rest[at + 3]);
    if (starts && ends) {
      return trim(rest.substr(0, at));
    }
  }
  return trim(rest);
}

bool parse_named(std::string_view name, std::string_view value, Assignment& out,
                 std::string& error) {
  const Field* f = find_field(name);
  if (f == nullptr) {
    error = "unknown field " + std::string(name);
    return false;
  }
  // Built in a local object, so a refused value leaves the caller's `out` as it was.
  Assignment a;
  a.field = f;
  if (!parse_value(*f, value, a.raw, error, &a.note)) {
    return false;
  }
  out = std::move(a);
  return true;
}

}  // namespace

bool parse_assignment(std::string_view text, Assignment& out, std::string& error) {
  const size_t eq = text.find('=');
  const std::string_view name = trim(text.substr(0, eq));
  // Tested before the value is cut out, because eq + 1 would wrap to 0 without a '='. The first
  // '=' splits the text; a second one lands in the value, where parse_value refuses it.
  if (eq == std::string_view::npos || name.empty()) {
    error = "expected NAME=VALUE, got " + std::string(text);
    return false;
  }
  return parse_named(name, trim(text.substr(eq + 1)), out, error);
}

bool add_assignment(std::vector<Assignment>& list, const Assignment& a, std::string& error) {
  for (const Assignment& earlier : list) {
    if (earlier.field == a.field) {
      error = std::string(a.field->name) + " is named twice";
      if (a.line != 0) {
        error += " (lines " + std::to_string(earlier.line) + " and " + std::to_string(a.line) + ")";
      }
      return false;
    }
  }
  list.push_back(a);
  return true;
}

std::string render_text(const Map& m, std::string_view title) {
  std::string out;
  if (!title.empty()) {
    out += "# " + std::string(title) + "\n";
  }
  out +=
      "# name = value, as impact-cfg show prints them; '#' starts a comment.\n"
      "# A field left out keeps the value the device holds.\n";
  bool unused_said = false;
  for (const Field& f : kFields) {
    // Prints the heading once, ahead of the first unchecked field, which relies on those fields
    // standing together at the end of kFields.
    if (!f.checked && !unused_said) {
      out += "# Stored by the device but not used by it:\n";
      unused_said = true;
    }
    const uint16_t raw = get_raw(f, m);
    std::string comment;
    // A stored light.threshold of 0 is printed as "0.0 g" with the comment that the device
    // replaces it with 3.0 g. Reading that line back fails, since parse_value refuses such a
    // value.
    if (!valid_on_load(f, raw)) {
      comment = "the device replaces it with " + format_value(f, loaded_raw(f, raw)) +
                " on its next load; takes ";
    }
    comment += allowed(f);
    out += padded(f.name, kNameColumn - 1) + "= " + padded(format_value(f, raw), kValueColumn) +
           "# " + comment + "\n";
  }
  return out;
}

// A bad line is recorded and parsing goes on, so one run reports them all. The returned list then
// holds just the good lines; check `errors` before using it.
std::vector<Assignment> parse_text(std::string_view text, std::vector<TextError>& errors) {
  std::vector<Assignment> values;
  size_t number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline takes all the remaining text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before blank and comment lines are skipped, so the numbers match those in an editor.
    ++number;
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) {
      continue;
    }
    Assignment a;
    std::string error;
    bool ok = false;
    if (line.find('=') != std::string_view::npos) {
      ok = parse_assignment(line, a, error);
    } else {
      // A line of `show`: the name, then the value up to its raw bytes.
      size_t end = 0;
      while (end < line.size() && !is_space(line[end])) {
        ++end;
      }
      const std::string_view name = line.substr(0, end);
      // Looked up here first so that a stray sentence is reported as a malformed line and not as
      // an unknown field. "samples   10   raw 01" gives the name "samples" and the value "10".
      if (find_field(name) == nullptr) {
        error = "expected name = value, got \"" + std::string(line) + "\"";
      } else {
        ok = parse_named(name, show_value(line.substr(end)), a, error);
      }
    }
    if (ok) {
      // Set before the duplicate check, whose message quotes both line numbers.
      a.line = number;
      ok = add_assignment(values, a, error);
    }
    if (!ok) {
      errors.push_back({number, error});
    }
  }
  return values;
}

// The map is taken by value, so the caller's copy stays as it was, and fields not in the list keep
// their bytes. The list should come through add_assignment; with a duplicate the later value would
// win.
Map apply(const std::vector<Assignment>& values, Map m) {
  for (const Assignment& a : values) {
    set_raw(*a.field, a.raw, m);
  }
  return m;
}

// Compares by field, so a change in either byte of a delay is one entry. The fields cover all 21
// bytes, so an empty result means equal maps.
std::vector<FieldChange> diff_fields(const Map& have, const Map& want) {
  std::vector<FieldChange> out;
  for (const Field& f : kFields) {
    const uint16_t from = get_raw(f, have), to = get_raw(f, want);
    if (from != to) {
      out.push_back({&f, from, to});
    }
  }
  return out;
}

std::string render_changes(const std::vector<FieldChange>& changes) {
  std::string out;
  for (const FieldChange& c : changes) {
    out += padded(c.field->name, kNameColumn) + format_value(*c.field, c.from) + " -> " +
           format_value(*c.field, c.to);
    if (!valid_on_load(*c.field, c.to)) {
      out += "   ! the device replaces it with " +
             format_value(*c.field, loaded_raw(*c.field, c.to)) + " on its next load";
    }
    out += "\n";
  }
  return out;
}

// Empty exactly when load_replaces_any is false for the same map.
std::string replaced_fields(const Map& m) {
  std::string out;
  for (const Field& f : kFields) {
    const uint16_t raw = get_raw(f, m);
    if (!valid_on_load(f, raw)) {
      out += (out.empty() ? "" : ", ") + std::string(f.name) + " " + format_value(f, raw) +
             " (the device stores " + format_value(f, loaded_raw(f, raw)) + ")";
    }
  }
  return out;
}

}  // namespace impact::config
