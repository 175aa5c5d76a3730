// Reliability campaigns on the simulated device. Their figures are measurements: each prints
// one summary line ("campaign: key value, ...") and exits 0 unless its arguments are wrong.
//
//   campaign power-cuts RUNS SEED      random power cuts across a save, torn operations included
//   campaign accel-faults RUNS SEED    accelerometer brown-outs and silences, a pulse after each
//   campaign serial-abuse SECONDS SEED random bytes and valid frames, then a request
//   campaign soak SECONDS              a pulse a minute, light and severe in turn, from a CSV
//
// SECONDS are of device time. Long runs split well across processes (other seeds, or other
// stretches of the soak); bench/campaigns.sh runs each on every core.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "device.h"
#include "firmware_helpers.h"
#include "globals.h"
#include "impact/frames.h"
#include "sim/acceleration.h"
#include "sim/recording.h"

namespace {

using board_host::Cycles;
using board_host::ms;
using impact_test::Device;
namespace frames = impact::frames;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLightPin = 8;
constexpr uint32_t kSeverePin = 9;

double to_ms(Cycles c) {
  return static_cast<double>(c) / 8000.0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Long runs log nothing that nobody reads.
void quiet(Device& d) {
  d.board().set_i2c_logging(false);
  d.board().set_reg_write_logging(false);
}

// ---- power cuts across a save

// Stored configuration A (not the factory one) with user bytes beyond address 255; the save
// writes configuration B, 21 bytes.
const Bytes kConfigA = impact_test::factory_with(3, 45);
const Bytes kConfigB = {2, 1, 1, 60, 0, 150, 20, 1, 1, 80, 0, 200, 30, 1, 3, 0, 40, 1, 50, 1, 1};

int power_cuts(int runs, uint64_t seed) {
  const board_host::FlashArea stored = impact_test::committed_area(kConfigA, 0x5A);
  Bytes old_data(stored.begin(), stored.begin() + 1024);
  Bytes new_data = old_data;
  std::copy(kConfigB.begin(), kConfigB.end(), new_data.begin());

  // One save whole: how long it keeps the device, what it costs the flash.
  Cycles save_time = 0;
  uint32_t erases = 0, writes = 0;
  {
    Device d;
    d.set_flash(stored);
    d.board().flash_copy_area() = stored;
    d.attach_accelerometer();
    d.start_and_settle();
    const uint32_t e0 = d.board().flash_row_erases(), w0 = d.board().flash_page_writes();
    Cycles first = 0, last = 0;
    d.board().on_flash_op([&](bool, uint32_t) {
      last = d.board().now();
      first = first == 0 ? last : first;
    });
    d.request(frames::write_request(0, 0, kConfigB), 500);
    erases = d.board().flash_row_erases() - e0;
    writes = d.board().flash_page_writes() - w0;
    save_time = last + ms(3) - first;  // the last operation's own time after it started
  }

  std::mt19937_64 rng(seed);
  int old_count = 0, new_count = 0, other = 0, restores_cut = 0;
  for (int run = 0; run < runs; ++run) {
    Device d;
    d.set_flash(stored);
    d.board().flash_copy_area() = stored;
    d.attach_accelerometer();
    d.start_and_settle();
    d.board().set_flash_tear_seed(rng());
    // The save starts once the request is in (about 9 ms on the line): cut anywhere in it.
    const Cycles sent = d.now();
    const Cycles cut = sent + ms(8) + rng() % (save_time + ms(4));
    d.board().schedule(cut, [&] { d.board().power_off(); });
    d.send(frames::write_request(0, 0, kConfigB));
    d.run_until_true([&] { return !d.board().powered(); }, ms(400));
    if (d.board().powered()) {
      d.stop();
    }
    // Half the time a second cut falls in the next start's first 150 ms, where a restore of the
    // copy would run.
    if (rng() % 2 == 0) {
      const uint32_t ops = d.board().flash_row_erases() + d.board().flash_page_writes();
      d.board().schedule(d.now() + rng() % ms(150), [&] { d.board().power_off(); });
      d.start();
      d.run_until_true([&] { return !d.board().powered(); }, ms(200));
      if (d.board().powered()) {
        d.stop();
      } else if (d.board().flash_row_erases() + d.board().flash_page_writes() > ops) {
        ++restores_cut;
      }
    }
    d.start_and_settle();
    d.run_ms(20);
    const board_host::FlashArea& a = d.board().flash_area();
    const Bytes data(a.begin(), a.begin() + 1024);
    const float threshold = d.fw<volatile stconfig_impacto>("config_impacto").fumbral_impacto_leve;
    if (data == old_data && threshold == 4.5f) {
      ++old_count;
    } else if (data == new_data && threshold == 6.0f) {
      ++new_count;
    } else {
      ++other;
    }
  }
  printf(
      "power-cuts: runs %d, seed %llu, old %d, new %d, other %d, restores cut %d, save %.1f ms, "
      "%u row erases, %u page writes\n",
      runs, static_cast<unsigned long long>(seed), old_count, new_count, other, restores_cut,
      to_ms(save_time), erases, writes);
  return 0;
}

// ---- accelerometer faults, a pulse after each

// The chip set up as the start sequence leaves it, and measuring.
bool chip_set_up(sim::Adxl345Model& chip) {
  return chip.measuring() && chip.peek(0x31) == 0x0A && chip.peek(0x2C) == 0x0E &&
         chip.peek(0x2E) == 0x02 && chip.peek(0x2F) == 0x00 && (chip.peek(0x38) & 0xE0) == 0x40;
}

int accel_faults(int runs, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> recovery_ms;
  int missed = 0, unrecovered = 0, in_sequence = 0;
  for (int run = 0; run < runs; ++run) {
    Device d;
    d.set_flash(impact_test::committed_area(impact_test::kFactoryConfig));
    // A light pulse 3 s after the fault.
    const bool brownout = run % 2 == 0;
    sim::Adxl345Model& chip = d.attach_accelerometer();
    d.start_and_settle();
    quiet(d);
    // Half the brown-outs come back inside a start sequence (the one at the 1 s time-out of a
    // silent chip, found from a run-up); the rest, and every silence, at any time.
    Cycles at = d.now() + ms(200) + rng() % ms(1500);
    Cycles length = brownout ? ms(1) : ms(10) + rng() % ms(1500);
    if (brownout && rng() % 2 == 0) {
      // Silent until the main cycle's time-out restarts the chip (its first transaction, about
      // 1 s on), then back: the brown-out falls at a random instant of the stop and start
      // sequences that follow (some 6 ms).
      chip.set_absent(true);
      d.run_ms(1);
      const auto& log = d.board().i2c_log();
      d.board().clear_i2c_log();
      d.board().set_i2c_logging(true);
      d.run_until_true([&] { return !log.empty(); }, ms(1500), 80);
      chip.set_absent(false);
      // Off for up to 2 ms: the chip may come back anywhere in the sequence.
      at = d.now() + rng() % ms(4);
      length = board_host::us(50) + rng() % ms(2);
      ++in_sequence;
    }
    d.board().schedule(at, [&] { brownout ? chip.power_off() : chip.set_absent(true); });
    d.board().schedule(at + length, [&] { brownout ? chip.power_on() : chip.set_absent(false); });
    d.run_until(at + length + ms(1));
    d.board().set_i2c_logging(false);
    // Recovered: set up as the start sequence leaves it, and read from again.
    const Cycles back = d.now();
    const uint64_t popped = chip.stats().popped;
    if (d.run_until_true([&] { return chip_set_up(chip) && chip.stats().popped > popped; },
                         ms(2500), 800)) {
      recovery_ms.push_back(to_ms(d.now() - back));
    } else {
      ++unrecovered;
    }
    const Cycles pulse = back + ms(3000);
    const double t0 = to_ms(d.start_time()) / 1000.0;
    chip.set_acceleration(sim::Acceleration::rest().add(
        {sim::Axis::Z, 3.0, 0.4, to_ms(pulse) / 1000.0 - t0, sim::PulseShape::Square}));
    d.run_until(pulse + ms(1000));
    const auto raised = d.edges(kLightPin, pulse);
    if (raised.empty() || raised[0].level != 1) {
      ++missed;
    }
  }
  printf(
      "accel-faults: runs %d, seed %llu, brown-outs %d (%d inside a start sequence), silences "
      "%d, unrecovered %d, recovery ms p50 %.1f p95 %.1f max %.1f, pulses missed %d\n",
      runs, static_cast<unsigned long long>(seed), (runs + 1) / 2, in_sequence, runs / 2,
      unrecovered, percentile(recovery_ms, 50), percentile(recovery_ms, 95),
      percentile(recovery_ms, 100), missed);
  return 0;
}

// ---- serial abuse

Bytes random_frame(std::mt19937_64& rng) {
  const uint8_t kind = static_cast<uint8_t>(rng() % 3);
  const uint32_t position = static_cast<uint32_t>(rng() % 1100);
  const uint8_t count = static_cast<uint8_t>(rng() % 60);
  if (kind == 0) {
    return frames::read_request(0, position, count);
  }
  if (kind == 1) {
    Bytes data(rng() % 40);
    for (auto& b : data) {
      b = static_cast<uint8_t>(rng());
    }
    return frames::write_request(0, position, data);
  }
  return frames::test_request(static_cast<uint8_t>(rng() % 8), static_cast<uint8_t>(rng() % 3));
}

int serial_abuse(double seconds, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Device d;
  d.set_flash(impact_test::committed_area(impact_test::kFactoryConfig));
  d.attach_accelerometer();
  d.start_and_settle();
  quiet(d);
  uint64_t bytes = 0, frames_sent = 0, received = 0;
  d.board().on_serial_input([&](const board_host::SerialByte&) { ++received; });
  // At full line rate: 3840 bytes a second, handed over 100 ms at a time.
  const Cycles end = d.now() + static_cast<Cycles>(seconds * 8e6);
  while (d.now() < end) {
    // Exactly the line's rate, so that nothing piles up: a frame that would not fit in this
    // chunk makes way for random bytes.
    Bytes chunk;
    while (chunk.size() < 384) {
      const Bytes f = rng() % 8 == 0 ? random_frame(rng) : Bytes{};
      if (!f.empty() && chunk.size() + f.size() <= 384) {
        chunk.insert(chunk.end(), f.begin(), f.end());
        ++frames_sent;
      } else {
        chunk.push_back(static_cast<uint8_t>(rng()));
      }
    }
    d.send(chunk);
    bytes += chunk.size();
    d.run_ms(100);
    while (d.pop_event()) {
    }
  }
  // The noise ends once the device has received all of it. A PC then asks, 3.5 s later and
  // again every second until it is answered (five times at most).
  if (!d.run_until_true([&] { return received == bytes; }, ms(60000), ms(10))) {
    fprintf(stderr, "campaign serial-abuse: the noise is still on the line a minute later\n");
  }
  const Cycles noise_end = d.now();
  while (d.pop_event()) {
  }
  bool answered = false;
  int attempts = 0;
  for (Cycles ask = noise_end + ms(3500); !answered && attempts < 5; ask += ms(1000)) {
    d.run_until(ask);
    while (d.pop_event()) {
    }
    ++attempts;
    const auto r = d.request(frames::read_request(0, 0, 21), 500);
    answered = r && r->command == 0 && r->data.size() == 21;
  }
  printf(
      "serial-abuse: device seconds %.0f, seed %llu, bytes %llu, valid frames %llu, restarts %u, "
      "answered %s, at attempt %d, %.1f ms after the noise ended\n",
      seconds, static_cast<unsigned long long>(seed), static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(frames_sent), d.board().restarts() - 1,
      answered ? "yes" : "no", attempts, to_ms(d.now() - noise_end));
  return 0;
}

// ---- soak

int soak(double seconds) {
  // A pulse a minute from 30 s on, light (4 g) and severe (6.5 g) in turn, written as a CSV
  // and read back through the simulator's own parser.
  const int pulses = static_cast<int>((seconds - 30) / 60) + 1;
  std::string csv = "t_ms,x,y,z\n0,0,0,1\n";
  for (int i = 0; i < pulses; ++i) {
    const double t = 30000.0 + 60000.0 * i;
    const double z = i % 2 == 0 ? 4.0 : 6.5;
    char row[160];
    snprintf(row, sizeof row, "%.0f,0,0,1\n%.0f,0,0,%.1f\n%.0f,0,0,%.1f\n%.0f,0,0,1\n", t, t + 1, z,
             t + 400, z, t + 401);
    csv += row;
  }
  const std::string path = "soak_pulses.csv";
  std::ofstream(path) << csv;
  sim::Recording recording;
  std::string error;
  if (!sim::load_csv(path, &recording, &error)) {
    fprintf(stderr, "campaign soak: %s\n", error.c_str());
    return 2;
  }
  Device d;
  d.set_flash(impact_test::committed_area(impact_test::kFactoryConfig));
  d.attach_accelerometer(sim::Acceleration::table(recording.rows));
  d.start_and_settle();
  quiet(d);
  std::vector<double> latency[2];
  int missed[2] = {0, 0}, spurious = 0;
  const Cycles origin = d.start_time();
  for (int i = 0; i < pulses; ++i) {
    const Cycles start = origin + ms(30000 + 60000ull * i);
    d.run_until(start + ms(60000));
    const bool severe = i % 2 == 1;
    for (const uint32_t pin : {kLightPin, kSeverePin}) {
      const auto e = d.edges(pin, start > ms(59000) ? start - ms(59000) : 0);
      int raises_before = 0, raises_after = 0;
      Cycles first = 0;
      for (const auto& x : e) {
        if (x.level == 1 && x.time < start) {
          ++raises_before;
        } else if (x.level == 1 && x.time >= start) {
          raises_after += 1;
          first = first == 0 ? x.time : first;
        }
      }
      // The light alarm belongs to every pulse, the severe one to the severe pulses.
      const bool wanted = pin == kLightPin || severe;
      spurious += raises_before + (wanted ? std::max(0, raises_after - 1) : raises_after);
      if (wanted && raises_after == 0) {
        ++missed[pin == kSeverePin];
      } else if (wanted && first - start < ms(1000)) {
        latency[pin == kSeverePin].push_back(to_ms(first - start));
      } else if (wanted) {
        ++missed[pin == kSeverePin];
      }
    }
  }
  printf(
      "soak: device seconds %.0f, pulses %d, missed light %d severe %d, spurious %d, restarts "
      "%u, light latency ms p50 %.1f p95 %.1f max %.1f, severe latency ms p50 %.1f p95 %.1f max "
      "%.1f\n",
      seconds, pulses, missed[0], missed[1], spurious, d.board().restarts() - 1,
      percentile(latency[0], 50), percentile(latency[0], 95), percentile(latency[0], 100),
      percentile(latency[1], 50), percentile(latency[1], 95), percentile(latency[1], 100));
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: campaign power-cuts RUNS SEED | accel-faults RUNS SEED | serial-abuse SECONDS "
          "SEED | soak SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return usage();
  }
  const std::string what = argv[1];
  const double n = atof(argv[2]);
  const uint64_t seed = argc > 3 ? strtoull(argv[3], nullptr, 10) : 1;
  if (n <= 0) {
    return usage();
  }
  if (what == "power-cuts") {
    return power_cuts(static_cast<int>(n), seed);
  }
  if (what == "accel-faults") {
    return accel_faults(static_cast<int>(n), seed);
  }
  if (what == "serial-abuse") {
    return serial_abuse(n, seed);
  }
  if (what == "soak") {
    return soak(n);
  }
  return usage();
}
