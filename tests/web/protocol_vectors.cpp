// Runs the protocol vectors through tools/frames and the configuration map: one output line per
// vector. protocol_vectors.js prints the same through the page's implementation; the test
// requires both outputs to be identical.
//   protocol_vectors VECTORS.txt
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "device.h"
#include "impact/config_map.h"
#include "impact/config_text.h"
#include "impact/frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A lone "-" stands for no bytes, the same mark hex() prints for an empty result, so an empty
// payload still takes up a word on a vector line. Digits are read in pairs, "4049" giving 0x40 and
// 0x49; the bound i + 1 < size leaves an odd last digit out.
Bytes from_hex(const std::string& h) {
  Bytes b;
  if (h == "-") {
    return b;
  }
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return b;
}

std::string hex(const Bytes& b) {
  std::string s;
  // Two digits and the terminating null that snprintf writes.
  char t[3];
  for (uint8_t c : b) {
    std::snprintf(t, sizeof t, "%02x", c);
    s += t;
  }
  return s.empty() ? "-" : s;
}

std::string hex(const std::string& text) {
  return hex(Bytes(text.begin(), text.end()));
}

std::string response_text(const impact::frames::Response& r) {
  return std::to_string(r.command) + " " + std::to_string(r.subcommand) + " " +
         std::to_string(r.position) + " " + std::to_string(r.result) + " " + hex(r.data);
}

// Acceptance and refusal both become text, so a vector can pin down the error message as well as
// the raw value. The note appears only when the parser gave one.
std::string parse_text(const impact::config::Field& f, const std::string& value) {
  uint16_t raw = 0;
  std::string error, note;
  if (impact::config::parse_value(f, value, raw, error, &note)) {
    return "raw " + std::to_string(raw) + (note.empty() ? "" : " note " + note);
  }
  return "error " + error;
}

// Texts in a vector line: \n, \r and \t stand for themselves; output the same way.
std::string unescape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash before any other character, or at the very end, is copied as it is; the size
    // check keeps s[i + 1] inside the text.
    if (s[i] == '\\' && i + 1 < s.size() &&
        (s[i + 1] == 'n' || s[i + 1] == 'r' || s[i + 1] == 't')) {
      o += s[i + 1] == 'n' ? '\n' : s[i + 1] == 'r' ? '\r' : '\t';
      ++i;
    } else {
      o += s[i];
    }
  }
  return o;
}

std::string escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    // The std::string in the last branch gives the chained conditional a single type; a bare char
    // could not be combined with the literals.
    o += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : std::string(1, c);
  }
  return o;
}

impact::config::Map map_of(const std::string& h) {
  impact::config::Map m{};
  const Bytes b = from_hex(h);
  // Short input leaves the remaining bytes at zero, and input longer than the map is cut, so the
  // copy stays inside the fixed-size array.
  std::copy(b.begin(), b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), m.size())), m.begin());
  return m;
}

