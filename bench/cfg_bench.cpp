// impact-cfg's backup against the wire time: 21 read requests of 13 bytes, answered by 20
// responses of 64 bytes and one of 17, at 38400 baud (10 bits a byte) on impact-sim --pty.
// The goal is at most 1.25 times the wire time; the counter "vs_wire" is that ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "link.h"
#include "serial_port.h"

namespace {

// A 64-byte response carries 13 bytes of framing and 51 of data, so 1024 bytes take 20 full
// responses (1020 bytes) and a last one with 4; requests and responses add up to 273 + 1280 + 17 =
// 1570 bytes.
constexpr double kWireBytes = 21 * 13 + 20 * 64 + (13 + 4);
[[maybe_unused]] constexpr double kWireSeconds =
    kWireBytes * 10 / 38400;  // 0.409 s; "about 0.42 s"

void BM_BackupVsWire(benchmark::State& state) {
#ifndef IMPACT_SIM_PATH
  state.SkipWithError("impact-sim is not built");
  return;
#else
  char tmpl[] = "/tmp/cfg-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string port = dir + "/port";
  const std::string flash = dir + "/flash.bin";
  std::vector<std::string> args = {IMPACT_SIM_PATH, "--pty", "--pty-link", port, "--flash", flash};
  // These pointers reach into the strings of args, so args must stay unchanged until the spawn;
  // the list ends with the null pointer that posix_spawn requires.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/sim.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  struct stat st;
  // The link's appearance signals that the port can be opened. The wait gives up after about 20 s,
  // and the open below then reports the failure. lstat looks at the link itself, not at its
  // target.
  for (int i = 0; i < 2000 && lstat(port.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impact::cfg::SerialPort sp;
  std::string err;
  if (!sp.open(port, err)) {
    state.SkipWithError(err.c_str());
  } else {
    impact::cfg::Link link(sp, impact::cfg::LinkOptions{});
    impact::cfg::Device dev(link);
    std::vector<uint8_t> mem;
    double total = 0;
    // Only the 1024-byte read is timed; starting the simulator and opening the port stay outside
    // the figure.
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      if (dev.read(0, 1024, mem, err) != impact::cfg::Status::kOk) {
        state.SkipWithError(err.c_str());
        break;
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      total += s;
      state.SetIterationTime(s);
    }
    if (state.iterations() > 0) {
      const double mean = total / static_cast<double>(state.iterations());
      state.counters["wire_s"] = kWireSeconds;
      state.counters["backup_s"] = mean;
      state.counters["vs_wire"] = mean / kWireSeconds;
      state.counters["vs_0.42s"] = mean / 0.42;
    }
  }
  // Failed opens and reads come through here too, so the simulator is stopped and reaped on those
  // paths as well.
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
#endif
}
// Manual time makes the benchmark report the durations given to SetIterationTime.
BENCHMARK(BM_BackupVsWire)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
