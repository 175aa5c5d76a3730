// The timed script of what the PC sends (--serial-in). One item a line: a device time, then hex
// byte tokens ("40" or "0x40") and/or double-quoted strings with the escapes \r \n \t \\ \" \xHH.
// '#' outside a string starts a comment. Times do not decrease.
#pragma once

#include <stdint.h>

#include <istream>
#include <string>
#include <vector>

#include "duration.h"

namespace impact_sim {

struct ScriptItem {
  Cycles at = 0;
  std::vector<uint8_t> bytes;
  int line = 0;  // 1-based, for messages
};

struct ScriptError {
  int line = 0;
  std::string reason;
};

// Reads the whole script. On failure returns false with the first offending line in *error.
bool parse_serial_script(std::istream& in, std::vector<ScriptItem>* items, ScriptError* error);

}  // namespace impact_sim
