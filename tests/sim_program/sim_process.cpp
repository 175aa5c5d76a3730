#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim_test {

SimProcess::SimProcess() {
  char tmpl[] = "/tmp/impact-sim-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = tmpl;
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  const std::string cmd = "rm -rf '" + dir_ + "'";
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
}

void SimProcess::write_file(const std::string& name, const std::string& content) const {
  std::ofstream(path(name), std::ios::binary) << content;
}

std::string SimProcess::read_file(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int SimProcess::spawn(const std::vector<std::string>& args) const {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) {
      _exit(126);
    }
    const int out = open((dir_ + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((dir_ + "/.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(IMPACT_SIM_PATH));
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(IMPACT_SIM_PATH, argv.data());
    _exit(127);
  }
  return pid;
}

Result SimProcess::collect(int pid) const {
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Result r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_file(".stdout");
  r.err = read_file(".stderr");
  return r;
}

Result SimProcess::run(const std::vector<std::string>& args) const {
  return collect(spawn(args));
}

void SimProcess::start(const std::vector<std::string>& args) {
  pid_ = spawn(args);
}

std::string SimProcess::wait_stderr_line(const std::string& prefix, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    std::istringstream err(read_file(".stderr"));
    std::string line;
    while (std::getline(err, line)) {
      if (line.rfind(prefix, 0) == 0) {
        return line.substr(prefix.size());
      }
    }
    poll(nullptr, 0, 10);  // the program runs in real time here: wait for it
  }
  return "";
}

Result SimProcess::stop(int signal_number) {
  kill(pid_, signal_number);
  Result r = collect(pid_);
  pid_ = -1;
  return r;
}

std::vector<uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string hex_line(const std::vector<uint8_t>& bytes) {
  std::string s;
  char hex[4];
  for (uint8_t b : bytes) {
    snprintf(hex, sizeof hex, " %02X", b);
    s += hex;
  }
  return s;
}

}  // namespace sim_test
