// The HTTP and WebSocket layer of impact-cfg serve: the handshake digest, request heads and
// client frames, with the bounds that keep a misbehaving client from growing the server.
#include <gtest/gtest.h>

#include "serve_ws.h"

namespace serve = impact::cfg::serve;

namespace {

std::string hex(const std::string& s) {
  std::string o;
  char b[3];
  for (char c : s) {
    // The cast matters where char is signed: 0xda would be widened to ffffffda and cut to "ff" by
    // the three-byte buffer.
    std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(c));
    o += b;
  }
  return o;
}

// A client frame: masked, as browsers send them.
std::string client_frame(uint8_t first, const std::string& payload, size_t claimed = SIZE_MAX) {
  // A claimed length replaces the real one in the header only; the payload that follows stays as
  // given. This builds frames that announce more than they carry.
  const size_t n = claimed == SIZE_MAX ? payload.size() : claimed;
  std::string f(1, static_cast<char>(first));
  // Lengths below 126 sit in the second byte, up to 65535 they follow a 126 in two bytes, and
  // beyond that a 127 in eight, high byte first. A payload of 300 gives 0xFE 0x01 0x2C, the 0x80
  // being the mask bit.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) {
      // Widened to 64 bits first, since a shift by 56 is undefined on a 32-bit size_t.
      f.push_back(static_cast<char>(static_cast<uint64_t>(n) >> (i * 8)));
    }
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    // The four key bytes repeat over the payload; the parser must undo the same XOR, which the
    // payload comparisons in the tests rely on.
    f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  return f;
}

// The default bound of 4096 is the one that the "at the bound" and "over the bound" cases sit on
// either side of.
serve::Parse parse(const std::string& bytes, serve::Frame& f, size_t& used, size_t max = 4096) {
  return serve::parse_frame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), max, f,
                            used);
}

}  // namespace

