// One request at a time over the serial link, with the device's recovery rules: after a
// "fallo check:" line, a damaged response or no response, the device still holds the bytes it
// received and drops them only after more than 3 s without a new byte, so the link stays
// silent that long before it retries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "impact/frames.h"
#include "serial_port.h"

namespace impact::cfg {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

struct LinkOptions {
  Millis timeout{1000};  // per attempt, from the last byte sent
  int retries = 2;       // attempts after the first
  Millis quiet{3300};    // silence before a retry; the device drops its buffer after 3000 ms
  // Notes about retries, for the user; may be empty.
  std::function<void(const std::string&)> note;
  // Asked between reads: true ends the work at once (a signal); may be empty.
  std::function<bool()> stop;
};

class Link {
 public:
  Link(SerialPort& port, LinkOptions options) : port_(port), opt_(std::move(options)) {}

  // Sends `frame` and waits for the response to it (same command, subcommand and position).
  // False when every attempt failed; `error` then says what was tried and what went wrong.
  bool exchange(const std::vector<uint8_t>& frame, frames::Response& out, std::string& error);

  // Sends "@DBG" and returns the state the device reports: 1 on, 0 off, -1 no answer. Stays
  // silent afterwards until the device has dropped the command from its buffer.
  int toggle_debug(std::string& error);

  // Reads for `duration` (forever when negative) or until `stop` returns true, handing each
  // piece of console text to `sink`; response frames are left out.
  bool monitor(Millis duration, const std::function<bool()>& stop,
               const std::function<void(const std::string&)>& sink, std::string& error);

  // Keeps reading (console text is kept) until nothing has arrived for `silence`; false if the
  // port failed or a stop was asked for.
  bool wait_silence(Millis silence, std::string& error);

  // Console text seen so far and not yet taken.
  std::string take_text();
  int attempts_made() const { return attempts_; }

 private:
  // Reads until `deadline` or until `done` says so after new input. False if the port failed
  // or a stop was asked for (interrupted_).
  bool pump(Clock::time_point deadline, const std::function<bool()>& done);
  bool send(const std::vector<uint8_t>& bytes, std::string& error);
  void wait_quiet();
  // Says why a retry comes, and how much silence comes first when there is any to wait.
  void note_retry(int attempt, const std::string& why);
  std::string lost() const;

  SerialPort& port_;
  LinkOptions opt_;
  frames::StreamParser parser_;
  std::string text_;
  std::vector<frames::Response> responses_;
  size_t bad_seen_ = 0;
  Clock::time_point last_sent_{};
  int attempts_ = 0;
  bool interrupted_ = false;
};

}  // namespace impact::cfg
