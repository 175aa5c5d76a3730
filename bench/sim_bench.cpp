// impact-sim in virtual time: device seconds simulated per wall-clock second, run as the
// program a user starts. The goal is 1000 or more.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// impact-sim sits in sim/ next to this program's bench/ in the build tree.
std::string sim_path() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../sim/impact-sim";
}

// Runs in a scratch directory of its own, where the demonstration leaves its files.
const std::string& work_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/impact-sim-bench-XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
  }();
  return dir;
}

bool run_sim(std::vector<std::string> args) {
  const std::string path = sim_path();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(work_dir().c_str()) != 0) {
      _exit(126);
    }
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void measure(benchmark::State& state, const std::vector<std::string>& args, double device_s) {
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_sim(args)) {
      state.SkipWithError("impact-sim failed");
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    wall += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["device_s_per_wall_s"] =
      benchmark::Counter(device_s * static_cast<double>(state.iterations()) / wall);
}

void BM_RestTenMinutes(benchmark::State& state) {
  measure(state, {"--for", "10min", "--accel", "rest"}, 600);
}
BENCHMARK(BM_RestTenMinutes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Demonstration(benchmark::State& state) {
  // A fresh flash image each time, a VCD and the event log, as a newcomer runs it.
  measure(state, {"--demo"}, 30);
}
BENCHMARK(BM_Demonstration)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
