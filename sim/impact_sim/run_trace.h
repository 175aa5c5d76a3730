// What one run of the device recorded for its report: the motion applied, what the device
// computed and counted, its output lines, its detection messages and the FIFO figures.
// Plain data, filled by the recorder of a run and read by the report writers.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "impact/config_map.h"
#include "sim/acceleration.h"

namespace impact_sim {

constexpr int kLight = 0;
constexpr int kSevere = 1;
constexpr int kDetectors = 2;

struct TimedValue {
  double t = 0;  // device time, s
  double v = 0;
};

// A digital line: its level at the start, then every change.
struct LineTrace {
  std::string name;
  int initial = 0;
  std::vector<TimedValue> edges;
};

// "Detectado impacto ...:" and the line of values after it, as the device printed them.
struct DetectionMessage {
  double t = 0;  // end of the values line
  int detector = kLight;
  double first = 0, peak = 0, alarm = 0;  // g
};

struct FifoFigures {
  uint64_t produced = 0;  // samples the sample clock made
  uint64_t read = 0;      // taken out by the device's bursts
  uint64_t lost = 0;      // refused or overwritten by a full FIFO
  uint64_t aged = 0;      // samples whose average was stored
  double age_sum_s = 0;   // from the sample to the storing of its average
  double age_worst_s = 0;
};

// Something that happened at an instant, said in words (an injected fault acting).
struct TimedText {
  double t = 0;  // device time, s
  std::string text;
};

struct ConfigChange {
  double t = 0;
  impact::config::Map map{};  // as the device has it in force (substitutes applied)
};

// What one detector gave in one run, as the spread over sampling phases tallies it.
struct PhaseFigures {
  double offset_ms = 0;  // the motion started this much later than in the run asked for
  bool raised[kDetectors] = {};
  bool has_latency[kDetectors] = {};
  double latency_ms[kDetectors] = {};
  double margin_g[kDetectors] = {};
};

struct RunTrace {
  std::string command_line;
  std::string engine;  // which engine ran the firmware, for the report's first line
  double end_s = 0;
  double sample_rate_hz = 1600;
  // The acceleration source and the device time at which its time 0 plays.
  sim::Acceleration accel;
  double accel_origin_s = 0;
  std::vector<ConfigChange> configs;  // at each start and each commit that changed it
  std::vector<TimedValue> magnitude;  // fmedida at each stored average
  std::vector<TimedValue> count[kDetectors];
  std::vector<LineTrace> lines;  // light_out, severe_out, led7, led6
  std::vector<DetectionMessage> messages;
  std::vector<double> restarts;             // device times of starts after the first
  std::vector<std::string> restart_causes;  // of each of them: "watchdog time-out" ...
  std::vector<TimedValue> debug_console;    // 1 when the device said it switched it on, 0 off
  std::vector<TimedText> faults;            // injected faults, as they act
  std::string recording;                    // the file played, and how it was read
  FifoFigures fifo;
  // --phases: the same run with the motion shifted, phase 1 onward (this run is phase 0).
  std::vector<PhaseFigures> other_phases;

  // The configuration in force at time t: the one of the power-on from time 0 on (the factory
  // one when none was seen).
  const impact::config::Map& config_at(double t) const;
  // The applied acceleration at device time t, in g.
  sim::Vec3 accel_at(double t) const {
    return accel.at(t >= accel_origin_s ? t - accel_origin_s : 0);
  }
};

// The configuration a device loads from the data bytes of its flash record: the factory
// configuration when all 1024 bytes are blank (0x00 or 0xFF), otherwise the stored fields
// with the device's substitutes for invalid ones.
impact::config::Map config_in_force(const uint8_t* data, size_t size);

}  // namespace impact_sim
