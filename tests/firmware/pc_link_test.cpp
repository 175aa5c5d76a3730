// The PC link through the serial line only, with the PC-side frame library: reception,
// verification, the memory and test commands and their responses, and the mended faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "firmware_helpers.h"
#include "globals.h"
#include "impact/frames.h"

namespace impact_test {
namespace {

namespace frames = impact::frames;
using Bytes = std::vector<uint8_t>;

struct Linked {
  Linked() {
    d.attach_accelerometer();  // at rest: the console stays quiet
    d.start_and_settle();
    d.take_text();
  }
  Device d;
};

std::string hex(uint16_t v) {
  char buf[8];
  snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

TEST(PcLink, ReadOfTheConfigurationGivesTheFactoryBytes) {
  Linked l;
  l.d.send(frames::read_request(4, 0, 21));
  l.d.run_ms(30);
  // The raw response: 34 bytes, 13 + 21.
  const std::string out = l.d.output();
  const size_t at = out.find("#IMP");
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(out.size(), at + 34);
  const auto from = out.begin() + static_cast<std::ptrdiff_t>(at);
  const Bytes raw(from, from + 34);
  EXPECT_EQ(raw[4], 34);
  const auto r = frames::parse_response(raw.data(), raw.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 0);
  EXPECT_EQ(r->subcommand, 4);
  EXPECT_EQ(r->position, 0u);
  EXPECT_EQ(r->result, 1);
  EXPECT_EQ(r->data, kFactoryConfig);
}

TEST(PcLink, PositionUsesItsLowSixteenBitsAndIsEchoedWhole) {
  Linked l;
  const auto r = l.d.request(frames::read_request(0, 0x010005, 4));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->position, 0x010005u);
  EXPECT_EQ(r->result, 1);
  EXPECT_EQ(r->data, Bytes(kFactoryConfig.begin() + 5, kFactoryConfig.begin() + 9));
}

TEST(PcLink, WriteIsReloadedAndWithDebugOnTheDumpFollowsTheResponse) {
  Linked l;
  l.d.send("@DBG\r\n");
  l.d.run_ms(3100);  // debug on, then the line falls silent long enough to empty the buffer
  EXPECT_NE(l.d.take_text().find(" - Debug ON - \r\n"), std::string::npos);

  l.d.send(frames::write_request(2, 3, {45}));  // light threshold 4.5 g
  l.d.run_ms(200);
  std::string before;
  std::optional<Response> first;
  while (auto e = l.d.pop_event()) {
    if (e->kind == frames::StreamParser::Event::kResponse) {
      first = e->response;
      break;
    }
    before += e->text;  // a periodic debug message may come first
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(before.find("cargado:"), std::string::npos);
  EXPECT_EQ(first->command, 1);
  EXPECT_EQ(first->subcommand, 2);
  EXPECT_EQ(first->result, 1);
  EXPECT_TRUE(first->data.empty());
  EXPECT_NE(l.d.take_text().find("cargado:\r\nm:10\r\ne:3\r\nul:4.50\r\nrl:100\r\ntl:10\r\nil:0\r\n"
                                 "ug:5.00\r\nrg:100\r\ntg:10\r\nig:0\r\n"),
            std::string::npos);
  const auto back = l.d.request(frames::read_request(0, 0, 21));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, factory_with(3, 45));
}

TEST(PcLink, RequestInPiecesAndAfterNoiseIsAnswered) {
  Linked l;
  const Bytes req = frames::read_request(0, 0, 2);
  l.d.send(Bytes(req.begin(), req.begin() + 7));
  l.d.run_ms(20);
  EXPECT_FALSE(l.d.wait_response(1));
  l.d.send(Bytes(req.begin() + 7, req.end()));
  auto r = l.d.wait_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, (Bytes{1, 3}));

