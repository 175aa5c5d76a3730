// Accounting of the shared board code's calls on the simulated board: each charges CPU time
// and is a point where due interrupts run.
#pragma once

#include <stdint.h>

#include "board_detail.h"

namespace board {
namespace detail {

// value: what the call returns to the firmware (or the byte it queued).
void note_call(Call call, int value);

// The board's clock as the calls see it, so that the many small calls of a data read cost a
// few instructions: while the pass needs no record and nothing comes due within the call's
// cycles, the call only adds them.
struct CallClock {
  uint64_t* now;
  const uint64_t* due;
  const bool* attention;    // an interrupt may have to run first
  const bool* pass_effect;  // the pass is no longer recorded
  uint64_t cycles[6];       // by Call
};
extern const CallClock* call_clock;

inline void count_call(Call call, int value) {
  const CallClock* c = call_clock;
  const uint64_t t = *c->now + c->cycles[static_cast<unsigned>(call)];
  if (t < *c->due && !*c->attention && *c->pass_effect) {
    *c->now = t;
    return;
  }
  note_call(call, value);
}

}  // namespace detail
}  // namespace board
