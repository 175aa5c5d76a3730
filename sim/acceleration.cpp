/*
 * Computes a simulated acceleration in g for any instant, as a table interpolated over time plus
 * pulses plus optional noise. Both time entry points, seconds and CPU cycles, meet in evaluate,
 * which needs the two forms of the same instant: seconds for the curve and cycles for the noise.
 * Nothing is remembered between evaluations, so instants can be asked for in any order and repeat
 * exactly. The parsers at the end turn option texts into these objects.
 */
#include "sim/acceleration.h"

#include "board_host/board.h"
#include "impact/duration.h"
#include "sim/recording.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

using text::fail;
using text::parse_number;
using text::split;
using text::trim;

constexpr double kPi = 3.14159265358979323846;
constexpr double kCpuHz = static_cast<double>(board_host::kCpuHz);

// Returns a reference into v, so that evaluate can add to the chosen axis in place.
double& component(Vec3& v, Axis axis) {
  switch (axis) {
    case Axis::X:
      return v.x;
    case Axis::Y:
      return v.y;
    case Axis::Z:
      break;
  }
  return v.z;
}

// Uniform in (0, 1]: 53 random bits, never 0 so that the logarithm stays finite.
double unit(uint64_t bits) {
  return (static_cast<double>(bits >> 11) + 1.0) * 0x1.0p-53;
}

}  // namespace

double Pulse::at(double t_s) const {
  // The end is exclusive, so a square pulse starting where another ends does not add to it at that
  // instant. A duration of 0 always returns here, before the division below.
  if (t_s < start_s || t_s >= start_s + duration_s) {
    return 0;
  }
  if (shape == PulseShape::Square) {
    return amplitude_g;
  }
  // Half a sine period over the duration: 2 g for 10 ms peaks at 2 g after 5 ms.
  return amplitude_g * std::sin(kPi * (t_s - start_s) / duration_s);
}

Acceleration::Acceleration()
    : rows_(std::make_shared<const std::vector<Row>>(std::vector<Row>{Row{0, Vec3{0, 0, 1}}})) {}

Acceleration Acceleration::constant(Vec3 g) {
  return table({Row{0, g}});
}

Acceleration Acceleration::table(std::vector<Row> rows) {
  Acceleration a;
  // An empty table keeps the default row, 1 g on z. rows_ thus never becomes empty here, which
  // base relies on when it calls front() and back().
  if (!rows.empty()) {
    a.rows_ = std::make_shared<const std::vector<Row>>(std::move(rows));
  }
  return a;
}

Acceleration& Acceleration::add(const Pulse& pulse) {
  pulses_.push_back(pulse);
  return *this;
}

Acceleration& Acceleration::with_noise(double g_rms, uint64_t seed) {
  noise_rms_ = g_rms;
  seed_ = seed;
  return *this;
}

// Rows must be in ascending time for the search to work. Before the first and after the last row
// the end values hold. Between x = 0 at 0 ms and x = 2 at 10 ms, 4 ms gives f = 0.4 and x = 0.8.
Vec3 Acceleration::base(double t_s) const {
  const std::vector<Row>& rows = *rows_;
  const double t_ms = t_s * 1000.0;
  if (t_ms <= rows.front().t_ms) {
    return rows.front().g;
  }
  if (t_ms >= rows.back().t_ms) {
    return rows.back().g;
  }
  // First row after t; the one before it starts the segment.
  const auto hi = std::upper_bound(rows.begin(), rows.end(), t_ms,
                                   [](double t, const Row& r) { return t < r.t_ms; });
  const Row& b = *hi;
  const Row& a = *(hi - 1);
  const double f = (t_ms - a.t_ms) / (b.t_ms - a.t_ms);  // b.t_ms > a.t_ms here
  return Vec3{a.g.x + (b.g.x - a.g.x) * f, a.g.y + (b.g.y - a.g.y) * f,
              a.g.z + (b.g.z - a.g.z) * f};
}

Vec3 Acceleration::evaluate(double t_s, uint64_t t_cycles) const {
  Vec3 v = base(t_s);
  for (const Pulse& p : pulses_) {
    component(v, p.axis) += p.at(t_s);
  }
  if (noise_rms_ > 0) {
    // Keys differ per axis so that the three axes are independent.
    v.x += noise_rms_ * gaussian(seed_, t_cycles * 3 + 0);
    v.y += noise_rms_ * gaussian(seed_, t_cycles * 3 + 1);
    v.z += noise_rms_ * gaussian(seed_, t_cycles * 3 + 2);
  }
  return v;
}

