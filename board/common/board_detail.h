// Calls of the shared board code that a backend may account for (board/calls.h of the
// backend: the simulated board charges CPU time for them, the chip does nothing).
#pragma once

#include <stdint.h>

namespace board {
namespace detail {

enum class Call : uint8_t {
  kUartAvailable,
  kUartRead,
  kWireBeginTransmission,
  kWireWrite,
  kWireAvailable,
  kWireRead,
};

}  // namespace detail
}  // namespace board
