// The readable run log (--events): one line per event, "<seconds> s  <what happened>", and
// the decoding of the frames both sides send.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "duration.h"
#include "impact/frames.h"

namespace impact_sim {

class EventLog {
 public:
  explicit EventLog(std::ostream& out) : out_(out) {}
  void line(Cycles t, const std::string& text);
  void flush() { out_.flush(); }

 private:
  std::ostream& out_;
};

// One-line descriptions of what the PC sent and what the device answered.
std::string describe_request(const std::vector<uint8_t>& frame);
std::string describe_response(const impact::frames::Response& r);
std::string hex_bytes(const uint8_t* p, size_t n);

// Picks request frames ("@IMP" with length and CRC) and the "@DBG" command out of the bytes
// that reach the device, the way its receiver frames them: a frame starts at '@'.
class RequestScanner {
 public:
  // Appends to *out each frame or command that `b` completes, and bytes held that cannot become
  // one (a wrong header, or 3 s of silence as the device's receiver would drop them).
  void feed(Cycles t, uint8_t b, std::vector<std::vector<uint8_t>>* out);

 private:
  std::vector<uint8_t> buf_;
  Cycles last_ = 0;
};

}  // namespace impact_sim
