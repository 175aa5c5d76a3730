/*
 * Starts child processes with fork and exec and handles the temporary files around them. Output
 * goes to files instead of pipes, so a child that writes a lot can't block on an unread pipe.
 * run() reads those files only after wait_exit() has reaped the child.
 */
#include "process.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::string make_temp_dir(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X in place, so t then holds the real name.
  if (mkdtemp(t.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return t;
}

void remove_tree(const std::string& dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& out,
            const std::string& err, const std::string& in) {
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    // Opened after chdir, so relative paths resolve against dir.
    const int i = open(in.c_str(), O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0 || e < 0) {
      _exit(126);
    }
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    execvp(argv[0], argv.data());
    // Reached only if execvp fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int st = 0;
  // waitpid would take -1, a failed fork, as any child.
  if (pid < 0 || waitpid(pid, &st, 0) != pid) {
    return -1;
  }
  // A child killed by SIGINT (2) gives 128 + 2 = 130.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Outcome run(const std::vector<std::string>& args, const std::string& dir, const std::string& in) {
  Outcome r;
  r.status = wait_exit(spawn(args, dir, dir + "/.stdout", dir + "/.stderr", in));
  r.out = slurp(dir + "/.stdout");
  r.err = slurp(dir + "/.stderr");
  return r;
}

}  // namespace test_support