  const Bytes noise = {'x', 0x00, 0xFF, '#', 'I', 'M', 'P', '\r', '\n'};
  Bytes noisy = req;
  noisy.insert(noisy.begin(), noise.begin(), noise.end());
  r = l.d.request(noisy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, (Bytes{1, 3}));
  EXPECT_EQ(l.d.take_text().find("fallo check:"), std::string::npos);
}

TEST(PcLink, BadCrcIsReportedAndTheLineRecoversAfterThreeSecondsOfSilence) {
  struct Case {
    double silence_ms;
    bool answered;
  };
  for (const Case c : {Case{2900, false}, Case{3100, true}}) {
    SCOPED_TRACE(c.silence_ms);
    Linked l;
    Bytes bad = frames::read_request(0, 0, 1);
    bad.back() ^= 0x01;
    l.d.send(bad);
    l.d.run_ms(20);
    const uint16_t crc = frames::crc16(bad.data(), bad.size() - 2);
    EXPECT_NE(l.d.take_text().find("fallo check:" + hex(crc) + "\r\n"), std::string::npos);
    l.d.run_ms(c.silence_ms);
    const auto r = l.d.request(frames::read_request(0, 0, 1));
    EXPECT_EQ(r.has_value(), c.answered);
    // Held bytes make the new frame fail again: the same line once more.
    EXPECT_EQ(l.d.take_text().find("fallo check:") != std::string::npos, !c.answered);
  }
}

TEST(PcLink, SilenceIsMeasuredAcrossTheWrapOfMillis) {
  // The firmware only sees two millis() values; a last byte stamped just before the wrap must
  // age as if the clock had gone on.
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired);
    Linked l;
    l.d.send("@XYZ123");  // held: not a frame
    l.d.run_ms(20);
    uint32_t now_ms = 0;
    l.d.in_device([&] { now_ms = millis(); });
    stcom_pc& com = l.d.fw<stcom_pc>("com_pc");
    ASSERT_EQ(com.iBytesRx, 7);
    // Written from inside the device, so that the main cycle sees it at its next pass.
    l.d.in_device([&] { com.ltimestamp = 0xFFFFFFFFu - (expired ? 3100 : 2900) + now_ms; });
    l.d.run_ms(30);  // a pass that reads a sample takes about 9 ms
    EXPECT_EQ(com.iBytesRx, expired ? 0 : 7);
    EXPECT_EQ(l.d.request(frames::read_request(0, 0, 1)).has_value(), expired);
  }
}

TEST(PcLink, DebugCommandTogglesOnEachVerification) {
  Linked l;
  l.d.send("@DBG\r");
  l.d.run_ms(20);
  EXPECT_EQ(l.d.take_text(), "");  // five bytes held: nothing yet
  l.d.send("\n");
  l.d.run_ms(20);
  EXPECT_EQ(l.d.take_text(), " - Debug ON - \r\n");
  EXPECT_EQ(l.d.fw<volatile uint8_t>("cdebug"), 1);
  l.d.send("x");  // the same buffer is verified again
  l.d.run_ms(20);
  EXPECT_EQ(l.d.take_text(), " - Debug OFF - \r\n");
  l.d.run_ms(3100);
  l.d.send("@DBG\r\n");
  l.d.run_ms(20);
  EXPECT_EQ(l.d.take_text(), " - Debug ON - \r\n");
}

TEST(PcLink, UnknownCommandsGetNoAnswerAndUnknownActionsAreRefused) {
  Linked l;
  for (uint8_t cmd : {2, 4, 255}) {
    SCOPED_TRACE(static_cast<int>(cmd));
    EXPECT_FALSE(l.d.request(frames::request(cmd, 0, 0, 0, {})));
  }
  const auto r = l.d.request(frames::test_request(7, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 3);
  EXPECT_EQ(r->subcommand, 7);
  EXPECT_EQ(r->result, 0);
  EXPECT_EQ(l.d.fw<sttest>("test").en_test, 0);
}

TEST(PcLink, WriteOfZeroBytesIsDoneAndWritesNoFlash) {
  Linked l;
  const uint32_t erases = l.d.board().flash_row_erases();
  auto r = l.d.request(frames::write_request(0, 10, {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 1);
  r = l.d.request(frames::write_request(0, 0, kFactoryConfig));  // the same bytes again
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 1);
  EXPECT_EQ(l.d.board().flash_row_erases(), erases);
}

// ---- the mended faults

TEST(PcLinkMends, ReadLongerThanAResponseHoldsIsRefusedWithoutData) {
  Linked l;
  auto r = l.d.request(frames::read_request(0, 0, 51));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 1);
  EXPECT_EQ(r->data.size(), 51u);
  l.d.take_text();
  l.d.send(frames::read_request(0, 0, 52));
  l.d.run_ms(30);
  const std::string out = l.d.output();
  const size_t at = out.rfind("#IMP");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>(out[at + 4]), 13);  // lenTrama
  r = l.d.wait_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 0);
  EXPECT_TRUE(r->data.empty());
}

