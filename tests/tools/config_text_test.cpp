/*
 * Exercises the text form of a configuration map in both directions. A map is rendered to lines,
 * and text is parsed into a list of assignments plus a list of errors, which apply then lays onto
 * a base map. Parsing does not stop at a bad line, so callers must look at the errors as well as
 * the values. Further tests cover the comparison of two maps, the warning about values the device
 * would replace, and single assignments from a command line.
 */
#include "impact/config_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace c = impact::config;

namespace {

c::Map parsed_onto(const std::string& text, c::Map base, std::vector<c::TextError>& errors) {
  return c::apply(c::parse_text(text, errors), base);
}

std::string errors_text(const std::vector<c::TextError>& errors) {
  std::string s;
  for (const auto& e : errors) {
    s += std::to_string(e.line) + ": " + e.message + "\n";
  }
  return s;
}

}  // namespace

// Every field written and read back, whatever the map held before.
TEST(ConfigText, RenderedTextReadsBackToTheSameMap) {
  c::Map custom = c::factory_map();
  custom[0] = 2;     // 15 samples
  custom[1] = 0;     // x
  custom[3] = 159;   // 15.9 g
  custom[4] = 0x27;  // 9999 ms
  custom[5] = 0x0F;
  custom[6] = 0;      // light hold 0 s
  custom[13] = 1;     // severe inverted
  custom[17] = 0xFF;  // tilt.delay 65535
  custom[18] = 0xFF;
  for (const c::Map& m : {c::factory_map(), custom}) {
    const std::string text = c::render_text(m, "sensor 12");
    EXPECT_EQ(text.rfind("# sensor 12\n", 0), 0u) << text;
    std::vector<c::TextError> errors;
    c::Map scrambled;
    // Neither map under test contains the byte 0x77, so a field that the text leaves out or the
    // parser skips would show up as a difference from m.
    scrambled.fill(0x77);
    EXPECT_EQ(parsed_onto(text, scrambled, errors), m) << text;
    EXPECT_TRUE(errors.empty()) << errors_text(errors) << text;
  }
  const std::string text = c::render_text(c::factory_map());
  // The last entry spans two lines on purpose: it fixes the heading directly above tilt.axis, not
  // merely somewhere in the text.
  for (const char* line : {"light.threshold      = 3.0 g           # 0.1..15.9 g, one decimal\n",
                           "light.delay          = 100 ms          # 0..9999 ms\n",
                           "axis                 = modulus         # x, y, z or modulus\n",
                           "# Stored by the device but not used by it:\ntilt.axis "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// What `impact-cfg show` prints can be fed back, its marks and raw bytes included.
TEST(ConfigText, ReadsTheLinesShowPrints) {
  // These lines have no equals sign, and the raw column must not become part of the value. For
  // light.delay, 250 ms is 00 FA, so bytes 4 and 5 become 0 and 250.
  const std::string shown =
      "samples               15              raw 02\n"
      "axis                  z               raw 02\n"
      "light.threshold       4.5 g           raw 2D\n"
      "light.delay           250 ms          raw 00 FA\n"
      "severe.enabled        0               raw 00\n"
      "tilt.threshold        45              raw 2D\n";
  std::vector<c::TextError> errors;
  const auto values = c::parse_text(shown, errors);
  EXPECT_TRUE(errors.empty()) << errors_text(errors);
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[3].line, 4u);
  const c::Map m = c::apply(values, c::factory_map());
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ(m[1], 2);
  EXPECT_EQ(m[3], 45);
  EXPECT_EQ(m[4], 0);
  EXPECT_EQ(m[5], 250);
  EXPECT_EQ(m[8], 0);
}

TEST(ConfigText, EditedTextWithCommentsCrLfAndUnitsOfChoice) {
  const std::string text =
      "# hand-edited\r\n"
      "\r\n"
      "  light.threshold=4.5G   # was 3.0\r\n"
      "light.delay = 0.25 s\r\n"
      "severe.threshold = 49.03 m/s2\r\n"
      "light.enabled = OFF";  // no line end at the end
  std::vector<c::TextError> errors;
  const auto values = c::parse_text(text, errors);
  EXPECT_TRUE(errors.empty()) << errors_text(errors);
  const c::Map m = c::apply(values, c::factory_map());
  EXPECT_EQ(m[3], 45);
  EXPECT_EQ(m[5], 250);
  EXPECT_EQ(m[9], 50);
  EXPECT_EQ(m[2], 0);
  ASSERT_EQ(values.size(), 4u);
  // 49.03 / 9.80665 is 4.9997, printed as 5.000. A note accompanies a value that was accepted, so
  // the error list stays empty.
  EXPECT_EQ(values[2].note, "severe.threshold=49.03 m/s2 is 5.000 g, taken as 5.0 g");
  EXPECT_EQ(values[3].line, 6u);
}

// Every bad line is reported with its number, and the good lines still come through.
TEST(ConfigText, EachBadLineIsReportedWithItsNumber) {
  const std::string text =
      "light.threshold = 4.5 g\n"
      "light.thresold = 4.5 g\n"
      "light.hold = 2 s\n"
      "this is no assignment\n"
      "= 5\n"
      "light.threshold = 5.0 g\n"
      "severe.delay = -5 ms\n"
      "samples = 10\n"
      "axis           invalid code 7  raw 07\n";
  std::vector<c::TextError> errors;
  const auto values = c::parse_text(text, errors);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].field->name, std::string("samples"));
  const std::vector<std::pair<size_t, std::string>> expected = {
      {2, "unknown field light.thresold"},
      {3, "light.hold=2 s is out of range: allowed 0..99 s except 2"},
      {4, "expected name = value, got \"this is no assignment\""},
      {5, "expected NAME=VALUE, got = 5"},
      {6, "light.threshold is named twice (lines 1 and 6)"},
      {7, "severe.delay=-5 ms is negative: allowed 0..9999 ms"},
      {9, "axis=invalid code 7: expected x, y, z or modulus"},
  };
  // This has to be fatal, because the loop below indexes errors by the length of expected.
  ASSERT_EQ(errors.size(), expected.size()) << errors_text(errors);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(errors[i].line, expected[i].first);
    EXPECT_EQ(errors[i].message, expected[i].second);
  }
}

