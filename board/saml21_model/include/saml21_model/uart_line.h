// The serial line between the device and the PC, 38400 8N1: the bytes with their times in both
// directions, the filter that corrupts what the PC sends (line noise), and the callbacks of
// whatever is attached to the line (pseudo-terminal, scripts, logs). The device side is a
// receiver that takes arriving bytes and a transmitter that hands over the next byte to send:
// the PC board's Serial1 service, or a register-level SERCOM model.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "saml21_model/cycles.h"

namespace board_host {

class Kernel;

struct SerialByte {
  Cycles time = 0;  // end of the byte's stop bit on the line
  uint8_t byte = 0;
  bool framing_error = false;  // the stop bit arrived low
};

class UartReceiver {
 public:
  // Whether the receiver is on (a byte arriving while it is off is lost on the line).
  virtual bool rx_ready() const = 0;
  virtual void rx_byte(const SerialByte& s) = 0;

 protected:
  ~UartReceiver() = default;
};

class UartTransmitter {
 public:
  // The next byte to send, or -1 when none waits.
  virtual int tx_next() = 0;

 protected:
  ~UartTransmitter() = default;
};

class UartLine {
 public:
  // A bit is exactly 625 thirds of a CPU cycle: 8 MHz / 38400 = 208 1/3.
  static constexpr uint64_t kBitThirds = 625;
  static constexpr uint64_t kByteThirds = 10 * kBitThirds;

  explicit UartLine(Kernel& kernel) : kernel_(kernel) {}

  void set_receiver(UartReceiver* r) { receiver_ = r; }
  void set_transmitter(UartTransmitter* t) { transmitter_ = t; }

  // ---- PC to device
  // Queues bytes that the PC sends; they enter the line back to back from time t on.
  void send(const uint8_t* data, size_t n, Cycles t);
  // Called for each byte that reaches a ready receiver (at the time of its stop bit).
  void on_input(std::function<void(const SerialByte&)> fn) { input_fns_.push_back(std::move(fn)); }
  // Damages bytes the PC sends, each as it arrives: another byte, or a framing error (the stop
  // bit arrived low; the receiver still takes the byte).
  void set_damage(std::function<void(SerialByte&)> fn) { damage_ = std::move(fn); }

  // ---- device to PC
  // Starts sending if the transmitter is idle: takes the next byte from the transmitter.
  void kick() {
    if (!tx_busy_) {
      start_tx();
    }
  }
  bool tx_busy() const { return tx_busy_; }
  const std::vector<SerialByte>& output() const { return output_; }
  void on_output(std::function<void(const SerialByte&)> fn) {
    output_fns_.push_back(std::move(fn));
  }

  // A chip reset: the byte being sent is lost. Bytes on their way from the PC go on.
  void reset_device_side();
  // A fresh simulation: nothing on the line, no callbacks.
  void clear();

 private:
  void start_tx();
  void tx_done();
  void schedule_rx();
  void rx_arrive();

  Kernel& kernel_;
  UartReceiver* receiver_ = nullptr;
  UartTransmitter* transmitter_ = nullptr;

  std::vector<SerialByte> output_;
  std::vector<std::function<void(const SerialByte&)>> output_fns_;
  bool tx_busy_ = false;
  bool tx_follow_ = false;  // start_tx called at the end of a byte
  uint8_t tx_shift_ = 0;
  uint64_t tx_free_thirds_ = 0;  // in thirds of a cycle
  uint64_t tx_event_ = 0;

  std::deque<SerialByte> rx_line_;  // bytes on their way from the PC, by arrival time
  uint64_t rx_free_thirds_ = 0;
  uint64_t rx_event_ = 0;
  std::vector<std::function<void(const SerialByte&)>> input_fns_;
  std::function<void(SerialByte&)> damage_;
};

}  // namespace board_host
