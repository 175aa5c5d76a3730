// The serial line and the I2C bus at bit level in the waveform (--vcd-bus), so that a logic
// analyser's decoders show the frames. The board reports a byte once it is over and an I2C
// transaction once it has stopped, so their bits lie in the past: the timeline holds every
// change of the waveform until no earlier one can come, then writes them in time order.
#pragma once

#include <stdint.h>

#include <vector>

#include "duration.h"
#include "saml21_model/i2c_bus.h"
#include "vcd_writer.h"

namespace impact_sim {

struct LineChange {
  Cycles t;
  size_t index;  // wire of the waveform
  int level;
};

// The ten bits of an 8N1 byte at 38400 baud whose stop bit ends at `stop_end`: idle high, start
// bit low, data bits from the least significant, stop bit high.
void uart_bits(Cycles stop_end, uint8_t byte, size_t wire, std::vector<LineChange>* out);

// A transaction at 100 kHz from its start: start condition, address and R/W, acknowledge,
// the bytes (a read acknowledged by the master but the last), stop.
void i2c_bits(const board_host::I2cTransaction& t, size_t scl, size_t sda,
              std::vector<LineChange>* out);

class VcdTimeline {
 public:
  explicit VcdTimeline(VcdWriter& writer) : writer_(writer) {}
  void add(const LineChange& c) { held_.push_back(c); }
  void add(const std::vector<LineChange>& cs) { held_.insert(held_.end(), cs.begin(), cs.end()); }
  // Writes, in time order, every change held from before `t`.
  void release_before(Cycles t);

 private:
  VcdWriter& writer_;
  std::vector<LineChange> held_;
};

}  // namespace impact_sim
