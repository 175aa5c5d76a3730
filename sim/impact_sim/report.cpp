/*
 * Turns the trace of a finished run into findings, plotted series, a JSON report and a
 * self-contained HTML page. The analysis samples the applied motion on the sensor's clock, groups
 * what lies above a detector's threshold into episodes, and matches these with the alarms seen on
 * the output lines; an episode that no alarm claims becomes a miss with a reason. Both report
 * writers take the findings as input, so `analyse` runs first, and both draw on the same series.
 * Settings are looked up in the trace by time, because the configuration can change during a run.
 * The HTML page carries its own script, which depends on the element order, attributes and pixel
 * formula used by the C++ code here.
 */
#include "report.h"

#include "sweep.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

namespace impact_sim {

namespace {

namespace config = impact::config;
using nlohmann::json;

// How long after the motion an average of it can still be stored: the FIFO's watermark
// samples, their bursts and a margin.
constexpr double kDeviceLag = 0.1;
// Plotted points per series at most: each bucket keeps its lowest and highest value.
constexpr size_t kPlotBuckets = 2500;
// Samples of the applied motion the page holds for zooming in, at 12 bytes each: 21 minutes of
// the 1600 Hz clock. A longer run keeps the plotted points alone.
constexpr size_t kPageSamples = size_t{2} << 20;

// Configuration field names of one detector, so that the code below can work on a detector number
// instead of being written twice.
struct DetectorFields {
  const char* enabled;
  const char* threshold;
  const char* delay;
  const char* inverted;
  const char* hold;
};
// Indexed by detector number, the same number that selects the output line in `trace.lines` and
// the counter in `trace.count`; the orders must agree.
const DetectorFields kFieldsOf[kDetectors] = {
    {"light.enabled", "light.threshold", "light.delay", "light.inverted", "light.hold"},
    {"severe.enabled", "severe.threshold", "severe.delay", "severe.inverted", "severe.hold"}};

// The name must exist in the configuration table, as the field found is dereferenced at once.
uint16_t raw(const config::Map& m, const char* name) {
  return config::get_raw(*config::find_field(name), m);
}
// As the device holds it: the byte in tenths, divided in single precision.
double threshold_of(const config::Map& m, int d) {
  // A stored 23 gives 2.3 in single precision, about 2.29999995 once widened to double, so an
  // applied 2.3 g held as a double counts as above it.
  return static_cast<float>(raw(m, kFieldsOf[d].threshold)) / 10.0f;
}
bool enabled(const config::Map& m, int d) {
  return raw(m, kFieldsOf[d].enabled) == 1;
}
// Codes 0 and 2 select 5 and 15 samples, any other code 10. Ten samples at 1600 Hz span 6.25 ms,
// which is the gap `episodes` bridges.
int samples_per_average(const config::Map& m) {
  const uint16_t code = raw(m, "samples");
  return code == 0 ? 5 : code == 2 ? 15 : 10;
}

// The sign is dropped, so a pull of -3 g crosses a 2.5 g threshold just as +3 g does. Axis numbers
// other than 0 to 2 give the modulus: for (0.6, -0.8, 0), axis 1 yields 0.8 and axis 3 yields 1.0.
double on_axis(const sim::Vec3& g, int axis) {
  switch (axis) {
    case 0:
      return std::fabs(g.x);
    case 1:
      return std::fabs(g.y);
    case 2:
      return std::fabs(g.z);
    default:
      return std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
  }
}

// The applied motion on the sample clock's grid, from power-on to the end of the run.
struct Motion {
  // Seconds between two samples.
  double step = 0;
  std::vector<sim::Vec3> g;
  // Computed from the index instead of by adding up steps, so rounding errors do not build up over
  // a long run, and the same index gives exactly the same time wherever it is asked for.
  double t(size_t i) const { return static_cast<double>(i) * step; }
};

Motion sample_motion(const RunTrace& trace) {
  Motion m;
  // A trace without a positive sample rate falls back to 1600 Hz, which also keeps the division
  // valid.
  m.step = 1.0 / (trace.sample_rate_hz > 0 ? trace.sample_rate_hz : 1600.0);
  // The extra one is the sample at time 0. A run of 0.0101 s at 1600 Hz covers 16.16 steps, giving
  // 17 samples, the last at 0.01 s.
  const auto n = static_cast<size_t>(std::floor(trace.end_s / m.step)) + 1;
  m.g.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    m.g.push_back(trace.accel_at(m.t(i)));
  }
  return m;
}

// Times of the first and last sample above the threshold, both included, so an episode of a single
// sample has `start` equal to `end`. The peak is measured on the axis in force, without sign.
struct Episode {
  double start = 0, end = 0, peak = 0;
};

// Runs of samples above the threshold; runs closer together than one average are one episode,
// as the device's averaging cannot tell them apart.
std::vector<Episode> episodes(const RunTrace& trace, const Motion& m, int d) {
  std::vector<Episode> out;
  bool open = false;
  for (size_t i = 0; i < m.g.size(); ++i) {
    const double t = m.t(i);
    // Looked up for each sample: a change of axis, threshold or averaging during the run applies
    // from its own time on.
    const config::Map& c = trace.config_at(t);
    const double v = on_axis(m.g[i], raw(c, "axis"));
    // A value equal to the threshold is not above it, and the negated form also sends a NaN this
    // way.
    if (!(v > threshold_of(c, d))) {
      open = false;
      continue;
    }
    // With 10 samples at 1600 Hz the gap is 6.25 ms: after a run that ended at 0.100 s, one that
    // starts at 0.105 s extends the same episode, while one that starts at 0.110 s opens a new
    // one.
    const double gap = samples_per_average(c) * m.step;
    if (!open && !out.empty() && t - out.back().end <= gap) {
      // Setting the flag without adding an entry makes the lines below extend the last episode,
      // including its peak.
      open = true;  // joins the previous episode
    }
    if (!open) {
      out.push_back({t, t, v});
      open = true;
    }
    out.back().end = t;
    out.back().peak = std::max(out.back().peak, v);
  }
  return out;
}

// Times the alarm became active on its output line (inverted when so configured).
std::vector<std::pair<double, double>> alarms(const RunTrace& trace, int d) {
  std::vector<std::pair<double, double>> out;  // rise, end (end of run when still raised)
  // The output lines are indexed by detector number, so a trace with fewer than two of them yields
  // no alarms.
  if (trace.lines.size() < 2) {
    return out;
  }
  bool active = false;
  // Index of the next restart not yet applied. It moves forward along with the edges, which works
  // because restarts and edges are both in time order.
  size_t restart = 0;
  for (const TimedValue& e : trace.lines[d].edges) {
    // A restart starts with no alarm, whatever the line shows after it.
    while (restart < trace.restarts.size() && trace.restarts[restart] <= e.t) {
      // The alarm ends at the restart, not at the edge that happened to reveal it. Clearing
      // `active` lets a raised line after the restart open a new alarm.
      if (active) {
        out.back().second = trace.restarts[restart];
      }
      active = false;
      ++restart;
    }
    // The polarity is taken at the time of the edge. With inversion on, a low line (v = 0) gives
    // false != true, hence an active alarm.
    const bool inverted = raw(trace.config_at(e.t), kFieldsOf[d].inverted) == 1;
    const bool now = (e.v != 0) != inverted;
    if (now && !active) {
      // The end of the run stands in as the end of the alarm until a falling edge or a restart
      // overwrites it.
      out.push_back({e.t, trace.end_s});
    } else if (!now && active) {
      out.back().second = e.t;
    }
    active = now;
  }
  return out;
}

// Whether the device had said its debug console was on by time t.
bool console_on_at(const RunTrace& trace, double t) {
  // The entries are in time order, so the last one at or before `t` decides; before the first
  // entry the console counts as off.
  bool on = false;
  for (const TimedValue& s : trace.debug_console) {
    if (s.t > t) {
      break;
    }
    on = s.v != 0;
  }
  return on;
}

// Why a detection has no message of its own. Both alarms raised in one tick print one message,
// the severe one.
std::string why_unreported(const RunTrace& trace, const Detection& d) {
  // Tested first, because with the console off the missing message needs no further explanation.
  if (!console_on_at(trace, d.rise)) {
    return "no message (debug console off)";
  }
  for (const DetectionMessage& m : trace.messages) {
    // Messages within 50 ms count as the same tick. A light alarm at 2.000 s with a severe message
    // at 2.010 s is explained by that message.
    if (m.detector != d.detector && std::fabs(m.t - d.rise) < 0.05) {
      return std::string("none of its own: the ") + detector_name(m.detector) +
             " message of the same tick stands for both";
    }
  }
  return "no message (debug console on)";
}

// Both ends of the window count. The result is 0 when no point falls inside it, so callers cannot
// tell an empty window from a true zero.
double highest(const std::vector<TimedValue>& v, double from, double to) {
  double best = 0;
  for (const TimedValue& p : v) {
    if (p.t >= from && p.t <= to) {
      best = std::max(best, p.v);
    }
  }
  return best;
}

// The motion as the sensor reads it: each axis clips at the full scale of the range the
// device sets (+-8 g, full resolution).
std::vector<Clip> clips_of(const Motion& m) {
  // The positive limit is one count short of the negative one, as in a two's complement reading.
  const double hi = (config::kFullScaleCounts - 1) * config::kCountG;
  const double lo = -config::kFullScaleCounts * config::kCountG;
  std::vector<Clip> out;
  for (int axis = 0; axis < 3; ++axis) {
    bool open = false;
    for (size_t i = 0; i < m.g.size(); ++i) {
      const double v = axis == 0 ? m.g[i].x : axis == 1 ? m.g[i].y : m.g[i].z;
      // A value exactly at a limit can still be represented and does not count as clipped.
      if (!(v > hi || v < lo)) {
        open = false;
        continue;
      }
      if (!open) {
        // Opened with zero samples, because the common code below counts the first one too. Spans
        // are kept per axis and, unlike episodes, are not joined across short gaps.
        out.push_back({axis, m.t(i), m.t(i), v, 0});
        open = true;
      }
      Clip& c = out.back();
      c.end = m.t(i);
      // The comparison is by magnitude but the sign is kept: after -9.1 a value of -10.2 becomes
      // the peak, and is reported as -10.2.
      c.peak = std::fabs(v) > std::fabs(c.peak) ? v : c.peak;
      ++c.samples;
    }
  }
  // The spans were collected one axis after another; sorting puts those of all three axes into
  // time order.
  std::sort(out.begin(), out.end(), [](const Clip& a, const Clip& b) { return a.start < b.start; });
  return out;
}

// Why an episode above the threshold left the device's averages at or below it: the
// threshold out of the sensor's reach on the axis in force, the motion clipped by the sensor,
// or the averaging.
std::string below_threshold_reason(const RunTrace& trace, const std::vector<Clip>& clips,
                                   const config::Map& c, int d, const Episode& e) {
  // The reasons are tried from the most general to the least. A threshold beyond the sensor's
  // reach could not be passed by any motion, so it comes before clipping, and averaging is what
  // remains.
  const uint16_t axis = raw(c, "axis");
  const std::string unreachable = config::reach_warning(*config::find_field(kFieldsOf[d].threshold),
                                                        raw(c, kFieldsOf[d].threshold), axis);
  if (!unreachable.empty()) {
    return "the threshold lies above what the device can report on axis " +
           std::string(axis == 0   ? "x"
                       : axis == 1 ? "y"
                       : axis == 2 ? "z"
                                   : "modulus") +
           " (at most " + fixed(config::reachable_g(axis), 2) + " g, the sensor's full scale)";
  }
  // Counts the clipped samples that overlap the episode on the axis in force.
  uint64_t clipped = 0;
  const double step = 1.0 / (trace.sample_rate_hz > 0 ? trace.sample_rate_hz : 1600.0);
  for (const Clip& k : clips) {
    // The overlap of the two time spans. Its ends may coincide, since one shared sample is enough.
    const double from = std::max(k.start, e.start), to = std::min(k.end, e.end);
    // Axis 3 is the modulus, to which all three axes contribute, so clipping on whichever axis
    // matters there.
    if (to >= from && (axis == 3 || k.axis == axis)) {
      // Both ends are samples, hence the added one: from 1.000 to 1.005 s at 1600 Hz is 8 steps,
      // so 9 samples. Rounding absorbs the floating-point error of the division.
      clipped += static_cast<uint64_t>(std::llround((to - from) / step)) + 1;
    }
  }
  if (clipped > 0) {
    return "the device's averages stayed at or below the threshold; the sensor clipped " +
           std::to_string(clipped) + " samples of it at its full scale";
  }
  return "the device's averages stayed at or below the threshold";
}

}  // namespace

