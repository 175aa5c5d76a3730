// The small HTTP and WebSocket layer of `impact-cfg serve`: request heads, the opening
// handshake and frames, each bounded, so that nothing a browser or another program sends can
// make the server hold more than it allows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

namespace impact::cfg::serve {

// SHA-1 of `data` (20 raw bytes): the handshake's key digest, nothing else.
std::string sha1(const std::string& data);
std::string base64(const std::string& data);
// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string websocket_accept(const std::string& key);

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case, values trimmed
  std::string header(const std::string& name) const;
};

enum class Parse { kIncomplete, kDone, kBad, kTooLarge };

// Parses the head of one request (up to the blank line) from `buf`. kTooLarge once `buf`
// holds `max_head` bytes without a complete head; `consumed` is the head's length.
Parse parse_request(const std::string& buf, size_t max_head, HttpRequest& out, size_t& consumed);

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};

struct Frame {
  bool fin = true;
  uint8_t opcode = 0;
  std::string payload;  // unmasked
};

// One frame a client sent. Clients must mask; reserved bits, unknown opcodes and control
// frames that are fragmented or longer than 125 bytes are kBad; a payload above
// `max_payload` is kTooLarge before any of it is buffered.
Parse parse_frame(const uint8_t* p, size_t n, size_t max_payload, Frame& out, size_t& consumed);

// A frame from the server: final, unmasked.
std::string frame(uint8_t opcode, const std::string& payload);
// A close frame with its status code and reason.
std::string close_frame(uint16_t code, const std::string& reason);

// Whether a request's Host header names the address the server listens on (a page served under
// another name, as DNS rebinding gives, is refused). `listen_host` as given to --listen.
bool host_allowed(const std::string& host_header, const std::string& listen_host, uint16_t port);

}  // namespace impact::cfg::serve
