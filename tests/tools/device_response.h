// A response frame as the device sends it, for the fake devices of the tool tests.
#pragma once

#include <stdint.h>

#include <vector>

#include "impact/frames.h"

namespace impact_tool_test {

inline std::vector<uint8_t> device_response(uint8_t cmd, uint8_t sub, uint32_t pos, uint8_t result,
                                            const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> b = {'#',
                            'I',
                            'M',
                            'P',
                            static_cast<uint8_t>(13 + data.size()),
                            cmd,
                            sub,
                            static_cast<uint8_t>(pos >> 16),
                            static_cast<uint8_t>(pos >> 8),
                            static_cast<uint8_t>(pos),
                            result};
  b.insert(b.end(), data.begin(), data.end());
  return impact::frames::with_crc(b);
}

}  // namespace impact_tool_test
