/*
 * Checks the configuration field table and the functions that use it: raw values are put into a
 * byte map and taken out, shown as text, tested against what the device keeps on load, and parsed
 * from user input. The tests share no state and can run in any order. Parsing and loading have to
 * agree, so a value that parse_value accepts must also pass valid_on_load. Thresholds are held in
 * tenths of a g, so 3.0 g is raw 30.
 */
#include "impact/config_map.h"

#include <gtest/gtest.h>

#include <string>

namespace c = impact::config;

namespace {
// An unknown name records a failure but still yields the first table entry, so nothing
// dereferences null; later messages from that test then concern the wrong field.
const c::Field& field(const char* name) {
  const c::Field* f = c::find_field(name);
  if (f == nullptr) {
    ADD_FAILURE() << "no field " << name;
  }
  return f ? *f : c::kFields[0];
}
}  // namespace

TEST(ConfigMap, FieldsTileTheMapWithoutGapsOrOverlap) {
  size_t next = 0;
  for (const auto& f : c::kFields) {
    EXPECT_EQ(f.address, next) << f.name;
    // The next field must start where this one ends: the two-byte field at address 4 moves next to
    // 6. The table therefore has to stay in address order.
    next = f.address + f.width;
    EXPECT_EQ(f.checked, f.address <= 13) << f.name;
    EXPECT_TRUE(c::valid_on_load(f, f.substitute)) << f.name;
  }
  EXPECT_EQ(next, c::kMapSize);
}

TEST(ConfigMap, FactoryConfigurationDecodes) {
  const c::Map m = c::factory_map();
  const std::pair<const char*, const char*> expected[] = {
      {"samples", "10"},
      {"axis", "modulus"},
      {"light.enabled", "1"},
      {"light.threshold", "3.0 g"},
      {"light.delay", "100 ms"},
      {"light.hold", "10 s"},
      {"light.inverted", "0"},
      {"severe.enabled", "1"},
      {"severe.threshold", "5.0 g"},
      {"severe.delay", "100 ms"},
      {"severe.hold", "10 s"},
      {"severe.inverted", "0"},
      {"tilt.axis", "2"},
      {"tilt.enabled", "0"},
      {"tilt.threshold", "45"},
      {"tilt.delay", "100"},
      {"tilt.inverted", "0"},
      {"tilt.rocking_enabled", "0"},
  };
  for (const auto& [name, text] : expected) {
    const c::Field& f = field(name);
    EXPECT_EQ(c::format_value(f, c::get_raw(f, m)), text) << name;
    EXPECT_TRUE(c::valid_on_load(f, c::get_raw(f, m))) << name;
  }
}

TEST(ConfigMap, SixteenBitFieldsAreBigEndianAndTouchOnlyTheirBytes) {
  // Starting from zeros and comparing the whole map exposes a write that spills into a
  // neighbouring byte. The high byte comes first, at the lower address.
  c::Map m{};
  c::set_raw(field("light.delay"), 0x2710, m);
  c::set_raw(field("tilt.delay"), 0xABCD, m);
  c::Map expected{};
  expected[4] = 0x27;
  expected[5] = 0x10;
  expected[17] = 0xAB;
  expected[18] = 0xCD;
  EXPECT_EQ(m, expected);
  // 10000 is one above the largest delay kept on load, so set_raw and get_raw must move values
  // without applying the load limits.
  EXPECT_EQ(c::get_raw(field("light.delay"), m), 10000);
}

