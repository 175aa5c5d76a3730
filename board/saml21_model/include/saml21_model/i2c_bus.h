// The I2C bus at 100 kHz: the devices by 7-bit address, the record of every transaction and
// the hang fault. A master drives it phase by phase at the kernel's time and lets the bus
// timing pass between phases itself: the PC board's Wire service waits in the firmware's
// context, a register-level SERCOM model would schedule the phases as events.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

#include "saml21_model/cycles.h"

namespace board_host {

class Kernel;

// A device on the I2C bus, addressed by its 7-bit address. Each call happens at the virtual
// time of that bus phase (Board::now()). Destroyed by its owner, never through this base.
class I2cDevice {
 public:
  // Address phase of a transaction (start + address + R/W); false leaves it unacknowledged.
  virtual bool i2c_start(bool read) = 0;
  // One data byte from the master; false leaves it unacknowledged.
  virtual bool i2c_write(uint8_t byte) = 0;
  // One data byte to the master; -1 aborts the transfer (bus error: the master keeps the bytes
  // it has and sends the stop).
  virtual int i2c_read() = 0;
  virtual void i2c_stop() = 0;
  // The master's acknowledge of the byte it has just read (a master that does not tell
  // leaves the device as after a not-acknowledge).
  virtual void i2c_ack(bool ack) { (void)ack; }
  // Whether the device still holds SDA low when the master tries its stop: it goes on with a
  // byte the master acknowledged and then did not clock.
  virtual bool i2c_holds_sda() const { return false; }

 protected:
  ~I2cDevice() = default;
};

struct I2cTransaction {
  Cycles start = 0;
  Cycles end = 0;
  uint8_t address = 0;
  bool read = false;
  bool acked = false;          // address acknowledged
  std::vector<uint8_t> bytes;  // written, or received by the master
};

class I2cBus {
 public:
  static constexpr Cycles kBit = us(10);  // 100 kHz
  static constexpr Cycles kByte = 9 * kBit;
  // Start, address byte with its acknowledge.
  static constexpr Cycles kAddressPhase = kBit + kByte;

  explicit I2cBus(Kernel& kernel) : kernel_(kernel) {}

  void attach(uint8_t address, I2cDevice* device) { devices_[address] = device; }
  void detach(uint8_t address) { devices_[address] = nullptr; }

  // ---- the master's phases, each at the kernel's time
  // Start: opens the transaction's record. True when an armed hang takes this transaction:
  // it never completes (the master waits for ever).
  bool start(uint8_t address, bool read, size_t expected_bytes);
  // Address phase, after kAddressPhase: true when acknowledged.
  bool address();
  // A data byte from the master, after kByte: true when acknowledged.
  bool write(uint8_t byte);
  // The device puts the next byte on the bus as its clocks begin: the byte, or -1 (abort).
  int read();
  // The master has clocked the byte in (kByte after read()).
  void received(uint8_t byte) { current().bytes.push_back(byte); }
  // The master's acknowledge of that byte, as it drives the ninth clock.
  void acknowledge(bool ack) {
    if (device_ != nullptr) {
      device_->i2c_ack(ack);
    }
  }
  // Stop, kBit after the last phase; the record closes. A device still holding SDA makes the
  // stop fail: the bus stays held, and every later transaction never completes.
  void stop();
  bool held() const { return held_; }
  // A chip reset cuts the transaction in progress short: its record stays as it was.
  void abandon() {
    entry_ = kNoEntry;
    device_ = nullptr;
  }

  // ---- record and faults
  const std::vector<I2cTransaction>& log() const { return log_; }
  // Safe at any time: a transaction in progress stays, as the first entry, and goes on filling.
  void clear_log();
  void set_logging(bool on) { logging_ = on; }
  // From time t on, the next transaction never completes.
  void hang_at(Cycles t) { hang_at_ = t; }
  // A fresh simulation: no device, no record, no fault.
  void clear();

 private:
  static constexpr size_t kNoEntry = SIZE_MAX;
  // The transaction in progress: its log entry, or a scratch record while the log is off.
  I2cTransaction& current() { return entry_ < log_.size() ? log_[entry_] : scratch_; }

  Kernel& kernel_;
  std::array<I2cDevice*, 256> devices_{};  // by address; null: nothing answers
  I2cDevice* device_ = nullptr;            // of the transaction in progress
  std::vector<I2cTransaction> log_;
  bool logging_ = true;
  size_t entry_ = kNoEntry;
  I2cTransaction scratch_;
  Cycles hang_at_ = kNever;
  bool held_ = false;
};

}  // namespace board_host
