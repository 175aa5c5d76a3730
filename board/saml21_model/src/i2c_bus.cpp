#include "saml21_model/i2c_bus.h"

#include "saml21_model/kernel.h"

namespace board_host {

bool I2cBus::start(uint8_t address, bool read, size_t expected_bytes) {
  if (logging_) {
    log_.emplace_back();
    entry_ = log_.size() - 1;
  } else {
    entry_ = kNoEntry;
    scratch_.acked = false;
    scratch_.end = 0;
    scratch_.bytes.clear();  // keeps its storage: no allocation per transaction
  }
  I2cTransaction& t = current();
  t.start = kernel_.now();
  t.address = address;
  t.read = read;
  t.bytes.reserve(expected_bytes);
  device_ = nullptr;
  if (held_) {
    return true;  // SDA low: the start never comes
  }
  if (kernel_.now() >= hang_at_) {
    hang_at_ = kNever;
    return true;
  }
  return false;
}

bool I2cBus::address() {
  I2cTransaction& t = current();
  device_ = devices_[t.address];
  const bool acked = device_ != nullptr && device_->i2c_start(t.read);
  // The record is looked up again after every call: the test may clear the log meanwhile.
  current().acked = acked;
  return acked;
}

bool I2cBus::write(uint8_t byte) {
  current().bytes.push_back(byte);
  return device_->i2c_write(byte);
}

int I2cBus::read() {
  return device_->i2c_read();
}

void I2cBus::stop() {
  if (device_ != nullptr) {
    held_ = device_->i2c_holds_sda();
    device_->i2c_stop();
  }
  current().end = kernel_.now();
  entry_ = kNoEntry;
  device_ = nullptr;
}

void I2cBus::clear_log() {
  // A transaction in progress stays, as the first entry: the bus goes on filling it.
  if (entry_ < log_.size()) {
    I2cTransaction open = std::move(log_[entry_]);
    log_.clear();
    log_.push_back(std::move(open));
    entry_ = 0;
  } else {
    log_.clear();
  }
}

void I2cBus::clear() {
  devices_.fill(nullptr);
  device_ = nullptr;
  log_.clear();
  entry_ = kNoEntry;
  logging_ = true;
  hang_at_ = kNever;
  held_ = false;
}

}  // namespace board_host
