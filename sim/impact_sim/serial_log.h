// Both directions of the serial line with device time, one line per burst after a header line:
// "<microseconds> <TX or RX> <hex bytes>  |<the bytes as text, '.' where not printable>|".
// A burst is bytes of one direction with no pause longer than one byte time between them.
// Lines come in order of burst start.
#pragma once

#include <stdint.h>

#include <deque>
#include <ostream>
#include <vector>

#include "duration.h"

namespace impact_sim {

// The device's serial line: 38400 baud, 8N1.
constexpr uint64_t kSerialBaud = 38400;
// 10 bit times in CPU cycles (rounded up, so back-to-back bytes never split).
constexpr Cycles kByteCycles = (10 * kCyclesPerSecond + kSerialBaud - 1) / kSerialBaud;

class SerialLog {
 public:
  enum Dir { kTx = 0, kRx = 1 };

  // The first line of every log, saying what the columns hold.
  static constexpr const char* kHeader =
      "# device time in us, TX device to PC or RX PC to device, bytes in hex |as text|\n";

  explicit SerialLog(std::ostream& out) : out_(out) { out_ << kHeader; }
  // A byte whose stop bit ended at `end`; calls come in time order per direction.
  void byte(Dir dir, Cycles end, uint8_t value);
  // Writes every burst still open.
  void finish();

 private:
  struct Burst {
    Dir dir = kTx;
    Cycles start = 0;  // start bit of the first byte
    Cycles last_end = 0;
    std::vector<uint8_t> bytes;
  };
  void close(Dir dir);
  void emit_ready();
  void write(const Burst& b);

  std::ostream& out_;
  bool open_[2] = {false, false};
  Burst current_[2];
  std::deque<Burst> closed_;
};

}  // namespace impact_sim
