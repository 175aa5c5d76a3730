// Memory and test operations of the device, split into requests that fit its frames.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <bitset>
#include <functional>
#include <string>
#include <vector>

#include "impact/config_map.h"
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
  // configuration reload on the device. A request that leaves a value in the map which that
  // reload replaces makes the device save once more after its answer; the next request waits
  // for that save, since the device is deaf while it lasts. Writes into the checked fields
  // read the map first when it is not known yet.
  Status write(uint32_t addr, const std::vector<uint8_t>& data, std::string& error,
               const Progress& progress = nullptr);
  Status test(uint8_t action, uint8_t value, std::string& error);

  Link& link() { return link_; }

 private:
  Status one(const std::vector<uint8_t>& frame, const std::string& what, frames::Response& r,
             std::string& error);
  // Bytes of the map as the device holds them, where known_ says so.
  void learn(uint32_t addr, const uint8_t* p, size_t n);
  Link& link_;
  config::Map map_{};
  std::bitset<config::kMapSize> known_;
};

// "1 byte", "2 bytes".
std::string plural(size_t n, const std::string& word);

// An address as messages and dumps show it: "0x258".
std::string hex_addr(uint32_t a);

// Addresses (at most eight) where `have` differs from `want`, and how many there are.
size_t differences(const std::vector<uint8_t>& have, const std::vector<uint8_t>& want,
                   uint32_t base, std::string& where);

// Differing stretches of `want` against `have`, merged where the gap costs less than a new
// frame, each at most one write request long: (address, length) pairs.
std::vector<std::pair<uint32_t, size_t>> diff_spans(const std::vector<uint8_t>& have,
                                                    const std::vector<uint8_t>& want,
                                                    uint32_t base = 0);

}  // namespace impact::cfg
