// impact-cfg as a user runs it: a separate process on a serial port. Most cases talk to
// `impact-sim --pty`, itself a separate process running the firmware in real time, so each
// case is kept to a few exchanges.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::Outcome;
using test_support::slurp;
using test_support::spawn;
using test_support::wait_exit;

std::string make_dir() {
  return test_support::make_temp_dir("impact-cfg");
}

// Runs impact-cfg on `port` with `args` and waits for it.
Outcome cfg(const std::string& dir, const std::string& port, std::vector<std::string> args) {
  args.insert(args.begin(), {IMPACT_CFG, "--port", port});
  const std::string out = dir + "/cfg.out", err = dir + "/cfg.err";
  Outcome r;
  r.status = wait_exit(spawn(args, dir, out, err));
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace

// Refused before the port is touched: a pseudo-terminal we hold shows that no byte went out.
TEST(ImpactCfg, OutOfRangeSetIsRefusedWithStatus2AndNothingSent) {
  const std::string dir = make_dir();
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  const Outcome r = cfg(dir, ptsname(master), {"set", "severe.hold=20", "light.hold=2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("light.hold=2 is out of range: allowed 0..99 s except 2"), std::string::npos)
      << r.err;
  // Read, not poll: another test listing the ports may have opened and closed the terminal.
  char byte = 0;
  EXPECT_LE(read(master, &byte, 1), 0) << "bytes reached the port";
  close(master);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"mem", "write", "1022", "01", "02", "03"},
        {"mem", "read", "1000", "25"},
        {"test", "outputs", "5"},
        {"get", "nosuch"}}) {
    EXPECT_EQ(cfg(dir, "/nonexistent/port", bad).status, 2) << bad[0] << " " << bad[1];
  }
  EXPECT_EQ(cfg(dir, "/nonexistent/port", {"show"}).status, 1);  // no working link
}

#ifdef IMPACT_SIM

