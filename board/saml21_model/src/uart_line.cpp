/*
 * Carries bytes both ways between device and PC, each taking kByteThirds, by means of kernel
 * events. Times are kept in thirds of a cycle so that rounding does not build up over a run of
 * bytes. Sending chains start_tx() and tx_done(); receiving queues bytes with their arrival times
 * and keeps one event, for the front.
 */
#include "saml21_model/uart_line.h"

#include "saml21_model/kernel.h"

namespace board_host {

namespace {

// Rounds up: 6 thirds give 2 cycles, 7 give 3.
Cycles thirds_to_cycles(uint64_t t) {
  return (t + 2) / 3;
}

}  // namespace

// ---------------------------------------------------------------- device to PC

void UartLine::start_tx() {
  const int b = transmitter_ != nullptr ? transmitter_->tx_next() : -1;
  if (b < 0) {
    tx_busy_ = false;
    return;
  }
  tx_busy_ = true;
  tx_shift_ = static_cast<uint8_t>(b);
  // After a byte the next one follows without a gap; an idle line starts now.
  const uint64_t t = kernel_.now() * 3;
  // A byte ending at 100 thirds is handled at cycle 34, or 102 thirds; its follower still starts
  // at 100.
  const uint64_t start = tx_follow_ || tx_free_thirds_ > t ? tx_free_thirds_ : t;
  tx_follow_ = false;
  tx_free_thirds_ = start + kByteThirds;
  tx_event_ = kernel_.schedule(thirds_to_cycles(tx_free_thirds_), [this] { tx_done(); });
}

void UartLine::tx_done() {
  tx_event_ = 0;
  const SerialByte s{thirds_to_cycles(tx_free_thirds_), tx_shift_, false};
  output_.push_back(s);
  for (auto& fn : output_fns_) {
    fn(s);
  }
  tx_follow_ = true;
  start_tx();
  tx_follow_ = false;
}

void UartLine::reset_device_side() {
  if (tx_event_ != 0) {
    kernel_.cancel(tx_event_);
    tx_event_ = 0;
  }
  tx_busy_ = false;
}

// ---------------------------------------------------------------- PC to device

void UartLine::send(const uint8_t* data, size_t n, Cycles t) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t start = rx_free_thirds_ > t * 3 ? rx_free_thirds_ : t * 3;
    rx_free_thirds_ = start + kByteThirds;
    rx_line_.push_back(SerialByte{thirds_to_cycles(rx_free_thirds_), data[i], false});
  }
  schedule_rx();
}

void UartLine::schedule_rx() {
  if (rx_event_ == 0 && !rx_line_.empty()) {
    rx_event_ = kernel_.schedule(rx_line_.front().time, [this] { rx_arrive(); });
  }
}

void UartLine::rx_arrive() {
  rx_event_ = 0;
  SerialByte s = rx_line_.front();
  rx_line_.pop_front();
  if (damage_) {
    damage_(s);
  }
  // Without a ready receiver the byte is lost, and the input listeners do not see it.
  if (receiver_ != nullptr && receiver_->rx_ready()) {
    for (auto& fn : input_fns_) {
      fn(s);
    }
    receiver_->rx_byte(s);
  }
  schedule_rx();
}

// Event ids are dropped without cancelling, so the kernel's queue must be emptied too.
void UartLine::clear() {
  output_.clear();
  output_fns_.clear();
  input_fns_.clear();
  damage_ = nullptr;
  tx_busy_ = false;
  tx_follow_ = false;
  tx_free_thirds_ = 0;
  tx_event_ = 0;
  rx_line_.clear();
  rx_free_thirds_ = 0;
  rx_event_ = 0;
}

}  // namespace board_host
