/*
 * Turns the script text into a list of timed byte groups, one per line that is neither blank nor a
 * comment. parse_serial_script reads the lines and keeps their times in order, while parse_line
 * splits each into a time and its data, handing quoted text to parse_string and the rest to
 * parse_hex_token. Both append to the same byte list, so mixed tokens keep their written order.
 * The first error stops the parse.
 */
#include "serial_script.h"

namespace impact_sim {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// getline leaves the '\r' of a CRLF line in place; counting it as space keeps it out of the
// tokens.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// A quoted string starting at text[*pos] == '"'; leaves *pos after the closing quote.
bool parse_string(const std::string& text, size_t* pos, std::vector<uint8_t>* out,
                  std::string* reason) {
  size_t i = *pos + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(static_cast<uint8_t>(c));
      ++i;
      continue;
    }
    // A backslash as the last character has nothing to escape, so the string is reported as not
    // closed.
    if (i + 1 >= text.size()) {
      break;
    }
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case 'r':
        out->push_back('\r');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '"':
        out->push_back('"');
        break;
      case 'x': {
        // Exactly two digits are taken, with bounds checked first: \x41 gives 4 * 16 + 1 = 65, and
        // a third digit would be plain text.
        const int hi = i < text.size() ? hex_value(text[i]) : -1;
        const int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
          *reason = "\\x needs two hex digits";
          return false;
        }
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        *reason = std::string("unknown escape \\") + e + " in string";
        return false;
    }
  }
  *reason = "string not closed";
  return false;
}

bool parse_hex_token(const std::string& token, uint8_t* out) {
  std::string digits = token;
  // The prefix goes only when something follows it: "0x4" becomes "4", while a bare "0x" stays and
  // fails on the 'x'.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
  }
  if (digits.empty() || digits.size() > 2) {
    return false;
  }
  int v = 0;
  for (char c : digits) {
    const int h = hex_value(c);
    if (h < 0) {
      return false;
    }
    v = v * 16 + h;
  }
  *out = static_cast<uint8_t>(v);
  return true;
}

// One line; returns false with *reason on error, true with *blank for empty/comment lines.
bool parse_line(const std::string& text, ScriptItem* item, bool* blank, std::string* reason) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) {
      ++i;
    }
  };
  skip_space();
  if (i == text.size() || text[i] == '#') {
    *blank = true;
    return true;
  }
  *blank = false;
  size_t end = i;
  // A quote or '#' also ends the time, so 10"AB" needs no space between.
  while (end < text.size() && !is_space(text[end]) && text[end] != '#' && text[end] != '"') {
    ++end;
  }
  std::string time_error;
  if (!parse_duration(std::string_view(text).substr(i, end - i), impact::BareNumber::kMilliseconds,
                      &item->at, &time_error)) {
    *reason = "bad time: " + time_error;
    return false;
  }
  i = end;
  while (true) {
    skip_space();
    if (i == text.size() || text[i] == '#') {
      break;
    }
    if (text[i] == '"') {
      if (!parse_string(text, &i, &item->bytes, reason)) {
        return false;
      }
      continue;
    }
    end = i;
    while (end < text.size() && !is_space(text[end]) && text[end] != '#' && text[end] != '"') {
      ++end;
    }
    const std::string token = text.substr(i, end - i);
    uint8_t byte = 0;
    if (!parse_hex_token(token, &byte)) {
      *reason = "not a hex byte or quoted string: " + token;
      return false;
    }
    item->bytes.push_back(byte);
    i = end;
  }
  // An empty string "" adds nothing, so a line holding only that is refused too.
  if (item->bytes.empty()) {
    *reason = "no bytes after the time";
    return false;
  }
  return true;
}

}  // namespace

bool parse_serial_script(std::istream& in, std::vector<ScriptItem>* items, ScriptError* error) {
  std::string text;
  int line = 0;
  Cycles last = 0;
  while (std::getline(in, text)) {
    ++line;
    ScriptItem item;
    item.line = line;
    bool blank = false;
    std::string reason;
    // On failure, items from earlier lines stay in *items.
    if (!parse_line(text, &item, &blank, &reason)) {
      *error = {line, reason};
      return false;
    }
    if (blank) {
      continue;
    }
    // Equal times pass, and those items keep their file order.
    if (item.at < last) {
      *error = {line, "time " + format_time(item.at) + " is before the previous line's " +
                          format_time(last)};
      return false;
    }
    last = item.at;
    items->push_back(std::move(item));
  }
  return true;
}

}  // namespace impact_sim