Vec3 Acceleration::at(double t_s) const {
  // Noise is keyed by the nearest cycle; times before 0 share key 0, while the curve still uses
  // the real t_s.
  const auto c = static_cast<uint64_t>(std::llround(std::max(t_s, 0.0) * kCpuHz));
  return evaluate(t_s, c);
}

Vec3 Acceleration::evaluate_cycles(uint64_t t) const {
  return evaluate(static_cast<double>(t) / kCpuHz, t);
}

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Box-Muller transform: two uniform values give one normal value with mean 0 and deviation 1. It
// depends on seed and key alone, so a run can be repeated with its seed.
double gaussian(uint64_t seed, uint64_t key) {
  const uint64_t a = mix64(mix64(seed) ^ key);
  const uint64_t b = mix64(a);
  return std::sqrt(-2.0 * std::log(unit(a))) * std::cos(2.0 * kPi * unit(b));
}

bool parse_duration(const std::string& text, double* seconds, std::string* error) {
  uint64_t ns = 0;
  std::string why;
  if (!impact::parse_duration_ns(text, impact::BareNumber::kMilliseconds, &ns, &why)) {
    return fail(error, why);
  }
  *seconds = static_cast<double>(ns) * 1e-9;
  return true;
}

bool parse_accel_option(const std::string& text, Acceleration* out, std::string* error) {
  if (text == "rest") {
    *out = Acceleration::rest();
    return true;
  }
  if (text.rfind("const:", 0) == 0) {
    const auto f = split(text.substr(6), ',');
    Vec3 g;
    // The count is tested first, so the indexing never passes the end of f.
    if (f.size() != 3 || !parse_number(f[0], &g.x) || !parse_number(f[1], &g.y) ||
        !parse_number(f[2], &g.z)) {
      return fail(error, "bad acceleration \"" + text + "\": expected const:X,Y,Z in g");
    }
    *out = Acceleration::constant(g);
    return true;
  }
  if (text.rfind("csv:", 0) == 0 && text.size() > 4) {
    Recording r;
    // load_csv gets the caller's error pointer directly, and out stays untouched when it fails.
    if (!load_csv(text.substr(4), &r, error)) {
      return false;
    }
    *out = Acceleration::table(std::move(r.rows));
    return true;
  }
  return fail(error, "bad acceleration \"" + text + "\": expected rest, const:X,Y,Z or csv:FILE");
}

bool parse_pulse_option(const std::string& text, Pulse* out, std::string* error) {
  const std::string usage = "bad pulse \"" + text + "\": expected AXIS:G:D@T[:square|:halfsine]";
  const size_t at = text.find('@');
  if (at == std::string::npos) {
    return fail(error, usage);
  }
  // "x:2:10ms@50ms:square" splits into x, 2, 10ms before the '@' and 50ms, square after it.
  const auto head = split(text.substr(0, at), ':');   // AXIS, G, D
  const auto tail = split(text.substr(at + 1), ':');  // T [, shape]
  if (head.size() != 3 || tail.empty() || tail.size() > 2) {
    return fail(error, usage);
  }
  // Filled locally and copied to out only after every part has parsed, so a bad text leaves the
  // caller's pulse unchanged.
  Pulse p;
  if (head[0] == "x" || head[0] == "X") {
    p.axis = Axis::X;
  } else if (head[0] == "y" || head[0] == "Y") {
    p.axis = Axis::Y;
  } else if (head[0] == "z" || head[0] == "Z") {
    p.axis = Axis::Z;
  } else {
    return fail(error, usage + " (axis x, y or z)");
  }
  if (!parse_number(head[1], &p.amplitude_g)) {
    return fail(error, usage + " (amplitude in g)");
  }
  std::string why;
  if (!parse_duration(head[2], &p.duration_s, &why) || !parse_duration(tail[0], &p.start_s, &why)) {
    return fail(error, usage + " (" + why + ")");
  }
  if (tail.size() == 2) {
    if (tail[1] == "square") {
      p.shape = PulseShape::Square;
    } else if (tail[1] == "halfsine") {
      p.shape = PulseShape::HalfSine;
    } else {
      return fail(error, usage + " (shape square or halfsine)");
    }
  }
  *out = p;
  return true;
}

}  // namespace sim
