// PC side of the serial protocol of the impact sensor: request frames "@IMP", response frames
// "#IMP", the CRC-16 that protects both, and a parser that separates response frames from the
// console text sharing the same line.
//
// Frame layout (multi-byte fields most significant byte first, CRC high byte first):
//   request:  "@IMP" len cmd sub pos[3] nDatos data[n] crc[2]    len = 13 + n
//   response: "#IMP" len cmd sub pos[3] result data[n] crc[2]    len = 13 + n, n <= 51
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace impact::frames {

constexpr size_t kOverhead = 13;     // header, length, fields and CRC of an empty frame
constexpr size_t kMaxResponse = 64;  // the device builds responses in 64 bytes
constexpr size_t kMaxReadCount = kMaxResponse - kOverhead;  // 51 data bytes per read
constexpr size_t kMaxRequest = 128;                         // the device's receive buffer
constexpr size_t kMaxWriteCount = kMaxRequest - kOverhead;  // 115 data bytes per write
constexpr size_t kMemorySize = 1024;

enum Command : uint8_t { kRead = 0, kWrite = 1, kTest = 3 };

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
uint16_t crc16(const uint8_t* data, size_t n);

// Appends the CRC of `frame` to it, high byte first, and returns it.
std::vector<uint8_t> with_crc(std::vector<uint8_t> frame);

// Any request, also odd ones for tests: the length byte is 13 + data.size() (low 8 bits),
// `ndatos` goes out as given, whatever data actually follows. `position` keeps 24 bits.
std::vector<uint8_t> request(uint8_t command, uint8_t subcommand, uint32_t position, uint8_t ndatos,
                             const std::vector<uint8_t>& data);
std::vector<uint8_t> read_request(uint8_t subcommand, uint32_t position, uint8_t count);
std::vector<uint8_t> write_request(uint8_t subcommand, uint32_t position,
                                   const std::vector<uint8_t>& data);
// Test action `action` (the subcommand) with its value as the single data byte.
std::vector<uint8_t> test_request(uint8_t action, uint8_t value);

struct Response {
  uint8_t command = 0;
  uint8_t subcommand = 0;
  uint32_t position = 0;  // 24 bits
  uint8_t result = 0;     // 1 done, 0 refused
  std::vector<uint8_t> data;
};

// Decodes exactly one complete response frame; nothing when header, length or CRC is wrong.
std::optional<Response> parse_response(const uint8_t* frame, size_t n);

// Splits a byte stream from the device into response frames and console text.
//
// A frame starts at "#IMP" followed by a length byte of 13..64; anything else is text, so text
// is never taken for a frame. A frame whose CRC does not match is reported as a bad frame and
// its bytes are dropped, not kept as text; if another "#IMP" starts inside the span it claimed
// (a corrupted length byte), parsing resumes there so the following frame is not lost.
// Text is handed out as soon as it arrives; only a possible frame start is held back.
class StreamParser {
 public:
  struct Event {
    enum Kind { kResponse, kText, kBadFrame } kind = kText;
    Response response;         // kResponse
    std::string text;          // kText
    std::vector<uint8_t> raw;  // kBadFrame: the dropped bytes
  };

  void feed(const uint8_t* data, size_t n);
  void feed(const std::vector<uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }
  void feed(const std::string& s) { feed(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  // Events in arrival order.
  std::optional<Event> pop_event();

  // The first queued response; text queued before it moves to the text store (take_text), bad
  // frames before it are only counted.
  std::optional<Response> pop_response();
  // All text received so far that nobody has taken, in order; queued responses stay queued.
  std::string take_text();

  // The line is silent: a frame still incomplete will not be completed. It is dropped and
  // counted as a bad frame. Returns whether there was one.
  bool expire_partial();

  // Complete console lines containing "fallo check:" (the device's CRC failure report).
  size_t check_failures() const { return check_failures_; }
  size_t bad_frames() const { return bad_frames_; }
  // Bytes held back as a possible frame start.
  size_t pending() const { return buf_.size(); }

 private:
  void parse();
  void emit_text(const uint8_t* p, size_t n);
  void emit_bad(const uint8_t* p, size_t n);

  std::vector<uint8_t> buf_;
  std::deque<Event> events_;
  std::string taken_text_;
  std::string line_;
  size_t check_failures_ = 0;
  size_t bad_frames_ = 0;
};

}  // namespace impact::frames
