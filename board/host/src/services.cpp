// Board services of the simulated chip: pins, millis, the serial port, the I2C master and the
// interrupt lock. Each call charges its CPU time and is a point where due interrupts run.
#include <new>

#include "board/board.h"
#include "board/interrupt_lock.h"
#include "board_host/image_cycles.h"
#include "machine.h"

Uart Serial1;
TwoWire Wire;

namespace board_host {
namespace detail {

// ---------------------------------------------------------------- the services' hardware

void UartService::reset() {
  on = false;
  line_.reset_device_side();
  rx_hw.clear();
  tx_taken = 0;
  new (&Serial1) Uart();
}

uint32_t UartService::read(uint32_t offset, unsigned size) {
  report(Mistake::kUnclaimedAddress, offset, 0, size, false);
  return 0;
}

void UartService::write(uint32_t offset, uint32_t value, unsigned size) {
  report(Mistake::kUnclaimedAddress, offset, value, size, true);
}

void UartService::rx_byte(const SerialByte& s) {
  if (rx_hw.size() < 2) {
    rx_hw.push_back(s.byte);
  }
  pend_irq();
}

int UartService::tx_next() {
  const int b = Serial1.tx.pop();
  if (b >= 0) {
    ++tx_taken;
    pend_irq();
  }
  return b;
}

void Machine::uart_rx_isr() {
  if (uart.tx_taken > 0) {
    // The image's handler and its transmit step, less the entry charged with every handler.
    static const Cycles kTxIsr = image_cycles("SERCOM1_Handler") +
                                 image_cycles("(anonymous namespace)::tx_step") - cost::kIrqEntry;
    --uart.tx_taken;
    compute(kTxIsr);
    if (uart.rx_hw.empty()) {
      return;
    }
  }
  step(cost::kUartRxIsr);
  if (!uart.rx_hw.empty()) {
    const uint8_t b = uart.rx_hw.front();
    uart.rx_hw.pop_front();
    Serial1.rx.push(b);  // lost when the ring is full
  }
}

void WireService::reset() {
  on = false;
  bus_.abandon();  // a transaction cut short stays in the log as it was
  new (&Wire) TwoWire();
}

uint32_t WireService::read(uint32_t offset, unsigned size) {
  report(Mistake::kUnclaimedAddress, offset, 0, size, false);
  return 0;
}

void WireService::write(uint32_t offset, uint32_t value, unsigned size) {
  report(Mistake::kUnclaimedAddress, offset, value, size, true);
}

}  // namespace detail
}  // namespace board_host

using board_host::Cycles;
using board_host::I2cBus;
using board_host::kNever;
using board_host::detail::machine;
using board_host::detail::Trace;
namespace cost = board_host::detail::cost;

// ---------------------------------------------------------------- pins and time

void pinMode(uint32_t pin, uint32_t mode) {
  auto& m = machine();
  m.step(cost::pin_mode());
  m.trace(Trace::kPinMode, pin, mode);
  if (pin < board_host::Pins::kCount) {
    m.chip.pins.set_mode(pin, mode);
  }
}

void digitalWrite(uint32_t pin, uint32_t level) {
  auto& m = machine();
  m.step(cost::digital_write());
  m.trace(Trace::kDigitalWrite, pin, level);
  if (pin < board_host::Pins::kCount) {
    m.chip.pins.set_level(pin, level);
  }
}

int digitalRead(uint32_t pin) {
  auto& m = machine();
  m.step(cost::kDigitalRead);
  const int v = pin < board_host::Pins::kCount ? m.chip.pins.level(pin) : 0;
  m.trace(Trace::kDigitalRead, pin, static_cast<uint64_t>(v));
  return v;
}

uint32_t millis() {
  auto& m = machine();
  m.step(cost::kMillis);
  const Cycles ticks = (m.now() - m.power.boot_time) / board_host::ms(1);
  m.trace(Trace::kMillis, 0, ticks);
  m.k.stable_until(m.power.boot_time + (ticks + 1) * board_host::ms(1));
  return static_cast<uint32_t>(ticks);
}

InterruptLock::InterruptLock() {
  auto& m = machine();
  m.step(cost::kLock);
  saved_ = m.k.interrupts().lock_depth++;
  m.trace(Trace::kLock, saved_, 0);
}

InterruptLock::~InterruptLock() {
  auto& m = machine();
  m.k.interrupts().lock_depth = saved_;
  m.trace(Trace::kUnlock, saved_, 0);
  if (saved_ == 0) {
    m.k.set_attention();  // what came due meanwhile runs now
  }
  m.step(cost::kLock);
}

// ---------------------------------------------------------------- Serial1

void Uart::begin(uint32_t baud) {
  auto& m = machine();
  m.step(cost::kBegin);
  m.trace(Trace::kBegin, 1, baud);
  m.k.effect();
  m.uart.on = true;
  // The core serves the port at priority 3.
  constexpr unsigned kIrq = board_host::detail::UartService::kIrq;
  board_host::InterruptController& irq = m.k.interrupts();
  irq.ipr[kIrq / 4] |= 0xC0u << ((kIrq % 4) * 8);
  irq.enabled |= 1u << kIrq;
}