// What the device keeps and what it substitutes on load, at the boundaries.
TEST(ConfigMap, LoadValidationAtBoundaries) {
  struct Case {
    const char* name;
    uint16_t stored;
    uint16_t in_force;
  };
  // Rows sit on both sides of a limit: a light threshold of 159 (15.9 g) stays, while 160 becomes
  // 30 (3.0 g). The light hold has a hole inside its range, where 1 and 3 stay but 2 becomes 10. A
  // hold of 0 is kept for light and replaced for severe.
  const Case cases[] = {
      {"samples", 0, 0},
      {"samples", 2, 2},
      {"samples", 3, 1},
      {"axis", 3, 3},
      {"axis", 4, 3},
      {"light.enabled", 2, 1},
      {"light.inverted", 2, 0},
      {"severe.enabled", 2, 1},
      {"severe.inverted", 2, 0},
      {"light.threshold", 0, 30},
      {"light.threshold", 1, 1},
      {"light.threshold", 159, 159},
      {"light.threshold", 160, 30},
      {"severe.threshold", 20, 50},
      {"severe.threshold", 21, 21},
      {"severe.threshold", 159, 159},
      {"severe.threshold", 160, 50},
      {"light.delay", 9999, 9999},
      {"light.delay", 10000, 100},
      {"severe.delay", 10000, 100},
      {"light.hold", 0, 0},
      {"light.hold", 1, 1},
      {"light.hold", 2, 10},
      {"light.hold", 3, 3},
      {"light.hold", 99, 99},
      {"light.hold", 100, 10},
      {"severe.hold", 0, 10},
      {"severe.hold", 1, 1},
      {"severe.hold", 99, 99},
      {"severe.hold", 100, 10},
      {"tilt.axis", 255, 255},
      {"tilt.delay", 65535, 65535},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c::loaded_raw(field(tc.name), tc.stored), tc.in_force)
        << tc.name << " stored " << tc.stored;
  }
}

TEST(ConfigMap, AllZeroMapNeedsExactlyThreeSubstitutes) {
  const c::Map zero{};
  std::string replaced;
  for (const auto& f : c::kFields) {
    if (!c::valid_on_load(f, c::get_raw(f, zero))) {
      replaced += std::string(f.name) + " ";
    }
  }
  // Names follow table order with a space after each, hence the trailing one. light.hold is absent
  // because 0 is a valid hold there, unlike for severe.hold.
  EXPECT_EQ(replaced, "light.threshold severe.threshold severe.hold ");
}

// User values refused before anything is sent must be exactly those the device would replace.
TEST(ConfigMap, ParseAcceptsWhatTheDeviceKeeps) {
  struct Case {
    const char* name;
    const char* text;
    // Wider than the uint16_t result, so -1 cannot be confused with a raw value such as 65535.
    int raw;  // -1: refused
  };
  // Values in g or time units must fall exactly on a step: 1.0005s is 1000.5 ms and is refused.
  // Values in m/s² are rounded instead: 30 / 9.80665 is 3.059 g, which gives raw 31. 19.6 m/s² is
  // about 2.0 g, below the severe minimum of 2.1 g.
  const Case cases[] = {
      {"samples", "5", 0},
      {"samples", "15", 2},
      {"samples", "12", -1},
      {"samples", "0", -1},
      {"axis", "x", 0},
      {"axis", "modulus", 3},
      {"axis", "3", -1},
      {"axis", "w", -1},
      {"light.enabled", "on", 1},
      {"light.enabled", "0", 0},
      {"light.enabled", "2", -1},
      {"light.threshold", "4.5", 45},
      {"light.threshold", "0.1", 1},
      {"light.threshold", "15.9", 159},
      {"light.threshold", "0", -1},
      {"light.threshold", "16", -1},
      {"light.threshold", "4.55", -1},
      {"light.threshold", "4.50", 45},
      {"light.threshold", "3 g", 30},
      {"light.threshold", "-1", -1},
      {"light.threshold", ".5", -1},
      {"severe.threshold", "2.1", 21},
      {"severe.threshold", "2.0", -1},
      {"light.delay", "9999", 9999},
      {"light.delay", "10000", -1},
      {"light.delay", "250ms", 250},
      {"light.hold", "0", 0},
      {"light.hold", "2", -1},
      {"light.hold", "99", 99},
      {"light.hold", "100", -1},
      {"severe.hold", "0", -1},
      {"severe.hold", "20", 20},
      {"tilt.threshold", "255", 255},
      {"tilt.threshold", "256", -1},
      {"tilt.delay", "65535", 65535},
      {"light.delay", "", -1},
      {"light.delay", "1e3", -1},
      {"light.delay", "+5", -1},
      // Any time unit, as long as the value falls on the field's step.
      {"light.delay", "1s", 1000},
      {"light.delay", "0.25s", 250},
      {"light.delay", "1.0005s", -1},
      {"light.delay", "2.5", -1},
      {"light.hold", "5s", 5},
      {"light.hold", "5000ms", 5},
      {"light.hold", "5500ms", -1},
      {"light.hold", "1min", 60},
      {"light.hold", "5g", -1},
      {"light.threshold", "4.5g", 45},
      {"light.threshold", "4.5ms", -1},
      {"light.enabled", "OFF", 0},
      {"light.enabled", "Yes", 1},
      {"severe.inverted", "true", 1},
      {"axis", "Modulus", 3},
      {"axis", "Z", 2},
      // Units in any case; m/s² where g is, to the nearest tenth of a g.
      {"light.threshold", "4.5G", 45},
      {"light.delay", "250MS", 250},
      {"light.hold", "5S", 5},
      {"light.threshold", "29.42m/s2", 30},
      {"light.threshold", "30 M/S^2", 31},
      {"severe.threshold", "49 m/s\xc2\xb2", 50},
      {"severe.threshold", "19.6m/s2", -1},
      {"light.threshold", "200m/s2", -1},
      {"light.delay", "5 m/s2", -1},
      {"samples", "10 m/s2", -1},
      {"light.delay", "-5ms", -1},
  };
  for (const auto& tc : cases) {
    // No row expects this value, so a parse that reports success without writing raw fails the
    // comparison below.
    uint16_t raw = 0xEEEE;
    std::string err;
    const bool ok = c::parse_value(field(tc.name), tc.text, raw, err);
    EXPECT_EQ(ok, tc.raw >= 0) << tc.name << "=" << tc.text;
    if (ok) {
      EXPECT_EQ(raw, tc.raw) << tc.name << "=" << tc.text;
      EXPECT_TRUE(c::valid_on_load(field(tc.name), raw)) << tc.name << "=" << tc.text;
    } else {
      EXPECT_NE(err.find(tc.name), std::string::npos) << err;
    }
  }
}

