// Writes the configuration map and the frame limits of tools/frames as a script for the page,
// so that the page takes field names, units, ranges, substitutes and allowed values from the
// same table impact-cfg uses instead of a copy of it.
//   impact-web-table OUT.js
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "impact/config_map.h"
#include "impact/duration.h"
#include "impact/frames.h"

namespace {

const char* kind_name(impact::config::Kind k) {
  switch (k) {
    case impact::config::Kind::kSamples:
      return "samples";
    case impact::config::Kind::kAxis:
      return "axis";
    case impact::config::Kind::kFlag:
      return "flag";
    case impact::config::Kind::kTenths:
      return "tenths";
    case impact::config::Kind::kNumber:
      break;
  }
  return "number";
}

bool write_table(const char* path) {
  namespace config = impact::config;
  namespace frames = impact::frames;
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const config::Field& f : config::kFields) {
    fields.push_back({{"name", f.name},
                      {"address", f.address},
                      {"width", f.width},
                      {"kind", kind_name(f.kind)},
                      {"unit", f.unit},
                      {"checked", f.checked},
                      {"min", f.min},
                      {"max", f.max},
                      {"excluded", f.excluded},
                      {"substitute", f.substitute},
                      {"allowed", config::allowed(f)}});
  }
  const config::Map factory = config::factory_map();
  // The highest magnitude the device can compute, per value of `axis` (x, y, z, modulus).
  std::vector<double> reach;
  for (uint16_t axis = 0; axis < 4; ++axis) {
    reach.push_back(config::reachable_g(axis));
  }
  const nlohmann::ordered_json table = {
      {"fields", fields},
      {"factory", std::vector<int>(factory.begin(), factory.end())},
      {"reachG", reach},
      {"mapSize", config::kMapSize},
      {"overhead", frames::kOverhead},
      {"maxResponse", frames::kMaxResponse},
      {"maxReadCount", frames::kMaxReadCount},
      {"maxRequest", frames::kMaxRequest},
      {"maxWriteCount", frames::kMaxWriteCount},
      {"memorySize", frames::kMemorySize},
      {"saveMilliseconds", config::kSaveMilliseconds},
      {"durationForms", impact::kDurationForms},
      {"maxDurationHours", impact::kMaxDurationHours}};
  std::ofstream out(path);
  out << "// Generated from tools/frames by impact-web-table; do not edit.\n"
      << "var IMPACT_TABLE = " << table.dump(1) << ";\n"
      << "if (typeof module !== \"undefined\") module.exports = IMPACT_TABLE;\n";
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: impact-web-table OUT.js\n";
    return 2;
  }
  try {
    return write_table(argv[1]) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "impact-web-table: " << e.what() << "\n";
    return 1;
  }
}
