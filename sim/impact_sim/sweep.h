// impact-sim sweep: recorded motion played to the device under a grid of configurations, one
// run per recording and configuration, each on a flash image of its own, all cores at once;
// the outcome as a matrix (which alarms, latency, margin) in HTML and CSV.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "impact/config_map.h"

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

// What one run gave for one detector, from the run's --report-json figures.
struct Outcome {
  bool raised = false;
  double latency_ms = 0;  // of the first alarm, from the motion above the threshold
  bool has_latency = false;
  double margin_g = 0;  // device peak minus threshold: of the first alarm, else of the run
  std::string why;      // when not raised and some motion was above the threshold
};
Outcome outcome_of(const nlohmann::json& report, const char* detector, double threshold_g);

struct SweepRun {
  size_t config = 0;     // index into the grid
  size_t recording = 0;  // index into the recordings
  bool ok = false;
  std::string error;  // when the run failed
  Outcome light, severe;
};

struct Sweep {
  std::vector<GridAxis> axes;
  std::vector<impact::config::Map> configs;
  std::vector<std::string> recordings;  // paths as given
  std::vector<SweepRun> runs;
  std::string command_line;
};

void write_sweep_csv(std::ostream& out, const Sweep& s);
void write_sweep_html(std::ostream& out, const Sweep& s);

// The sweep command: argv[0] is "sweep". Returns the exit status.
int sweep_main(int argc, char** argv);

}  // namespace impact_sim
