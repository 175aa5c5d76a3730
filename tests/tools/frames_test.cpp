#include "impact/frames.h"

#include <gtest/gtest.h>

#include "device_response.h"

#include <string>
#include <vector>

namespace f = impact::frames;
using Bytes = std::vector<uint8_t>;

namespace {

using impact_tool_test::device_response;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Drains the parser into a compact transcript: R(cmd,pos,n) for responses, B for bad frames,
// text verbatim in quotes.
std::string transcript(f::StreamParser& p) {
  std::string out;
  while (auto e = p.pop_event()) {
    switch (e->kind) {
      case f::StreamParser::Event::kResponse:
        out += "R(" + std::to_string(e->response.command) + "," +
               std::to_string(e->response.position) + "," +
               std::to_string(e->response.data.size()) + ")";
        break;
      case f::StreamParser::Event::kBadFrame:
        out += "B";
        break;
      case f::StreamParser::Event::kText:
        out += "'" + e->text + "'";
        break;
    }
  }
  return out;
}

}  // namespace

TEST(Crc16, ModbusCheckValuesAndByteOrder) {
  const std::string digits = "123456789";
  EXPECT_EQ(f::crc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x4B37);
  EXPECT_EQ(f::crc16(nullptr, 0), 0xFFFF);
  // A Modbus RTU read request; Modbus sends this CRC low byte first as C5 CD.
  const Bytes modbus = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(f::crc16(modbus.data(), modbus.size()), 0xCDC5);
  // Our frames carry it high byte first.
  const Bytes sealed = f::with_crc(modbus);
  EXPECT_EQ(sealed[6], 0xCD);
  EXPECT_EQ(sealed[7], 0xC5);
}

TEST(Requests, LayoutOfEachKind) {
  const Bytes read = f::read_request(7, 0x010005, 21);
  const Bytes read_head = {'@', 'I', 'M', 'P', 13, 0, 7, 0x01, 0x00, 0x05, 21};
  ASSERT_EQ(read.size(), 13u);
  EXPECT_EQ(Bytes(read.begin(), read.begin() + 11), read_head);

  const Bytes write = f::write_request(0, 1023, {0xAA, 0xBB, 0xCC});
  const Bytes write_head = {'@', 'I', 'M', 'P', 16, 1, 0, 0x00, 0x03, 0xFF, 3, 0xAA, 0xBB, 0xCC};
  ASSERT_EQ(write.size(), 16u);
  EXPECT_EQ(Bytes(write.begin(), write.begin() + 14), write_head);

  const Bytes test = f::test_request(2, 3);
  const Bytes test_head = {'@', 'I', 'M', 'P', 14, 3, 2, 0, 0, 0, 1, 3};
  ASSERT_EQ(test.size(), 14u);
  EXPECT_EQ(Bytes(test.begin(), test.begin() + 12), test_head);

  for (const Bytes* fr : {&read, &write, &test}) {
    const uint16_t crc = f::crc16(fr->data(), fr->size() - 2);
    EXPECT_EQ((*fr)[fr->size() - 2], crc >> 8);
    EXPECT_EQ((*fr)[fr->size() - 1], crc & 0xFF);
  }
}

TEST(Requests, OddFrameKeepsGivenCountAndTruncatesPosition) {
  // nDatos says 9 while only 2 bytes follow; the position loses bit 24 and up.
  const Bytes odd = f::request(1, 0, 0x12345678, 9, {1, 2});
  EXPECT_EQ(odd[4], 15);
  EXPECT_EQ(odd[7], 0x34);
  EXPECT_EQ(odd[8], 0x56);
  EXPECT_EQ(odd[9], 0x78);
  EXPECT_EQ(odd[10], 9);
}

TEST(ParseResponse, DecodesFieldsAndRejectsDamage) {
  const Bytes good = device_response(0, 5, 0x010005, 1, {1, 3, 1});
  auto r = f::parse_response(good.data(), good.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 0);
  EXPECT_EQ(r->subcommand, 5);
  EXPECT_EQ(r->position, 0x010005u);
  EXPECT_EQ(r->result, 1);
  EXPECT_EQ(r->data, (Bytes{1, 3, 1}));

  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(f::parse_response(bad.data(), bad.size())) << "flipped byte " << i;
  }
  EXPECT_FALSE(f::parse_response(good.data(), good.size() - 1));
}

