// Memory and test operations of the device, split into requests that fit its frames.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "link.h"

namespace impact::cfg {

enum class Status { kOk, kRefused, kNoLink };

class Device {
 public:
  using Progress = std::function<void(size_t done, size_t total)>;

  explicit Device(Link& link) : link_(link) {}

  // Reads [addr, addr + len) in requests of at most 51 bytes.
  Status read(uint32_t addr, size_t len, std::vector<uint8_t>& out, std::string& error,
              const Progress& progress = nullptr);
  // Writes `data` at `addr` in requests of at most 115 bytes; each one is a flash commit and a
  // configuration reload on the device.
  Status write(uint32_t addr, const std::vector<uint8_t>& data, std::string& error,
               const Progress& progress = nullptr);
  Status test(uint8_t action, uint8_t value, std::string& error);

  Link& link() { return link_; }

 private:
  Status one(const std::vector<uint8_t>& frame, const std::string& what, frames::Response& r,
             std::string& error);
  Link& link_;
};

// "1 byte", "2 bytes".
std::string plural(size_t n, const std::string& word);

// An address as messages and dumps show it: "0x258".
std::string hex_addr(uint32_t a);

// Differing stretches of `want` against `have`, merged where the gap costs less than a new
// frame, each at most one write request long: (address, length) pairs.
std::vector<std::pair<uint32_t, size_t>> diff_spans(const std::vector<uint8_t>& have,
                                                    const std::vector<uint8_t>& want,
                                                    uint32_t base = 0);

}  // namespace impact::cfg
