#include "serial_log.h"

#include <stdio.h>

#include <algorithm>

namespace impact_sim {

void SerialLog::byte(Dir dir, Cycles end, uint8_t value) {
  Burst& b = current_[dir];
  // The other direction's burst is over once its pause has grown past one byte time.
  const Dir other = dir == kTx ? kRx : kTx;
  if (open_[other] && end > current_[other].last_end + 2 * kByteCycles) {
    close(other);
  }
  // Back to back, the next stop bit ends one byte time after the previous; a pause of up
  // to one byte time more keeps the burst going.
  if (open_[dir] && end > b.last_end + 2 * kByteCycles) {
    close(dir);
  }
  if (!open_[dir]) {
    open_[dir] = true;
    b.dir = dir;
    b.start = end >= kByteCycles ? end - kByteCycles : 0;
    b.bytes.clear();
  }
  b.last_end = end;
  b.bytes.push_back(value);
  emit_ready();
}

void SerialLog::close(Dir dir) {
  closed_.push_back(current_[dir]);
  open_[dir] = false;
}

void SerialLog::emit_ready() {
  // A closed burst may be written once no open burst started before it.
  std::stable_sort(closed_.begin(), closed_.end(),
                   [](const Burst& a, const Burst& b) { return a.start < b.start; });
  while (!closed_.empty()) {
    const Cycles start = closed_.front().start;
    bool earlier_open = false;
    for (int d = 0; d < 2; ++d) {
      if (open_[d] && current_[d].start < start) {
        earlier_open = true;
      }
    }
    if (earlier_open) {
      break;
    }
    write(closed_.front());
    closed_.pop_front();
  }
}

void SerialLog::write(const Burst& b) {
  out_ << b.start / kCyclesPerUs << (b.dir == kTx ? " TX" : " RX");
  char hex[4];
  for (uint8_t v : b.bytes) {
    snprintf(hex, sizeof hex, " %02X", v);
    out_ << hex;
  }
  out_ << "  |";
  for (uint8_t v : b.bytes) {
    out_ << (v >= 0x20 && v < 0x7F ? static_cast<char>(v) : '.');
  }
  out_ << "|\n";
}

void SerialLog::finish() {
  for (int d = 0; d < 2; ++d) {
    if (open_[d]) {
      close(static_cast<Dir>(d));
    }
  }
  emit_ready();
  out_.flush();
}

}  // namespace impact_sim
