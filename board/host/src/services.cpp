// Board services of the simulated chip: pins, millis, the serial port, the I2C master and the
// interrupt lock. Each call charges its CPU time and is a point where due interrupts run.
#include "board/board.h"
#include "board/interrupt_lock.h"
#include "board_detail.h"
#include "machine.h"

Uart Serial1;
TwoWire Wire;

namespace board_host {
namespace detail {
namespace {

constexpr Cycles kI2cBit = us(10);  // 100 kHz
constexpr Cycles kI2cByte = 9 * kI2cBit;
constexpr uint64_t kUartBitThirds = 625;  // 8 MHz / 38400 = 208 1/3 cycles
constexpr uint64_t kUartByteThirds = 10 * kUartBitThirds;

Cycles thirds_to_cycles(uint64_t t) {
  return (t + 2) / 3;
}

}  // namespace

// ---------------------------------------------------------------- pins

void Machine::note_level(uint32_t pin, int before, bool output_involved) {
  const int after = level(pin);
  if (after == before || !output_involved) {
    return;
  }
  const PinEdge e{now, pin, after};
  edges.push_back(e);
  effect();
  for (auto& fn : edge_fns) {
    fn(e);
  }
}

// ---------------------------------------------------------------- serial line

void Machine::start_tx() {
  const int b = Serial1.tx.pop();
  if (b < 0) {
    tx_busy = false;
    return;
  }
  tx_busy = true;
  tx_shift = static_cast<uint8_t>(b);
  // After a byte the next one follows without a gap; an idle line starts now.
  const uint64_t t = now * 3;
  const uint64_t start = tx_busy_follow || tx_line_free_thirds > t ? tx_line_free_thirds : t;
  tx_busy_follow = false;
  tx_line_free_thirds = start + kUartByteThirds;
  tx_event = schedule(thirds_to_cycles(tx_line_free_thirds), [this] { tx_done(); });
}

void Machine::tx_done() {
  tx_event = 0;
  const SerialByte s{thirds_to_cycles(tx_line_free_thirds), tx_shift};
  serial_out.push_back(s);
  for (auto& fn : serial_out_fns) {
    fn(s);
  }
  tx_busy_follow = true;
  start_tx();
  tx_busy_follow = false;
}

void Machine::schedule_rx() {
  if (rx_event == 0 && !rx_line.empty()) {
    rx_event = schedule(rx_line.front().time, [this] { rx_arrive(); });
  }
}

void Machine::rx_arrive() {
  rx_event = 0;
  SerialByte s = rx_line.front();
  rx_line.pop_front();
  if (serial_filter) {
    s.byte = serial_filter(s.time, s.byte);
  }
  if (powered && uart_on) {
    for (auto& fn : serial_in_fns) {
      fn(s);
    }
    if (rx_hw.size() < 2) {
      rx_hw.push_back(s.byte);
    }
    pend(kUartIrq);
  }
  schedule_rx();
}

void Machine::uart_rx_isr() {
  step(cost::kUartRxIsr);
  if (!rx_hw.empty()) {
    const uint8_t b = rx_hw.front();
    rx_hw.pop_front();
    Serial1.rx.push(b);  // lost when the ring is full
  }
}

// ---------------------------------------------------------------- I2C records

I2cTransaction& Machine::i2c_begin() {
  if (log_i2c) {
    i2c_log.emplace_back();
    i2c_entry = i2c_log.size() - 1;
    return i2c_log.back();
  }
  i2c_entry = kNoEntry;
  i2c_scratch.acked = false;
  i2c_scratch.end = 0;
  i2c_scratch.bytes.clear();  // keeps its storage: no allocation per transaction
  return i2c_scratch;
}

void Machine::clear_i2c_log() {
  // A transaction in progress stays, as the first entry: the bus goes on filling it.
  if (i2c_entry < i2c_log.size()) {
    I2cTransaction open = std::move(i2c_log[i2c_entry]);
    i2c_log.clear();
    i2c_log.push_back(std::move(open));
    i2c_entry = 0;
  } else {
    i2c_log.clear();
  }
}

}  // namespace detail
}  // namespace board_host

