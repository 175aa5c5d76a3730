// Acceleration the sensor feels, as a function of device time.
//
// A value type: a base signal (a piecewise-linear table; rest and constants are one-row tables),
// pulses added on top of it on one axis, and optional Gaussian noise. Copies share the table,
// which never changes once made: a long recording is held once however often the source is
// handed on. Evaluation is pure: the
// same time gives the same vector, whatever was evaluated before, so runs repeat exactly.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace sim {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
};

enum class Axis { X, Y, Z };
enum class PulseShape { Square, HalfSine };

// A pulse of amplitude_g on one axis, from start_s for duration_s seconds. Square holds the
// amplitude over [start, start + duration); half-sine rises from 0 to the amplitude and back.
struct Pulse {
  Axis axis = Axis::Z;
  double amplitude_g = 0;
  double duration_s = 0;
  double start_s = 0;
  PulseShape shape = PulseShape::Square;

  double at(double t_s) const;
};

// One row of a table: the vector at t_ms. Between rows the vector follows a straight line;
// before the first row it holds the first, after the last row it holds the last.
struct Row {
  double t_ms = 0;
  Vec3 g;
};

class Acceleration {
 public:
  Acceleration();  // at rest: (0, 0, 1 g)

  static Acceleration rest() { return Acceleration(); }
  static Acceleration constant(Vec3 g);
  // Rows must be non-empty with non-decreasing times (the parsers below check this).
  static Acceleration table(std::vector<Row> rows);

  Acceleration& add(const Pulse& pulse);
  // Gaussian noise of g_rms on each axis, independent per axis and per instant, from seed.
  Acceleration& with_noise(double g_rms, uint64_t seed);

  // Device time in seconds. The noise is keyed on the time in CPU cycles of 8 MHz.
  Vec3 at(double t_s) const;
  // Device time in cycles of the 8 MHz CPU clock; what the chip model uses.
  Vec3 at_cycles(uint64_t t) const {
    // A lone row with nothing on top is the same vector at every time: no need to evaluate.
    if (rows_->size() == 1 && pulses_.empty() && !(noise_rms_ > 0)) {
      return rows_->front().g;
    }
    return evaluate_cycles(t);
  }

  const std::vector<Row>& rows() const { return *rows_; }
  const std::vector<Pulse>& pulses() const { return pulses_; }
  double noise_rms() const { return noise_rms_; }

 private:
  Vec3 base(double t_s) const;
  Vec3 evaluate(double t_s, uint64_t t_cycles) const;
  Vec3 evaluate_cycles(uint64_t t) const;

  std::shared_ptr<const std::vector<Row>> rows_;
  std::vector<Pulse> pulses_;
  double noise_rms_ = 0;
  uint64_t seed_ = 1;
};

// The splitmix64 finaliser: 64 well-mixed bits from a counter, the same on every platform.
uint64_t mix64(uint64_t x);

// Standard normal deviate that depends only on (seed, key): a counter-based generator
// (mix64, then Box-Muller), so it is identical on every platform and library.
double gaussian(uint64_t seed, uint64_t key);

// ---- parsers for command lines and files. Each returns false with a one-line reason.

// "250ms", "2s", "1.5s", "10min", "1h", "300us"; a plain number is milliseconds. In seconds.
bool parse_duration(const std::string& text, double* seconds, std::string* error);

// "rest", "const:X,Y,Z" (g) or "csv:FILE" (a recording, sim/recording.h).
bool parse_accel_option(const std::string& text, Acceleration* out, std::string* error);

// "AXIS:G:D@T[:square|:halfsine]": axis x, y or z, amplitude G in g, duration D and start T
// as durations (see parse_duration). Example: "z:3.0:400@3000".
bool parse_pulse_option(const std::string& text, Pulse* out, std::string* error);

}  // namespace sim
