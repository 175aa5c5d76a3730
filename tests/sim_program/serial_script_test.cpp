/*
 * Checks the parser that turns a serial script, lines of a time followed by hex bytes and quoted
 * strings, into items with an instant, a source line and bytes. Good scripts go through parse_ok,
 * which hands back the items for comparison. Bad ones go to the parser directly, so that the
 * reported line and reason can be checked.
 */
#include "serial_script.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace std::string_literals;

namespace impact_sim {
namespace {

// A failed parse is recorded but does not stop the test, so check the item count before indexing.
std::vector<ScriptItem> parse_ok(const std::string& text) {
  std::istringstream in(text);
  std::vector<ScriptItem> items;
  ScriptError error;
  EXPECT_TRUE(parse_serial_script(in, &items, &error)) << error.line << ": " << error.reason;
  return items;
}

TEST(SerialScript, TimesBytesStringsAndComments) {
  const auto items = parse_ok(
      "# a request, then the debug switch\n"
      "\n"
      "1500 40 0x49 4d 0X50   # header only\n"
      "2s \"@DBG\\r\\n\"\n"
      "2s \"a\\tb\\\\c\\\"d\\x00\\xfF\" 0a\"#not a comment\"\n");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at, 1500 * kCyclesPerMs);
  EXPECT_EQ(items[0].line, 3);
  EXPECT_EQ(items[0].bytes, (std::vector<uint8_t>{0x40, 0x49, 0x4D, 0x50}));
  EXPECT_EQ(items[1].at, 2 * kCyclesPerSecond);
  EXPECT_EQ(items[1].bytes, (std::vector<uint8_t>{'@', 'D', 'B', 'G', '\r', '\n'}));
  const std::string third(items[2].bytes.begin(), items[2].bytes.end());
  // The s suffix keeps the zero byte inside the literal, which would otherwise end there.
  EXPECT_EQ(third, "a\tb\\c\"d\0\xff\n#not a comment"s);
}

TEST(SerialScript, ErrorsNameTheLineAndTheReason) {
  struct Case {
    const char* text;
    int line;
    const char* reason_part;
  } cases[] = {
      {"100 40\n50 41\n", 2, "before"},
      {"# ok\n\nsoon 40\n", 3, "bad time"},
      {"100 4G\n", 1, "4G"},
      {"100 404\n", 1, "404"},
      {"100 \"open\n", 1, "not closed"},
      {"100 \"\\q\"\n", 1, "escape"},
      {"100 \"\\x4\"\n", 1, "two hex digits"},
      {"100\n", 1, "no bytes"},
      {"100 # nothing to send\n", 1, "no bytes"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    std::vector<ScriptItem> items;
    ScriptError error;
    EXPECT_FALSE(parse_serial_script(in, &items, &error)) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_NE(error.reason.find(c.reason_part), std::string::npos)
        << c.text << " -> " << error.reason;
  }
}

TEST(SerialScript, EqualTimesAreAllowed) {
  // A bare number counts milliseconds, so 5000 is the same instant as 5s.
  EXPECT_EQ(parse_ok("5s 40\n5s 41\n5000 42\n").size(), 3u);
}

}  // namespace
}  // namespace impact_sim
