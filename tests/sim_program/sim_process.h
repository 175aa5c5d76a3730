// Runs impact-sim as a separate process, the way a user or a script would, and collects what
// it printed and the files it wrote. Each test works in a fresh directory of its own.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "process.h"

namespace sim_test {

using Result = test_support::Outcome;

class SimProcess {
 public:
  SimProcess();  // makes the working directory
  ~SimProcess();

  // Path of a file in the working directory.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write_file(const std::string& name, const std::string& content) const;
  std::string read_file(const std::string& name) const;

  // Runs to the end and waits.
  Result run(const std::vector<std::string>& args) const;

  // Starts in the background with stdout and stderr to files; stop() sends a signal and waits.
  void start(const std::vector<std::string>& args);
  // Waits (at most timeout_ms of wall time) until stderr holds a line starting with `prefix`;
  // returns the rest of that line, or "" on time-out.
  std::string wait_stderr_line(const std::string& prefix, int timeout_ms);
  // Waits (at most timeout_ms of wall time) until the file's content satisfies `ready`.
  bool wait_file(const std::string& name, int timeout_ms,
                 const std::function<bool(const std::string&)>& ready) const;
  Result stop(int signal_number);

 private:
  static std::vector<std::string> command(const std::vector<std::string>& args);

  std::string dir_;
  int pid_ = -1;
};

std::vector<uint8_t> bytes_of(const std::string& s);
std::string hex_line(const std::vector<uint8_t>& bytes);  // "40 49 4D ..." for scripts

}  // namespace sim_test