// Adds up the spans of all axes, so one instant clipped on two axes contributes two samples.
uint64_t Findings::clipped_samples() const {
  uint64_t n = 0;
  for (const Clip& c : clips) {
    n += c.samples;
  }
  return n;
}

// Formats with a fixed number of decimals. The buffer takes 47 characters and snprintf cuts a
// longer result there.
std::string fixed(double v, int decimals) {
  char buf[48];
  snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Replaces character by character in one pass, so the ampersand of a replacement is not escaped
// again. Single quotes pass unchanged: an attribute filled with this text must use double quotes.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The names are more than labels: they are JSON keys and the first half of series names such as
// `light_count`, which `write_html_report` looks up by literal text. A change here must be made
// there too.
const char* detector_name(int detector) {
  return detector == kLight ? "light" : "severe";
}

// Works through one detector at a time. Its alarms are matched with the episodes of motion first,
// each alarm marking the episode taken as its cause; the episodes left unmarked are then explained
// as misses. Motion and clipping do not depend on the detector and are computed once.
Findings analyse(const RunTrace& trace) {
  Findings f;
  const Motion motion = sample_motion(trace);
  f.clips = clips_of(motion);
  for (int d = 0; d < kDetectors; ++d) {
    const std::vector<Episode> eps = episodes(trace, motion, d);
    const auto raised = alarms(trace, d);
    // A mark instead of a removal: a second alarm may point to the same long episode, which only
    // has to stay out of the misses.
    std::vector<bool> claimed(eps.size(), false);
    for (const auto& [rise, alarm_end] : raised) {
      (void)alarm_end;
      Detection det;
      det.detector = d;
      det.rise = rise;
      // The settings at the moment of the rise, so the threshold and delay shown are those that
      // raised this alarm.
      const config::Map& c = trace.config_at(rise);
      det.threshold = threshold_of(c, d);
      // The device counted the whole delay before the rise, and its averages lag the motion:
      // the cause started before the count did. (A tick's slack on top.)
      const double count_start = rise - raw(c, kFieldsOf[d].delay) / 1000.0 - 0.002;
      // Walks back from the last episode and stops at the latest one that began early enough. For
      // a rise at 2.000 s with a 30 ms delay the count started by 1.968 s: an episode from 1.975 s
      // is passed over and one from 1.960 s is taken. The decrement inside the condition keeps the
      // unsigned index from wrapping at zero.
      for (size_t i = eps.size(); i-- > 0;) {
        if (eps[i].start <= count_start) {
          det.has_motion = true;
          det.motion_start = eps[i].start;
          det.motion_peak = eps[i].peak;
          claimed[i] = true;
          break;
        }
      }
      // Without a matching motion the window reaches back to power-on.
      det.device_peak = highest(trace.magnitude, det.has_motion ? det.motion_start : 0, rise);
      // The message goes out in the same pass that drives the output: the nearest one.
      double best = 1.0;
      // `best` starts at 1.0, so a message a second or more away does not count. For a rise at
      // 2.00 s, a message at 1.20 s is taken first (0.80 s away) and then replaced by one at 2.01
      // s.
      for (const DetectionMessage& m : trace.messages) {
        if (m.detector == d && std::fabs(m.t - rise) < best) {
          best = std::fabs(m.t - rise);
          det.message = m;
          det.reported = true;
        }
      }
      if (!det.reported) {
        det.unreported = why_unreported(trace, det);
      }
      f.detections.push_back(det);
    }
    // What no alarm claimed. The settings at the start of the episode are used to explain it, even
    // if they changed before its end.
    for (size_t i = 0; i < eps.size(); ++i) {
      if (claimed[i]) {
        continue;
      }
      const Episode& e = eps[i];
      const config::Map& c = trace.config_at(e.start);
      Miss miss;
      miss.detector = d;
      miss.start = e.start;
      miss.end = e.end;
      miss.motion_peak = e.peak;
      // The window runs past the end of the motion because averages that still contain it are
      // stored a little later; the counter below is read over the same window.
      miss.device_peak = highest(trace.magnitude, e.start, e.end + kDeviceLag);
      miss.counted_ms = static_cast<int>(highest(trace.count[d], e.start, e.end + kDeviceLag));
      const double threshold = threshold_of(c, d);
      const unsigned delay = raw(c, kFieldsOf[d].delay);
      // An alarm held, or raised by the motion before it, while this motion could count.
      const auto held = std::find_if(raised.begin(), raised.end(), [&](const auto& a) {
        // The alarm overlaps the episode, extended by the device's lag: it rose before that span
        // was over and fell after the episode began.
        return a.first <= e.end + kDeviceLag && a.second > e.start;
      });
      const bool restarted =
          std::any_of(trace.restarts.begin(), trace.restarts.end(),
                      [&](double t) { return t >= e.start && t <= e.end + kDeviceLag; });
      // The order matters, as several reasons can hold at once. A disabled detector, a restart or
      // an alarm already raised explains the miss whatever the size of the motion, so these come
      // before the device's averages are compared with the threshold.
      if (!enabled(c, d)) {
        miss.reason = "detector disabled";
      } else if (restarted) {
        miss.reason = "the device restarted during it";
      } else if (held != raised.end()) {
        // A rise at or before the start of the episode means the alarm was already standing; a
        // later one is still credited to earlier motion, since no alarm claimed this episode.
        miss.reason = held->first <= e.start
                          ? "alarm already raised (since " + fixed(held->first, 3) + " s)"
                          : "alarm raised at " + fixed(held->first, 3) + " s by the motion before";
      } else if (!(miss.device_peak > threshold)) {
        miss.reason = below_threshold_reason(trace, f.clips, c, d, e);
      } else {
        // What remains: the averages did pass the threshold, but no alarm followed. With a delay
        // of 30 ms and a highest count of 18, the text says 18 ms counted and more than 30 ms
        // needed.
        miss.reason = "too short for the delay: counted " + std::to_string(miss.counted_ms) +
                      " ms, needs more than " + std::to_string(delay) + " ms";
      }
      f.misses.push_back(miss);
    }
  }
  // The detectors were handled one after the other, so both lists are put into time order for the
  // reports. The order of entries with equal times is not defined.
  std::sort(f.detections.begin(), f.detections.end(),
            [](const Detection& a, const Detection& b) { return a.rise < b.rise; });
  std::sort(f.misses.begin(), f.misses.end(),
            [](const Miss& a, const Miss& b) { return a.start < b.start; });
  return f;
}

namespace {

// A value held until the next point: a vertex at each change with the previous value.
void as_steps(Series* s) {
  std::vector<TimedValue> out;
  // The points (0 s, 1) and (2 s, 3) become (0, 1), (2, 1), (2, 3): flat up to the change, then a
  // vertical jump. The first point has no predecessor and is copied alone.
  for (size_t i = 0; i < s->points.size(); ++i) {
    if (i > 0) {
      out.push_back({s->points[i].t, s->points[i - 1].v});
    }
    out.push_back(s->points[i]);
  }
  s->points = std::move(out);
}

}  // namespace

// The order of the result counts: the four acceleration series come first and are joined by
// straight lines, while everything from index 4 on holds its value between points and is turned
// into steps at the end. A new series has to go on the proper side of that border.
std::vector<Series> plotted_series(const RunTrace& trace) {
  std::vector<Series> out;
  const Motion motion = sample_motion(trace);
  const char* names[4] = {"accel_x", "accel_y", "accel_z", "accel_magnitude"};
  // Rounded up, so the number of buckets stays within the limit: 16001 samples give 7 per bucket
  // and 2286 buckets. Up to 2500 samples it is 1, and each sample is plotted.
  const size_t per_bucket =
      std::max<size_t>(1, (motion.g.size() + kPlotBuckets - 1) / kPlotBuckets);
  for (int k = 0; k < 4; ++k) {
    Series s{names[k], {}};
    auto value = [&](size_t i) {
      const sim::Vec3& g = motion.g[i];
      return k == 0 ? g.x : k == 1 ? g.y : k == 2 ? g.z : on_axis(g, 3);
    };
    for (size_t b = 0; b < motion.g.size(); b += per_bucket) {
      const size_t e = std::min(motion.g.size(), b + per_bucket);
      size_t lo = b, hi = b;
      for (size_t i = b; i < e; ++i) {
        // The strict comparisons keep the earliest sample among equal ones. In a flat bucket `lo`
        // and `hi` are therefore the same index.
        lo = value(i) < value(lo) ? i : lo;
        hi = value(i) > value(hi) ? i : hi;
      }
      // The two extremes are added in time order, so the line does not run backwards.
      for (size_t i : {std::min(lo, hi), std::max(lo, hi)}) {
        // When both extremes are the same sample it is added once. Comparing the times exactly is
        // sound here, as both come from the same index.
        if (s.points.empty() || s.points.back().t != motion.t(i)) {
          s.points.push_back({motion.t(i), value(i)});
        }
      }
    }
    out.push_back(std::move(s));
  }
  out.push_back({"device_magnitude", trace.magnitude});
  if (!trace.magnitude.empty()) {
    // Repeats the last value at the end of the run, otherwise the line would stop at the last
    // change. The thresholds, counters and output lines below get the same closing point.
    out.back().points.push_back({trace.end_s, trace.magnitude.back().v});
  }
  for (int d = 0; d < kDetectors; ++d) {
    Series s{std::string(detector_name(d)) + "_threshold", {}};
    for (const ConfigChange& c : trace.configs) {
      s.points.push_back({c.t, threshold_of(c.map, d)});
    }
    // With no recorded configuration the threshold at time 0 is used, which also makes sure that
    // `back()` below has a point to read.
    if (s.points.empty()) {
      s.points.push_back({0, threshold_of(trace.config_at(0), d)});
    }
    s.points.push_back({trace.end_s, s.points.back().v});
    out.push_back(std::move(s));
  }
  for (int d = 0; d < kDetectors; ++d) {
    Series s{std::string(detector_name(d)) + "_count", trace.count[d]};
    // A counter reads 0 until its first recorded value. The inserted point also covers a counter
    // that was never recorded.
    if (s.points.empty() || s.points.front().t > 0) {
      s.points.insert(s.points.begin(), {0, 0});
    }
    s.points.push_back({trace.end_s, s.points.back().v});
    out.push_back(std::move(s));
  }
  for (const LineTrace& l : trace.lines) {
    // Edges record changes alone, so the level before the first edge has to come from `initial`.
    Series s{l.name, {{0, static_cast<double>(l.initial)}}};
    s.points.insert(s.points.end(), l.edges.begin(), l.edges.end());
    s.points.push_back({trace.end_s, s.points.back().v});
    out.push_back(std::move(s));
  }
  // Index 4 is the device magnitude, the first series of held values.
  for (size_t i = 4; i < out.size(); ++i) {
    as_steps(&out[i]);
  }
  return out;
}

namespace {

// The sensor's limits in the run: the motion it clipped, and each threshold against what the
// device can compute on the axis in force.
void add_limits_json(json* j, const RunTrace& trace, const Findings& findings) {
  json clips = json::array();
  for (const Clip& c : findings.clips) {
    // Axis numbers 0, 1 and 2 become the letters x, y and z.
    clips.push_back({{"axis", std::string(1, static_cast<char>('x' + c.axis))},
                     {"start_s", c.start},
                     {"end_s", c.end},
                     {"applied_peak_g", c.peak},
                     {"samples", c.samples}});
  }
  (*j)["clipped"] = {{"samples", findings.clipped_samples()}, {"spans", clips}};
  // Reach is judged with the configuration at power-on; later changes are not covered here.
  const config::Map& c = trace.config_at(0);
  json reach = json::object();
  for (int d = 0; d < kDetectors; ++d) {
    reach[detector_name(d)] = {
        {"threshold_g", threshold_of(c, d)},
        {"reachable_g", config::reachable_g(raw(c, "axis"))},
        {"unreachable",
         config::threshold_unreachable(raw(c, kFieldsOf[d].threshold), raw(c, "axis"))}};
  }
  (*j)["threshold_reach"] = reach;
}

// --phases: every phase's figures (this run is phase 0, its own are the detections) and,
// per detector, how many phases raised it and the spread of margin and latency.
json phases_json(const json& report, const RunTrace& trace) {
  // Phase 0 is read out of the report being built, so its detections must already be in it. The
  // other phases follow in the order they were run, which makes the position in the list the phase
  // number.
  std::vector<PhaseFigures> all = {phase_figures(report, 0)};
  all.insert(all.end(), trace.other_phases.begin(), trace.other_phases.end());
  json runs = json::array();
  json summary = {{"count", all.size()}};
  for (int d = 0; d < kDetectors; ++d) {
    std::vector<double> margins, latencies;
    size_t raised = 0;
    for (const PhaseFigures& p : all) {
      // The margin is taken from each phase, raised or not, while the latency needs an alarm with
      // a known motion start. The two spreads can therefore rest on different numbers of phases.
      margins.push_back(p.margin_g[d]);
      raised += p.raised[d] ? 1 : 0;
      if (p.raised[d] && p.has_latency[d]) {
        latencies.push_back(p.latency_ms[d]);
      }
    }
    auto spread = [](const std::vector<double>& v) {
      const Spread sp = spread_of(v);
      // Without values the spread is null rather than three zeros, which could be read as a
      // measurement.
      return sp.n ? json{{"min", sp.min}, {"median", sp.median}, {"max", sp.max}} : json();
    };
    summary[detector_name(d)] = {
        {"raised", raised}, {"margin_g", spread(margins)}, {"latency_ms", spread(latencies)}};
  }
  for (const PhaseFigures& p : all) {
    json o = {{"offset_ms", p.offset_ms}};
    for (int d = 0; d < kDetectors; ++d) {
      o[detector_name(d)] = {{"raised", p.raised[d]},
                             {"latency_ms", p.has_latency[d] ? json(p.latency_ms[d]) : json()},
                             {"margin_g", p.margin_g[d]}};
    }
    runs.push_back(o);
  }
  summary["runs"] = runs;
  return summary;
}

// What acted on the device from outside and how it started again: the recording played,
// injected faults, restarts with their cause.
void add_run_events_json(const RunTrace& trace, json* j) {
  json faults = json::array();
  for (const TimedText& f : trace.faults) {
    faults.push_back({{"t_s", f.t}, {"what", f.text}});
  }
  (*j)["faults"] = faults;
  json restarts = json::array();
  for (size_t i = 0; i < trace.restarts.size(); ++i) {
    restarts.push_back({{"t_s", trace.restarts[i]},
                        {"cause", i < trace.restart_causes.size() ? trace.restart_causes[i] : ""}});
  }
  (*j)["restarts"] = restarts;
  (*j)["recording"] = trace.recording.empty() ? json(nullptr) : json(trace.recording);
}

}  // namespace

// Builds the report as one object. The parts that helpers add go into the same object, and the
// phases come last because they are computed from what is already there.
json report_json(const RunTrace& trace, const Findings& findings) {
  json j;
  j["command_line"] = trace.command_line;
  j["duration_s"] = trace.end_s;
  json cfg = json::object();
  const config::Map& first = trace.config_at(0);
  for (const config::Field& f : config::kFields) {
    // `json_value` returns JSON text. Parsing it keeps the type of the value; stored directly it
    // would become a quoted string.
    cfg[f.name] = json::parse(config::json_value(f, config::get_raw(f, first)));
  }
  j["configuration"] = cfg;
  json changes = json::array();
  // Entry 0 is the configuration at power-on, so the changes start at 1.
  for (size_t i = 1; i < trace.configs.size(); ++i) {
    changes.push_back(trace.configs[i].t);
  }
  j["configuration_changed_at_s"] = changes;
  j["restarts_at_s"] = trace.restarts;
  add_run_events_json(trace, &j);
  double peak = 0;
  for (const TimedValue& m : trace.magnitude) {
    peak = std::max(peak, m.v);
  }
  j["device_magnitude_peak_g"] = peak;
  const FifoFigures& q = trace.fifo;
  j["fifo"] = {{"sample_rate_hz", trace.sample_rate_hz},
               {"produced", q.produced},
               {"read", q.read},
               {"lost", q.lost},
               {"age_mean_ms", q.aged ? q.age_sum_s / static_cast<double>(q.aged) * 1e3 : 0.0},
               {"age_worst_ms", q.age_worst_s * 1e3}};
  json dets = json::array();
  for (const Detection& d : findings.detections) {
    json o = {{"detector", detector_name(d.detector)},
              {"output_rise_s", d.rise},
              {"threshold_g", d.threshold},
              {"device_peak_g", d.device_peak},
              {"margin_g", d.margin()}};
    if (d.has_motion) {
      o["motion_start_s"] = d.motion_start;
      o["latency_ms"] = d.latency() * 1e3;
      o["motion_peak_g"] = d.motion_peak;
    } else {
      // The keys are present with null values when no motion was found, so a reader of the JSON
      // need not test whether they exist.
      o["motion_start_s"] = nullptr;
      o["latency_ms"] = nullptr;
      o["motion_peak_g"] = nullptr;
    }
    o["reported"] = d.reported ? json{{"first_g", d.message.first},
                                      {"peak_g", d.message.peak},
                                      {"alarm_g", d.message.alarm}}
                               : json(nullptr);
    // The explanation is written only for a detection without a message, next to a null
    // `reported`.
    if (!d.reported) {
      o["unreported"] = d.unreported;
    }
    dets.push_back(o);
  }
  j["detections"] = dets;
  json misses = json::array();
  for (const Miss& m : findings.misses) {
    misses.push_back({{"detector", detector_name(m.detector)},
                      {"start_s", m.start},
                      {"end_s", m.end},
                      {"motion_peak_g", m.motion_peak},
                      {"device_peak_g", m.device_peak},
                      {"counted_ms", m.counted_ms},
                      {"reason", m.reason}});
  }
  j["undetected"] = misses;
  json points = json::object();
  // Point counts under the series names. The page's script tallies the points of its drawn lines
  // under the same names in the page-check element.
  for (const Series& s : plotted_series(trace)) {
    points[s.name] = s.points.size();
  }
  j["series_points"] = points;
  j["engine"] = trace.engine;
  add_limits_json(&j, trace, findings);
  // Must stay after the detections are stored, as `phases_json` reads phase 0 from `j`.
  if (!trace.other_phases.empty()) {
    j["phases"] = phases_json(j, trace);
  }
  return j;
}

namespace {

// ---- the HTML page

struct Panel {
  // `hi` must be greater than `lo`, as `ypix` divides by their difference.
  double lo, hi;  // of the values
  int height;     // px
};

// Pixel row of a value in a panel.
double ypix(const Panel& p, double v) {
  // Leaves 4 px free at the top and bottom, with larger values higher up. In a panel of 0 to 10
  // that is 260 px high, 5 lands at 256 - 0.5 * 252 = 130. The script's `px` and `value` repeat
  // this formula and its inverse, so the three must change together.
  return p.height - 4 - (v - p.lo) / (p.hi - p.lo) * (p.height - 8);
}

// One polyline: x in milliseconds of device time (the page zooms by the viewBox), y in pixels.
void polyline(std::ostream& out, const Series& s, const Panel& p, const char* colour,
              double offset = 0, double scale = 1) {
  // The script finds the line by its `data-series` name when it redraws. `offset` and `scale` move
  // a value into its lane for the output lines; the defaults leave it unchanged.
  out << "<polyline data-series=\"" << s.name << "\" fill=\"none\" stroke=\"" << colour
      << "\" stroke-width=\"1.2\" vector-effect=\"non-scaling-stroke\" points=\"";
  for (size_t i = 0; i < s.points.size(); ++i) {
    const TimedValue& q = s.points[i];
    // Three decimals of a millisecond keep the time to the microsecond, enough to separate samples
    // 0.625 ms apart at deep zoom.
    out << fixed(q.t * 1e3, 3) << ',' << fixed(ypix(p, offset + q.v * scale), 1)
        << (i + 1 < s.points.size() ? " " : "");
  }
  out << "\"/>\n";
}

// The three grid columns of a panel are its name, its value scale and its plot, in the order
// `begin_panel` writes them. The page-check element is hidden but stays readable in the document.
const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#222;max-width:1400px}
h1{font-size:20px;margin:0 0 4px} h2{font-size:16px;margin:18px 0 6px}
code,pre{font:12px ui-monospace,monospace;background:#f4f4f4;padding:2px 4px}
pre{padding:6px;white-space:pre-wrap;word-break:break-all}
table{border-collapse:collapse;font-size:13px} td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}
th{background:#eee} td.l,th.l{text-align:left}
.panel{display:grid;grid-template-columns:170px 40px 1fr;align-items:stretch;margin-top:2px}
.panel .name{font-size:12px;padding:4px 6px 0 0;text-align:right}
.panel svg{width:100%;background:#fcfcfc;border:1px solid #ddd;cursor:crosshair}
.key{display:inline-block;width:14px;height:3px;vertical-align:middle;margin:0 3px 0 8px}
.hint{color:#666;font-size:12px} #page-check{display:none}
.engine{font-weight:600;margin:0}
)";

// Zooming and dragging change the viewBox of the plots. Once the reader has moved the view, the
// four acceleration lines are recomputed from the embedded samples, if present; other lines keep
// their points. The script relies on the markup: the value scale is the element just before its
// plot, `data-lo` and `data-hi` mark plots that can be zoomed in value, `data-goto` holds
// milliseconds, and the acceleration panel must be the first plot, since a `g=` range in the
// address applies to it.
const char* kScript = R"(
(function(){
  var errors=[];
  window.addEventListener('error',function(e){errors.push(String(e.message));report();});
  var svgs=[].slice.call(document.querySelectorAll('svg.plot'));
  var end=parseFloat(document.body.getAttribute('data-end-ms'));
  var lo=0,hi=end,interacted=false,ns='http://www.w3.org/2000/svg';
  // The motion's every sample, decimated anew for each view once the reader has moved it.
  var md=document.getElementById('motion-data'),motion=null,mstep=1;
  if(md){var b=atob(md.textContent.replace(/\s/g,'')),u=new Uint8Array(b.length);
    for(var i=0;i<b.length;i++)u[i]=b.charCodeAt(i);
    motion=new Float32Array(u.buffer);mstep=parseFloat(md.getAttribute('data-step-ms'));}
  var dense={accel_x:0,accel_y:1,accel_z:2,accel_magnitude:3};
  function val(k,i){if(k<3)return motion[3*i+k];var x=motion[3*i],y=motion[3*i+1],z=motion[3*i+2];return Math.sqrt(x*x+y*y+z*z);}
  function height(s){return +s.getAttribute('height');}
  function px(s,v){var l=+s.getAttribute('data-lo'),h=+s.getAttribute('data-hi'),H=height(s);return H-4-(v-l)/(h-l)*(H-8);}
  function value(s,y){var l=+s.getAttribute('data-lo'),h=+s.getAttribute('data-hi'),H=height(s);return l+(H-4-y)/(H-8)*(h-l);}
  function redraw(s){
    if(!motion)return;
    var n=motion.length/3,w=s.clientWidth||1000;
    var i0=Math.max(0,Math.floor(lo/mstep)),i1=Math.min(n-1,Math.ceil(hi/mstep));
    var per=Math.max(1,Math.floor((i1-i0+1)/w));
    [].slice.call(s.querySelectorAll('polyline[data-series]')).forEach(function(p){
      var k=dense[p.getAttribute('data-series')];if(k===undefined)return;
      var pts=[];
      for(var b=i0;b<=i1;b+=per){
        var e=Math.min(i1+1,b+per),l=b,h=b,vl=val(k,b),vh=vl;
        for(var i=b+1;i<e;i++){var v=val(k,i);if(v<vl){vl=v;l=i;}if(v>vh){vh=v;h=i;}}
        var a=Math.min(l,h),c=Math.max(l,h);
        pts.push((a*mstep).toFixed(3)+','+px(s,val(k,a)).toFixed(1));
        if(c!==a)pts.push((c*mstep).toFixed(3)+','+px(s,val(k,c)).toFixed(1));
      }
      p.setAttribute('points',pts.join(' '));
    });
  }
  // The value scale of a plot zoomed in value: labels and faint lines at round values.
  function scale(s){
    var H=height(s),y0=s._y0||0,yh=s._yh||H,top=value(s,y0),bot=value(s,y0+yh),span=top-bot;
    var steps=[0.001,0.002,0.005,0.01,0.02,0.05,0.1,0.2,0.5,1,2,5,10,20,50,100,200,500,1000],st=steps[steps.length-1];
    for(var i=0;i<steps.length;i++){if(span/steps[i]<=6){st=steps[i];break;}}
    var text='',grid='';
    for(var k=Math.ceil(bot/st);k*st<=top;k++){
      var v=k*st,y=px(s,v),yy=(y-y0)/yh*H;
      if(yy<8||yy>H-6)continue;
      text+='<text x="36" y="'+(yy+4).toFixed(1)+'" font-size="11" text-anchor="end">'+(+v.toFixed(3))+'</text>';
      grid+='<line x1="0" x2="'+end+'" y1="'+y.toFixed(2)+'" y2="'+y.toFixed(2)+'" stroke="#e4e4e4" vector-effect="non-scaling-stroke"/>';
    }
    s.previousElementSibling.innerHTML=text;
    [].slice.call(s.querySelectorAll('.grid0')).forEach(function(l){l.parentNode.removeChild(l);});
    var g=s.querySelector('g.grid');
    if(!g){g=document.createElementNS(ns,'g');g.setAttribute('class','grid');s.insertBefore(g,s.firstChild);}
    g.innerHTML=grid;
  }
  function yzoom(s,e){
    var r=s.getBoundingClientRect(),H=height(s),f=(e.clientY-r.top)/r.height;
    var y0=s._y0||0,yh=s._yh||H,at=y0+f*yh;
    yh=Math.min(H,Math.max(H/5000,yh*(e.deltaY<0?0.8:1.25)));
    s._y0=Math.max(0,Math.min(H-yh,at-f*yh));s._yh=yh;s._scaled=true;interacted=true;apply();
  }
  function ticks(){
    var axis=document.getElementById('axis');
    var w=axis.clientWidth||1000, span=hi-lo, steps=[1,2,5,10,20,50,100,200,500,1000,2000,5000,10000,20000,60000,120000,300000,600000];
    var st=steps[steps.length-1];
    for(var i=0;i<steps.length;i++){if(span/steps[i]<=w/90){st=steps[i];break;}}
    var out='';
    for(var t=Math.ceil(lo/st)*st;t<=hi;t+=st){
      var x=(t-lo)/span*w;
      out+='<line x1="'+x+'" x2="'+x+'" y1="0" y2="6" stroke="#444"/><text x="'+(x+2)+'" y="18" font-size="11">'+(st<1000?(t/1000).toFixed(3):(t/1000).toFixed(st<10000?1:0))+' s</text>';
    }
    axis.innerHTML=out;
  }
  function apply(){
    svgs.forEach(function(s){s.setAttribute('viewBox',lo+' '+(s._y0||0)+' '+(hi-lo)+' '+(s._yh||height(s)));});
    if(interacted){
      svgs.forEach(function(s){redraw(s);if(s._scaled)scale(s);});
    }
    ticks();
  }
  svgs.forEach(function(s){
    if(s.hasAttribute('data-lo')){
      s.previousElementSibling.addEventListener('wheel',function(e){e.preventDefault();yzoom(s,e);},{passive:false});
    }
    s.addEventListener('wheel',function(e){
      e.preventDefault();
      if(e.shiftKey&&s.hasAttribute('data-lo')){yzoom(s,e);return;}
      interacted=true;
      var r=s.getBoundingClientRect(), f=(e.clientX-r.left)/r.width, at=lo+f*(hi-lo);
      var k=e.deltaY<0?0.8:1.25, span=Math.min(end,Math.max(2,(hi-lo)*k));
      lo=Math.max(0,Math.min(end-span,at-f*span)); hi=lo+span; apply();
    },{passive:false});
    var drag=null;
    s.addEventListener('mousedown',function(e){drag={x:e.clientX,lo:lo,hi:hi,w:s.getBoundingClientRect().width};});
    window.addEventListener('mousemove',function(e){
      if(!drag)return; interacted=true; var d=(e.clientX-drag.x)/drag.w*(drag.hi-drag.lo);
      lo=Math.max(0,Math.min(end-(drag.hi-drag.lo),drag.lo-d)); hi=lo+(drag.hi-drag.lo); apply();
    });
    window.addEventListener('mouseup',function(){drag=null;});
    s.addEventListener('dblclick',function(){
      lo=0;hi=end;interacted=true;
      svgs.forEach(function(p){p._y0=p._yh=undefined;});
      apply();
    });
  });
  [].slice.call(document.querySelectorAll('[data-goto]')).forEach(function(a){
    a.addEventListener('click',function(e){
      e.preventDefault(); var t=parseFloat(a.getAttribute('data-goto'));
      lo=Math.max(0,t-150); hi=Math.min(end,t+250); interacted=true; apply();
    });
  });
  function report(){
    var counts={};
    [].slice.call(document.querySelectorAll('polyline[data-series]')).forEach(function(p){
      counts[p.getAttribute('data-series')]=p.points.numberOfItems;
    });
    document.getElementById('page-check').textContent=JSON.stringify({series:counts,errors:errors});
  }
  // A view named in the address: #t=FROM,TO in ms, &g=LOW,HIGH in g for the acceleration.
  var view=/[#&]t=([\d.]+),([\d.]+)/.exec(location.hash),gv=/[#&]g=(-?[\d.]+),(-?[\d.]+)/.exec(location.hash);
  if(view){lo=Math.max(0,+view[1]);hi=Math.min(end,Math.max(lo+1,+view[2]));interacted=true;}
  if(gv&&svgs[0]&&svgs[0].hasAttribute('data-lo')){
    var s0=svgs[0],ya=px(s0,+gv[2]),yb=px(s0,+gv[1]);
    s0._y0=ya;s0._yh=Math.max(0.01,yb-ya);s0._scaled=true;interacted=true;
  }
  apply(); report();
})();
)";

// Packs three bytes into four characters and pads the last group. A single byte 0x41 gives the
// bits of 0x410000: the first two digits are both 16, hence "QQ==".
std::string base64(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes of the last group count as zero bits; the digits that would consist of them
    // alone are written as padding below.
    const uint32_t n = static_cast<uint32_t>(bytes[i]) << 16 |
                       (i + 1 < bytes.size() ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// Every sample of the applied motion (x, y, z as little-endian 32-bit floats), for the page
// to decimate each view anew: zoomed in, a long run shows all its detail.
void write_motion_data(std::ostream& out, const RunTrace& trace) {
  const Motion m = sample_motion(trace);
  // The page then has no motion data. The script notices this and leaves the drawn points as they
  // are, so zooming still works but shows no further detail.
  if (m.g.size() > kPageSamples) {
    return;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(m.g.size() * 12);
  for (const sim::Vec3& g : m.g) {
    for (const double v : {g.x, g.y, g.z}) {
      // Single precision matches the Float32Array through which the script reads the bytes, and
      // halves their size.
      const auto f = static_cast<float>(v);
      uint32_t word = 0;
      static_assert(sizeof word == sizeof f, "32-bit floats");
      memcpy(&word, &f, sizeof word);
      // Lowest byte first by shifting, so the output does not depend on the byte order of the
      // machine that writes the report.
      for (int b = 0; b < 4; ++b) {
        bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
      }
    }
  }
  // Nine decimals, because the script multiplies the step by the sample index: a rounding error of
  // 0.5e-9 ms over 2097152 samples is still only about a microsecond.
  out << "<script type=\"application/octet-stream\" id=\"motion-data\" data-step-ms=\""
      << fixed(m.step * 1e3, 9) << "\">" << base64(bytes) << "</script>\n";
}

// A dashed mark across a plot at each injected fault, its text as the tooltip.
void fault_markers(std::ostream& out, const RunTrace& trace, int height) {
  for (const TimedText& f : trace.faults) {
    // In milliseconds, like the x values of the lines, so the mark moves with them when the view
    // is zoomed.
    const std::string x = fixed(f.t * 1e3, 3);
    out << "<line class=\"fault\" x1=\"" << x << "\" x2=\"" << x << "\" y1=\"0\" y2=\"" << height
        << "\" stroke=\"#e0218a\" stroke-dasharray=\"3 3\" vector-effect=\"non-scaling-stroke\">"
        << "<title>" << fixed(f.t, 6) << " s: " << html_escape(f.text) << "</title></line>\n";
  }
}

// Injected faults and restarts, in time order, each a link to its instant on the plots.
void write_run_events_html(std::ostream& out, const RunTrace& trace) {
  // Faults go in before restarts, and the stable sort keeps that order at equal times: a fault is
  // listed ahead of a restart at the same instant.
  std::vector<TimedText> rows = trace.faults;
  for (size_t i = 0; i < trace.restarts.size(); ++i) {
    rows.push_back({trace.restarts[i], "restart: " + (i < trace.restart_causes.size()
                                                          ? trace.restart_causes[i]
                                                          : std::string("cause unknown"))});
  }
  if (rows.empty()) {
    return;
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TimedText& a, const TimedText& b) { return a.t < b.t; });
  out << "<h2>Injected faults and restarts</h2>\n<table><tr><th>device time (s)</th>"
         "<th class=\"l\">what happened</th></tr>\n";
  for (const TimedText& r : rows) {
    // The script takes milliseconds and shows from 150 ms before the instant to 250 ms after it.
    out << "<tr><td><a href=\"#\" data-goto=\"" << fixed(r.t * 1e3, 3) << "\">" << fixed(r.t, 6)
        << "</a></td><td class=\"l\">" << html_escape(r.text) << "</td></tr>\n";
  }
  out << "</table>\n";
}

void detector_cell(std::ostream& out, int d) {
  out << "<td class=\"l\">" << detector_name(d) << "</td>";
}

// The sensor's limits: each threshold against what the device can compute on the axis in
// force, and the motion the sensor clipped.
void write_limits_html(std::ostream& out, const RunTrace& trace, const Findings& findings) {
  // As in the JSON report, the limits are those of the configuration at power-on.
  const config::Map& c = trace.config_at(0);
  const uint16_t axis = raw(c, "axis");
  out << "<h2>Sensor limits</h2>\n<p>At &plusmn;8 g, full resolution, the device can compute "
         "at most "
      << fixed(config::reachable_g(axis), 2) << " g on axis "
      << html_escape(config::format_value(*config::find_field("axis"), axis)) << ".";
  for (int d = 0; d < kDetectors; ++d) {
    // The warning is empty when the device can reach the threshold, so nothing is added then.
    const std::string w = config::reach_warning(*config::find_field(kFieldsOf[d].threshold),
                                                raw(c, kFieldsOf[d].threshold), axis);
    if (!w.empty()) {
      out << " <b class=\"unreachable\">" << html_escape(w) << ".</b>";
    }
  }
  out << "</p>\n";
  // The sentence about the full scale is written either way, so a run without clipping is told
  // apart from one that was not examined.
  if (findings.clips.empty()) {
    out << "<p>No sample of the motion went beyond the sensor's full scale.</p>\n";
    return;
  }
  out << "<p class=\"clipped\">" << findings.clipped_samples()
      << " samples of the motion went beyond the sensor's full scale: the device read them "
         "clipped.</p>\n<table><tr><th class=\"l\">axis</th><th>from (s)</th><th>to (s)</th>"
         "<th>applied peak (g)</th><th>samples</th></tr>\n";
  for (const Clip& k : findings.clips) {
    out << "<tr class=\"clip\"><td class=\"l\">" << static_cast<char>('x' + k.axis)
        << "</td><td><a href=\"#\" data-goto=\"" << fixed(k.start * 1e3, 3) << "\">"
        << fixed(k.start, 4) << "</a></td><td>" << fixed(k.end, 4) << "</td><td>"
        << fixed(k.peak, 2) << "</td><td>" << k.samples << "</td></tr>\n";
  }
  out << "</table>\n";
}

// --phases: how many phases raised each alarm, the spread of margin and latency, each phase.
void write_phases_html(std::ostream& out, const RunTrace& trace, const Findings& findings) {
  if (trace.other_phases.empty()) {
    return;
  }
  // Builds the JSON report again and takes its phases part, so the page and the JSON file show the
  // same figures from one calculation.
  const json p = report_json(trace, findings).at("phases");
  const size_t k = p.at("count").get<size_t>();
  auto spread = [](const json& v, int decimals) {
    Spread sp;
    if (!v.is_null()) {
      // The JSON does not hold the number of values behind a spread. The 1 only says that there
      // are some; a null leaves the `Spread` as constructed.
      sp = {1, v.at("min").get<double>(), v.at("median").get<double>(), v.at("max").get<double>()};
    }
    return spread_text(sp, decimals);
  };
  out << "<h2>Over " << k << " sampling phases</h2>\n<p>The same run " << k
      << " times, the motion started later by an even share of one main-loop pass each time "
         "(the plots and tables above are of phase 0).</p>\n<table><tr><th class=\"l\">alarm"
         "</th><th>phases that raised it</th><th>margin (g) min / median / max</th><th>latency "
         "(ms) min / median / max</th></tr>\n";
  for (int d = 0; d < kDetectors; ++d) {
    const json& o = p.at(detector_name(d));
    out << "<tr>";
    detector_cell(out, d);
    out << "<td>" << o.at("raised").get<size_t>() << " of " << k << "</td><td>"
        << spread(o.at("margin_g"), 2) << "</td><td>" << spread(o.at("latency_ms"), 1)
        << "</td></tr>\n";
  }
  out << "</table>\n<table><tr><th>phase</th><th>offset (ms)</th><th>light</th><th>severe"
         "</th></tr>\n";
  // The runs are listed from phase 0 upwards, so a plain counter gives the phase number.
  size_t i = 0;
  for (const json& r : p.at("runs")) {
    out << "<tr><td>" << i++ << "</td><td>" << fixed(r.at("offset_ms").get<double>(), 3) << "</td>";
    for (int d = 0; d < kDetectors; ++d) {
      const json& o = r.at(detector_name(d));
      out << "<td>" << (o.at("raised").get<bool>() ? "raised" : "no") << ", "
          << fixed(o.at("margin_g").get<double>(), 2) << " g"
          << (o.at("latency_ms").is_null()
                  ? std::string()
                  : ", " + fixed(o.at("latency_ms").get<double>(), 1) + " ms")
          << "</td>";
    }
    out << "</tr>\n";
  }
  out << "</table>\n";
}

}  // namespace

// Writes the page from top to bottom in one pass. The value ranges are worked out first, since the
// labels, grid lines and curves of a panel must share one scale.
void write_html_report(std::ostream& out, const RunTrace& trace, const Findings& findings) {
  const std::vector<Series> series = plotted_series(trace);
  // The pointer refers into `series`, which stays unchanged while the page is written. An unknown
  // name gives null, and the callers below dereference the result directly, so the names they use
  // must match those from `plotted_series`, including the line names of the trace.
  auto find = [&](const char* name) -> const Series* {
    for (const Series& s : series) {
      if (s.name == name) {
        return &s;
      }
    }
    return nullptr;
  };
  const config::Map& cfg = trace.config_at(0);
  // The starting values keep 0 and 2 g in view even when the motion is small.
  double bottom = 0, top = 2;
  for (const Series& s : series) {
    // The prefix selects the four applied series. Counters and output lines stay out, since their
    // values are not in g.
    if (s.name.rfind("accel", 0) == 0 || s.name == "device_magnitude" ||
        s.name.find("threshold") != std::string::npos) {
      for (const TimedValue& p : s.points) {
        top = std::max(top, p.v);
        bottom = std::min(bottom, p.v);
      }
    }
  }
  // A tenth of headroom, then outwards to a whole number: a highest value of 7.6 gives 8.36 and so
  // 9, a lowest of -1.2 gives -1.32 and so -2.
  top = std::ceil(top * 1.1);
  bottom = std::floor(bottom * 1.1);
  double count_top = 10;
  for (int d = 0; d < kDetectors; ++d) {
    // One above the delay, so the dashed delay line fits in even when no count came near it: a
    // delay of 30 gives 31, and 34.1 with the headroom added below.
    count_top = std::max(count_top, static_cast<double>(raw(cfg, kFieldsOf[d].delay)) + 1);
    for (const TimedValue& p : trace.count[d]) {
      count_top = std::max(count_top, p.v);
    }
  }
  count_top *= 1.1;

  // The policy keeps the page offline: nothing but its own inline style and script.
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "script-src 'unsafe-inline'; style-src 'unsafe-inline'\">\n"
      << "<title>impact-sim report</title>\n<style>" << kStyle << "</style></head>\n"
      << "<body data-end-ms=\"" << fixed(trace.end_s * 1e3, 3) << "\">\n"
      << "<p class=\"engine\">Engine: " << html_escape(trace.engine) << "</p>\n"
      << "<h1>Impact sensor: report of a simulated run</h1>\n"
      << "<div>" << fixed(trace.end_s, 3) << " s of device time. Command line:</div><pre>"
      << html_escape(trace.command_line) << "</pre>\n";
  if (!trace.recording.empty()) {
    out << "<div>Recording " << html_escape(trace.recording) << "</div>\n";
  }

  // Plots on one time axis.
  out << "<h2>Signals</h2><div class=\"hint\">Wheel: zoom in time; shift and wheel, or the wheel "
         "on a value scale: zoom in value; drag: move; double click: the whole run. All plots "
         "share the time axis; dashed pink lines mark injected faults. A view can be linked: "
         "#t=FROM,TO (ms) and &amp;g=LOW,HIGH (g).</div>\n";
  write_motion_data(out, trace);
  // At least 1 ms, as a viewBox of zero width would draw nothing.
  const double end_ms = std::max(trace.end_s * 1e3, 1.0);
  // The name and key, the value scale (not stretched by the zoom), then the plot with a faint
  // line at each labelled value.
  auto begin_panel = [&](const char* name, const Panel& p,
                         const std::vector<std::pair<const char*, const char*>>& keys,
                         const std::vector<std::pair<double, std::string>>& ticks,
                         bool zoom_values = true) {
    // Leaves the plot and the panel open; the caller adds its lines and then closes both elements.
    out << "<div class=\"panel\"><div class=\"name\">" << name << "<br>";
    for (const auto& k : keys) {
      out << "<span class=\"key\" style=\"background:" << k.second << "\"></span>" << k.first
          << "<br>";
    }
    out << "</div><svg width=\"40\" height=\"" << p.height << "\">";
    for (const auto& [v, label] : ticks) {
      // The 4 px shift centres the digits on their grid line, since text is placed by its
      // baseline.
      out << "<text x=\"36\" y=\"" << fixed(ypix(p, v) + 4, 1)
          << "\" font-size=\"11\" text-anchor=\"end\">" << label << "</text>";
    }
    out << "</svg><svg class=\"plot\" viewBox=\"0 0 " << fixed(end_ms, 3) << ' ' << p.height
        << "\" preserveAspectRatio=\"none\" height=\"" << p.height << "\"";
    // Without these attributes the script offers no zoom in value, which is how the output lanes
    // opt out.
    if (zoom_values) {
      out << " data-lo=\"" << fixed(p.lo, 6) << "\" data-hi=\"" << fixed(p.hi, 6) << "\"";
    }
    out << ">\n";
    fault_markers(out, trace, p.height);
    for (const auto& tick : ticks) {
      // The class lets the script remove these lines once it draws its own grid for a plot zoomed
      // in value.
      out << "<line x1=\"0\" x2=\"" << fixed(end_ms, 3) << "\" y1=\""
          << fixed(ypix(p, tick.first), 1) << "\" y2=\"" << fixed(ypix(p, tick.first), 1)
          << "\" class=\"grid0\" stroke=\"#e4e4e4\" vector-effect=\"non-scaling-stroke\"/>\n";
    }
  };
  {
    Panel p{bottom, top, 260};
    std::vector<std::pair<double, std::string>> ticks;
    // The step follows the range, to keep the number of labels small: -2 to 9 spans 11 g and gets
    // a step of 2. The loop starts at the first multiple of the step inside the range.
    const double step = top - bottom > 20 ? 5 : top - bottom > 8 ? 2 : 1;
    // NOLINTNEXTLINE(clang-analyzer-security.FloatLoopCounter): a few whole-number steps
    for (double v = std::ceil(bottom / step) * step; v <= top; v += step) {
      // Labels at the very edges would be cut off.
      if (ypix(p, v) > 8 && ypix(p, v) < p.height - 6) {
        // Adding 0.0 turns a negative zero into a plain one. With a bottom of -1 and a step of 2,
        // the ceiling of -0.5 is -0, which would be printed as "-0".
        ticks.push_back({v, fixed(v + 0.0, 0)});
      }
    }
    begin_panel("acceleration (g)", p,
                {{"x", "#1f77b4"},
                 {"y", "#2ca02c"},
                 {"z", "#9467bd"},
                 {"|a| applied", "#999"},
                 {"device magnitude", "#d62728"},
                 {"light threshold", "#ff7f0e"},
                 {"severe threshold", "#8c564b"}},
                ticks);
    // Later lines cover earlier ones, so the thresholds and the device's own magnitude stay
    // visible above the applied motion.
    const std::pair<const char*, const char*> order[] = {
        {"accel_x", "#1f77b4"},         {"accel_y", "#2ca02c"},
        {"accel_z", "#9467bd"},         {"accel_magnitude", "#999"},
        {"light_threshold", "#ff7f0e"}, {"severe_threshold", "#8c564b"},
        {"device_magnitude", "#d62728"}};
    for (const auto& [name, colour] : order) {
      polyline(out, *find(name), p, colour);
    }
    out << "</svg></div>\n";
  }
  {
    Panel p{0, count_top, 120};
    std::vector<std::pair<double, std::string>> ticks = {{0, "0"}};
    for (int d = 0; d < kDetectors; ++d) {
      const double delay = raw(cfg, kFieldsOf[d].delay);
      // A delay in the lowest tenth of the scale gets no label, as it would run into the "0".
      if (delay > count_top * 0.1) {
        ticks.push_back({delay, fixed(delay, 0)});
      }
    }
    begin_panel("delay counts (ms)", p, {{"light count", "#ff7f0e"}, {"severe count", "#8c564b"}},
                ticks);
    for (int d = 0; d < kDetectors; ++d) {
      // The delay each count must exceed.
      const double y = ypix(p, raw(cfg, kFieldsOf[d].delay));
      out << "<line x1=\"0\" x2=\"" << fixed(end_ms, 3) << "\" y1=\"" << fixed(y, 1) << "\" y2=\""
          << fixed(y, 1) << "\" stroke=\"" << (d == 0 ? "#ff7f0e" : "#8c564b")
          << "\" stroke-dasharray=\"4 3\" vector-effect=\"non-scaling-stroke\"/>\n";
    }
    polyline(out, *find("light_count"), p, "#ff7f0e");
    polyline(out, *find("severe_count"), p, "#8c564b");
    out << "</svg></div>\n";
  }
  {
    // One lane per line, high at the top of its lane.
    const std::pair<const char*, const char*> lanes[] = {{"light_out", "#ff7f0e"},
                                                         {"severe_out", "#8c564b"},
                                                         {"led7", "#2ca02c"},
                                                         {"led6", "#1f77b4"}};
    const int n = static_cast<int>(sizeof lanes / sizeof lanes[0]);
    // One unit of value and 30 px of height per lane.
    Panel p{0, static_cast<double>(n), 30 * n};
    begin_panel("output and LED lines (LEDs lit when low)", p,
                {{"light_out", "#ff7f0e"},
                 {"severe_out", "#8c564b"},
                 {"led7", "#2ca02c"},
                 {"led6", "#1f77b4"}},
                {}, false);
    for (int i = 0; i < n; ++i) {
      // The first lane is the top one. With four lanes its offset is 3.15, so low is drawn at 3.15
      // and high at 3.85, leaving 0.15 of a lane free on both sides.
      polyline(out, *find(lanes[i].first), p, lanes[i].second, n - 1 - i + 0.15, 0.7);
    }
    out << "</svg></div>\n";
  }
  // The script fills in this axis. The empty element takes the place of the value scale, so that
  // the axis lines up with the plots above it.
  out << "<div class=\"panel\"><div class=\"name\">device time</div><div></div><svg id=\"axis\" "
         "height=\"22\" style=\"border:0;background:none\"></svg></div>\n";

  // Detections.
  out << "<h2>Detections</h2>\n";
  if (findings.detections.empty()) {
    out << "<p>No alarm was raised.</p>\n";
  } else {
    out << "<table><tr><th class=\"l\">alarm</th><th>motion above the threshold from (s)</th>"
           "<th>output rise (s)</th><th>latency (ms)</th><th>motion peak (g)</th>"
           "<th>device peak (g)</th><th>threshold (g)</th><th>margin (g)</th>"
           "<th class=\"l\">reported by the device: first / peak / alarm (g)</th></tr>\n";
    for (const Detection& d : findings.detections) {
      out << "<tr>";
      detector_cell(out, d.detector);
      // A detection without a matching motion still gets its row; the cells that depend on the
      // motion say so or show a dash.
      if (d.has_motion) {
        out << "<td>" << fixed(d.motion_start, 4) << "</td>";
      } else {
        out << "<td>none found</td>";
      }
      out << "<td><a href=\"#\" data-goto=\"" << fixed(d.rise * 1e3, 3) << "\">" << fixed(d.rise, 4)
          << "</a></td>";
      out << "<td>" << (d.has_motion ? fixed(d.latency() * 1e3, 1) : "-") << "</td>";
      out << "<td>" << (d.has_motion ? fixed(d.motion_peak, 2) : "-") << "</td>";
      out << "<td>" << fixed(d.device_peak, 2) << "</td><td>" << fixed(d.threshold, 1)
          << "</td><td>" << fixed(d.margin(), 2) << "</td>";
      if (d.reported) {
        out << "<td class=\"l\">" << fixed(d.message.first, 2) << " / " << fixed(d.message.peak, 2)
            << " / " << fixed(d.message.alarm, 2) << "</td>";
      } else {
        out << "<td class=\"l\">" << html_escape(d.unreported) << "</td>";
      }
      out << "</tr>\n";
    }
    out << "</table>\n";
  }
  out << "<h2>Motion above a threshold that raised nothing</h2>\n";
  if (findings.misses.empty()) {
    out << "<p>None.</p>\n";
  } else {
    out << "<table><tr><th class=\"l\">detector</th><th>from (s)</th><th>to (s)</th>"
           "<th>motion peak (g)</th><th>device peak (g)</th><th>counted (ms)</th>"
           "<th class=\"l\">why</th></tr>\n";
    // The link leads to the start of the motion, and the reason is the text worked out in
    // `analyse`.
    for (const Miss& m : findings.misses) {
      out << "<tr>";
      detector_cell(out, m.detector);
      out << "<td><a href=\"#\" data-goto=\"" << fixed(m.start * 1e3, 3) << "\">"
          << fixed(m.start, 4) << "</a></td><td>" << fixed(m.end, 4) << "</td><td>"
          << fixed(m.motion_peak, 2) << "</td><td>" << fixed(m.device_peak, 2) << "</td><td>"
          << m.counted_ms << "</td><td class=\"l\">" << html_escape(m.reason) << "</td></tr>\n";
    }
    out << "</table>\n";
  }

  write_limits_html(out, trace, findings);
  write_phases_html(out, trace, findings);
  write_run_events_html(out, trace);

  const FifoFigures& q = trace.fifo;
  out << "<h2>Accelerometer FIFO</h2>\n<table>"
      << "<tr><th class=\"l\">sample rate</th><td>" << fixed(trace.sample_rate_hz, 1)
      << " Hz</td></tr><tr><th class=\"l\">samples produced</th><td>" << q.produced
      << "</td></tr><tr><th class=\"l\">read by the device</th><td>" << q.read
      << "</td></tr><tr><th class=\"l\">lost (FIFO full)</th><td>" << q.lost
      << "</td></tr><tr><th class=\"l\">age of a sample when its average was stored, mean</th><td>"
      << fixed(q.aged ? q.age_sum_s / static_cast<double>(q.aged) * 1e3 : 0.0, 2)
      << " ms</td></tr><tr><th class=\"l\">the same, worst</th><td>"
      << fixed(q.age_worst_s * 1e3, 2) << " ms</td></tr></table>\n";

  out << "<h2>Configuration in force</h2>\n<table><tr><th class=\"l\">field</th>"
         "<th class=\"l\">value</th></tr>\n";
  for (const config::Field& f : config::kFields) {
    // Only fields marked `checked` are listed here, whereas the JSON report holds them all.
    if (f.checked) {
      out << "<tr><td class=\"l\">" << f.name << "</td><td class=\"l\">"
          << html_escape(config::format_value(f, config::get_raw(f, cfg))) << "</td></tr>\n";
    }
  }
  out << "</table>\n";
  // The first entry is the configuration at power-on, which the table above shows, so a change
  // needs a second entry.
  if (trace.configs.size() > 1) {
    out << "<p>The configuration changed during the run at";
    for (size_t i = 1; i < trace.configs.size(); ++i) {
      out << ' ' << fixed(trace.configs[i].t, 3) << " s";
    }
    out << "; the table shows the one at power-on.</p>\n";
  }
  // The script runs as soon as it is parsed and looks up the plots, the axis, the motion data and
  // the page-check element, so it has to come after all of them.
  out << "<pre id=\"page-check\"></pre>\n<script>" << kScript << "</script>\n</body></html>\n";
}

}  // namespace impact_sim
