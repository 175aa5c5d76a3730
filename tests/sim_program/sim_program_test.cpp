// impact-sim driven as a process, as a user or a test script drives it: arguments in, standard
// output, exit status and the files it writes out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "impact/frames.h"
#include "sim_process.h"

namespace {

using namespace std::string_literals;
namespace frames = impact::frames;
using sim_test::hex_line;
using sim_test::Result;
using sim_test::SimProcess;

const std::string kStars(60, '*');
const std::string kBanner =
    kStars + "\r\n\t\tSensor de impactos\r\n\tHw 1\tFw 1.0\r\n" + kStars + "\r\n";
const std::vector<uint8_t> kFactory = {1,   3,  1, 30, 0, 100, 10, 0,   1, 50, 0,
                                       100, 10, 0, 2,  0, 45,  0,  100, 0, 0};

std::vector<frames::Response> responses_in(const std::string& raw) {
  frames::StreamParser p;
  p.feed(raw);
  std::vector<frames::Response> out;
  while (auto r = p.pop_response()) {
    out.push_back(*r);
  }
  return out;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Times (us) at which a wire of a VCD file changes, with the new level.
std::vector<std::pair<uint64_t, int>> vcd_changes(const std::string& vcd, const std::string& wire) {
  std::istringstream in(vcd);
  std::string line;
  std::string code;
  uint64_t now = 0;
  std::vector<std::pair<uint64_t, int>> out;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    std::vector<std::string> v;
    while (words >> w) {
      v.push_back(w);
    }
    if (v.empty() || v[0][0] == '$') {
      if (v.size() >= 5 && v[0] == "$var" && v[4] == wire) {
        code = v[3];
      }
      continue;
    }
    for (const std::string& item : v) {
      if (item[0] == '#') {
        now = std::stoull(item.substr(1));
      } else if ((item[0] == '0' || item[0] == '1') && item.substr(1) == code) {
        out.push_back({now, item[0] - '0'});
      }
    }
  }
  return out;
}

// Event log lines containing `what`, as times in seconds.
std::vector<double> event_times(const std::string& log, const std::string& what) {
  std::istringstream in(log);
  std::string line;
  std::vector<double> out;
  while (std::getline(in, line)) {
    if (line.find(what) != std::string::npos) {
      out.push_back(std::stod(line));
    }
  }
  return out;
}

TEST(SimProgram, PrintsTheBannerOnStandardOutput) {
  SimProcess sim;
  const Result r = sim.run({"--for", "1s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner);
  EXPECT_EQ(count(r.out, kStars + "\r\n"), 2u);  // one start only
}

// The image built above an 8 KB bootloader, given alone, starts through its own vector table.
TEST(SimProgram, ImageAboveABootloaderRunsAlone) {
#ifndef IMPACT_SAML21_ELF
  GTEST_SKIP() << "no chip image in this build (IMPACT_SAML21_BUILD_DIR)";
#else
  const std::string elf = IMPACT_SAML21_ELF;
  const std::string boot = elf.substr(0, elf.rfind('/')) + "/variants/boot/impacto.elf";
  SimProcess sim;
  const Result r = sim.run({"--image", boot, "--for", "1s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner) << r.err;
  EXPECT_EQ(count(r.out, kStars + "\r\n"), 2u);  // one start only
#endif
}

TEST(SimProgram, ScriptedReadIsAnsweredInSerialOut) {
  SimProcess sim;
  sim.write_file("pc.txt", "# read the configuration map\n500ms" +
                               hex_line(frames::read_request(0, 0, 21)) + "\n");
  const Result r = sim.run({"--for", "1s", "--serial-in", "pc.txt", "--serial-out", "out.bin",
                            "--events", "events.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // --serial-out keeps standard output quiet
  const std::string raw = sim.read_file("out.bin");
  EXPECT_EQ(raw.substr(0, kBanner.size()), kBanner);
  const auto got = responses_in(raw);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, frames::kRead);
  EXPECT_EQ(got[0].result, 1);
  EXPECT_EQ(got[0].data, kFactory);  // a fresh device holds the factory configuration

  const std::string events = sim.read_file("events.txt");
  const auto asked = event_times(events, "PC: read 21 bytes at 0");
  const auto answered = event_times(events, "device: read at 0 done, 21 bytes: 01 03 01 1E");
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(answered.size(), 1u);
  // 13 bytes at 38400 baud take 3.4 ms; the answer follows them.
  EXPECT_NEAR(asked[0], 0.5034, 0.001);
  EXPECT_GT(answered[0], asked[0]);
  EXPECT_LT(answered[0], asked[0] + 0.05);
  EXPECT_EQ(event_times(events, "power-on").size(), 1u);
}

// "-" is standard input for the script and standard output for the bytes the device sends.
TEST(SimProgram, ScriptFromStandardInputAnswerOnStandardOutput) {
  SimProcess sim;
  sim.write_file("pc.txt", "500ms" + hex_line(frames::read_request(0, 0, 21)) + "\n");
  const Result r =
      test_support::run({IMPACT_SIM_PATH, "--for", "1s", "--serial-in", "-", "--serial-out", "-"},
                        sim.path(""), sim.path("pc.txt"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner);
  const auto got = responses_in(r.out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, kFactory);
}

TEST(SimProgram, FlashFileSurvivesBetweenRuns) {
  SimProcess sim;
  sim.write_file("write.txt", "500" + hex_line(frames::write_request(0, 300, {0x5A, 0xA5})) + "\n");
  Result r = sim.run({"--for", "1s", "--flash", "dev.bin", "--serial-in", "write.txt",
                      "--serial-out", "out1.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = sim.read_file("dev.bin");
  ASSERT_EQ(image.size(), 2560u);
  EXPECT_EQ(image.substr(300, 2), "\x5A\xA5");
  EXPECT_EQ(image.substr(1280), image.substr(0, 1280));  // the second copy
  auto got = responses_in(sim.read_file("out1.bin"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 1);

  sim.write_file("read.txt", "500" + hex_line(frames::read_request(0, 299, 4)) + "\n");
  r = sim.run(
      {"--for", "1s", "--flash", "dev.bin", "--serial-in", "read.txt", "--serial-out", "out2.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  got = responses_in(sim.read_file("out2.bin"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (std::vector<uint8_t>{0, 0x5A, 0xA5, 0}));
}

TEST(SimProgram, MissingFlashFileIsCreatedAsAFreshDevice) {
  SimProcess sim;
  // Nothing runs: the power is cut at once, before the firmware writes its factory values.
  const Result r = sim.run({"--for", "1s", "--flash", "new.bin", "--fault", "power-cut@0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sim.read_file("new.bin"), std::string(2560, '\0'));
}

TEST(SimProgram, FlashFileOfThePrimaryAloneIsReadAndGrowsAtTheFirstSave) {
  SimProcess sim;
  // As an older simulator left it: one record with a light threshold of 4.5 g and a user byte.
  std::string old(1280, '\xFF');
  for (size_t i = 0; i < 1024; ++i) {
    old[i] = static_cast<char>(i < kFactory.size() ? kFactory[i] : 0);
  }
  old[3] = 45;
  old[700] = 0x77;
  old.replace(1024, 8, "\x01\0\0\0\x55\xDA\xBA\0"s);
  sim.write_file("old.bin", old);
  sim.write_file("pc.txt", "500" + hex_line(frames::read_request(0, 3, 1)) + "\n" + "600" +
                               hex_line(frames::write_request(0, 9, {60})) + "\n");
  const Result r = sim.run(
      {"--for", "1s", "--flash", "old.bin", "--serial-in", "pc.txt", "--serial-out", "out.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = responses_in(sim.read_file("out.bin"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, std::vector<uint8_t>{45});
  EXPECT_EQ(got[1].result, 1);
  const std::string image = sim.read_file("old.bin");
  ASSERT_EQ(image.size(), 2560u);
  std::string expected = old;
  expected[9] = 60;
  EXPECT_EQ(image.substr(0, 1280), expected);
  EXPECT_EQ(image.substr(1280), expected);
}

TEST(SimProgram, PowerCutEndsTheRunLikeAnyOtherEnd) {
  SimProcess sim;
  const Result r = sim.run({"--for", "2s", "--fault", "power-cut@500ms", "--events", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0.500000  fault power-cut: power cut\n     0.500000  end of run\n"),
            std::string::npos)
      << r.out;
}

TEST(SimProgram, PulseRaisesTheLightAlarmInTheWaveform) {
  SimProcess sim;
  const Result r = sim.run(
      {"--for", "3s", "--pulse", "z:3.0:400@1500", "--vcd", "run.vcd", "--events", "events.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string vcd = sim.read_file("run.vcd");
  const auto light = vcd_changes(vcd, "light_out");
  ASSERT_FALSE(light.empty());
  // 1 g of rest plus 3 g is above the 3.0 g light threshold and below the 5.0 g severe one;
  // the alarm comes 100 ms (the factory delay) after the first average above it.
  EXPECT_EQ(light.back().second, 1);
  EXPECT_GT(light.back().first, 1600000u);
  EXPECT_LT(light.back().first, 1700000u);
  EXPECT_TRUE(vcd_changes(vcd, "severe_out").empty() ||
              vcd_changes(vcd, "severe_out").back().second == 0);
  // INT1 rises once the FIFO first reaches its watermark after the start sequence.
  const auto int1 = vcd_changes(vcd, "int1");
  const auto rise = std::find_if(int1.begin(), int1.end(), [](auto& c) { return c.second == 1; });
  ASSERT_NE(rise, int1.end());
  EXPECT_GT(rise->first, 0u);
  EXPECT_LT(rise->first, 200000u);

  const std::string events = sim.read_file("events.txt");
  const auto raised = event_times(events, "light alarm raised");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NEAR(raised[0], light.back().first / 1e6, 1e-6);
  EXPECT_TRUE(event_times(events, "severe alarm").empty());
}

TEST(SimProgram, WaveformOpensInSigrok) {
  if (system("command -v sigrok-cli >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sigrok-cli not installed";
  }
  SimProcess sim;
  ASSERT_EQ(sim.run({"--for", "2s", "--pulse", "z:3.0:400@1s", "--vcd", "run.vcd"}).status, 0);
  // sigrok reads the file and writes it back as VCD: the same lines, the same light edge.
  const std::string cmd = "cd '" + sim.path("") + "' && sigrok-cli -I vcd -i run.vcd -O vcd " +
                          "> back.vcd 2> sigrok.err";
  ASSERT_EQ(system(cmd.c_str()), 0) << sim.read_file("sigrok.err");
  const std::string back = sim.read_file("back.vcd");
  for (const char* wire :
       {"light_out", "severe_out", "tilt_perm_out", "tilt_rock_out", "led7", "led6", "int1"}) {
    EXPECT_NE(back.find(std::string(" ") + wire + " $end"), std::string::npos) << wire;
  }
  const auto ours = vcd_changes(sim.read_file("run.vcd"), "light_out");
  const auto theirs = vcd_changes(back, "light_out");
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(theirs.back(), ours.back());
}

// With --vcd-bus the protocol decoders of sigrok read the banner off the serial line and the
// accelerometer's address off the I2C bus.
TEST(SimProgram, BusWaveformsDecodeAsTheirProtocols) {
  if (system("command -v sigrok-cli >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sigrok-cli not installed";
  }
  SimProcess sim;
  ASSERT_EQ(sim.run({"--for", "500ms", "--vcd", "run.vcd", "--vcd-bus"}).status, 0);
  const std::string cd = "cd '" + sim.path("") + "' && sigrok-cli -I vcd -i run.vcd ";
  ASSERT_EQ(system((cd + "-P uart:rx=uart_tx:baudrate=38400 -A uart=rx-data > uart.txt").c_str()),
            0);
  std::istringstream uart(sim.read_file("uart.txt"));
  std::string tag, hex, text;
  while (uart >> tag >> hex) {
    text += static_cast<char>(std::stoi(hex, nullptr, 16));
  }
  EXPECT_EQ(text.substr(0, kBanner.size()), kBanner);
  ASSERT_EQ(system((cd + "-P i2c:scl=i2c_scl:sda=i2c_sda -A i2c=address-write > i2c.txt").c_str()),
            0);
  const std::string i2c = sim.read_file("i2c.txt");
  EXPECT_GT(count(i2c, "Address write: 53"), 10u) << i2c.substr(0, 400);
  EXPECT_EQ(count(i2c, "Address write: "), count(i2c, "Address write: 53")) << i2c.substr(0, 400);

  const Result refused = sim.run({"--for", "1s", "--vcd-bus"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("needs --vcd"), std::string::npos) << refused.err;
}

TEST(SimProgram, HungBusEndsInAWatchdogRestart) {
  SimProcess sim;
  const Result r = sim.run({"--for", "6s", "--fault", "i2c-hang@3s", "--events", "events.txt",
                            "--serial-log", "line.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The banner again, and only once again: the restarted device's bus works.
  EXPECT_EQ(count(r.out, kBanner), 2u);
  const auto restarts = event_times(sim.read_file("events.txt"), "restart: watchdog time-out");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_GT(restarts[0], 4.9);
  EXPECT_LT(restarts[0], 5.1);
  // The second banner leaves on the line right after the restart.
  std::istringstream line(sim.read_file("line.txt"));
  std::string l;
  std::vector<double> banners;
  while (std::getline(line, l)) {
    if (l.find(" TX 2A 2A 2A") != std::string::npos) {
      banners.push_back(std::stod(l) / 1e6);
    }
  }
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_NEAR(banners[1] - restarts[0], 0.0, 0.05);
}

// Each injected fault shows where it acts: in the event log, in the report's list beside the
// restarts with their cause, and as a mark on every plot.
TEST(SimProgram, InjectedFaultsAppearInTheLogAndTheReportAtTheirInstant) {
  SimProcess sim;
  const Result r = sim.run({"--for", "8s", "--fault", "accel-brownout@1s:200ms", "--fault",
                            "line-noise@1500ms:100ms", "--fault", "accel-absent@2s:300ms",
                            "--fault", "i2c-hang@3s", "--fault", "power-cut@7s", "--events",
                            "events.txt", "--report", "run.html", "--report-json", "run.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string events = sim.read_file("events.txt");
  struct Case {
    const char* text;
    double at;
  } cases[] = {
      {"fault accel-brownout: the accelerometer loses its supply for 200 ms", 1.0},
      {"fault accel-brownout ends", 1.2},
      {"fault line-noise: bytes from the PC damaged for 100 ms", 1.5},
      {"fault line-noise ends", 1.6},
      {"fault accel-absent: the accelerometer stops answering for 300 ms", 2.0},
      {"fault accel-absent ends: the accelerometer answers again", 2.3},
      {"fault i2c-hang: the next I2C transaction never ends", 3.0},
      {"fault power-cut: power cut", 7.0},
  };
  for (const Case& c : cases) {
    const auto at = event_times(events, c.text);
    ASSERT_EQ(at.size(), 1u) << c.text << "\n" << events;
    EXPECT_NEAR(at[0], c.at, 1e-6) << c.text;
  }
  const auto j = nlohmann::json::parse(sim.read_file("run.json"));
  ASSERT_EQ(j["faults"].size(), std::size(cases)) << j["faults"].dump(1);
  EXPECT_EQ(j["faults"][6]["what"], "i2c-hang: the next I2C transaction never ends");
  ASSERT_EQ(j["restarts"].size(), 1u);
  EXPECT_EQ(j["restarts"][0]["cause"], "watchdog time-out");
  const std::string html = sim.read_file("run.html");
  EXPECT_EQ(count(html, "<line class=\"fault\""), 3 * std::size(cases));  // on each of 3 plots
  EXPECT_NE(html.find("restart: watchdog time-out"), std::string::npos);
}

// Console text in the event log: a line at a time with the time of its first byte, and a line
// the end of the run cuts short before "end of run", not after it.
TEST(SimProgram, ConsoleLinesInTheEventLogCarryTheTimeOfTheirFirstByte) {
  std::vector<std::vector<std::string>> runs = {{}};
#ifdef IMPACT_SAML21_ELF
  runs.push_back({"--image", IMPACT_SAML21_ELF});  // where the cut line came after the end
#endif
  for (std::vector<std::string> args : runs) {
    SimProcess sim;
    args.insert(args.end(), {"--for", "20ms", "--events", "-"});
    const Result r = sim.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t end = r.out.find("  end of run\n");
    ASSERT_NE(end, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(end), "  end of run\n") << r.out;
    EXPECT_NE(r.out.find("  console: *"), std::string::npos) << r.out;
    const size_t cut = r.out.find("* (line unfinished)\n");
    ASSERT_NE(cut, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n', cut) + 14, end) << r.out;  // the very next line
  }
  // The first line's time is that of its first byte's start bit, as the serial log gives it.
  SimProcess sim;
  const Result r = sim.run({"--for", "20ms", "--events", "-", "--serial-log", "line.txt"});
  std::istringstream log(sim.read_file("line.txt"));
  std::string header, first;
  std::getline(log, header);
  std::getline(log, first);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%13.6f  console: *", std::stod(first) / 1e6);
  EXPECT_NE(r.out.find(stamp), std::string::npos) << stamp << "\n" << r.out;
}

// A stop request during a save waits until the flash controller has finished its last page
// write: the file at rest holds a whole primary record, marks included. The device's first
// start writes the factory configuration (a save of some 110 ms, copy first), and the request
// comes as soon as the file shows the save begun (the copy's first erase): the run sees it at
// the end of a slice of 20 ms, inside that save (later, the save is over and the file whole
// anyway).
TEST(SimProgram, AStopRequestDuringASaveLeavesAWholeRecord) {
  SimProcess sim;
  sim.start({"--pty", "--flash", "dev.bin", "--events", "events.txt"});
  ASSERT_FALSE(sim.wait_stderr_line("serial: ", 5000).empty()) << sim.read_file(".stderr");
  ASSERT_TRUE(sim.wait_file("dev.bin", 5000, [](const std::string& f) {
    return f.size() == 2560 && f.find('\xFF', 1280) != std::string::npos;
  })) << "the save never began";
  const Result done = sim.stop(SIGTERM);
  EXPECT_EQ(done.status, 143) << done.err;
  const std::string image = sim.read_file("dev.bin");
  ASSERT_EQ(image.size(), 2560u);
  EXPECT_EQ(image[1024], 1) << sim.read_file("events.txt");
  EXPECT_EQ(image.substr(1028, 4), "\x55\xDA\xBA\x00"s) << sim.read_file("events.txt");
}

TEST(SimProgram, PowerCutDuringACommitLeavesAFileTheNextRunHandles) {
  SimProcess sim;
  // A fresh device writes its factory configuration at the first start, to the second copy
  // first: its last row, then the others, are erased. Cut after the 3rd erase, the copy is part
  // erased (0xFF), part still 0x00, and the primary untouched.
  Result r = sim.run({"--for", "2s", "--flash", "dev.bin", "--fault", "power-cut-flash:3",
                      "--events", "events.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(event_times(sim.read_file("events.txt"), "power cut").size(), 1u);
  const std::string torn = sim.read_file("dev.bin");
  ASSERT_EQ(torn.size(), 2560u);
  EXPECT_EQ(torn.substr(0, 1280), std::string(1280, '\0'));
  EXPECT_EQ(torn.substr(1280, 512), std::string(512, '\xFF'));
  EXPECT_EQ(torn.substr(1792, 512), std::string(512, '\0'));
  EXPECT_EQ(torn.substr(2304), std::string(256, '\xFF'));

  // The next start finds a blank memory again and writes the whole record.
  sim.write_file("read.txt", "1s" + hex_line(frames::read_request(0, 0, 21)) + "\n");
  r = sim.run(
      {"--for", "2s", "--flash", "dev.bin", "--serial-in", "read.txt", "--serial-out", "out.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = responses_in(sim.read_file("out.bin"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 1);
  EXPECT_EQ(got[0].data, kFactory);
  const std::string healed = sim.read_file("dev.bin");
  ASSERT_EQ(healed.size(), 2560u);
  EXPECT_EQ(healed.substr(1028, 4), "\x55\xDA\xBA\x00"s);  // a whole record again
  EXPECT_EQ(std::vector<uint8_t>(healed.begin(), healed.begin() + 21), got[0].data);
}

TEST(SimProgram, LineNoiseCorruptsOnlyInsideItsWindow) {
  SimProcess sim;
  const std::string read = hex_line(frames::read_request(0, 0, 1));
  sim.write_file("pc.txt", "500" + read + "\n" + "5s" + read + "\n");
  const std::vector<std::string> args = {
      "--for",    "6s",         "--fault",     "line-noise@400ms:200ms", "--serial-in", "pc.txt",
      "--events", "events.txt", "--serial-out"};
  auto with = [&](const char* out) {
    auto a = args;
    a.push_back(out);
    return a;
  };
  ASSERT_EQ(sim.run(with("out.bin")).status, 0);
  const std::string raw = sim.read_file("out.bin");
  // The first request arrives corrupted and is not answered; the second, long after the
  // window, is.
  const auto answered = event_times(sim.read_file("events.txt"), "device: read at 0 done");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_GT(answered[0], 5.0);
  EXPECT_EQ(responses_in(raw).size(), 1u);
  // Deterministic: the same run gives the same bytes.
  ASSERT_EQ(sim.run(with("out2.bin")).status, 0);
  EXPECT_EQ(sim.read_file("out2.bin"), raw);
}

TEST(SimProgram, SilentAccelerometerIsReportedOnTheConsole) {
  struct Case {
    std::vector<std::string> args;
    size_t min, max;
  } cases[] = {
      {{"--for", "4s", "--accel-absent"}, 3, 4},
      {{"--for", "2s", "--fault", "accel-absent@2s"}, 0, 0},
      {{"--for", "4s", "--fault", "accel-absent@2s"}, 1, 2},  // silent for 1 s before the first
  };
  for (const Case& c : cases) {
    SimProcess sim;
    const Result r = sim.run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t n = count(r.out, "Acelerometro no responde\r\n");
    EXPECT_GE(n, c.min) << c.args.back();
    EXPECT_LE(n, c.max) << c.args.back();
  }
}

// Faults of every accelerometer kind, two of one kind, in one run; a pulse after each one finds
// the device measuring again.
TEST(SimProgram, AccelerometerFaultsInOneRunAreEachRecoveredFrom) {
  SimProcess sim;
  // The light alarm held for 1 s, so that each pulse raises it anew.
  sim.write_file("hold.txt", "500" + hex_line(frames::write_request(0, 6, {1})) + "\n");
  const std::vector<std::string> args = {"--for",       "20s",
                                         "--events",    "events.txt",
                                         "--serial-in", "hold.txt",
                                         "--fault",     "accel-absent@2s:1500ms",
                                         "--fault",     "accel-brownout@6s",
                                         "--fault",     "accel-brownout@10s:50ms",
                                         "--fault",     "i2c-hang@13s",
                                         "--fault",     "i2c-hang@15500ms",
                                         "--pulse",     "z:3.0:400@5s",
                                         "--pulse",     "z:3.0:400@8s",
                                         "--pulse",     "z:3.0:400@12s",
                                         "--pulse",     "z:3.0:400@18500ms"};
  const Result r = sim.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string events = sim.read_file("events.txt");
  const auto raised = event_times(events, "light alarm raised");
  ASSERT_EQ(raised.size(), 4u) << events;
  const double pulses[] = {5, 8, 12, 18.5};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GT(raised[i], pulses[i]);
    EXPECT_LT(raised[i], pulses[i] + 0.4);
  }
  EXPECT_EQ(event_times(events, "restart: watchdog time-out").size(), 2u);
  // Silent for 1.5 s: one restart of the chip is reported; each brown-out leaves it in standby,
  // which the time-out finds a second later.
  EXPECT_GE(count(r.out, "Acelerometro no responde\r\n"), 3u);
}

TEST(SimProgram, DemonstrationShowsBothAlarmsAndSaysWhereItsFilesAre) {
  SimProcess sim;
  const Result r = sim.run({"--demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The event log on standard output holds the console text, a line at a time with its time.
  EXPECT_NE(r.out.find("  console: " + kStars + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  console: \t\tSensor de impactos\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kBanner), std::string::npos);
  EXPECT_EQ(count(r.out, "light alarm raised"), 2u);  // the severe impact is above both
  EXPECT_EQ(count(r.out, "severe alarm raised"), 1u);
  EXPECT_EQ(count(r.out, "severe alarm ended"), 1u);
  EXPECT_NE(r.out.find("30.000000  end of run"), std::string::npos);
  EXPECT_NE(r.out.find(sim.path("impact-demo.vcd")), std::string::npos);
  EXPECT_NE(r.out.find(sim.path("impact-demo-flash.bin")), std::string::npos);
  EXPECT_NE(r.out.find("--pty"), std::string::npos);
  EXPECT_FALSE(vcd_changes(sim.read_file("impact-demo.vcd"), "severe_out").empty());
  EXPECT_EQ(sim.read_file("impact-demo-flash.bin").substr(1028, 4), "\x55\xDA\xBA\x00"s);
}

TEST(SimProgram, BadArgumentsAndScriptsExitWithStatus2) {
  SimProcess sim;
  sim.write_file("bad.txt", "100 40 49\n200 \"@DBG\\q\"\n");
  struct Case {
    std::vector<std::string> args;
    const char* message_part;
  } cases[] = {
      {{"--for", "soon"}, "--for"},
      {{"--bogus"}, "--bogus"},
      {{"--pulse", "w:3:400@1s"}, "--pulse"},
      {{"--accel", "const:1,2"}, "--accel"},
      {{"--fault", "meltdown@1s"}, "--fault"},
      {{"--fault", "power-cut-flash:0"}, "--fault"},
      {{"--fault", "accel-brownout@1s:0"}, "--fault"},
      {{"--fault", "accel-absent@1s:soon"}, "--fault"},
      {{"--serial-in", "bad.txt"}, "bad.txt:2:"},
      {{"--serial-in", "missing.txt"}, "--serial-in"},
  };
  for (const Case& c : cases) {
    const Result r = sim.run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
  }
  sim.write_file("short.bin", std::string(100, '\0'));
  const Result r = sim.run({"--flash", "short.bin", "--for", "1s"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--flash"), std::string::npos) << r.err;
}

TEST(SimProgram, HelpListsEveryOption) {
  SimProcess sim;
  const Result r = sim.run({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* opt :
       {"--flash",     "--for",        "--realtime",     "--pty",     "--pty-link",
        "--serial-in", "--serial-out", "--serial-log",   "--accel",   "--pulse",
        "--noise",     "--seed",       "--accel-absent", "--fault",   "--vcd",
        "--events",    "--demo",       "--version",      "--columns", "--motion-from-file-start",
        "--set"}) {
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  }
  // A condition reads as the rest of the help does, in words after the value's name.
  EXPECT_NE(r.out.find("--pty-link PATH (needs --pty)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Needs:"), std::string::npos) << r.out;
}

// The one test in wall-clock time: a PC program on the pseudo-terminal.
class PtyClient {
 public:
  explicit PtyClient(const std::string& name) {
    fd_ = open(name.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~PtyClient() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }
  // Reads (at most 5 s of wall time) until the device has printed `text`.
  bool wait_text(const std::string& text) {
    std::string seen;
    for (int i = 0; i < 500 && seen.find(text) == std::string::npos; ++i) {
      uint8_t buf[256];
      const size_t n = read_some(buf, sizeof buf);
      seen.append(reinterpret_cast<const char*>(buf), n);
    }
    return seen.find(text) != std::string::npos;
  }
  // Sends the request and waits up to 5 s of wall time for a response frame.
  std::optional<frames::Response> ask(const std::vector<uint8_t>& request) {
    if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    for (int i = 0; i < 500; ++i) {
      uint8_t buf[256];
      parser_.feed(buf, read_some(buf, sizeof buf));
      if (auto r = parser_.pop_response()) {
        return r;
      }
    }
    return std::nullopt;
  }

 private:
  // What has come within 10 ms of wall time (0 bytes when nothing has).
  size_t read_some(uint8_t* buf, size_t size) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) {
      return 0;
    }
    const ssize_t n = read(fd_, buf, size);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  int fd_ = -1;
  frames::StreamParser parser_;
};

TEST(SimProgram, PtyAnswersAProgramOnTheOtherSideInRealTime) {
  SimProcess sim;
  // The device hears nothing before its start-up enables the serial port, and a request that
  // arrives while a save holds the CPU loses bytes, as on the chip: the device has started
  // once already (no factory save), and the client speaks after the banner.
  ASSERT_EQ(sim.run({"--for", "1s", "--flash", "dev.bin"}).status, 0);
  sim.start(
      {"--pty", "--pty-link", sim.path("ttyIMP"), "--flash", "dev.bin", "--events", "events.txt"});
  const std::string name = sim.wait_stderr_line("serial: ", 5000);
  ASSERT_EQ(name.rfind("/dev/pts/", 0), 0u) << sim.read_file(".stderr");
  {
    PtyClient pc(name);
    ASSERT_TRUE(pc.ok());
    ASSERT_TRUE(pc.wait_text("Fw 1.0\r\n****"));
    const auto r = pc.ask(frames::write_request(0, 40, {7}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->command, frames::kWrite);
    EXPECT_EQ(r->result, 1);
  }
  {
    // Closed and opened again, through the link this time: the device still answers.
    PtyClient pc(sim.path("ttyIMP"));
    ASSERT_TRUE(pc.ok());
    const auto r = pc.ask(frames::read_request(0, 40, 1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data, std::vector<uint8_t>{7});
  }
  const Result done = sim.stop(SIGTERM);
  EXPECT_EQ(done.status, 143) << done.err;  // a script can tell an interrupted run
  EXPECT_EQ(done.out, "");                  // the console went to the pseudo-terminal
  const std::string image = sim.read_file("dev.bin");
  ASSERT_EQ(image.size(), 2560u);
  EXPECT_EQ(image[40], 7);
  EXPECT_EQ(image.substr(1028, 4), "\x55\xDA\xBA\x00"s);
  EXPECT_NE(sim.read_file("events.txt").find("stopped on request"), std::string::npos);
}

}  // namespace