TEST(ServeHandshake, DigestAndAcceptKey) {
  EXPECT_EQ(hex(serve::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(serve::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 56 bytes: the padding needs a second block.
  EXPECT_EQ(hex(serve::sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // One, two and three input bytes cover the endings with two, one and no padding characters.
  EXPECT_EQ(serve::base64("f"), "Zg==");
  EXPECT_EQ(serve::base64("fo"), "Zm8=");
  EXPECT_EQ(serve::base64("foo"), "Zm9v");
  // The example of the WebSocket protocol's own definition.
  EXPECT_EQ(serve::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ServeHttp, RequestHeads) {
  serve::HttpRequest r;
  size_t used = 0;
  // The four bytes after the blank line belong to whatever follows the head, so used must stop
  // before them. The extra spaces around "websocket" check that values are trimmed, and the
  // lower-case lookups below that header names ignore case.
  const std::string head =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade:  websocket \r\n"
      "Sec-WebSocket-Key: abc\r\n\r\nrest";
  ASSERT_EQ(serve::parse_request(head, 8192, r, used), serve::Parse::kDone);
  EXPECT_EQ(used, head.size() - 4);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/ws");
  EXPECT_EQ(r.header("host"), "127.0.0.1:8080");
  EXPECT_EQ(r.header("upgrade"), "websocket");
  EXPECT_EQ(r.header("sec-websocket-key"), "abc");

  // Without the blank line the head may still be arriving, so this is a request to wait, unlike
  // the malformed heads below.
  EXPECT_EQ(serve::parse_request("GET / HTTP/1.1\r\nHost: x", 8192, r, used),
            serve::Parse::kIncomplete);
  // The request line has no protocol version.
  EXPECT_EQ(serve::parse_request("GET /\r\n\r\n", 8192, r, used), serve::Parse::kBad);
  EXPECT_EQ(serve::parse_request("GET / HTTP/1.1\r\nno colon\r\n\r\n", 8192, r, used),
            serve::Parse::kBad);
  // A head that never ends is cut off at the bound, complete or not.
  EXPECT_EQ(serve::parse_request(std::string(100, 'a'), 100, r, used), serve::Parse::kTooLarge);
  // This head is complete, but at 16 + 3 + 100 + 4 = 123 bytes it exceeds the bound of 100.
  EXPECT_EQ(serve::parse_request("GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 100,
                                 r, used),
            serve::Parse::kTooLarge);
}

TEST(ServeWebSocket, ClientFrames) {
  serve::Frame f;
  size_t used = 0;
  // 0x82 is the final-fragment bit with the binary opcode. The frame is 11 bytes: two of header,
  // four of mask key and five of payload.
  const std::string bin = client_frame(0x82, std::string("\x40\x49\x4d\x50\x0d", 5));
  ASSERT_EQ(parse(bin, f, used), serve::Parse::kDone);
  EXPECT_EQ(used, bin.size());
  EXPECT_EQ(f.opcode, serve::kBinary);
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(f.payload, std::string("\x40\x49\x4d\x50\x0d", 5));
  // Every prefix is incomplete, never a frame or an error.
  for (size_t n = 0; n < bin.size(); ++n) {
    EXPECT_EQ(parse(bin.substr(0, n), f, used), serve::Parse::kIncomplete) << n;
  }
  // 0x02 is a binary frame without the final bit, and 300 bytes need the two-byte length form, so
  // one frame covers both.
  const std::string mid = client_frame(0x02, std::string(300, 'x'));
  ASSERT_EQ(parse(mid, f, used), serve::Parse::kDone);
  EXPECT_FALSE(f.fin);
  EXPECT_EQ(f.payload.size(), 300u);

  struct Case {
    const char* what;
    std::string bytes;
    serve::Parse want;
  };
  // The first bytes differ in single properties: 0xC2 adds a reserved bit to 0x82, 0x83 has the
  // unassigned opcode 3, 0x09 is a ping without the final bit, and 0x88 is a close, whose payload
  // may not exceed 125 bytes. The huge claim is cut to 10 bytes, the two-byte header and the
  // eight-byte length, so not even the mask key is present.
  const Case cases[] = {
      {"unmasked", std::string("\x82\x01x", 3), serve::Parse::kBad},
      {"reserved bit", client_frame(0xC2, "x"), serve::Parse::kBad},
      {"unknown opcode", client_frame(0x83, "x"), serve::Parse::kBad},
      {"fragmented ping", client_frame(0x09, "x"), serve::Parse::kBad},
      {"long close", client_frame(0x88, std::string(126, 'x')), serve::Parse::kBad},
      {"over the bound", client_frame(0x82, std::string(4097, 'x')), serve::Parse::kTooLarge},
      // Refused from its header alone: nothing of a claimed 4 GB is waited for.
      {"huge claim", client_frame(0x82, "", 1ull << 32).substr(0, 10), serve::Parse::kTooLarge},
      {"at the bound", client_frame(0x82, std::string(4096, 'x')), serve::Parse::kDone},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, as the loop line alone would not tell the cases apart.
    EXPECT_EQ(parse(c.bytes, f, used), c.want) << c.what;
  }
}

TEST(ServeWebSocket, ServerFrames) {
  // Server frames carry no mask, so the payload follows the length directly.
  EXPECT_EQ(serve::frame(serve::kText, "hi"), std::string("\x81\x02hi", 4));
  const std::string mid = serve::frame(serve::kBinary, std::string(200, 'x'));
  // 200 is 0x00c8 in the two-byte form. The explicit length keeps the zero byte from ending the
  // literal early.
  EXPECT_EQ(mid.substr(0, 4), std::string("\x82\x7e\x00\xc8", 4));
  const std::string big = serve::frame(serve::kBinary, std::string(70000, 'x'));
  // 70000 is 0x11170, past the two-byte range, so it takes the eight-byte form.
  EXPECT_EQ(big.substr(0, 10), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  // A close payload is limited to 125 bytes and starts with the two-byte code, so the
  // 200-character reason is cut to 123. 1008 is 0x03f0 and 0x7d is 125.
  const std::string close = serve::close_frame(1008, std::string(200, 'r'));
  EXPECT_EQ(close.size(), 2u + 125u);
  EXPECT_EQ(close.substr(0, 4), std::string("\x88\x7d\x03\xf0", 4));
}

TEST(ServeHttp, HostNamesTheServer) {
  struct Case {
    const char* host;
    const char* listen;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", true},     {"localhost:8080", "127.0.0.1", true},
      {"LOCALHOST:8080", "127.0.0.1", true},     {"127.0.0.1:8081", "127.0.0.1", false},
      {"evil.example:8080", "127.0.0.1", false}, {"", "127.0.0.1", false},
      {"192.168.1.5:8080", "192.168.1.5", true}, {"localhost:8080", "192.168.1.5", false},
      {"anything:8080", "0.0.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serve::host_allowed(c.host, c.listen, 8080), c.ok) << c.host << " " << c.listen;
  }
}
