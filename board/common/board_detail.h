// Notes from the shared board code to the backend. The chip needs none of them (the weak
// default does nothing); the simulated board charges CPU time for the call and treats it as a
// point where due interrupts run.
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

// value: what the call returns to the firmware (or the byte it queued).
void note_call(Call call, int value);

}  // namespace detail
}  // namespace board
