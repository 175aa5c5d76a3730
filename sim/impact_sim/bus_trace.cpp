#include "bus_trace.h"

#include <algorithm>

#include "serial_log.h"

namespace impact_sim {

void uart_bits(Cycles stop_end, uint8_t byte, size_t wire, std::vector<LineChange>* out) {
  // Edge k of the byte, k = 0 the start bit: exact to the cycle, so errors never add up.
  auto edge = [stop_end](uint64_t k) {
    const Cycles back = ((10 - k) * kCyclesPerSecond + kSerialBaud / 2) / kSerialBaud;
    return stop_end > back ? stop_end - back : 0;
  };
  out->push_back({edge(0), wire, 0});
  for (uint64_t bit = 0; bit < 8; ++bit) {
    out->push_back({edge(bit + 1), wire, (byte >> bit) & 1});
  }
  out->push_back({edge(9), wire, 1});
}

void i2c_bits(const board_host::I2cTransaction& t, size_t scl, size_t sda,
              std::vector<LineChange>* out) {
  constexpr Cycles kBit = board_host::I2cBus::kBit;
  Cycles at = t.start;
  // Start: SDA falls while SCL is high, then SCL falls.
  out->push_back({at, sda, 0});
  out->push_back({at + kBit / 2, scl, 0});
  at += kBit;
  // One bit: SDA set while SCL is low, SCL high for the second half.
  auto bit = [&](int level) {
    out->push_back({at + kBit / 4, sda, level});
    out->push_back({at + kBit / 2, scl, 1});
    out->push_back({at + kBit, scl, 0});
    at += kBit;
  };
  auto byte = [&](uint8_t value, bool ack) {
    for (int b = 7; b >= 0; --b) {
      bit((value >> b) & 1);
    }
    bit(ack ? 0 : 1);
  };
  byte(static_cast<uint8_t>(t.address << 1 | (t.read ? 1 : 0)), t.acked);
  for (size_t i = 0; i < t.bytes.size(); ++i) {
    byte(t.bytes[i], !t.read || i + 1 < t.bytes.size());
  }
  // Stop: SDA low, SCL rises, then SDA rises.
  out->push_back({at + kBit / 4, sda, 0});
  out->push_back({at + kBit / 2, scl, 1});
  out->push_back({at + 3 * kBit / 4, sda, 1});
}

void VcdTimeline::release_before(Cycles t) {
  std::stable_sort(held_.begin(), held_.end(),
                   [](const LineChange& a, const LineChange& b) { return a.t < b.t; });
  size_t n = 0;
  while (n < held_.size() && held_[n].t < t) {
    writer_.change(held_[n].t, held_[n].index, held_[n].level);
    ++n;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace impact_sim