using board_host::Cycles;
using board_host::detail::kNever;
using board_host::detail::machine;
using board_host::detail::Trace;
using board_host::detail::cost::kBegin;

// ---------------------------------------------------------------- pins and time

void pinMode(uint32_t pin, uint32_t mode) {
  auto& m = machine();
  m.step(board_host::detail::cost::kPinMode);
  m.trace(Trace::kPinMode, pin, mode);
  if (pin >= m.pins.size()) {
    return;
  }
  auto& p = m.pins[pin];
  const int before = m.level(pin);
  const bool was_output = p.mode == OUTPUT;
  const uint32_t old_mode = p.mode;
  const int old_out = p.out;
  p.mode = mode;
  // The pull direction comes from the output latch, as on the SAM L21 PORT.
  if (mode == INPUT_PULLUP) {
    p.out = 1;
  } else if (mode == INPUT_PULLDOWN) {
    p.out = 0;
  }
  if (old_mode != p.mode || old_out != p.out) {
    m.effect();
  }
  m.note_level(pin, before, was_output || mode == OUTPUT);
}

void digitalWrite(uint32_t pin, uint32_t level) {
  auto& m = machine();
  m.step(board_host::detail::cost::kDigitalWrite);
  m.trace(Trace::kDigitalWrite, pin, level);
  if (pin >= m.pins.size()) {
    return;
  }
  auto& p = m.pins[pin];
  const int before = m.level(pin);
  const int out = level != LOW ? 1 : 0;
  if (p.out != out) {
    p.out = out;
    m.effect();
  }
  m.note_level(pin, before, p.mode == OUTPUT);
}

int digitalRead(uint32_t pin) {
  auto& m = machine();
  m.step(board_host::detail::cost::kDigitalRead);
  const int v = pin < m.pins.size() ? m.level(pin) : 0;
  m.trace(Trace::kDigitalRead, pin, static_cast<uint64_t>(v));
  return v;
}

uint32_t millis() {
  auto& m = machine();
  m.step(board_host::detail::cost::kMillis);
  const Cycles ticks = (m.now - m.boot_time) / board_host::ms(1);
  m.trace(Trace::kMillis, 0, ticks);
  m.stable_until(m.boot_time + (ticks + 1) * board_host::ms(1));
  return static_cast<uint32_t>(ticks);
}

InterruptLock::InterruptLock() {
  auto& m = machine();
  m.step(board_host::detail::cost::kLock);
  saved_ = m.lock_depth++;
  m.trace(Trace::kLock, saved_, 0);
}

InterruptLock::~InterruptLock() {
  auto& m = machine();
  m.lock_depth = saved_;
  m.trace(Trace::kUnlock, saved_, 0);
  if (saved_ == 0) {
    m.irq_check = true;  // what came due meanwhile runs now
  }
  m.step(board_host::detail::cost::kLock);
}

// ---------------------------------------------------------------- Serial1

void Uart::begin(uint32_t baud) {
  auto& m = machine();
  m.step(kBegin);
  m.trace(Trace::kBegin, 1, baud);
  m.effect();
  m.uart_on = true;
  // The core serves the port at priority 3.
  m.nvic_ipr[board_host::detail::kUartIrq / 4] |= 0xC0u << ((board_host::detail::kUartIrq % 4) * 8);
  m.nvic_enabled |= 1u << board_host::detail::kUartIrq;
}

size_t Uart::write(uint8_t byte) {
  auto& m = machine();
  m.step(board_host::detail::cost::kUartWrite);
  m.trace(Trace::kUartWrite, byte, 0);
  m.effect();
  if (!m.uart_on) {
    return 1;  // the transmitter is off: the byte goes nowhere
  }
  while (tx.full()) {
    // Wait for the transmitter to take a byte; interrupts keep running.
    m.idle_until(m.now + 1 > m.due ? m.now + 1 : m.due);
  }
  tx.push(byte);
  if (!m.tx_busy) {
    m.start_tx();
  }
  return 1;
}

