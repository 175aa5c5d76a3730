// The serial burst log, the VCD writer and the frame descriptions of the event log.
#include <gtest/gtest.h>

#include <sstream>

#include "event_log.h"
#include "serial_log.h"
#include "vcd_writer.h"

namespace impact_sim {
namespace {

namespace frames = impact::frames;

TEST(SerialLog, BurstsSplitOnPausesLongerThanOneByteTime) {
  std::ostringstream out;
  SerialLog log(out);
  const Cycles t0 = 1000 * kCyclesPerUs;
  // Three bytes back to back, then one after a pause of exactly one byte time (same burst),
  // then one after a longer pause (new burst).
  Cycles t = t0 + kByteCycles;
  log.byte(SerialLog::kRx, t, 0x40);
  log.byte(SerialLog::kRx, t += kByteCycles, 0x49);
  log.byte(SerialLog::kRx, t += kByteCycles, 0x4D);
  log.byte(SerialLog::kRx, t += 2 * kByteCycles, 0x50);
  log.byte(SerialLog::kRx, t += 2 * kByteCycles + 8, 0x0D);
  log.finish();
  EXPECT_EQ(out.str(), std::string(SerialLog::kHeader) + "1000 RX 40 49 4D 50  |@IMP|\n" +
                           std::to_string((t - kByteCycles) / 8) + " RX 0D  |.|\n");
}

TEST(SerialLog, DirectionsInterleaveInOrderOfStart) {
  std::ostringstream out;
  SerialLog log(out);
  // The PC starts a long burst; the device answers in the middle of it; the PC's line starts
  // first, so it comes first even though it ends last.
  Cycles rx = kByteCycles;
  log.byte(SerialLog::kRx, rx, 0x01);
  log.byte(SerialLog::kTx, rx + 10, 0xAA);
  for (int i = 0; i < 5; ++i) {
    log.byte(SerialLog::kRx, rx += kByteCycles, 0x02);
  }
  log.byte(SerialLog::kTx, rx + 10 * kByteCycles, 0xBB);
  log.finish();
  EXPECT_EQ(out.str(), std::string(SerialLog::kHeader) + "0 RX 01 02 02 02 02 02  |......|\n" +
                           std::to_string(10 / 8) + " TX AA  |.|\n" +
                           std::to_string((rx + 9 * kByteCycles) / 8) + " TX BB  |.|\n");
}

TEST(Vcd, HeaderInitialLevelsAndChanges) {
  std::ostringstream out;
  {
    VcdWriter vcd(out, {"light_out", "int1"}, {0, 1});
    vcd.change(8 * 1500, 0, 1);
    vcd.change(8 * 1500 + 3, 1, 0);  // same microsecond: one time stamp
    vcd.change(8 * 1600, 0, 1);      // no change: nothing written
    vcd.change(8 * 2000, 0, 0);
    vcd.finish(8 * 5000);
  }
  const std::string s = out.str();
  EXPECT_NE(s.find("$timescale 1 us $end"), std::string::npos);
  EXPECT_NE(s.find("$var wire 1 ! light_out $end"), std::string::npos);
  EXPECT_NE(s.find("$var wire 1 \" int1 $end"), std::string::npos);
  const std::string body = s.substr(s.find("#0"));
  EXPECT_EQ(body, "#0\n$dumpvars\n0!\n1\"\n$end\n#1500\n1!\n0\"\n#2000\n0!\n#5000\n");
}

TEST(Vcd, LateChangeNeverMovesTimeBackwards) {
  std::ostringstream out;
  VcdWriter vcd(out, {"a"}, {0});
  vcd.change(8 * 100, 0, 1);
  vcd.change(8 * 50, 0, 0);
  const std::string s = out.str();
  EXPECT_EQ(s.substr(s.find("$end\n#100")), "$end\n#100\n1!\n0!\n");
}

TEST(EventDescriptions, RequestsAndResponses) {
  EXPECT_EQ(describe_request(frames::read_request(0, 0, 21)), "PC: read 21 bytes at 0");
  EXPECT_EQ(describe_request(frames::read_request(0, 0x010005, 2)),
            "PC: read 2 bytes at 5 (position 0x010005)");
  EXPECT_EQ(describe_request(frames::write_request(0, 7, {1, 0xAB})),
            "PC: write 2 bytes at 7: 01 AB");
  EXPECT_EQ(describe_request(frames::test_request(2, 3)), "PC: test action 2, value 3");
  auto bad = frames::read_request(0, 0, 1);
  bad.back() ^= 1;
  EXPECT_EQ(describe_request(bad).rfind("PC: request with a bad CRC: 40 49 4D 50", 0), 0u);
  EXPECT_EQ(describe_request({'@', 'D', 'B', 'G', '\r', '\n'}),
            "PC: \"@DBG\" (debug console switch)");

  frames::Response r;
  r.command = frames::kRead;
  r.result = 1;
  r.data = {1, 3};
  EXPECT_EQ(describe_response(r), "device: read at 0 done, 2 bytes: 01 03");
  r.command = frames::kTest;
  r.subcommand = 7;
  r.result = 0;
  EXPECT_EQ(describe_response(r), "device: test action 7 refused");
}

// Feeds bytes 1 ms apart and returns the frames the scanner picked out.
std::vector<std::vector<uint8_t>> scan(const std::vector<uint8_t>& bytes) {
  RequestScanner s;
  std::vector<std::vector<uint8_t>> out;
  Cycles t = 0;
  for (uint8_t b : bytes) {
    s.feed(t += kCyclesPerMs, b, &out);
  }
  return out;
}

TEST(RequestScanner, FramesAmongNoiseAndStaleBytes) {
  const auto read = frames::read_request(0, 0, 21);
  std::vector<uint8_t> stream = {0x00, 0x13};  // noise before '@' is dropped silently
  stream.insert(stream.end(), read.begin(), read.end());
  for (char c : std::string("@DBG\r\n@XY")) {
    stream.push_back(static_cast<uint8_t>(c));
  }
  const auto got = scan(stream);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], read);
  EXPECT_EQ(describe_request(got[1]), "PC: \"@DBG\" (debug console switch)");
  EXPECT_EQ(got[2], (std::vector<uint8_t>{'@', 'X'}));  // cannot be a frame: reported as is

  // A partial frame followed by more than 3 s of silence is given up, as the device does.
  RequestScanner s;
  std::vector<std::vector<uint8_t>> out;
  Cycles t = 0;
  for (uint8_t b : std::vector<uint8_t>{'@', 'I', 'M', 'P', 13}) {
    s.feed(t += kCyclesPerMs, b, &out);
  }
  EXPECT_TRUE(out.empty());
  s.feed(t += 3001 * kCyclesPerMs, '@', &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (std::vector<uint8_t>{'@', 'I', 'M', 'P', 13}));
}

}  // namespace
}  // namespace impact_sim