size_t Uart::write(uint8_t byte) {
  auto& m = machine();
  m.step(cost::uart_write());
  m.trace(Trace::kUartWrite, byte, 0);
  m.k.effect();
  if (!m.uart.on) {
    return 1;  // the transmitter is off: the byte goes nowhere
  }
  while (tx.full()) {
    // Wait for the transmitter to take a byte; interrupts keep running.
    m.idle_until(m.now() + 1 > m.k.due() ? m.now() + 1 : m.k.due());
  }
  tx.push(byte);
  m.chip.uart.kick();
  return 1;
}

// ---------------------------------------------------------------- Wire

void TwoWire::bus_begin() {
  auto& m = machine();
  m.step(cost::kBegin);
  m.trace(Trace::kBegin, 2, 0);
  m.k.effect();
  m.wire.on = true;
}

namespace {

// A transaction lasts as long as on the chip, where the SERCOM handler serves each byte before
// the next is clocked: the image's measured fixed part (start, address, stop) and part per byte,
// for the alarms' state at its start (the tick, which stretches its bytes, costs less while an
// alarm is up). The transaction in progress.
board_host::BusTiming bus_timing{};

// Where the transaction in progress is due next. Its phases follow from its start: the lengths
// measured on the image are means that hold the tick's stretching of a byte already, so a
// tick that runs over the end of one phase does not push the ones after it.
Cycles bus_due = 0;

// Waits until `length` cycles after the last phase's end. A handler the chip's bus handler
// waits for (the flash controller's, loading a page) that runs over the phase's end holds the
// bus: the next phase starts when it ends.
void bus_phase(Cycles length) {
  auto& m = machine();
  bus_due += length;
  m.idle_until(bus_due);
  if (m.bus_held_from <= bus_due && m.bus_held_until > bus_due) {
    bus_due = m.bus_held_until;
  }
}

// Start and address phase; waits out a hang armed by the test. True when acknowledged.
bool i2c_open(uint8_t address, bool read, uint8_t length) {
  auto& m = machine();
  static const Cycles kDriver = board_host::image_bus_driver_cycles();
  static const board_host::FunctionCost* const kRun =
      board_host::image_function_cost("(anonymous namespace)::run");
  m.board_function_called(kRun);
  m.step(kDriver);
  m.trace(Trace::kI2c, address, read);
  m.k.effect();
  if (m.chip.i2c.start(address, read, length)) {
    m.idle_until(kNever - 1);  // never completes; the watchdog ends it
  }
  bus_timing = board_host::image_bus_timing(read, m.alarm_state());
  const Cycles fixed = bus_timing.fixed;
  bus_due = m.now();
  bus_phase(fixed > I2cBus::kBit ? fixed - I2cBus::kBit : 0);
  return m.chip.i2c.address();
}

void i2c_stop() {
  bus_phase(I2cBus::kBit);
  machine().chip.i2c.stop();
}

}  // namespace

uint8_t TwoWire::bus_write(uint8_t address, const uint8_t* data, uint8_t length) {
  auto& m = machine();
  if (!i2c_open(address, false, length)) {
    i2c_stop();
    return 2;
  }
  for (uint8_t i = 0; i < length; ++i) {
    bus_phase(bus_timing.per_byte);
    if (!m.chip.i2c.write(data[i])) {
      i2c_stop();
      return 3;
    }
  }
  i2c_stop();
  return 0;
}

uint8_t TwoWire::bus_read(uint8_t address, uint8_t* data, uint8_t count) {
  auto& m = machine();
  if (!i2c_open(address, true, count)) {
    i2c_stop();
    return 0;
  }
  if (count == 0) {
    // The device sends a byte as soon as it is addressed: it is clocked in, not acknowledged
    // and dropped, as on the chip.
    const int b = m.chip.i2c.read();
    if (b >= 0) {
      bus_phase(bus_timing.per_byte);
      m.chip.i2c.received(static_cast<uint8_t>(b));
      m.chip.i2c.acknowledge(false);
    }
  }
  uint8_t got = 0;
  while (got < count) {
    // The device puts the byte on the bus as its clocks begin.
    const int b = m.chip.i2c.read();
    if (b < 0) {
      break;
    }
    bus_phase(bus_timing.per_byte);
    data[got++] = static_cast<uint8_t>(b);
    m.chip.i2c.received(static_cast<uint8_t>(b));
    // The ninth clock, within the byte's time: each byte acknowledged but the last, which the
    // master refuses before its stop, as the chip's driver does.
    m.chip.i2c.acknowledge(got < count);
  }
  i2c_stop();
  return got;
}

// ---------------------------------------------------------------- calls of the shared code

namespace board {
namespace detail {

const CallClock* call_clock = nullptr;

void note_call(Call call, int value) {
  auto& m = machine();
  m.step(call_clock->cycles[static_cast<unsigned>(call)]);
  if (m.k.pass_has_effect()) {
    return;  // nothing left to record: the pass is never compared
  }
  m.trace(Trace::kCommonCall, static_cast<uint64_t>(call), static_cast<uint64_t>(value));
  // Taking a byte or filling the transmit buffer changes state the next pass would see.
  const bool took_byte = (call == Call::kUartRead || call == Call::kWireRead) && value >= 0;
  if (took_byte || call == Call::kWireBeginTransmission || call == Call::kWireWrite) {
    m.k.effect();
  }
}

}  // namespace detail
}  // namespace board
