// A whole simulated device for tests: the simulated board running the real firmware, an
// optional ADXL345 model on its bus, a PC on its serial line (frames out, response frames and
// console text back), and read access to the firmware's globals.
//
// The board is one per process; a Device takes it over for its lifetime, starting from a
// blank flash area (1280 bytes of 0x00, as a freshly programmed chip) unless told otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_host/board.h"
#include "impact/frames.h"
#include "sim/acceleration.h"
#include "sim/adxl345_model.h"

namespace impact_test {

using board_host::Cycles;
using impact::frames::Response;

constexpr Cycles kTick = 8001;  // cycles of one millisecond tick
// The accelerometer start sequence on the bus: INT_SOURCE read (2 transactions), nine writes,
// and the read-back of the eight registers written (2 each) when it finds them as written; a
// silent chip ends the read-back at its first register.
constexpr size_t kStartSequenceTransactions = 27;
constexpr size_t kSilentStartSequenceTransactions = 13;

class Device {
 public:
  Device();
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  board_host::Board& board() { return board_; }

  // ---- set-up, before start()
  // Puts an ADXL345 model on the bus, following the board's power, fed by `accel`.
  sim::Adxl345Model& attach_accelerometer(sim::Acceleration accel = sim::Acceleration::rest());
  sim::Adxl345Model* accelerometer() { return adxl_.get(); }
  // Flash area content for the next power-on.
  void set_flash(const board_host::FlashArea& area);
  void set_flash(uint8_t fill);

  // ---- power and time
  void start();  // power-on; also the origin of since_start()
  // start(), then runs until setup() has ended: its last step, the accelerometer start
  // sequence, has gone out on the bus (kStartSequenceTransactions). A blank memory takes a while
  // here: its factory configuration is committed to flash first.
  void start_and_settle();
  void stop();  // power cut
  Cycles now() const { return board_.now(); }
  Cycles start_time() const { return start_time_; }  // of the last start, restarts included
  Cycles since_start() const { return board_.now() - start_time_; }
  void run_for(Cycles d) { run_until(board_.now() + d); }
  void run_ms(double ms) { run_for(static_cast<Cycles>(ms * 8000.0)); }
  void run_until(Cycles t);
  // Runs until pred() holds, checking every `step`; false when `limit` passed first.
  bool run_until_true(const std::function<bool()>& pred, Cycles limit, Cycles step = 800);

  // ---- the PC side of the serial line
  void send(const std::vector<uint8_t>& bytes);
  void send(const std::string& text);
  // Sends a request and runs until its response has arrived (or timeout_ms passed).
  // The default covers a write: its commit keeps the device busy for about 115 ms.
  std::optional<Response> request(const std::vector<uint8_t>& frame, double timeout_ms = 250);
  // Runs until a response frame has arrived or timeout_ms passed.
  std::optional<Response> wait_response(double timeout_ms = 250);
  // Parser events so far (frames and text), in arrival order, and the text not yet taken.
  std::optional<impact::frames::StreamParser::Event> pop_event();
  std::string take_text();
  // Every byte the device has sent since this Device took the board, raw.
  std::string output() const;
  // Bytes sent since the last start (power-on or watchdog restart).
  std::string output_since_start() const;

  // ---- firmware globals (by symbol name) and calls in the device's main context
  void* symbol(const char* name);
  template <typename T>
  T& fw(const char* name) {
    return *static_cast<T*>(symbol(name));
  }
  template <typename F>
  F* fw_function(const char* mangled_name) {
    return reinterpret_cast<F*>(symbol(mangled_name));
  }
  // Runs fn as main-context code. Changes of firmware state that the main cycle must act on
  // belong in here: the board may leap over passes that looked as if they changed nothing,
  // up to its next event, and would not notice a plain write from the test in between.
  void in_device(const std::function<void()>& fn);

  // ---- pins
  // Output edges on `pin` since this Device took the board (or since `from`).
  std::vector<board_host::PinEdge> edges(uint32_t pin, Cycles from = 0) const;

 private:
  void pump();  // moves new serial output into the parser

  board_host::Board& board_;
  std::unique_ptr<sim::Adxl345Model> adxl_;
  impact::frames::StreamParser parser_;
  size_t serial_mark_ = 0;  // serial_output() index where this Device began
  size_t serial_fed_ = 0;   // index fed to the parser
  size_t start_mark_ = 0;   // index at the last start
  size_t edge_mark_ = 0;
  Cycles start_time_ = 0;
};

// Bytes of a string literal, for frames and comparisons.
std::vector<uint8_t> bytes(const std::string& s);

}  // namespace impact_test
