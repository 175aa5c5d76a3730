/*
 * Works out which configuration applies, either from raw flash record bytes or by looking up a
 * time in a run's recorded changes.
 */
#include "run_trace.h"

#include <algorithm>

namespace impact_sim {

namespace config = impact::config;

config::Map config_in_force(const uint8_t* data, size_t size) {
  const size_t n = std::min(size, size_t{1024});
  // Empty input passes this test too, so size 0 gives the factory map.
  if (std::all_of(data, data + n, [](uint8_t b) { return b == 0x00 || b == 0xFF; })) {
    return config::factory_map();
  }
  config::Map m{};
  std::copy(data, data + std::min(n, m.size()), m.begin());
  for (const config::Field& f : config::kFields) {
    config::set_raw(f, config::loaded_raw(f, config::get_raw(f, m)), m);
  }
  return m;
}

const config::Map& RunTrace::config_at(double t) const {
  static const config::Map kFactory = config::factory_map();
  if (configs.empty()) {
    return kFactory;
  }
  // The first one seen, at power-on, holds from time 0.
  const config::Map* in_force = &configs.front().map;
  for (const ConfigChange& c : configs) {
    // Needs configs in time order; a change at exactly t already counts.
    if (c.t > t) {
      break;
    }
    in_force = &c.map;
  }
  return *in_force;
}

}  // namespace impact_sim