// ---------------------------------------------------------------- Wire

void TwoWire::bus_begin() {
  auto& m = machine();
  m.step(kBegin);
  m.trace(Trace::kBegin, 2, 0);
  m.effect();
  m.i2c_on = true;
}

namespace {

using board_host::I2cTransaction;

// Opens the transaction's record and waits out a hang armed by the test.
I2cTransaction& i2c_open(uint8_t address, bool read, uint8_t length) {
  auto& m = machine();
  m.step(board_host::detail::cost::kWireTransaction);
  m.trace(Trace::kI2c, address, read);
  m.effect();
  I2cTransaction& t = m.i2c_begin();
  t.start = m.now;
  t.address = address;
  t.read = read;
  t.bytes.reserve(length);
  if (m.now >= m.hang_at) {
    m.hang_at = kNever;
    m.idle_until(kNever - 1);  // never completes; the watchdog ends it
  }
  return m.i2c_current();
}

board_host::I2cDevice* i2c_address_phase(bool read) {
  auto& m = machine();
  m.idle_until(m.now + board_host::detail::kI2cBit + board_host::detail::kI2cByte);
  board_host::I2cDevice* dev = m.i2c_devices[m.i2c_current().address];
  const bool acked = dev != nullptr && dev->i2c_start(read);
  m.i2c_current().acked = acked;
  return dev;
}

void i2c_stop(board_host::I2cDevice* dev) {
  auto& m = machine();
  m.idle_until(m.now + board_host::detail::kI2cBit);
  if (dev != nullptr) {
    dev->i2c_stop();
  }
  m.i2c_current().end = m.now;
  m.i2c_end();
}

}  // namespace

// The record is looked up again after every wait: the test may clear the log meanwhile.
uint8_t TwoWire::bus_write(uint8_t address, const uint8_t* data, uint8_t length) {
  auto& m = machine();
  i2c_open(address, false, length);
  board_host::I2cDevice* dev = i2c_address_phase(false);
  if (!m.i2c_current().acked) {
    i2c_stop(dev);
    return 2;
  }
  for (uint8_t i = 0; i < length; ++i) {
    m.idle_until(m.now + board_host::detail::kI2cByte);
    m.i2c_current().bytes.push_back(data[i]);
    if (!dev->i2c_write(data[i])) {
      i2c_stop(dev);
      return 3;
    }
  }
  i2c_stop(dev);
  return 0;
}

uint8_t TwoWire::bus_read(uint8_t address, uint8_t* data, uint8_t count) {
  auto& m = machine();
  i2c_open(address, true, count);
  board_host::I2cDevice* dev = i2c_address_phase(true);
  if (!m.i2c_current().acked) {
    i2c_stop(dev);
    return 0;
  }
  uint8_t got = 0;
  while (got < count) {
    // The device puts the byte on the bus as its clocks begin.
    const int b = dev->i2c_read();
    if (b < 0) {
      break;
    }
    m.idle_until(m.now + board_host::detail::kI2cByte);
    data[got++] = static_cast<uint8_t>(b);
    m.i2c_current().bytes.push_back(static_cast<uint8_t>(b));
  }
  i2c_stop(dev);
  return got;
}

// ---------------------------------------------------------------- calls of the shared code

namespace board {
namespace detail {

void note_call(Call call, int value) {
  auto& m = machine();
  m.step(call == Call::kUartAvailable || call == Call::kUartRead
             ? board_host::detail::cost::kUartCall
             : board_host::detail::cost::kWireCall);
  if (m.pass.effect) {
    return;  // nothing left to record: the pass is never compared
  }
  m.trace(Trace::kCommonCall, static_cast<uint64_t>(call), static_cast<uint64_t>(value));
  // Taking a byte or filling the transmit buffer changes state the next pass would see.
  if ((call == Call::kUartRead || call == Call::kWireRead) && value >= 0) {
    m.effect();
  } else if (call == Call::kWireBeginTransmission || call == Call::kWireWrite) {
    m.effect();
  }
}

}  // namespace detail
}  // namespace board