// Every raw value of one field: what the user reads, whether the device keeps it, what it
// loads instead, and the value read back from its own text.
void field_table(const impact::config::Field& f) {
  const uint32_t top = f.width == 2 ? 10010 : 255;
  // The counter is wider than the 16-bit raw value on purpose: after 65535 it must reach 65536 for
  // the loop to end, where a uint16_t would wrap to 0 and start again.
  for (uint32_t raw = 0; raw <= top || (f.width == 2 && raw == 65535); ++raw) {
    const auto r = static_cast<uint16_t>(raw);
    const std::string text = impact::config::format_value(f, r);
    std::cout << f.name << " " << raw << " => " << text << " | "
              << impact::config::valid_on_load(f, r) << " " << impact::config::loaded_raw(f, r)
              << " | " << parse_text(f, text) << "\n";
    // Two-byte fields run through 0..10010 and then jump to the largest value: at 10010 the
    // counter is set to 65534, the increment makes it 65535, and the second half of the loop
    // condition lets that one pass. One-byte fields cover 0..255 without a jump.
    if (raw == top && f.width == 2) {
      raw = 65534;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace frames = impact::frames;
  namespace config = impact::config;
  if (argc != 2) {
    std::cerr << "usage: protocol_vectors VECTORS.txt\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and # lines print nothing, so the other implementation has to skip them too for
    // the outputs to match.
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    std::string out;
    if (kind == "crc") {
      std::string h;
      w >> h;
      const Bytes b = from_hex(h);
      out = std::to_string(frames::crc16(b.data(), b.size()));
    } else if (kind == "request") {
      // Numbers are extracted as unsigned and narrowed in the call, because >> into a uint8_t
      // would take one character instead of a decimal number.
      unsigned cmd = 0, sub = 0, pos = 0, nd = 0;
      std::string h;
      w >> cmd >> sub >> pos >> nd >> h;
      out = hex(frames::request(static_cast<uint8_t>(cmd), static_cast<uint8_t>(sub), pos,
                                static_cast<uint8_t>(nd), from_hex(h)));
    } else if (kind == "read") {
      unsigned sub = 0, pos = 0, count = 0;
      w >> sub >> pos >> count;
      out = hex(frames::read_request(static_cast<uint8_t>(sub), pos, static_cast<uint8_t>(count)));
    } else if (kind == "write") {
      unsigned sub = 0, pos = 0;
      std::string h;
      w >> sub >> pos >> h;
      out = hex(frames::write_request(static_cast<uint8_t>(sub), pos, from_hex(h)));
    } else if (kind == "test") {
      unsigned action = 0, value = 0;
      w >> action >> value;
      out = hex(frames::test_request(static_cast<uint8_t>(action), static_cast<uint8_t>(value)));
    } else if (kind == "response") {
      std::string h;
      w >> h;
      const Bytes b = from_hex(h);
      const auto r = frames::parse_response(b.data(), b.size());
      out = r ? response_text(*r) : "none";
    } else if (kind == "stream") {
      // One parser lives for the whole vector line, so a frame split over two chunks is put
      // together across feed() calls.
      frames::StreamParser p;
      std::string chunk;
      // Empties the event queue into out: R for a response, T for text, B for any other kind, each
      // closed by "; ".
      auto drain = [&] {
        while (auto e = p.pop_event()) {
          using Event = frames::StreamParser::Event;
          out += e->kind == Event::kResponse ? "R " + response_text(e->response)
                 : e->kind == Event::kText   ? "T " + hex(e->text)
                                             : "B " + hex(e->raw);
          out += "; ";
        }
      };
      while (w >> chunk) {
        p.feed(from_hex(chunk));
        drain();
        // The bar marks the end of a chunk, so the output also shows after which chunk an event
        // came out, not just the order of events.
        out += "| ";
      }
      // Each its own statement: the order matters and an expression would not fix it.
      out += "pending " + std::to_string(p.pending());
      out += " expire " + std::to_string(p.expire_partial()) + ": ";
      // Drained once more so that events released by expiring the partial input are printed before
      // the counters.
      drain();
      out +=
          "checks " + std::to_string(p.check_failures()) + " bad " + std::to_string(p.bad_frames());
    } else if (kind == "parse") {
      std::string name;
      w >> name;
      // The value is cut from the line itself rather than read with >>, which would stop at the
      // first space. For "parse light.delay 1 s" the offset is 5 + 11 + 2 = 18, leaving "1 s". The
      // min() covers a line that ends right after the name, where substr would otherwise throw.
      const std::string rest = line.substr(std::min(line.size(), kind.size() + name.size() + 2));
      const config::Field* f = config::find_field(name);
      out = f ? parse_text(*f, rest) : "unknown field";
    } else if (kind == "spans") {
      std::string have, want;
      w >> have >> want;
      // Each span is printed as offset+length.
      for (const auto& [at, n] : impact::cfg::diff_spans(from_hex(have), from_hex(want))) {
        out += std::to_string(at) + "+" + std::to_string(n) + " ";
      }
    } else if (kind == "text") {
      std::vector<config::TextError> errors;
      // Everything after the kind and one space is the text, spaces included; line breaks are
      // written as \n because a vector occupies one line.
      const std::string text = unescape(line.substr(std::min(line.size(), kind.size() + 1)));
      for (const auto& a : config::parse_text(text, errors)) {
        out += std::string(a.field->name) + "=" + std::to_string(a.raw) + "@" +
               std::to_string(a.line) + (a.note.empty() ? "" : " (" + a.note + ")") + "; ";
      }
      // Errors follow the accepted assignments, so a text with both good and bad lines shows what
      // was kept and what was refused.
      for (const auto& e : errors) {
        out += std::to_string(e.line) + ": " + e.message + "; ";
      }
    } else if (kind == "render") {
      std::string map, title;
      w >> map;
      // getline keeps the space that follows the map word, so the first character is dropped; with
      // no title left on the line, substr(1) would throw on the empty string.
      std::getline(w, title);
      out = escape(config::render_text(map_of(map), title.empty() ? "" : title.substr(1)));
    } else if (kind == "changes") {
      std::string have, want;
      w >> have >> want;
      // Three results for one pair of maps: the changes from have to want, the fields of want that
      // a load replaces, and a 0 or 1 for whether that load replaces anything.
      out = escape(config::render_changes(config::diff_fields(map_of(have), map_of(want)))) +
            " | " + config::replaced_fields(map_of(want)) + " | saves again " +
            std::to_string(config::load_replaces_any(map_of(want)));
    } else if (kind == "fields") {
      for (const auto& f : config::kFields) {
        field_table(f);
      }
      // field_table has already printed its own lines, one per raw value, so the common output
      // line below is skipped.
      continue;
    } else {
      out = "unknown vector";
    }
    // The vector is echoed before its result, so a difference between the two outputs points to
    // the input behind it.
    std::cout << line << " => " << out << "\n";
  }
  return 0;
}