TEST(ConfigText, ChangesFieldByFieldAndWhatTheDeviceWouldReplace) {
  const c::Map have = c::factory_map();
  c::Map want = have;
  want[3] = 45;
  want[12] = 0;  // a severe hold of 0 s is no value the device keeps
  EXPECT_TRUE(c::diff_fields(have, have).empty());
  const auto changes = c::diff_fields(have, want);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(c::render_changes(changes),
            "light.threshold       3.0 g -> 4.5 g\n"
            "severe.hold           10 s -> 0 s   ! the device replaces it with 10 s on its next "
            "load\n");
  // The check looks at the map's own values, not at what changed: light.threshold differs from the
  // factory setting too, but 4.5 g is kept and so is not listed.
  EXPECT_EQ(c::replaced_fields(want), "severe.hold 0 s (the device stores 10 s)");
  EXPECT_EQ(c::replaced_fields(have), "");
  // Such a map renders with the replacement named, and does not read back as it is.
  const std::string text = c::render_text(want);
  EXPECT_NE(text.find("severe.hold          = 0 s             # the device replaces it with 10 s"),
            std::string::npos)
      << text;
  std::vector<c::TextError> errors;
  // The returned values are ignored on purpose; only the refusal of the severe.hold line matters
  // here.
  c::parse_text(text, errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "severe.hold=0 s is out of range: allowed 1..99 s");
}

TEST(ConfigText, CommandLineAssignments) {
  c::Assignment a;
  std::string error;
  ASSERT_TRUE(c::parse_assignment("light.delay=1s", a, error)) << error;
  EXPECT_EQ(a.raw, 1000);
  EXPECT_EQ(a.line, 0u);
  EXPECT_FALSE(c::parse_assignment("light.delay", a, error));
  EXPECT_EQ(error, "expected NAME=VALUE, got light.delay");
  std::vector<c::Assignment> list;
  ASSERT_TRUE(c::parse_assignment("severe.hold=20", a, error));
  EXPECT_TRUE(c::add_assignment(list, a, error));
  // Repeating a field is refused even when the value is the same. With no source lines to point
  // to, the message leaves out the line numbers that parse_text gives.
  EXPECT_FALSE(c::add_assignment(list, a, error));
  EXPECT_EQ(error, "severe.hold is named twice");
}