TEST(PcLinkMends, AccessRunningPastTheLastAddressIsRefusedWhole) {
  Linked l;
  ASSERT_EQ(l.d.request(frames::write_request(0, 1019, {1, 2, 3, 4, 5}))->result, 1);
  auto r = l.d.request(frames::read_request(0, 1019, 5));
  EXPECT_EQ(r->result, 1);
  EXPECT_EQ(r->data, (Bytes{1, 2, 3, 4, 5}));

  l.d.send("@DBG\r\n");
  l.d.run_ms(3100);
  l.d.take_text();
  r = l.d.request(frames::write_request(0, 1020, {9, 9, 9, 9, 9}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 0);
  l.d.run_ms(50);
  EXPECT_NE(l.d.take_text().find("cargado:"), std::string::npos);  // reloaded all the same

  struct Case {
    uint16_t address;
    uint8_t count;
  };
  for (const Case c : {Case{1020, 5}, Case{1024, 3}, Case{1023, 51}}) {
    SCOPED_TRACE(c.address);
    r = l.d.request(frames::read_request(0, c.address, c.count));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(r->data, Bytes(c.count, 0));
  }
  r = l.d.request(frames::read_request(0, 1019, 5));
  EXPECT_EQ(r->data, (Bytes{1, 2, 3, 4, 5}));  // the refused write changed nothing
}

TEST(PcLinkMends, WriteClaimingMoreBytesThanItCarriesIsRefused) {
  Linked l;
  // nDatos 10, two data bytes in the frame; the CRC and stale buffer bytes must not be written.
  auto r = l.d.request(frames::request(1, 0, 100, 10, {7, 7}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 0);
  r = l.d.request(frames::read_request(0, 100, 12));
  EXPECT_EQ(r->data, Bytes(12, 0));
  // Exactly as many as carried is fine.
  r = l.d.request(frames::request(1, 0, 100, 2, {7, 7}));
  EXPECT_EQ(r->result, 1);
  // A length byte below the bytes received bounds the data: 14 says one data byte, whatever
  // follows it before the CRC.
  for (const uint8_t n : {2, 1}) {
    SCOPED_TRACE(static_cast<int>(n));
    r = l.d.request(frames::with_crc({'@', 'I', 'M', 'P', 14, 1, 0, 0, 0, 200, n, 5, 0x77}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, n == 1 ? 1 : 0);
    r = l.d.request(frames::read_request(0, 200, 2));
    EXPECT_EQ(r->data, n == 1 ? (Bytes{5, 0}) : (Bytes{0, 0}));
  }
}

TEST(PcLinkMends, FullBufferThatDoesNotVerifyIsDroppedWhileBytesKeepComing) {
  Linked l;
  // An '@' and then a stream of junk, straight into a valid request, with no silence at all.
  Bytes stream = {'@', 'X', 'Y', 'Z'};
  for (int i = 0; i < 300; ++i) {
    stream.push_back(static_cast<uint8_t>('a' + i % 26));
  }
  const Bytes req = frames::read_request(0, 0, 3);
  stream.insert(stream.end(), req.begin(), req.end());
  const auto r = l.d.request(stream, 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, (Bytes{1, 3, 1}));
}

}  // namespace
}  // namespace impact_test
