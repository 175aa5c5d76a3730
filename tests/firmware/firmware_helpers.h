// Shared pieces of the device tests: the factory configuration, flash images holding a given
// configuration, tick alignment and firmware-state access by name.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "device.h"

namespace impact_test {

// Flash operations of one commit: the copy's five rows and 17 pages, then the primary's.
constexpr uint32_t kCommitRowErases = 10;
constexpr uint32_t kCommitPageWrites = 34;

// Configuration bytes 0..20 as the factory stores them.
inline const std::vector<uint8_t> kFactoryConfig = {1,   3,  1, 30, 0, 100, 10, 0,   1, 50, 0,
                                                    100, 10, 0, 2,  0, 45,  0,  100, 0, 0};

inline std::string banner() {
  const std::string stars(60, '*');
  return stars + "\r\n\t\tSensor de impactos\r\n\tHw 1\tFw 1.0\r\n" + stars + "\r\n";
}

// A flash area as a commit leaves it, with `config` at data bytes 0.. and `fill` in the rest
// of the 1024 data bytes.
inline board_host::FlashArea committed_area(const std::vector<uint8_t>& config,
                                            uint8_t fill = 0x00) {
  board_host::FlashArea a;
  a.fill(0xFF);
  for (size_t i = 0; i < 1024; ++i) {
    a[i] = i < config.size() ? config[i] : fill;
  }
  a[1024] = 0x01;
  a[1025] = a[1026] = a[1027] = 0x00;
  a[1028] = 0x55;
  a[1029] = 0xDA;
  a[1030] = 0xBA;
  a[1031] = 0x00;
  return a;
}

// The factory configuration with one byte changed.
inline std::vector<uint8_t> factory_with(size_t address, uint8_t value) {
  std::vector<uint8_t> c = kFactoryConfig;
  c.at(address) = value;
  return c;
}

// Runs until just after a millisecond tick: the next one is due about kTick later.
inline void align_to_tick(Device& d) {
  volatile uint8_t& c10 = d.fw<volatile uint8_t>("cacciones_cada_10ms");
  const uint8_t before = c10;
  d.run_until_true([&] { return c10 != before; }, 2 * kTick, 50);
}

}  // namespace impact_test
