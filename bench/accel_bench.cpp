// The real firmware sampling the ADXL345 model: simulation speed, and how far the 100 kHz
// reads fall behind the 1600 Hz sampling.
//
//   DeviceAtRest: device seconds simulated per wall-clock second (counter device_s_per_s).
//   ReadLag: one 20 s run with a 4 g square pulse on z at 10 s. Counters:
//     lost_per_s         samples the full FIFO refused, per device second
//     kept_per_s         samples the firmware took out, per device second
//     store_interval_ms  mean time between two averages (each one a new fmedida)
//     age_newest_ms      mean age of the newest averaged sample when the average is stored
//                        (the INT_SOURCE read that ends the hand-over), and its maximum
//     age_oldest_ms      the same for the oldest sample of the average
//     impact_seen_ms     from the start of the pulse to the first average holding a pulse
//                        sample; impact_full_ms to the first average of pulse samples only
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "board_host/board.h"
#include "sim/adxl345_model.h"

namespace {

using board_host::Board;
using board_host::Cycles;
using board_host::ms;

constexpr double kCpuHz = static_cast<double>(board_host::kCpuHz);

struct Device {
  explicit Device(const sim::Acceleration& accel) {
    board.reset_simulation();
    board.set_reg_write_logging(false);
    chip.set_acceleration(accel);
    chip.attach();
    chip.follow_board_power();
    board.power_on();
  }
  ~Device() { board.power_off(); }

  Board& board = Board::instance();
  sim::Adxl345Model chip{board};
};

void DeviceAtRest(benchmark::State& state) {
  Device d(sim::Acceleration::rest());
  d.board.run_for(ms(1000));  // past the start
  const double step_s = 10.0;
  double device_s = 0;
  for (auto _ : state) {
    d.board.run_for(ms(10000));
    device_s += step_s;
  }
  state.counters["device_s_per_s"] = benchmark::Counter(device_s, benchmark::Counter::kIsRate);
}
BENCHMARK(DeviceAtRest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void ReadLag(benchmark::State& state) {
  const Cycles pulse_at = ms(10000);
  for (auto _ : state) {
    auto accel = sim::Acceleration::rest();
    accel.add(sim::Pulse{sim::Axis::Z, 4.0, 0.2, 10.0, sim::PulseShape::Square});
    Device d(accel);
    struct Pop {
      Cycles at;
      Cycles sample;
    };
    std::vector<Pop> pops;
    d.chip.on_pop([&](Cycles sample) { pops.push_back({d.board.now(), sample}); });
    const Cycles from = ms(2000);
    const Cycles to = ms(20000);
    d.board.run_until(from);
    const auto start = d.chip.stats();
    // The log is not cleared: the firmware may be paused inside a transaction it records.
    const size_t first = d.board.i2c_log().size();
    pops.clear();
    d.board.run_until(to);
    const auto end = d.chip.stats();

    // Stores: the end of each INT_SOURCE read (a write of 0x30, then a 1-byte read).
    std::vector<Cycles> stores;
    const auto& log = d.board.i2c_log();
    for (size_t i = first; i + 1 < log.size(); ++i) {
      if (!log[i].read && log[i].bytes.size() == 1 && log[i].bytes[0] == 0x30 && log[i + 1].read) {
        stores.push_back(log[i + 1].end);
      }
    }
    double age_newest = 0, age_newest_max = 0, age_oldest = 0;
    double seen = -1, full = -1;
    size_t groups = 0, p = 0;
    for (Cycles s : stores) {
      Cycles newest = 0, oldest = UINT64_MAX;
      bool any = false;
      for (; p < pops.size() && pops[p].at <= s; ++p) {
        newest = std::max(newest, pops[p].sample);
        oldest = std::min(oldest, pops[p].sample);
        any = true;
      }
      if (!any) {
        continue;
      }
      ++groups;
      const double an = (s - newest) / kCpuHz * 1e3;
      age_newest += an;
      age_newest_max = std::max(age_newest_max, an);
      age_oldest += (s - oldest) / kCpuHz * 1e3;
      if (seen < 0 && newest >= pulse_at) {
        seen = (s - pulse_at) / kCpuHz * 1e3;
      }
      if (full < 0 && oldest >= pulse_at) {
        full = (s - pulse_at) / kCpuHz * 1e3;
      }
    }
    const double seconds = (to - from) / kCpuHz;
    state.counters["lost_per_s"] = (end.dropped - start.dropped) / seconds;
    state.counters["kept_per_s"] = (end.popped - start.popped) / seconds;
    state.counters["store_interval_ms"] = groups > 0 ? seconds * 1e3 / groups : 0;
    state.counters["age_newest_ms"] = groups > 0 ? age_newest / groups : 0;
    state.counters["age_newest_max_ms"] = age_newest_max;
    state.counters["age_oldest_ms"] = groups > 0 ? age_oldest / groups : 0;
    state.counters["impact_seen_ms"] = seen;
    state.counters["impact_full_ms"] = full;
    const auto* muestras = static_cast<const uint8_t*>(d.board.firmware_symbol("cmuestras_filtro"));
    state.counters["samples_per_average"] = muestras != nullptr ? *muestras : 0;
  }
}
BENCHMARK(ReadLag)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
