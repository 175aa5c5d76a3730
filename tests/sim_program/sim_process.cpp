/*
 * Launches the simulator in a temporary directory of its own and gathers the output from there. A
 * run either goes to its end in one call, or is started in the background, watched by polling its
 * files and ended by a signal. In the second case pid_ holds the child from start() until stop()
 * has waited for it.
 */
#include "sim_process.h"

#include <functional>

#include <poll.h>
#include <signal.h>
#include <stdio.h>

#include <sstream>

namespace sim_test {

SimProcess::SimProcess() : dir_(test_support::make_temp_dir("impact-sim-test")) {}

SimProcess::~SimProcess() {
  // Still set when a test ends without stop(): the child must be gone before its directory is
  // removed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    test_support::wait_exit(pid_);
  }
  test_support::remove_tree(dir_);
}

void SimProcess::write_file(const std::string& name, const std::string& content) const {
  test_support::write_file(path(name), content);
}

std::string SimProcess::read_file(const std::string& name) const {
  return test_support::slurp(path(name));
}

std::vector<std::string> SimProcess::command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {IMPACT_SIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result SimProcess::run(const std::vector<std::string>& args) const {
  return test_support::run(command(args), dir_);
}

void SimProcess::start(const std::vector<std::string>& args) {
  pid_ = test_support::spawn(command(args), dir_, path(".stdout"), path(".stderr"));
}

std::string SimProcess::wait_stderr_line(const std::string& prefix, int timeout_ms) {
  std::string found;
  wait_file(".stderr", timeout_ms, [&](const std::string& text) {
    std::istringstream err(text);
    std::string line;
    while (std::getline(err, line)) {
      // Matches at the line's start only: with prefix "serial: ", "serial: /dev/pts/3" gives
      // "/dev/pts/3".
      if (line.rfind(prefix, 0) == 0) {
        found = line.substr(prefix.size());
        return true;
      }
    }
    return false;
  });
  return found;
}

bool SimProcess::wait_file(const std::string& name, int timeout_ms,
                           const std::function<bool(const std::string&)>& ready) const {
  // 5000 gives up to 500 checks; 0 gives none and returns false.
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (ready(read_file(name))) {
      return true;
    }
    poll(nullptr, 0, 10);  // the program runs in real time here: wait for it
  }
  return false;
}

Result SimProcess::stop(int signal_number) {
  kill(pid_, signal_number);
  Result r;
  r.status = test_support::wait_exit(pid_);
  // Read after the exit, when the output is complete.
  r.out = read_file(".stdout");
  r.err = read_file(".stderr");
  pid_ = -1;
  return r;
}

std::vector<uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string hex_line(const std::vector<uint8_t>& bytes) {
  std::string s;
  // A space, two digits and the terminating zero.
  char hex[4];
  for (uint8_t b : bytes) {
    snprintf(hex, sizeof hex, " %02X", b);
    s += hex;
  }
  return s;
}

}  // namespace sim_test
