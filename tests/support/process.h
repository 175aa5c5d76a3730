// Programs of the project run as separate processes, the way a user or a script runs them:
// arguments in; exit status, standard output and standard error out.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

struct Outcome {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// A fresh directory under /tmp, and its removal with everything in it.
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& dir);

std::string slurp(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Starts args[0] (a path, or a name looked up in PATH) in `dir`, standard input from `in`,
// standard output and error to the files `out` and `err`. Returns the process id, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& out,
            const std::string& err, const std::string& in = "/dev/null");
// Waits for the process; its exit status, 128 + signal when killed, -1 on failure.
int wait_exit(pid_t pid);

// Runs to the end in `dir`, output collected through dir/.stdout and dir/.stderr.
Outcome run(const std::vector<std::string>& args, const std::string& dir,
            const std::string& in = "/dev/null");

}  // namespace test_support
