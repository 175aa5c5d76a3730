// impact-sim sweep: recorded motion played to the device under a grid of configurations, one
// run per recording, configuration and sampling phase, each on a flash image of its own, all
// cores at once; the outcome as a matrix (which alarms, latency, margin) in HTML and CSV.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "impact/config_map.h"
#include "run_trace.h"

namespace impact_sim {

// One swept field and the raw stored values it takes, in the order given.
struct GridAxis {
  const impact::config::Field* field = nullptr;
  std::vector<uint16_t> raws;
};

// "FIELD=V1,V2,..." or "FIELD=A..B/STEP" (A, B and STEP with the same unit or none, e.g.
// light.delay=50ms..200ms/50ms). Values are read by the configuration map's own parser, as
// impact-cfg reads them; a value the device would replace is refused.
bool parse_grid_axis(const std::string& setting, GridAxis* out, std::string* error);

// Every combination, the first axis varying slowest, each applied to `base`.
std::vector<impact::config::Map> grid_maps(const std::vector<GridAxis>& axes,
                                           const impact::config::Map& base);

// The 1280-byte storage area as a device leaves it after saving this configuration: the
// record (data bytes, valid flag, signature) and the erased rest of its last row.
std::vector<uint8_t> flash_image(const impact::config::Map& map);

// The sampling phase. Where an impact falls against the device's own rhythm changes what it
// computes of it: the rhythm is the main-loop pass that reads the FIFO (one I2C burst per
// sample), which repeats every pass and is longer than the FIFO's watermark period
// (samples / 1600 Hz), so one pass covers both. Phase k of K starts the motion k/K of a pass
// later.
// Per sample read: the pass that reads 10 samples takes 12.2 ms on the chip image (as the
// emulator measures it), 9.4 ms on the PC build; the chip's figure is used for both engines.
constexpr double kPassMsPerSample = 1.22;
double pass_ms(const impact::config::Map& m);
// The offset of phase k of K, in microseconds of device time.
int64_t phase_offset_us(const impact::config::Map& m, unsigned k, unsigned phases);

// What one run gave for one detector, from the run's --report-json figures.
struct Outcome {
  bool raised = false;
  double latency_ms = 0;  // of the first alarm, from the motion above the threshold
  bool has_latency = false;
  double margin_g = 0;  // device peak minus threshold: of the first alarm, else of the run
  std::string why;      // when not raised
};
Outcome outcome_of(const nlohmann::json& report, const char* detector, double threshold_g);
// Both detectors' outcomes of a run from its JSON figures (a phase of --phases).
PhaseFigures phase_figures(const nlohmann::json& report, double offset_ms);

// What a recording must raise: exactly the alarms named.
enum class Expect : uint8_t { kUnset, kNone, kLight, kSevere, kBoth };
struct Expectation {
  std::string glob;  // over the recording's file name
  Expect expect = Expect::kUnset;
};
// "RECORDING=none|light|severe|both", RECORDING a glob (drop*.csv).
bool parse_expectation(const std::string& text, Expectation* out, std::string* error);
const char* expect_name(Expect e);  // "", "none", "light", "severe", "both"

// One run: a configuration, a recording and a phase, and what came of it.
struct SweepRun {
  size_t config = 0;     // index into the grid
  size_t recording = 0;  // index into the recordings
  unsigned phase = 0;    // 0..phases-1
  int64_t offset_us = 0;
  bool ok = false;
  std::string error;  // when the run failed
  Outcome light, severe;
  uint64_t clipped = 0;  // samples the sensor clipped at its full scale
};
// Whether the run raised exactly what its recording is expected to.
bool meets(const SweepRun& r, Expect e);
// The worst margin of a run against its expectation, in g: of an alarm that must rise, its
// device peak above the threshold; of one that must not, the threshold above its peak.
double margin_against(const SweepRun& r, Expect e);

struct Sweep {
  std::vector<GridAxis> axes;
  // Every combination (grid_maps), filled only where the whole grid is needed at once (the
  // page); a run's own configuration comes from config_map.
  std::vector<impact::config::Map> configs;
  std::vector<std::string> recordings;  // paths as given
  std::vector<Expect> expected;         // per recording
  unsigned phases = 1;
  std::vector<SweepRun> runs;  // config slowest, then recording, then phase
  std::string command_line;
  std::string engine;              // which engine produced the runs, as the first line says
  std::string id;                  // sweep_id: the same for every shard of one sweep
  unsigned shard = 0, shards = 1;  // this CSV holds runs shard, shard + shards, ... (0-based)
};

// The number of combinations of the grid, and combination c (the first axis varying slowest)
// applied to the factory configuration, computed without holding the grid.
size_t config_count(const Sweep& s);
uint16_t axis_raw(const Sweep& s, size_t config, size_t axis);
impact::config::Map config_map(const Sweep& s, size_t config);
// Every run of the sweep is numbered, config slowest, then recording, then phase.
size_t run_count(const Sweep& s);
SweepRun run_at(const Sweep& s, size_t index);

// What makes two CSVs parts of one sweep: the engine, the grid, the recordings (paths and the
// FNV-1a 64 of their bytes, with their expectations), the phases and the device times.
std::string sweep_id(const Sweep& s, const std::vector<std::string>& recording_hashes,
                     int64_t settle_us, int64_t run_for_us);
std::string fnv1a64_hex(const std::string& bytes);

// The cells of one CSV line (quotes as csv_field writes them); false if a quote is unclosed.
bool csv_cells(const std::string& line, std::vector<std::string>* cells);
// A row back into its run: the run's place comes from its index, its figures from the row.
bool read_sweep_csv_row(const Sweep& s, size_t index, const std::string& row, SweepRun* out);
// The row of a run that never ended (the sweep stopped, or its worker died): why it did not.
constexpr const char* kNotRun = "not run";
bool is_not_run(const SweepRun& r);

// The last part of a path.
std::string file_name(const std::string& path);
// A field's value as a CSV cell or a page's data holds it: the number without its unit, a name
// without quotes ("x", not "\"x\"").
std::string plain_value(const impact::config::Field& f, const impact::config::Map& m);

// Minimum, median and maximum of some values (of the phases of one cell).
struct Spread {
  size_t n = 0;
  double min = 0, median = 0, max = 0;
};
Spread spread_of(std::vector<double> values);
// "8.03" for one value or equal ones, "7.90 / 8.03 / 8.41" (min / median / max) otherwise.
std::string spread_text(const Spread& s, int decimals);

// The CSV: comment lines (starting with #) naming the engine, the sweep and a shard's share,
// the header, then one row per run.
void write_sweep_csv_header(std::ostream& out, const Sweep& s);
void write_sweep_csv_row(std::ostream& out, const Sweep& s, const SweepRun& r);
void write_sweep_csv(std::ostream& out, const Sweep& s);
void write_sweep_html(std::ostream& out, const Sweep& s);

// The sweep command: argv[0] is "sweep". Returns the exit status.
int sweep_main(int argc, char** argv);

}  // namespace impact_sim
