/*
 * Turns serial traffic between the PC and the device into timestamped text lines. The scanner
 * gathers request bytes one at a time and hands over a buffer once it is complete, malformed or
 * stale, without saying which. The request description therefore repeats the checks on framing,
 * length and CRC, so that broken input still gets a readable line. Responses come already decoded
 * and only need wording.
 */
#include "event_log.h"

#include <stdio.h>

namespace impact_sim {

namespace frames = impact::frames;

namespace {

constexpr size_t kHeader = 4;
// The device drops a partial frame after 3 s without a byte; so does the scanner.
constexpr Cycles kStale = 3000 * kCyclesPerMs;

// Positions above 16 bits show the low half first, then the full value: 0x012345 gives "9029
// (position 0x012345)".
std::string position_text(uint32_t position) {
  char buf[48];
  if (position > 0xFFFF) {
    snprintf(buf, sizeof buf, "%u (position 0x%06X)", static_cast<unsigned>(position & 0xFFFF),
             static_cast<unsigned>(position));
  } else {
    snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(position));
  }
  return buf;
}

bool is_imp(const std::vector<uint8_t>& f, char first) {
  return f.size() >= kHeader && f[0] == static_cast<uint8_t>(first) && f[1] == 'I' && f[2] == 'M' &&
         f[3] == 'P';
}

}  // namespace

void EventLog::line(Cycles t, const std::string& text) {
  const uint64_t micros = t / kCyclesPerUs;
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%6llu.%06llu  ", static_cast<unsigned long long>(micros / 1000000),
           static_cast<unsigned long long>(micros % 1000000));
  out_ << stamp << text << '\n';
}

std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string s;
  char hex[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(hex, sizeof hex, i ? " %02X" : "%02X", p[i]);
    s += hex;
  }
  return s;
}

std::string describe_request(const std::vector<uint8_t>& f) {
  if (f.size() >= 6 && f[0] == '@' && f[1] == 'D' && f[2] == 'B' && f[3] == 'G') {
    return "PC: \"@DBG\" (debug console switch)";
  }
  // Byte 4 holds the length of the whole frame, so a request cut short by the stale timeout fails
  // here and is shown as raw bytes.
  if (!is_imp(f, '@') || f.size() < 7 || f[4] != f.size()) {
    return "PC: unframed bytes " + hex_bytes(f.data(), f.size());
  }
  const size_t n = f.size();
  const uint16_t crc = static_cast<uint16_t>(f[n - 2] << 8 | f[n - 1]);
  if (frames::crc16(f.data(), n - 2) != crc) {
    return "PC: request with a bad CRC: " + hex_bytes(f.data(), n);
  }
  // Seven bytes are enough for the CRC test, but the fields below reach f[10]; this check must
  // precede them, and it also keeps data_n from wrapping below zero.
  if (n < frames::kOverhead) {
    return "PC: short request: " + hex_bytes(f.data(), n);
  }
  const uint8_t cmd = f[5];
  const uint8_t sub = f[6];
  const uint32_t pos = static_cast<uint32_t>(f[7]) << 16 | static_cast<uint32_t>(f[8]) << 8 | f[9];
  const uint8_t ndatos = f[10];
  const uint8_t* data = f.data() + 11;
  const size_t data_n = n - frames::kOverhead;
  char buf[96];
  switch (cmd) {
    case frames::kRead:
      snprintf(buf, sizeof buf, "PC: read %u bytes at %s", ndatos, position_text(pos).c_str());
      return buf;
    case frames::kWrite:
      snprintf(buf, sizeof buf, "PC: write %u bytes at %s", ndatos, position_text(pos).c_str());
      return std::string(buf) + (data_n ? ": " + hex_bytes(data, data_n) : std::string());
    case frames::kTest:
      snprintf(buf, sizeof buf, "PC: test action %u, value %u", sub,
               data_n ? static_cast<unsigned>(data[0]) : 0u);
      return buf;
    default:
      snprintf(buf, sizeof buf, "PC: request with unknown command %u", cmd);
      return buf;
  }
}

std::string describe_response(const frames::Response& r) {
  const char* verdict = r.result == 1 ? "done" : "refused";
  char buf[96];
  switch (r.command) {
    case frames::kRead:
      snprintf(buf, sizeof buf, "device: read at %s %s, %zu bytes",
               position_text(r.position).c_str(), verdict, r.data.size());
      return std::string(buf) +
             (r.data.empty() ? "" : ": " + hex_bytes(r.data.data(), r.data.size()));
    case frames::kWrite:
      snprintf(buf, sizeof buf, "device: write at %s %s", position_text(r.position).c_str(),
               verdict);
      return buf;
    case frames::kTest:
      snprintf(buf, sizeof buf, "device: test action %u %s", r.subcommand, verdict);
      return buf;
    default:
      snprintf(buf, sizeof buf, "device: response to command %u, result %u", r.command, r.result);
      return buf;
  }
}

// Can append two buffers in one call: a stale partial frame, then one that the new byte ends. A
// stale frame comes out only when another byte arrives, as nothing here runs on a timer.
void RequestScanner::feed(Cycles t, uint8_t b, std::vector<std::vector<uint8_t>>* out) {
  if (!buf_.empty() && t > last_ + kStale) {
    out->push_back(buf_);
    buf_.clear();
  }
  last_ = t;
  if (buf_.empty() && b != '@') {
    return;  // the receiver drops everything before '@' too
  }
  buf_.push_back(b);
  if (buf_.size() < 2) {
    return;
  }
  bool bad = false;
  bool complete = false;
  if (buf_[1] == 'I') {
    bad = (buf_.size() > 2 && buf_[2] != 'M') || (buf_.size() > 3 && buf_[3] != 'P');
    if (!bad && buf_.size() > kHeader) {
      const size_t len = buf_[kHeader];
      // A length out of range ends the frame at its fifth byte, instead of waiting for bytes that
      // may never come. With a length of 20, the frame completes at the twentieth byte.
      bad = len < 7 || len > frames::kMaxRequest;
      complete = buf_.size() == len;
    }
  } else if (buf_[1] == 'D') {
    bad = (buf_.size() > 2 && buf_[2] != 'B') || (buf_.size() > 3 && buf_[3] != 'G');
    // The debug switch has no length field: it ends at six bytes, whatever the last two are.
    complete = buf_.size() == 6;
  } else {
    bad = true;
  }
  // The byte that broke the pattern goes out with the rest, and scanning resumes at the next '@'.
  if (bad || complete) {
    out->push_back(buf_);
    buf_.clear();
  }
}

}  // namespace impact_sim