// Each stream is parsed fed whole and fed one byte at a time; both must give the same events.
TEST(StreamParser, SeparatesFramesFromText) {
  const Bytes r21 = device_response(0, 0, 0, 1, Bytes(21, 0x11));
  const Bytes w = device_response(1, 0, 5, 1);
  Bytes corrupt = w;
  corrupt[10] = 0;  // Resultado changed on the line: CRC no longer matches
  Bytes long_len = w;
  long_len[4] = 40;  // length byte corrupted to claim more than the frame

  struct Case {
    const char* name;
    Bytes stream;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"response alone", r21, "R(0,0,21)"},
      {"text around frames", cat({text("cargado:\r\n"), w, text("m:10\r\n"), r21}),
       "'cargado:\r\n'R(1,5,0)'m:10\r\n'R(0,0,21)"},
      {"hash signs in text", text("a#b #IM\r\n##I!"), "'a#b #IM\r\n##I!'"},
      {"impossible length is text", cat({text("#IMP"), Bytes{5}, text("x")}), "'#IMP\x05x'"},
      {"bad crc dropped, text kept", cat({corrupt, text("ok\r\n")}), "B'ok\r\n'"},
      {"corrupted length resyncs on next frame", cat({long_len, r21, text("z")}), "BR(0,0,21)'z'"},
      {"frame right after text without line end", cat({text("fallo check:1A2B"), w}),
       "'fallo check:1A2B'R(1,5,0)"},
  };
  for (const auto& c : cases) {
    f::StreamParser whole;
    whole.feed(c.stream);
    EXPECT_EQ(transcript(whole), c.expected) << c.name << " (whole)";
    EXPECT_EQ(whole.pending(), 0u) << c.name;

    f::StreamParser bytewise;
    std::string merged;
    for (uint8_t b : c.stream) {
      bytewise.feed(&b, 1);
    }
    // Byte-wise feeding splits text into several events; merge neighbours before comparing.
    std::string t = transcript(bytewise);
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
        ++i;
        continue;
      }
      merged += t[i];
    }
    EXPECT_EQ(merged, c.expected) << c.name << " (byte-wise)";
  }
}

TEST(StreamParser, HoldsIncompleteFrameUntilCompleteOrExpired) {
  const Bytes w = device_response(1, 0, 5, 1);
  f::StreamParser p;
  p.feed(cat({text("hi "), Bytes(w.begin(), w.begin() + 8)}));
  EXPECT_EQ(p.take_text(), "hi ");
  EXPECT_FALSE(p.pop_response());
  EXPECT_EQ(p.pending(), 8u);
  p.feed(Bytes(w.begin() + 8, w.end()));
  ASSERT_TRUE(p.pop_response());

  // A frame cut short by the line going silent is dropped as a bad frame on expiry...
  p.feed(Bytes(w.begin(), w.begin() + 8));
  EXPECT_TRUE(p.expire_partial());
  EXPECT_EQ(p.bad_frames(), 1u);
  EXPECT_EQ(p.pending(), 0u);
  // ...while a lone "#IM" at the end of the text was text after all.
  p.feed(text("#IM"));
  EXPECT_FALSE(p.expire_partial());
  EXPECT_EQ(p.take_text(), "#IM");
}

TEST(StreamParser, PopResponseKeepsTextAndCountsCheckFailures) {
  f::StreamParser p;
  p.feed(text("fallo check:"));
  EXPECT_EQ(p.check_failures(), 0u);  // counted once the line is complete
  p.feed(cat({text("9F3\r\n"), device_response(3, 2, 0, 0), text(" - Debug ON - \r\n")}));
  EXPECT_EQ(p.check_failures(), 1u);
  auto r = p.pop_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 0);
  EXPECT_EQ(p.take_text(), "fallo check:9F3\r\n - Debug ON - \r\n");
  EXPECT_FALSE(p.pop_event());
}
