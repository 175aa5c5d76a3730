// Device seconds simulated per wall second: the firmware booted, nothing on the bus, so the
// accelerometer restart and its message come once a second.
#include <benchmark/benchmark.h>

#include "board_host/board.h"

namespace {

using board_host::Board;

void BM_IdleDeviceSeconds(benchmark::State& state) {
  Board& b = Board::instance();
  b.reset_simulation();
  b.set_idle_leap(state.range(0) != 0);
  b.set_reg_write_logging(false);
  b.power_on();
  b.run_for(board_host::ms(3000));  // past the start-up
  const board_host::Cycles start = b.now();
  for (auto _ : state) {
    b.run_for(board_host::ms(1000));
  }
  const double device_s = static_cast<double>(b.now() - start) / board_host::kCpuHz;
  state.counters["device_s_per_wall_s"] = benchmark::Counter(device_s, benchmark::Counter::kIsRate);
  state.counters["serial_bytes"] = static_cast<double>(b.serial_output().size());
  b.reset_simulation();
}
BENCHMARK(BM_IdleDeviceSeconds)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
