/*
 * Reads HTTP request heads and WebSocket frames from bytes the caller holds, and builds the bytes
 * to send back; it keeps no state between calls. Both parsers look only at the start of the
 * buffer: after kIncomplete the caller can try again with more bytes appended, and after kDone
 * `consumed` tells where the next message starts. For the handshake, websocket_accept chains sha1
 * and base64 over the client's key.
 */
#include "serve_ws.h"

#include <array>
#include <cstring>

namespace impact::cfg::serve {
namespace {

// `n` must be 1 to 31, since shifting a 32-bit value by 32 is undefined.
uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) {
    ++a;
  }
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) {
    --b;
  }
  return s.substr(a, b - a);
}

}  // namespace

std::string sha1(const std::string& data) {
  std::array<uint32_t, 5> h = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::string m = data;
  // Taken before padding, so the 0x80 byte and the zeros are not counted. Zeros stop at 56 modulo
  // 64 to leave room for the 8 length bytes: 60 bytes of input become 61, then 120, then 128,
  // which is two blocks.
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) {
    m.push_back('\0');
  }
  for (int i = 7; i >= 0; --i) {
    m.push_back(static_cast<char>(bits >> (i * 8)));
  }
  for (size_t chunk = 0; chunk < m.size(); chunk += 64) {
    std::array<uint32_t, 80> w{};
    for (size_t i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(&m[chunk + i * 4]);
      w[i] = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
             static_cast<uint32_t>(p[2]) << 8 | p[3];
    }
    for (size_t i = 16; i < 80; ++i) {
      w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (size_t i = 0; i < 80; ++i) {
      uint32_t f = 0, k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      const uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::string out;
  for (uint32_t v : h) {
    for (int i = 3; i >= 0; --i) {
      out.push_back(static_cast<char>(v >> (i * 8)));
    }
  }
  return out;
}

std::string base64(const std::string& data) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each three bytes give four digits, and a short last group is filled with '='. A 20-byte digest
  // makes six full groups and one of two bytes: 28 characters, the last one '='.
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
    if (i + 1 < data.size()) {
      v |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
    }
    if (i + 2 < data.size()) {
      v |= static_cast<uint8_t>(data[i + 2]);
    }
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < data.size() ? kDigits[v & 63] : '=');
  }
  return out;
}

std::string websocket_accept(const std::string& key) {
  return base64(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

// Stored names are in lower case and the lookup is exact, so `name` must be in lower case too. A
// missing header and an empty one look the same.
std::string HttpRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

Parse parse_request(const std::string& buf, size_t max_head, HttpRequest& out, size_t& consumed) {
  const size_t end = buf.find("\r\n\r\n");
  // A complete head longer than `max_head` ends here too; the buffer is then longer than
  // `max_head`, so the answer is kTooLarge.
  if (end == std::string::npos || end + 4 > max_head) {
    return buf.size() >= max_head ? Parse::kTooLarge : Parse::kIncomplete;
  }
  consumed = end + 4;
  out = HttpRequest{};
  size_t line_end = buf.find("\r\n");
  const std::string first = buf.substr(0, line_end);
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos ||
      first.compare(sp2 + 1, 5, "HTTP/") != 0) {
    return Parse::kBad;
  }
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // The last header line ends at `end`, so a request without headers skips the loop.
  while (line_end < end) {
    const size_t from = line_end + 2;
    line_end = buf.find("\r\n", from);
    const std::string line = buf.substr(from, line_end - from);
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Parse::kBad;
    }
    // A repeated header keeps its last value.
    out.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return Parse::kDone;
}

// `out` and `consumed` change only on kDone. A masked text frame "Hi" takes 8 bytes: 2 of header,
// 4 of mask and 2 of payload.
Parse parse_frame(const uint8_t* p, size_t n, size_t max_payload, Frame& out, size_t& consumed) {
  if (n < 2) {
    return Parse::kIncomplete;
  }
  const bool fin = (p[0] & 0x80) != 0;
  const uint8_t opcode = p[0] & 0x0F;
  const bool masked = (p[1] & 0x80) != 0;
  uint64_t len = p[1] & 0x7F;
  const bool control = (opcode & 0x08) != 0;
  const bool known = opcode <= kBinary || (opcode >= kClose && opcode <= kPong);
  // Decided from two bytes, without waiting for the rest. The length markers 126 and 127 are not
  // yet replaced by the real length, so a control frame using either fails the limit of 125.
  if ((p[0] & 0x70) != 0 || !masked || !known || (control && (!fin || len > 125))) {
    return Parse::kBad;
  }
  size_t at = 2;
  if (len == 126 || len == 127) {
    const size_t extra = len == 126 ? 2 : 8;
    if (n < at + extra) {
      return Parse::kIncomplete;
    }
    len = 0;
    for (size_t i = 0; i < extra; ++i) {
      len = len << 8 | p[at + i];
    }
    at += extra;
  }
  // Comes before the sum below, which a 64-bit length near its maximum could wrap.
  if (len > max_payload) {
    return Parse::kTooLarge;
  }
  if (n < at + 4 + len) {
    return Parse::kIncomplete;
  }
  const uint8_t* mask = p + at;
  at += 4;
  out.fin = fin;
  out.opcode = opcode;
  out.payload.resize(static_cast<size_t>(len));
  for (size_t i = 0; i < len; ++i) {
    out.payload[i] = static_cast<char>(p[at + i] ^ mask[i % 4]);
  }
  consumed = at + static_cast<size_t>(len);
  return Parse::kDone;
}

std::string frame(uint8_t opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const size_t n = payload.size();
  // The shortest length form that fits is used: 300 bytes are announced as 126, 1, 44, because 300
  // = 1 * 256 + 44.
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) {
      f.push_back(static_cast<char>(static_cast<uint64_t>(n) >> (i * 8)));
    }
  }
  return f + payload;
}

// The code goes high byte first, 1000 as 3, 232. These 2 bytes leave 123 for the reason, and a
// longer one is cut.
std::string close_frame(uint16_t code, const std::string& reason) {
  std::string body;
  body.push_back(static_cast<char>(code >> 8));
  body.push_back(static_cast<char>(code));
  // A close frame's body is at most 125 bytes.
  body += reason.substr(0, 123);
  return frame(kClose, body);
}

bool host_allowed(const std::string& host_header, const std::string& listen_host, uint16_t port) {
  if (listen_host == "0.0.0.0") {
    return true;  // every address of the machine, as --listen asked: no one name to expect
  }
  const std::string p = ":" + std::to_string(port);
  // The whole header is compared, port included and case ignored, so an empty header matches
  // nothing.
  const std::string h = lower(host_header);
  if (h == lower(listen_host) + p) {
    return true;
  }
  const bool loopback = listen_host == "127.0.0.1" || lower(listen_host) == "localhost";
  return loopback && (h == "127.0.0.1" + p || h == "localhost" + p);
}

}  // namespace impact::cfg::serve
