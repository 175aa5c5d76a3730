// The device's configuration map: bytes 0..20 of its configuration memory, field by field,
// with the rules the device applies when it loads them. The device never reports a bad stored
// field; it silently substitutes a fixed value and saves again, so the PC checks values here
// before it writes them and flags stored values the device would replace.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <string_view>

namespace impact::config {

constexpr size_t kMapSize = 21;
using Map = std::array<uint8_t, kMapSize>;

enum class Kind : uint8_t {
  kSamples,  // code 0, 1, 2 = 5, 10, 15 samples
  kAxis,     // 0..3 = x, y, z, modulus
  kFlag,     // 0 or 1
  kTenths,   // tenths of g in one byte
  kNumber,   // plain unsigned value of `width` bytes, big-endian
};

struct Field {
  const char* name;
  uint8_t address;
  uint8_t width;  // bytes: 1 or 2
  Kind kind;
  const char* unit;     // "g", "ms", "s" or ""
  bool checked;         // validated by the device on load (bytes 0..13)
  uint16_t min, max;    // raw stored range the device keeps
  int excluded;         // raw value inside min..max the device still replaces, or -1
  uint16_t substitute;  // raw value the device stores in place of an invalid one
};

constexpr size_t kFieldCount = 18;
extern const std::array<Field, kFieldCount> kFields;

const Field* find_field(std::string_view name);

// Factory configuration as the device stores it on a blank memory.
Map factory_map();

uint16_t get_raw(const Field& f, const Map& m);
void set_raw(const Field& f, uint16_t raw, Map& m);

// Whether the device keeps `raw` on its next load; unchecked fields always stay.
bool valid_on_load(const Field& f, uint16_t raw);
// The raw value in force after the device's next load.
uint16_t loaded_raw(const Field& f, uint16_t raw);

// Whether the device's load of `m` replaces a field, and so saves the map again once it has
// answered the write that left it (the configurator page waits for that save).
bool load_replaces_any(const Map& m);

// How long the device is deaf during a save, as it makes one after answering a write that left
// a value its load replaces: it writes the record to the copy's area and then to the primary,
// 5 row erases and 17 page writes each. The copy's are written in the background (the main
// cycle runs on, detects and keeps the bytes that arrive, but takes no request); the primary's
// follow in the next pass of the main cycle and stall the CPU, so bytes that arrive then are
// lost. Nothing is answered until both are written (some 124 ms on the chip image). The fact
// sheets give no erase or write time; these are the simulated board's figures, doubled for the
// chip's unknown worst case and the passes around them.
constexpr uint32_t kRowEraseMicroseconds = 3000;
constexpr uint32_t kPageWriteMicroseconds = 2500;
constexpr uint32_t kSaveMargin = 2;
constexpr uint32_t kSaveMilliseconds =
    kSaveMargin * 2 * (5 * kRowEraseMicroseconds + 17 * kPageWriteMicroseconds) / 1000;

// Value with unit as a user reads it: "10", "modulus", "4.5 g", "100 ms", "invalid code 3".
std::string format_value(const Field& f, uint16_t raw);
// The same without unit, for scripts: 10, "modulus", 4.5, 100.
std::string json_value(const Field& f, uint16_t raw);
// Allowed values as a user writes them: "0..99 s except 2", "x, y, z or modulus".
std::string allowed(const Field& f);

// Parses a user value into the raw stored value; refuses everything the device would replace.
// Units may be given in any case; thresholds also take m/s² ("m/s2", "m/s^2"), taken to the
// nearest 0.1 g, and then `note` (when given) says which value that was. On refusal `error`
// names the field, the value and the allowed range.
bool parse_value(const Field& f, std::string_view text, uint16_t& raw, std::string& error,
                 std::string* note = nullptr);

// The sensor's reach. The device sets the ADXL345 to +-8 g at full resolution (3.9 mg a
// count), where each axis clips at its full-scale count; the device's magnitude on one axis is
// the absolute value of an average of clipped samples, and the modulus the integer root of the
// three squared. These are the highest magnitudes it can ever compute, in g.
// The datasheet does not give the clip codes: the negative end of the 12-bit range is taken.
constexpr int kFullScaleCounts = 2048;
constexpr double kCountG = 0.0039;
// `axis` is the raw value of the axis field (0..3: x, y, z, modulus).
double reachable_g(uint16_t axis);
// Whether a threshold (raw tenths) lies at or above what the device can compute on `axis`:
// the detector, which needs the magnitude strictly above it, can then never count.
bool threshold_unreachable(uint16_t threshold_tenths, uint16_t axis);
// "light.threshold=9.0 g lies above what the device can report on axis x (at most 7.99 g)",
// or "" when reachable.
std::string reach_warning(const Field& threshold, uint16_t threshold_tenths, uint16_t axis);

}  // namespace impact::config
