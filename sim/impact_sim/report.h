// The report of one run: what the device detected and why it detected nothing else, as a
// self-contained HTML page (inline SVG plots, no fetched script or font) and as JSON.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_trace.h"

namespace impact_sim {

// One alarm the device raised and the motion that caused it.
struct Detection {
  int detector = kLight;
  bool has_motion = false;  // no episode above the threshold came before the rise
  double motion_start = 0;  // first sample of the episode above the threshold, s
  double rise = 0;          // of the alarm on its output line, s
  double motion_peak = 0;   // applied, g, on the configured axis
  double device_peak = 0;   // highest average the device stored from the start to the rise
  double threshold = 0;
  bool reported = false;  // the device printed its detection message (debug console on)
  DetectionMessage message;
  std::string unreported;  // when not reported: why there is no message
  double latency() const { return rise - motion_start; }
  double margin() const { return device_peak - threshold; }
};

// An episode of the applied motion above a detector's threshold that raised nothing.
struct Miss {
  int detector = kLight;
  double start = 0, end = 0;  // first and last sample above the threshold, s
  double motion_peak = 0;
  double device_peak = 0;  // highest average stored during it (0 when none)
  int counted_ms = 0;      // highest delay count the device reached during it
  std::string reason;
};

// A stretch of the applied motion beyond the sensor's full scale on one axis: the device read
// those samples clipped.
struct Clip {
  int axis = 0;  // 0..2: x, y, z
  double start = 0, end = 0;
  double peak = 0;  // applied, g, with its sign
  uint64_t samples = 0;
};

struct Findings {
  std::vector<Detection> detections;
  std::vector<Miss> misses;
  std::vector<Clip> clips;
  uint64_t clipped_samples() const;
};

Findings analyse(const RunTrace& trace);

// Names of the plotted series and their points, as the HTML page holds them.
struct Series {
  std::string name;
  std::vector<TimedValue> points;
};
std::vector<Series> plotted_series(const RunTrace& trace);

nlohmann::json report_json(const RunTrace& trace, const Findings& findings);
void write_html_report(std::ostream& out, const RunTrace& trace, const Findings& findings);

const char* detector_name(int detector);  // "light", "severe"

// For the pages: a number with so many decimals, and text made safe inside HTML.
std::string fixed(double v, int decimals);
std::string html_escape(const std::string& s);

}  // namespace impact_sim