TEST(ConfigMap, RefusalNamesValueAndRange) {
  uint16_t raw = 0;
  std::string err;
  ASSERT_FALSE(c::parse_value(field("light.hold"), "2", raw, err));
  EXPECT_EQ(err, "light.hold=2 is out of range: allowed 0..99 s except 2");
  ASSERT_FALSE(c::parse_value(field("severe.threshold"), "1.5", raw, err));
  EXPECT_EQ(err, "severe.threshold=1.5 is out of range: allowed 2.1..15.9 g, one decimal");
  ASSERT_FALSE(c::parse_value(field("light.threshold"), "3.04", raw, err));
  EXPECT_EQ(err, "3.04: light.threshold has steps of 0.1 g");
  ASSERT_FALSE(c::parse_value(field("light.threshold"), "0x1E", raw, err));
  EXPECT_EQ(err.rfind("not a number: 0x1E", 0), 0u) << err;
  ASSERT_FALSE(c::parse_value(field("light.hold"), "5500ms", raw, err));
  EXPECT_EQ(err, "5500ms: light.hold has steps of 1 s");
  ASSERT_FALSE(c::parse_value(field("light.delay"), "-5ms", raw, err));
  EXPECT_EQ(err, "light.delay=-5ms is negative: allowed 0..9999 ms");
  ASSERT_FALSE(c::parse_value(field("light.threshold"), "-1", raw, err));
  EXPECT_EQ(err, "light.threshold=-1 is negative: allowed 0.1..15.9 g, one decimal");
  std::string note;
  // Rounding is not an error: the call succeeds and describes the change through the optional last
  // argument, here 30 / 9.80665 = 3.059, taken as 3.1.
  ASSERT_TRUE(c::parse_value(field("light.threshold"), "30m/s2", raw, err, &note));
  EXPECT_EQ(note, "light.threshold=30m/s2 is 3.059 g, taken as 3.1 g");
}
