// What the chip image's own code costs, measured on the emulated chip and kept in a generated
// table (src/image_cycles.inc, refreshed by scripts/cycle-table.py): the CPU cycles of each
// function's own code per call, callees excluded and the compiler's arithmetic helpers counted
// in their callers, and the length of the I2C transactions as the image's SERCOM handler
// carries them byte by byte. The PC board charges the firmware's functions as they return and
// their loops' passes as they run (a function without loops of note partly before each call it
// makes), and waits the bus as long as the image does.
#pragma once

#include <stdint.h>

#include <string>

#include "saml21_model/cycles.h"

namespace board_host {

// The name a function is known by on both builds: demangled, without its parameter list, its
// return type or the compiler's clone suffixes, so that the chip's and the PC's symbols of the
// same source function meet ("(anonymous namespace)::tomar_muestra", "TwoWire::write").
std::string function_key(const char* symbol);

// A function's own cycles on the image per call: a fixed part and a part per backward jump taken
// inside its own code (a pass of one of its loops), in 1/256 cycle; the mean over the calls
// measured.
struct FunctionCost {
  Cycles mean;
  Cycles fixed;
  Cycles per_jump_256;
};
// Null when the image has no function of its own by that key (inlined into its callers, whose
// cycles hold it, or never run where it was measured).
const FunctionCost* image_function_cost(const std::string& key);
// The mean per call, or 0.
Cycles image_cycles(const std::string& key);
// Of a function charged per call (no part per loop pass), its own cycles before a call of
// another function of the table, on the mean; 0 when unmeasured. The rest of its mean is due as
// it returns.
Cycles image_segment(const FunctionCost* caller, const FunctionCost* callee);
// Of a function charged piece by piece (one that starts flash commands: when each starts matters
// more than its mean), its own cycles from its entry (before null) or the return of a call of
// `before` to its call of `after` (or its own return, after null); false when the table has
// none.
bool image_piece(const FunctionCost* caller, const FunctionCost* before, const FunctionCost* after,
                 Cycles* cycles);
// Whether the table has the function piece by piece.
bool image_by_pieces(const FunctionCost* caller);

// A function whose own cycles follow the state it finds more than its loops: the tick's
// handler runs each alarm's detector only while that alarm is down, so that its cost drops by
// a quarter while an alarm is up. The state is which of the named bytes (the alarms' flags) are
// non-zero at its entry, bit i for byte i; the table keeps its mean own cycles per state.
struct StateKeyed {
  const char* function;
  const char* bytes[2];
};
// The emulator counts the tick's handler's cycles on its own: it is the one keyed.
inline constexpr StateKeyed kStateKeyed = {"TC0_Handler", {"cimpacto_grave", "cimpacto_leve"}};
// The state of kStateKeyed from the values of its bytes.
inline unsigned state_of(const uint8_t (&values)[2]) {
  return (values[0] != 0 ? 1u : 0u) | (values[1] != 0 ? 2u : 0u);
}
// The image's mean own cycles of the function of `cost` in `state`; false when unmeasured.
bool image_state_cycles(const FunctionCost* cost, unsigned state, Cycles* cycles);

// An I2C transaction on the image, from its start to its stop, as a fixed part and a part per
// data byte (the handler's service of each byte holds the clock).
struct BusTiming {
  Cycles fixed;
  Cycles per_byte;
};
// With `state` the alarms' state at its start (state_of the bytes of kStateKeyed; -1: not
// known): the tick interrupts it for less while an alarm is up.
BusTiming image_bus_timing(bool read, int state);
// The CPU cycles of the image's I2C driver per transaction outside it.
Cycles image_bus_driver_cycles();

}  // namespace board_host
