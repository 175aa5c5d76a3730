/*
 * Builds request frames with their checksum and picks response frames out of a byte stream that
 * also carries plain text. Received bytes go through feed into buf_, where parse cuts them into
 * text, responses and bad frames and queues these as events in order of arrival. Callers then
 * drain the queue, either event by event with pop_event or with pop_response and take_text, which
 * share taken_text_. An unfinished frame waits in buf_ for more bytes until expire_partial gives
 * it up.
 */
#include "impact/frames.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace impact::frames {
namespace {

constexpr uint8_t kRequestHeader[4] = {'@', 'I', 'M', 'P'};
constexpr uint8_t kResponseHeader[4] = {'#', 'I', 'M', 'P'};

// Entry i is the result of eight shift-and-xor steps on byte i, low bit first, so crc16 can handle
// a whole byte per lookup. Entry 1, for example, is 0xC0C1.
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) {
      c = (c & 1u) ? static_cast<uint16_t>((c >> 1) ^ 0xA001u) : c >> 1;
    }
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

// The CRC known from Modbus: it starts at 0xFFFF, which is also the result for no data, and
// "123456789" gives 0x4B37.
uint16_t crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFFu]);
  }
  return crc;
}

// The high byte goes first, the reverse of Modbus order; parse_response reads it the same way.
std::vector<uint8_t> with_crc(std::vector<uint8_t> frame) {
  const uint16_t crc = crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  return frame;
}

std::vector<uint8_t> request(uint8_t command, uint8_t subcommand, uint32_t position, uint8_t ndatos,
                             const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f(kRequestHeader, kRequestHeader + 4);
  f.reserve(kOverhead + data.size());
  // The length counts the whole frame, header and CRC included. It is one byte, so the caller must
  // keep kOverhead plus the data within 255.
  f.push_back(static_cast<uint8_t>(kOverhead + data.size()));
  f.push_back(command);
  f.push_back(subcommand);
  // The position takes three bytes, high byte first, so 0x012345 is sent as 01 23 45 and bits
  // above the 24th are lost.
  f.push_back(static_cast<uint8_t>(position >> 16));
  f.push_back(static_cast<uint8_t>(position >> 8));
  f.push_back(static_cast<uint8_t>(position));
  f.push_back(ndatos);
  f.insert(f.end(), data.begin(), data.end());
  return with_crc(std::move(f));
}

std::vector<uint8_t> read_request(uint8_t subcommand, uint32_t position, uint8_t count) {
  // The count is how much to read, so no data bytes follow it, unlike in a write.
  return request(kRead, subcommand, position, count, {});
}

std::vector<uint8_t> write_request(uint8_t subcommand, uint32_t position,
                                   const std::vector<uint8_t>& data) {
  return request(kWrite, subcommand, position, static_cast<uint8_t>(data.size()), data);
}

std::vector<uint8_t> test_request(uint8_t action, uint8_t value) {
  return request(kTest, action, 0, 1, {value});
}

std::optional<Response> parse_response(const uint8_t* frame, size_t n) {
  // The size is tested first because the reads of the header, the length byte and the CRC depend
  // on it. The length byte must equal n, so pass exactly one frame.
  if (n < kOverhead || n > kMaxResponse || std::memcmp(frame, kResponseHeader, 4) != 0 ||
      frame[4] != n) {
    return std::nullopt;
  }
  const uint16_t crc = static_cast<uint16_t>(frame[n - 2] << 8 | frame[n - 1]);
  if (crc16(frame, n - 2) != crc) {
    return std::nullopt;
  }
  Response r;
  r.command = frame[5];
  r.subcommand = frame[6];
  r.position =
      static_cast<uint32_t>(frame[7]) << 16 | static_cast<uint32_t>(frame[8]) << 8 | frame[9];
  r.result = frame[10];
  r.data.assign(frame + 11, frame + n - 2);
  return r;
}

// Bytes may arrive split at any point: what cannot be decided yet stays in buf_ for the next call.
void StreamParser::feed(const uint8_t* data, size_t n) {
  buf_.insert(buf_.end(), data, data + n);
  parse();
}

// Index of a complete "#IMP" in buf_ within [from, to), or `to`.
static size_t find_header(const std::vector<uint8_t>& b, size_t from, size_t to) {
  // A header that starts before `to` but ends after it still counts; one cut off by the end of the
  // buffer does not.
  for (size_t k = from; k < to && k + 4 <= b.size(); ++k) {
    if (std::memcmp(&b[k], kResponseHeader, 4) == 0) {
      return k;
    }
  }
  return to;
}

