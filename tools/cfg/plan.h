// Writing new content over the memory from address 0 (restore, import, factory-reset): what
// would change, field by field and as a count of raw bytes beyond the map, the user's consent,
// the writes and the read-back.
#pragma once

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session.h"

namespace CLI {
class App;
}

namespace impact::cfg {

struct Plan {
  std::string command;         // "restore", as messages name it
  std::string source;          // where `want` comes from: a file, "standard input", ...
  std::vector<uint8_t> have;   // what the device holds from address 0: the map or more
  std::vector<uint8_t> want;   // as long as `have`
  bool yes = false;            // written without asking
  bool stdin_is_data = false;  // standard input holds the source, so it cannot answer
};

// --yes, for the commands that carry out a plan.
void add_yes_flag(CLI::App& command, bool& yes);

// Shows the changes, asks on a terminal (refuses elsewhere unless --yes), writes the
// differing stretches and reads them back. `head` opens the JSON reply. Returns the status.
int carry_out(Session& s, const Plan& plan, nlohmann::ordered_json head);

}  // namespace impact::cfg
