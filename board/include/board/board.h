// Board services the firmware may call: pins, millisecond time, the PC serial port and the
// I2C master. One header for both backends; board/host and board/saml21 implement it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Start contract: the core constructs the static objects, pauses 1 ms, calls setup() once and
// then loop() for ever with nothing between two calls. Both stay functions of their own, which a
// debugger or an emulator can find, also where link-time optimisation would fold them into
// the start-up code.
extern "C" __attribute__((noinline)) void setup();
extern "C" __attribute__((noinline)) void loop();

// Pin modes and levels, by board pin number.
constexpr uint32_t OUTPUT = 1;
constexpr uint32_t INPUT_PULLUP = 2;
constexpr uint32_t INPUT_PULLDOWN = 3;
constexpr uint32_t LOW = 0;
constexpr uint32_t HIGH = 1;

// Setting a pin that is already an output to output again keeps its level.
void pinMode(uint32_t pin, uint32_t mode);
void digitalWrite(uint32_t pin, uint32_t level);
int digitalRead(uint32_t pin);
// The same for a pin known at compile time; each backend's board/pins.h defines it (on the
// chip, one register read).
template <uint32_t Pin>
int digitalRead();

#include "board/pins.h"

// Milliseconds since start, wrapping modulo 2^32.
uint32_t millis();

// Fixed-size byte ring: one slot stays free, so a ring of N holds N - 1 bytes.
template <size_t N>
class ByteRing {
 public:
  bool empty() const { return head_ == tail_; }
  bool full() const { return next(head_) == tail_; }
  size_t size() const { return (head_ + N - tail_) % N; }
  bool push(uint8_t b) {
    if (full()) {
      return false;
    }
    buf_[head_] = b;
    // The byte must be in place before the other context can see the new head.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    head_ = next(head_);
    return true;
  }
  int pop() {
    if (empty()) {
      return -1;
    }
    const uint8_t b = buf_[tail_];
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tail_ = next(tail_);
    return b;
  }
  void clear() { head_ = tail_ = 0; }

 private:
  static size_t next(size_t i) { return (i + 1) % N; }
  uint8_t buf_[N] = {};
  volatile size_t head_ = 0;
  volatile size_t tail_ = 0;
};

// The PC serial port (SERCOM1 on the chip): 38400 8N1, 512-byte rings (511 bytes usable)
// served by its interrupt. A byte received while the receive ring is full is lost.
// Numbers print in base 10 with a leading '-', or in base 16 with upper-case digits and no
// leading zeros; floats with 2 decimals, 0.005 added to the magnitude and then cut ("nan",
// "inf", and "ovf" beyond 4294967040). Every println ends with CR LF.
class Uart {
 public:
  static constexpr size_t kRingSize = 512;

  void begin(uint32_t baud);  // backend
  int available();
  int read();  // next byte, -1 when none
  // Queues the byte, waiting only while the transmit ring is full; returns 1. (backend)
  size_t write(uint8_t byte);
  size_t write(const uint8_t* data, size_t length);

  size_t print(const char* text);
  size_t print(char c);
  size_t print(unsigned char n, int base = 10);
  size_t print(int n, int base = 10);
  size_t print(unsigned int n, int base = 10);
  size_t print(long n, int base = 10);
  size_t print(unsigned long n, int base = 10);
  size_t print(double x, int digits = 2);

  size_t println();
  template <typename T>
  size_t println(T value) {
    const size_t n = print(value);
    return n + println();
  }
  template <typename T>
  size_t println(T value, int format) {
    const size_t n = print(value, format);
    return n + println();
  }

  // Filled by the receive interrupt, drained by the transmitter.
  ByteRing<kRingSize> rx;
  ByteRing<kRingSize> tx;

 private:
  size_t print_unsigned(unsigned long n, int base);
};
extern Uart Serial1;

// The I2C master (SERCOM5 on the chip), 100 kHz. Every transaction ends with a stop.
class TwoWire {
 public:
  static constexpr size_t kBufferSize = 32;

  void begin();
  void beginTransmission(uint8_t address);
  size_t write(uint8_t byte);
  // Start, address with write bit, queued bytes, stop. 0 done, 2 address not acknowledged,
  // 3 data byte not acknowledged; the stop is sent in every case.
  uint8_t endTransmission();
  // Reads count bytes (all but the last acknowledged), then stop; returns the count. When the
  // address is not acknowledged, returns 0 with the receive buffer empty.
  uint8_t requestFrom(uint8_t address, uint8_t count);
  int available();
  int read();

 private:
  // Backend: one complete transaction on the bus, each ended by a stop.
  static void bus_begin();
  static uint8_t bus_write(uint8_t address, const uint8_t* data, uint8_t length);  // 0, 2 or 3
  static uint8_t bus_read(uint8_t address, uint8_t* data, uint8_t count);  // bytes read, 0 on NACK

  uint8_t address_ = 0;
  uint8_t tx_buf_[kBufferSize] = {};
  uint8_t tx_len_ = 0;
  uint8_t rx_buf_[kBufferSize] = {};
  uint8_t rx_len_ = 0;
  uint8_t rx_pos_ = 0;
};
extern TwoWire Wire;
