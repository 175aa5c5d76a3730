// Digital lines as a VCD waveform, timescale 1 us, one-bit wires in one scope.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "duration.h"

namespace impact_sim {

class VcdWriter {
 public:
  // Writes the header and the initial levels (time 0) of the named wires.
  VcdWriter(std::ostream& out, const std::vector<std::string>& names,
            const std::vector<int>& initial_levels);

  // Level change of wire `index` at time t; times must not decrease. Repeated levels are
  // dropped, so callers may report every write.
  void change(Cycles t, size_t index, int level);
  // Closes the trace at time t, so that readers show the last levels up to the end of the run.
  void finish(Cycles t);

 private:
  void stamp(uint64_t micros);

  std::ostream& out_;
  std::vector<int> levels_;
  uint64_t last_stamp_ = 0;
};

}  // namespace impact_sim
