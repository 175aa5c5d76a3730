/*
 * Runs the firmware on the simulated board for a test and turns its serial output into responses,
 * events and text. The board is one shared instance, so constructing a Device resets it and notes
 * where its own output and pin edges begin. Time moves only when a test asks for it; after each
 * such step the new serial bytes go to the parser, from which the waiting and popping calls take
 * their results. An accelerometer has to be attached before the start to share its time origin.
 */
#include "device.h"

#include <algorithm>

namespace impact_test {

Device::Device() : board_(board_host::Board::instance()) {
  // Time back to 0, logs, callbacks and devices cleared, flash area blank.
  board_.reset_simulation();
  serial_mark_ = serial_fed_ = start_mark_ = board_.serial_output().size();
  edge_mark_ = board_.pin_edges().size();
  // A watchdog restart is a start too: the output of the new start begins here.
  board_.on_reset([this](board_host::ResetCause) {
    start_mark_ = board_.serial_output().size();
    start_time_ = board_.now();
  });
}

Device::~Device() {
  board_.power_off();
  adxl_.reset();
}

// The Device owns the model: the reference is good until the next attach or the end of the Device.
sim::Adxl345Model& Device::attach_accelerometer(sim::Acceleration accel) {
  adxl_ = std::make_unique<sim::Adxl345Model>(board_);
  adxl_->set_acceleration(std::move(accel));
  adxl_->follow_board_power();
  adxl_->attach();
  return *adxl_;
}

void Device::set_flash(const board_host::FlashArea& area) {
  board_.flash_area() = area;
}

void Device::set_flash(uint8_t fill) {
  board_.flash_area().fill(fill);
}

void Device::start() {
  // Time and output mark are taken before power goes on, so the first byte already counts as
  // output of this start.
  start_time_ = board_.now();
  start_mark_ = board_.serial_output().size();
  if (adxl_) {
    adxl_->set_time_origin(start_time_);
  }
  board_.power_on();
}

void Device::start_and_settle() {
  start();
  const size_t before = board_.i2c_log().size();
  const auto& log = board_.i2c_log();
  run_until_true(
      [&] {
        // The size check comes first because the next line indexes the log. The log is held by
        // reference, so it grows as time runs.
        if (log.size() < before + kSilentStartSequenceTransactions) {
          return false;
        }
        // Unanswered, the read-back ends at its first register.
        return !log[before + 11].acked || log.size() >= before + kStartSequenceTransactions;
      },
      board_host::ms(1000));
  run_ms(1);
}

void Device::stop() {
  board_.power_off();
}

void Device::run_until(Cycles t) {
  board_.run_until(t);
  pump();
}

// The condition is tested before time moves and again at the limit: with a limit of 1000 and a
// step of 800, at 0, 800 and 1000 cycles. The step must be above 0, or the loop would not end.
bool Device::run_until_true(const std::function<bool()>& pred, Cycles limit, Cycles step) {
  const Cycles end = board_.now() + limit;
  while (!pred()) {
    if (board_.now() >= end) {
      return false;
    }
    run_until(std::min(end, board_.now() + step));
  }
  return true;
}

void Device::send(const std::vector<uint8_t>& b) {
  board_.serial_send(b.data(), b.size());
}

void Device::send(const std::string& text) {
  board_.serial_send(text);
}

std::optional<Response> Device::request(const std::vector<uint8_t>& frame, double timeout_ms) {
  // A frame of 10 bytes adds 2.605 ms to the timeout.
  send(frame);
  // The request itself takes its byte times on the line before the device can answer.
  return wait_response(timeout_ms + static_cast<double>(frame.size()) * 0.2605);
}

std::optional<Response> Device::wait_response(double timeout_ms) {
  std::optional<Response> r;
  run_until_true(
      [&] {
        // The test itself takes the response out of the parser, so one already waiting is returned
        // without running time, and later ones stay queued.
        r = parser_.pop_response();
        return r.has_value();
      },
      static_cast<Cycles>(timeout_ms * 8000.0), 800);
  // Empty after a timeout.
  return r;
}

std::optional<impact::frames::StreamParser::Event> Device::pop_event() {
  pump();
  return parser_.pop_event();
}

std::string Device::take_text() {
  pump();
  return parser_.take_text();
}

// Reads the board's log, not the parser, so repeated calls give the same text again.
std::string Device::output() const {
  const auto& out = board_.serial_output();
  std::string s;
  for (size_t i = serial_mark_; i < out.size(); ++i) {
    s.push_back(static_cast<char>(out[i].byte));
  }
  return s;
}

std::string Device::output_since_start() const {
  const auto& out = board_.serial_output();
  std::string s;
  for (size_t i = start_mark_; i < out.size(); ++i) {
    s.push_back(static_cast<char>(out[i].byte));
  }
  return s;
}

// The fed position only moves forward, so no byte reaches the parser twice.
void Device::pump() {
  const auto& out = board_.serial_output();
  std::vector<uint8_t> fresh;
  for (; serial_fed_ < out.size(); ++serial_fed_) {
    fresh.push_back(out[serial_fed_].byte);
  }
  if (!fresh.empty()) {
    parser_.feed(fresh);
  }
}

void* Device::symbol(const char* name) {
  return board_.firmware_symbol(name);
}

void Device::in_device(const std::function<void()>& fn) {
  board_.run_in_device(fn);
  pump();
}

std::vector<board_host::PinEdge> Device::edges(uint32_t pin, Cycles from) const {
  std::vector<board_host::PinEdge> r;
  const auto& all = board_.pin_edges();
  for (size_t i = edge_mark_; i < all.size(); ++i) {
    // The start time is board time, not time since the start of the device.
    if (all[i].pin == pin && all[i].time >= from) {
      r.push_back(all[i]);
    }
  }
  return r;
}

std::vector<uint8_t> bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace impact_test
