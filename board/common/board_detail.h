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

// A backend that counts CPU time can show its clock here, so that the many small calls of a
// data read cost a few instructions: while the pass needs no record and nothing comes due
// within the call's cycles, the call only adds them. The chip leaves it null.
struct CallClock {
  uint64_t* now;
  const uint64_t* due;
  const bool* irq_check;    // an interrupt may have to run first
  const bool* pass_effect;  // the pass is no longer recorded
  uint64_t cycles[6];       // by Call
};
extern const CallClock* call_clock;

inline void count_call(Call call, int value) {
  const CallClock* c = call_clock;
  if (c != nullptr) {
    const uint64_t t = *c->now + c->cycles[static_cast<unsigned>(call)];
    if (t < *c->due && !*c->irq_check && *c->pass_effect) {
      *c->now = t;
      return;
    }
  }
  note_call(call, value);
}

}  // namespace detail
}  // namespace board
