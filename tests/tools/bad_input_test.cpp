// Bad input to both programs, as a user gives it on the command line: each case gets a clear
// message on standard error and its documented exit status, and leaves every file the user
// gave as it was.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace {

using test_support::Outcome;

// Every regular file of a directory with its content, and every link with its target.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = d ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name[0] == '.') {
      continue;
    }
    std::string path = dir;
    path += '/';
    path += name;
    struct stat st {};
    char target[256] = {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      files[name] = "-> " + std::string(target, readlink(path.c_str(), target, sizeof target - 1));
    } else if (S_ISREG(st.st_mode)) {
      files[name] = test_support::slurp(path);
    } else {
      files[name] = "(not a regular file)";
    }
  }
  if (d) {
    closedir(d);
  }
  return files;
}

#ifdef IMPACT_SIM

TEST(BadInput, BothProgramsRefuseWithAMessageAndLeaveTheFilesAlone) {
  const std::string dir = test_support::make_temp_dir("impact-bad-input");
  // A port that nobody answers: a pseudo-terminal held here shows whether bytes went out.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  const std::string port = ptsname(master);

  test_support::write_file(dir + "/dev.bin", std::string(1280, '\x5A'));
  test_support::write_file(dir + "/pc.txt", "500 \"@DBG\\r\\n\"\n");
  test_support::write_file(dir + "/five.bin", "12345");
  test_support::write_file(dir + "/motion.csv", "t_ms,x_g,y_g,z_g\n0,0,0,1\n");
  test_support::write_file(dir + "/plain", "not a link");
  test_support::write_file(dir + "/edited.txt", "light.threshold = 4.5 g\nlight.thresold = 3\n");
  ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink(port.c_str(), (dir + "/live").c_str()), 0);  // a terminal that exists
  const auto before = snapshot(dir);

  const std::string sim = IMPACT_SIM, cfg = IMPACT_CFG;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
    const char* in = "/dev/null";
  } cases[] = {
      // An output that is the flash file, another output or an input.
      {{sim, "--for", "1s", "--flash", "dev.bin", "--vcd", "dev.bin"},
       2,
       "the same file as --flash"},
      {{sim, "--for", "1s", "--flash", "dev.bin", "--events", "./dev.bin"}, 2, "same file"},
      {{sim, "--for", "1s", "--flash", "dev.bin", "--serial-out", "dev.bin"}, 2, "same file"},
      {{sim, "--for", "1s", "--flash", "dev.bin", "--serial-log", dir + "/dev.bin"},
       2,
       "same file"},
      {{sim, "--for", "1s", "--serial-in", "pc.txt", "--serial-out", "pc.txt"}, 2, "same file"},
      {{sim, "--for", "1s", "--accel", "csv:motion.csv", "--events", "motion.csv"}, 2, "same file"},
      {{sim, "--for", "1s", "--vcd", "new.vcd", "--events", "new.vcd"}, 2, "same file"},
      {{sim, "--for", "1s", "--vcd", "-", "--events", "-"}, 2, "same file"},
      // Durations need their unit; an empty one is no duration.
      {{sim, "--for", "2"}, 2, "needs a unit (us, ms, s, min, h)"},
      {{sim, "--for", ""}, 2, "empty duration"},
      {{cfg, "--port", port, "--timeout", "1500", "show"}, 2, "needs a unit"},
      {{cfg, "--port", port, "monitor", "--for", "2"}, 2, "needs a unit"},
      // Only regular files; nothing blocks on a FIFO.
      {{sim, "--for", "1s", "--flash", "fifo"}, 2, "not a regular file"},
      {{sim, "--for", "1s", "--flash", "adir"}, 2, "--flash"},
      {{sim, "--for", "1s", "--flash", "five.bin"},
       2,
       "must have 2560 bytes (or 1280, the primary area alone)"},
      {{sim, "--for", "1s", "--serial-in", "adir"}, 2, "is a directory"},
      {{sim, "--for", "1s", "--serial-in", "fifo"}, 2, "not a regular file"},
      {{sim, "--for", "1s", "--vcd", "adir"}, 2, "--vcd"},
      {{sim, "--for", "1s", "--vcd", "fifo"}, 2, "a FIFO that no program reads"},
      // Numbers: finite, in range, readable limits.
      {{sim, "--for", "1s", "--noise", "nan"}, 2, "not a number"},
      {{sim, "--for", "1s", "--noise", "-1"}, 2, "out of range: 0 to 16 g rms"},
      {{sim, "--for", "1s", "--seed", "18446744073709551616"}, 2, "does not fit in 64 bits"},
      {{sim, "--for", "1s", "--seed", "-1"}, 2, "not a whole number"},
      // A link that a running program serves, or no link at all, is never taken over.
      {{sim, "--pty", "--pty-link", "live", "--for", "1s"}, 2, "a terminal that still exists"},
      {{sim, "--pty", "--pty-link", "plain", "--for", "1s"}, 2, "is not a link"},
      // The tool: unreadable files, the port as a data file, a field named twice.
      {{cfg, "--port", port, "restore", "adir"}, 2, "is a directory"},
      {{cfg, "--port", port, "restore", "missing.bin"}, 2, "No such file"},
      {{cfg, "--port", port, "restore", "-"}, 2, "standard input holds 5 bytes", "five.bin"},
      {{cfg, "--port", port, "backup", "adir"}, 2, "cannot write"},
      {{cfg, "--port", port, "backup", port}, 2, "the port itself"},
      {{cfg, "--port", dir + "/live", "restore", port}, 2, "the port itself"},
      {{cfg, "--port", port, "--json", "backup", "-"}, 2, "give a file"},
      {{cfg, "--port", port, "set", "light.threshold=6.0", "light.threshold=7.0"},
       2,
       "named twice"},
      {{cfg, "--port", port, "set", "light.threshold=0x1E"}, 2, "not a number: 0x1E"},
      {{cfg, "--port", port, "set", "light.threshold=3.04"},
       2,
       "3.04: light.threshold has steps of 0.1 g"},
      {{cfg, "--port", port, "set", "light.enabled=maybe"}, 2, "on/off, yes/no, true/false"},
      {{cfg, "--port", port, "debug", "sideways"}, 2, "expected on, off or toggle"},
      // The technician's input: negative values, hex bytes, configuration texts.
      {{cfg, "--port", port, "set", "light.delay=-5ms"}, 2, "light.delay=-5ms is negative"},
      {{cfg, "--port", port, "monitor", "--for", "-1s"}, 2, "negative duration \"-1s\""},
      {{sim, "--for", "-2s"}, 2, "negative duration"},
      {{cfg, "--port", port, "set", "light.threshold=4.5m"}, 2, "unknown unit m"},
      {{cfg, "--port", port, "mem", "write", "3", "1E2"}, 2, "1E2 has an odd number of digits"},
      {{cfg, "--port", port, "mem", "write", "3", "5G"}, 2, "5G is not hexadecimal bytes"},
      {{cfg, "--port", port, "import", "edited.txt"},
       2,
       "edited.txt:2: unknown field light.thresold"},
      {{cfg, "--port", port, "import", "-"},
       2,
       "standard input:1: expected name = value",
       "five.bin"},
      {{cfg, "--port", port, "import", "missing.txt"}, 2, "No such file"},
      {{cfg, "--port", port, "export", "adir"}, 2, "cannot write"},
      {{cfg, "--port", port, "--json", "export", "-"}, 2, "give a file"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (size_t i = 1; i < c.args.size(); ++i) {
      line += " " + c.args[i];
    }
    const Outcome r = test_support::run(c.args, dir, c.in[0] == '/' ? c.in : dir + "/" + c.in);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
    EXPECT_LT(r.err.size(), 400u) << line << "\n" << r.err;  // one readable message
    EXPECT_EQ(snapshot(dir), before) << line;
  }
  // Read, not poll: another test listing the ports may have opened and closed the terminal.
  char byte = 0;
  EXPECT_LE(read(master, &byte, 1), 0) << "bytes reached the port";

  // With --json the refusal is also a JSON object on standard output.
  const Outcome j = test_support::run({cfg, "--port", port, "restore", "adir", "--json"}, dir);
  EXPECT_EQ(j.status, 2);
  EXPECT_EQ(j.out.rfind("{\"command\":\"restore\",\"ok\":false,\"status\":2,\"error\":", 0), 0u)
      << j.out;
  close(master);
  test_support::remove_tree(dir);
}

#endif  // IMPACT_SIM

}  // namespace
