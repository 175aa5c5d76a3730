// The chip image itself on the emulated SAML21 (impact-sim --image), sampling the ADXL345
// model at rest: device seconds simulated per wall-clock second (counter device_s_per_s), next
// to the PC build's figure from accel_bench. Each engine in the same run, side by side: our
// core, our core turn by turn (no leap over polling loops), and Unicorn. The image comes from
// IMPACT_SAML21_ELF, or build/saml21/impacto.elf from the working directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "board_host/board.h"
#include "chip_emu/chip.h"
#include "sim/adxl345_model.h"

namespace {

using board_host::Board;
using board_host::ms;

std::string image_path() {
  const char* env = getenv("IMPACT_SAML21_ELF");
  return env != nullptr && *env != '\0' ? env : "build/saml21/impacto.elf";
}

enum Variant : int64_t { kCore, kCoreTurnByTurn, kUnicorn };

void ImageAtRest(benchmark::State& state) {
  Board& board = Board::instance();
  board.reset_simulation();
  board.set_reg_write_logging(false);
  board.set_i2c_logging(false);
  chip_emu::Emulator emu(board);
  const auto variant = static_cast<Variant>(state.range(0));
  emu.set_engine(variant == kUnicorn ? chip_emu::Engine::kUnicorn : chip_emu::Engine::kM0plus);
  emu.leap_loops(variant == kCore);
  std::string error;
  if (!emu.load(image_path(), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  board.set_cpu(&emu);
  sim::Adxl345Model adxl(board);
  adxl.set_acceleration(sim::Acceleration::rest());
  adxl.attach();
  adxl.follow_board_power();
  board.power_on();
  board.run_for(ms(1000));  // past the start
  double device_s = 0;
  for (auto _ : state) {
    board.run_for(ms(10000));
    device_s += 10.0;
  }
  if (emu.failed()) {
    state.SkipWithError(emu.failure().c_str());
  }
  state.counters["device_s_per_s"] = benchmark::Counter(device_s, benchmark::Counter::kIsRate);
  const chip_emu::Stats s = emu.stats();
  if (s.cpu_cycles != 0 && variant != kUnicorn) {
    state.counters["leaped_pct"] = 100.0 * static_cast<double>(s.leaped_cycles) / s.cpu_cycles;
  }
  board.reset_simulation();
}
BENCHMARK(ImageAtRest)
    ->ArgName("engine")  // 0: our core, 1: our core turn by turn, 2: Unicorn
    ->Arg(kCore)
    ->Arg(kCoreTurnByTurn)
    ->Arg(kUnicorn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