namespace {

// impact-sim --pty on a flash file in `dir`, reachable as dir/port.
class Sim {
 public:
  Sim(const std::string& dir, std::vector<std::string> extra = {}) : dir_(dir) {
    std::vector<std::string> args = {IMPACT_SIM, "--pty",   "--pty-link",
                                     port(),     "--flash", dir + "/flash.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    unlink(port().c_str());
    pid_ = spawn(args, dir, dir + "/sim.out", dir + "/sim.err");
    // Wait for the link, not for a fixed time: the simulator creates it once it serves.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st;
    while (lstat(port().c_str(), &st) != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(lstat(port().c_str(), &st), 0) << slurp(dir + "/sim.err");
  }
  ~Sim() { stop(); }
  // Ctrl-C; the simulator's exit status.
  int stop() {
    int status = -1;
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      status = wait_exit(pid_);
      pid_ = -1;
    }
    return status;
  }
  std::string port() const { return dir_ + "/port"; }
  Outcome cfg(std::vector<std::string> args) { return ::cfg(dir_, port(), std::move(args)); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(ImpactCfgOnSim, ShowOnFreshDevicePrintsFactoryConfigurationAlsoAsJson) {
  const std::string dir = make_dir();
  Sim sim(dir);
  const Outcome r = sim.cfg({"show"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"samples               10              raw 01",
                           "axis                  modulus         raw 03",
                           "light.threshold       3.0 g           raw 1E",
                           "light.delay           100 ms          raw 00 64",
                           "severe.threshold      5.0 g           raw 32",
                           "severe.hold           10 s            raw 0A",
                           "tilt.threshold        45              raw 2D"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find('!'), std::string::npos) << r.out;

  const Outcome j = sim.cfg({"--json", "show"});
  ASSERT_EQ(j.status, 0) << j.err;
  std::ofstream(dir + "/show.json") << j.out;
  const std::string check =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "f={x['name']:x for x in d['fields']}\n"
      "assert d['ok'] and len(f)==18, d\n"
      "assert f['light.threshold']['value']==3.0 and f['samples']['value']==10, f\n"
      "assert f['axis']['value']=='modulus' and f['light.delay']['raw']==[0,100], f\n"
      "assert all(x['valid'] for x in f.values())\n";
  EXPECT_EQ(wait_exit(spawn({"python3", "-c", check, dir + "/show.json"}, dir, dir + "/py.out",
                            dir + "/py.err")),
            0)
      << slurp(dir + "/py.err") << j.out;
}

TEST(ImpactCfgOnSim, SetSurvivesRestartOnSameFlash) {
  const std::string dir = make_dir();
  {
    Sim sim(dir);
    const Outcome r = sim.cfg({"set", "light.threshold=4.5", "severe.hold=20"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("light.threshold       4.5 g           raw 2D"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("severe.hold           20 s            raw 14"), std::string::npos)
        << r.out;
  }
  Sim again(dir);
  const Outcome r = again.cfg({"get", "light.threshold", "severe.hold", "light.hold"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("light.threshold       4.5 g"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("severe.hold           20 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("light.hold            10 s"), std::string::npos) << r.out;
}

TEST(ImpactCfgOnSim, BackupThenRestoreOfChangedFile) {
  const std::string dir = make_dir();
  Sim sim(dir);
  const std::string file = dir + "/mem.bin";
  const Outcome b = sim.cfg({"backup", file});
  ASSERT_EQ(b.status, 0) << b.err;
  std::string img = slurp(file);
  ASSERT_EQ(img.size(), 1024u);
  EXPECT_EQ(img.substr(0, 4), std::string("\x01\x03\x01\x1E", 4));
  img[3] = 45;  // light threshold 4.5 g
  img[600] = 0x5A;
  img[601] = 0x5B;
  std::ofstream(file, std::ios::binary) << img;

  const Outcome r = sim.cfg({"restore", file, "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3 bytes differed, 2 write requests; read back: identical"),
            std::string::npos)
      << r.out;
  const Outcome m = sim.cfg({"mem", "read", "600", "2"});
  EXPECT_NE(m.out.find("0258: 5A 5B"), std::string::npos) << m.out;
}

TEST(ImpactCfgOnSim, TestOutputs3ShowsOnWaveform) {
  const std::string dir = make_dir();
  Sim sim(dir, {"--vcd", dir + "/run.vcd"});
  // In test mode with the quick test stopped nothing else drives the lines.
  for (const auto& words : {std::vector<std::string>{"test", "test"},
                            {"test", "quick", "off"},
                            {"test", "outputs", "3"}}) {
    const Outcome r = sim.cfg(words);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  sim.stop();
  // Last level of each traced line, by its VCD name.
  std::ifstream vcd(dir + "/run.vcd");
  std::map<std::string, std::string> code_of;
  std::map<std::string, char> level;
  std::string line;
  while (std::getline(vcd, line)) {
    char id[8], name[64];
    if (std::sscanf(line.c_str(), "$var wire 1 %7s %63s $end", id, name) == 2) {
      code_of[name] = id;
    } else if (line.size() >= 2 && (line[0] == '0' || line[0] == '1')) {
      level[line.substr(1)] = line[0];
    }
  }
  for (const auto& [name, want] : std::map<std::string, char>{{"tilt_perm_out", '1'},
                                                              {"light_out", '0'},
                                                              {"severe_out", '0'},
                                                              {"tilt_rock_out", '0'}}) {
    ASSERT_TRUE(code_of.count(name)) << name;
    EXPECT_EQ(level[code_of[name]], want) << name;
  }
}

TEST(ImpactCfgOnSim, RetriesAfterCorruptedExchange) {
  const std::string dir = make_dir();
  // Every byte the PC sends in the first second of device time gets a bit flipped.
  Sim sim(dir, {"--fault", "line-noise@0s:1s"});
  const Outcome r = sim.cfg({"--timeout", "500ms", "get", "samples"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("retry 1 of 2 after"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("samples               10"), std::string::npos) << r.out;
}

TEST(ImpactCfgOnSim, BackupToStandardOutputAndRestoreFromStandardInput) {
  const std::string dir = make_dir();
  Sim sim(dir);
  // /dev/stdout is standard output too: the data alone there, the summary on standard error.
  for (const char* to : {"-", "/dev/stdout"}) {
    const Outcome b = sim.cfg({"backup", to});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out.size(), 1024u) << to;
    EXPECT_EQ(b.out.substr(0, 4), std::string("\x01\x03\x01\x1E", 4));
    EXPECT_NE(b.err.find("backup: 1024 bytes to "), std::string::npos) << b.err;
  }
  std::string img = sim.cfg({"backup", "-"}).out;
  img[3] = 45;
  test_support::write_file(dir + "/img.bin", img);
  const Outcome r = test_support::run({IMPACT_CFG, "--port", sim.port(), "restore", "-", "--yes"},
                                      dir, dir + "/img.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 byte differed, 1 write request; read back: identical"), std::string::npos)
      << r.out;
}

TEST(ImpactCfgOnSim, MemWriteSaysWhenTheDeviceReplacedAValue) {
  const std::string dir = make_dir();
  Sim sim(dir);
  // First, as the device may still be in its first start (its blank-memory save).
  const Outcome ok = sim.cfg({"--json", "mem", "write", "600", "5A", "5B"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "{\"command\":\"mem write\",\"ok\":true,\"address\":600,\"length\":2,\"held\":\"5A5B\","
            "\"replaced\":0}\n");
  // A light threshold of 0 g is no value the device keeps: it loads 3.0 g instead, and saves
  // again after its answer; the read-back waits for that save instead of being lost in it.
  const Outcome w = sim.cfg({"mem", "write", "0x3", "0"});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err.find("retry"), std::string::npos) << w.err;
  EXPECT_NE(w.out.find("wrote 1 byte at 0x003; read back: 1 byte differ"), std::string::npos)
      << w.out;
  EXPECT_NE(w.err.find("replaced the value at 0x003 (it holds 1E"), std::string::npos) << w.err;
}

// Two tools at once: the second is refused at once; a signal ends the first cleanly.
TEST(ImpactCfgOnSim, ThePortIsLockedWhileAToolUsesIt) {
  const std::string dir = make_dir();
  Sim sim(dir);
  const pid_t monitor = spawn({IMPACT_CFG, "--port", sim.port(), "monitor", "--json"}, dir,
                              dir + "/monitor.out", dir + "/monitor.err");
  // Wait until the kernel lists the monitor's lock on the port's inode.
  struct stat st {};
  ASSERT_EQ(stat(sim.port().c_str(), &st), 0);
  const std::string pid = " " + std::to_string(monitor) + " ";
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  auto locked = [&] {
    std::istringstream locks(slurp("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find("FLOCK") != std::string::npos && line.find(pid) != std::string::npos &&
          line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 2000 && !locked(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(locked()) << "the monitor never took the port";
  const Outcome busy = sim.cfg({"show"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("port busy: used by another program"), std::string::npos) << busy.err;
  EXPECT_EQ(busy.err.find("retry"), std::string::npos) << busy.err;  // refused at once

  kill(monitor, SIGTERM);
  EXPECT_EQ(wait_exit(monitor), 0) << slurp(dir + "/monitor.err");
  EXPECT_EQ(slurp(dir + "/monitor.out").rfind("{\"command\":\"monitor\",\"ok\":true,\"text\":", 0),
            0u)
      << slurp(dir + "/monitor.out");
}

TEST(ImpactCfgOnSim, PortsListsTheSimulatorsTerminal) {
  const std::string dir = make_dir();
  Sim sim(dir);
  char target[64] = {};
  ASSERT_GT(readlink(sim.port().c_str(), target, sizeof target - 1), 0);
  const Outcome r = test_support::run({IMPACT_CFG, "ports"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string(target) + "  "), std::string::npos) << r.out;
  const Outcome j = test_support::run({IMPACT_CFG, "ports", "--json"}, dir);
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_NE(j.out.find("{\"path\":\"" + std::string(target) +
                       "\",\"description\":\"pseudo-terminal, raw at 38400 baud (a simulator?)\","
                       "\"kind\":\"pseudo-terminal\"}"),
            std::string::npos)
      << j.out;
}

// A second simulator may neither share the flash file nor take over the link of the first.
TEST(ImpactCfgOnSim, SecondSimulatorIsRefusedTheFlashAndTheLink) {
  const std::string dir = make_dir();
  Sim sim(dir);
  char before[64] = {};
  ASSERT_GT(readlink(sim.port().c_str(), before, sizeof before - 1), 0);
  const Outcome flash =
      test_support::run({IMPACT_SIM, "--for", "1s", "--flash", dir + "/flash.bin"}, dir);
  EXPECT_EQ(flash.status, 2);
  EXPECT_NE(flash.err.find("in use by another simulator"), std::string::npos) << flash.err;
  const Outcome link =
      test_support::run({IMPACT_SIM, "--for", "1s", "--pty", "--pty-link", sim.port()}, dir);
  EXPECT_EQ(link.status, 2);
  EXPECT_NE(link.err.find("a terminal that still exists"), std::string::npos) << link.err;
  char after[64] = {};
  ASSERT_GT(readlink(sim.port().c_str(), after, sizeof after - 1), 0);
  EXPECT_STREQ(after, before);
  EXPECT_EQ(sim.cfg({"get", "samples"}).status, 0);
  EXPECT_EQ(sim.stop(), 130);  // interrupted, and says so
}

namespace {

// impact-cfg with a terminal as its standard input, on which `answer` is typed in advance.
Outcome cfg_on_terminal(Sim& sim, const std::string& dir, std::vector<std::string> args,
                        const std::string& answer) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  const std::string terminal = ptsname(master);
  // Held open here, so that the typed answer waits in the terminal for the tool.
  const int held = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  EXPECT_EQ(write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  args.insert(args.begin(), {IMPACT_CFG, "--port", sim.port()});
  Outcome r;
  r.status = wait_exit(spawn(args, dir, dir + "/tty.out", dir + "/tty.err", terminal));
  r.out = slurp(dir + "/tty.out");
  r.err = slurp(dir + "/tty.err");
  close(held);
  close(master);
  return r;
}

std::string replace_line(const std::string& text, const std::string& start,
                         const std::string& with) {
  const size_t at = text.find("\n" + start);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no line " << start << " in\n" << text;
    return text;
  }
  const size_t end = text.find('\n', at + 1);
  return text.substr(0, at + 1) + with + text.substr(end);
}

// Export, import and factory reset on one running device; `extra` chooses the build.
void export_import_and_factory_reset(const std::string& dir,
                                     const std::vector<std::string>& extra) {
  Sim sim(dir, extra);
  ASSERT_EQ(sim.cfg({"mem", "write", "600", "5A"}).status, 0);
  const Outcome e = sim.cfg({"export", "sensor.txt"});
  ASSERT_EQ(e.status, 0) << e.err;
  std::string text = slurp(dir + "/sensor.txt");
  EXPECT_NE(text.find("\nlight.threshold      = 3.0 g "), std::string::npos) << text;
  EXPECT_NE(text.find("\nlight.delay          = 100 ms "), std::string::npos) << text;

  // Edited by hand; without a terminal to ask on, nothing is written.
  text = replace_line(text, "light.threshold", "light.threshold = 4.5G  # by hand");
  text = replace_line(text, "severe.hold", "severe.hold = 20 s");
  test_support::write_file(dir + "/sensor.txt", text);
  const Outcome refused = sim.cfg({"import", "sensor.txt"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.out.find("light.threshold       3.0 g -> 4.5 g\n"
                             "severe.hold           10 s -> 20 s\n"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.err.find("nothing written; give --yes"), std::string::npos) << refused.err;
  EXPECT_NE(sim.cfg({"get", "light.threshold"}).out.find("3.0 g"), std::string::npos);

  const Outcome i = sim.cfg({"import", "sensor.txt", "--yes"});
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_NE(i.out.find("import: 2 bytes differed, 1 write request; read back: identical"),
            std::string::npos)
      << i.out;

  // What show prints is read back as it stands.
  const Outcome shown = sim.cfg({"show"});
  test_support::write_file(dir + "/shown.txt", shown.out);

  const Outcome f = sim.cfg({"factory-reset", "--yes"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("the factory configuration (bytes 0..20) against the device:\n"
                       "light.threshold       4.5 g -> 3.0 g\n"
                       "severe.hold           20 s -> 10 s\n"),
            std::string::npos)
      << f.out;
  EXPECT_NE(sim.cfg({"mem", "read", "0", "21"})
                .out.find("0000: 01 03 01 1E 00 64 0A 00 01 32 00 64 0A 00 02 00"),
            std::string::npos);
  EXPECT_NE(sim.cfg({"mem", "read", "600", "1"}).out.find("0258: 5A"), std::string::npos);

  const Outcome back = sim.cfg({"import", "shown.txt", "--yes"});
  ASSERT_EQ(back.status, 0) << back.err;
  const Outcome now = sim.cfg({"get", "light.threshold", "severe.hold"});
  EXPECT_NE(now.out.find("light.threshold       4.5 g"), std::string::npos) << now.out;
  EXPECT_NE(now.out.find("severe.hold           20 s"), std::string::npos) << now.out;

  const Outcome all = sim.cfg({"factory-reset", "--all", "--yes"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("1 raw byte beyond the map differs (0x258..0x258)"), std::string::npos)
      << all.out;
  EXPECT_NE(sim.cfg({"mem", "read", "600", "1"}).out.find("0258: 00"), std::string::npos);
}

}  // namespace

TEST(ImpactCfgOnSim, ExportImportAndFactoryReset) {
  export_import_and_factory_reset(make_dir(), {});
}

TEST(ImpactCfgOnImage, ExportImportAndFactoryReset) {
#ifndef IMPACT_SAML21_ELF
  GTEST_SKIP() << "no chip image in this build (IMPACT_SAML21_BUILD_DIR)";
#else
  export_import_and_factory_reset(make_dir(), {"--image", IMPACT_SAML21_ELF});
#endif
}

// A restore names what it changes and what the device would not keep, asks on a terminal, and
// writes only on a yes.
TEST(ImpactCfgOnSim, RestoreShowsTheChangesAndAsksFirst) {
  const std::string dir = make_dir();
  Sim sim(dir);
  ASSERT_EQ(sim.cfg({"backup", "mem.bin"}).status, 0);
  std::string img = slurp(dir + "/mem.bin");
  ASSERT_EQ(img.size(), 1024u);
  img[3] = 45;  // light threshold 4.5 g
  img[12] = 0;  // a severe hold of 0 s, which the device replaces by 10 s
  img[600] = 0x5A;
  img[601] = 0x5B;
  test_support::write_file(dir + "/mem.bin", img);

  const std::string changes =
      "restore: mem.bin against the device:\n"
      "light.threshold       3.0 g -> 4.5 g\n"
      "severe.hold           10 s -> 0 s   ! the device replaces it with 10 s on its next load\n"
      "2 raw bytes beyond the map differ (0x258..0x259)\n";
  const std::string named =
      "mem.bin holds values the device replaces on its next load: severe.hold 0 s (the device "
      "stores 10 s)";
  const Outcome no = cfg_on_terminal(sim, dir, {"restore", "mem.bin"}, "n\n");
  EXPECT_EQ(no.status, 2) << no.err;
  EXPECT_EQ(no.out, changes);
  EXPECT_NE(no.err.find(named), std::string::npos) << no.err;
  EXPECT_NE(no.err.find("write 4 bytes to the device? [y/N]"), std::string::npos) << no.err;
  EXPECT_NE(sim.cfg({"mem", "read", "600", "2"}).out.find("0258: 00 00"), std::string::npos);

  const Outcome yes = cfg_on_terminal(sim, dir, {"restore", "mem.bin"}, "y\n");
  EXPECT_EQ(yes.status, 1) << yes.err;  // the device holds 10 s, not the file's 0 s
  EXPECT_EQ(yes.out.rfind(changes, 0), 0u) << yes.out;
  EXPECT_NE(yes.err.find(named), std::string::npos) << yes.err;
  EXPECT_LT(yes.err.find(named), yes.err.find("[y/N]")) << yes.err;
  EXPECT_EQ(yes.err.find("retry"), std::string::npos) << yes.err;
  EXPECT_NE(yes.err.find("the device holds other bytes at 0x00C (it replaced the values"),
            std::string::npos)
      << yes.err;
  EXPECT_NE(sim.cfg({"mem", "read", "600", "2"}).out.find("0258: 5A 5B"), std::string::npos);
  EXPECT_NE(sim.cfg({"get", "light.threshold"}).out.find("4.5 g"), std::string::npos);

  // Scripts get the changes in the refusal.
  img[3] = 50;
  test_support::write_file(dir + "/mem.bin", img);
  const Outcome j = sim.cfg({"--json", "restore", "mem.bin"});
  EXPECT_EQ(j.status, 2);
  EXPECT_NE(j.out.find("\"changes\":[{\"name\":\"light.threshold\",\"from\":4.5,\"to\":5.0},"),
            std::string::npos)
      << j.out;
}

#endif  // IMPACT_SIM
