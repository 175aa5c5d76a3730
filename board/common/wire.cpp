// The buffered half of the I2C master; the backend does the bus transactions.
#include "board/board.h"
#include "board/calls.h"

using board::detail::Call;
using board::detail::count_call;

void TwoWire::begin() {
  bus_begin();
}

// Nothing goes on the bus yet: bytes gather in tx_buf_ until endTransmission() sends them.
void TwoWire::beginTransmission(uint8_t address) {
  address_ = address;
  tx_len_ = 0;
  count_call(Call::kWireBeginTransmission, address);
}

size_t TwoWire::write(uint8_t byte) {
  count_call(Call::kWireWrite, byte);
  // When the buffer is full the byte is dropped and 0 tells the caller.
  if (tx_len_ >= kBufferSize) {
    return 0;
  }
  tx_buf_[tx_len_++] = byte;
  return 1;
}

uint8_t TwoWire::endTransmission() {
  const uint8_t result = bus_write(address_, tx_buf_, tx_len_);
  tx_len_ = 0;
  return result;
}

// Unread bytes of an earlier request are discarded. Both the request and the backend's answer are
// limited, so rx_len_ stays within rx_buf_.
uint8_t TwoWire::requestFrom(uint8_t address, uint8_t count) {
  rx_len_ = 0;
  rx_pos_ = 0;
  if (count > kBufferSize) {
    count = kBufferSize;
  }
  const uint8_t got = bus_read(address, rx_buf_, count);
  rx_len_ = got <= count ? got : count;
  return rx_len_;
}

int TwoWire::available() {
  const int n = rx_len_ - rx_pos_;
  count_call(Call::kWireAvailable, n);
  return n;
}

int TwoWire::read() {
  // Data bytes are 0 to 255, so -1 can only mean that nothing is left.
  const int b = rx_pos_ < rx_len_ ? rx_buf_[rx_pos_++] : -1;
  count_call(Call::kWireRead, b);
  return b;
}