// Each pass removes at least one byte or returns to wait for more, so the loop ends.
void StreamParser::parse() {
  while (!buf_.empty()) {
    const auto hash = std::find(buf_.begin(), buf_.end(), '#');
    const size_t lead = static_cast<size_t>(hash - buf_.begin());
    if (lead > 0) {
      emit_text(buf_.data(), lead);
      buf_.erase(buf_.begin(), hash);
      continue;
    }
    // buf_ starts with '#': a frame start, or text that only looks like one so far.
    const size_t have = std::min<size_t>(buf_.size(), 4);
    // Compares just the bytes present: "#I" waits for more, while "#X" gives up its '#' as text.
    // One byte is dropped, so that in "##IMP" the real header is still found.
    if (std::memcmp(buf_.data(), kResponseHeader, have) != 0) {
      emit_text(buf_.data(), 1);
      buf_.erase(buf_.begin());
      continue;
    }
    if (buf_.size() < 5) {
      return;
    }
    const size_t len = buf_[4];
    // No valid frame has this length, so the '#' is released as text at once instead of waiting
    // for bytes that may not come.
    if (len < kOverhead || len > kMaxResponse) {
      emit_text(buf_.data(), 1);
      buf_.erase(buf_.begin());
      continue;
    }
    if (buf_.size() < len) {
      return;
    }
    if (auto r = parse_response(buf_.data(), len)) {
      Event e;
      e.kind = Event::kResponse;
      e.response = std::move(*r);
      events_.push_back(std::move(e));
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(len));
      continue;
    }
    // A damaged length byte can make this frame swallow the next one, so parsing resumes at a
    // header found inside it. Starting at 1 skips the frame's own header.
    const size_t drop = find_header(buf_, 1, len);
    emit_bad(buf_.data(), drop);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(drop));
  }
}

// For use when no more bytes are expected. It loops because a header inside the abandoned bytes
// may start complete frames, which parse delivers, or another partial one. The result is true if a
// bad frame was queued here; leftovers shorter than 5 bytes become text and do not count.
bool StreamParser::expire_partial() {
  bool any = false;
  while (!buf_.empty()) {
    if (buf_.size() < 5) {
      // Not even a whole header: it was text after all.
      emit_text(buf_.data(), buf_.size());
      buf_.clear();
      break;
    }
    const size_t drop = find_header(buf_, 1, buf_.size());
    emit_bad(buf_.data(), drop);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(drop));
    any = true;
    parse();
  }
  return any;
}

void StreamParser::emit_text(const uint8_t* p, size_t n) {
  // Text that follows text joins the last event, so a message received in pieces stays together.
  if (events_.empty() || events_.back().kind != Event::kText) {
    events_.push_back(Event{});
  }
  events_.back().text.append(reinterpret_cast<const char*>(p), n);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n') {
      // Checked on the completed line, kept in line_ apart from the events, so the phrase is found
      // even if it arrived in pieces or a frame came between. Lines are held to 256 characters,
      // which bounds memory when no newline comes.
      if (line_.find("fallo check:") != std::string::npos) {
        ++check_failures_;
      }
      line_.clear();
    } else if (line_.size() < 256) {
      line_.push_back(static_cast<char>(p[i]));
    }
  }
}

void StreamParser::emit_bad(const uint8_t* p, size_t n) {
  Event e;
  e.kind = Event::kBadFrame;
  e.raw.assign(p, p + n);
  events_.push_back(std::move(e));
  ++bad_frames_;
}

std::optional<StreamParser::Event> StreamParser::pop_event() {
  if (events_.empty()) {
    return std::nullopt;
  }
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Bad frames passed on the way are dropped from the queue but remain counted in bad_frames_; text
// is set aside for take_text.
std::optional<Response> StreamParser::pop_response() {
  while (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    if (e.kind == Event::kResponse) {
      return std::move(e.response);
    }
    if (e.kind == Event::kText) {
      taken_text_ += e.text;
    }
  }
  return std::nullopt;
}

std::string StreamParser::take_text() {
  // Text set aside by pop_response came before anything still queued, so it goes first. Responses
  // and bad frames stay queued in their order.
  std::string out = std::move(taken_text_);
  taken_text_.clear();
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->kind == Event::kText) {
      out += it->text;
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace impact::frames
