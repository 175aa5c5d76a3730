/*
 * Keeps a mode and an output latch for each pin and turns level changes into recorded edges. Each
 * change takes the level first, alters the pin, then lets note_level() compare. There are no
 * registers here, so a register access is reported as a mistake.
 */
#include "saml21_model/pins.h"

#include "board/board.h"
#include "saml21_model/kernel.h"

namespace board_host {

uint32_t Pins::read(uint32_t offset, unsigned size) {
  report(Mistake::kUnclaimedAddress, offset, 0, size, false);
  return 0;
}

void Pins::write(uint32_t offset, uint32_t value, unsigned size) {
  report(Mistake::kUnclaimedAddress, offset, value, size, true);
}

// The caller must take before ahead of its change. Level changes with no output involved, such as
// a new pull on an input, make no edge.
void Pins::note_level(uint32_t pin, int before, bool output_involved) {
  const int after = level(pin);
  if (after == before || !output_involved) {
    return;
  }
  const PinEdge e{now(), pin, after};
  edges_.push_back(e);
  kernel().effect();
  for (auto& fn : edge_fns_) {
    fn(e);
  }
}

void Pins::set_mode(uint32_t pin, uint32_t mode) {
  Pin& p = pins_[pin];
  const int before = level(pin);
  // A pin that leaves OUTPUT can still make an edge.
  const bool was_output = p.mode == OUTPUT;
  const uint32_t old_mode = p.mode;
  const int old_out = p.out;
  p.mode = mode;
  // The pull direction comes from the output latch, as on the SAM L21 PORT.
  if (mode == INPUT_PULLUP) {
    p.out = 1;
  } else if (mode == INPUT_PULLDOWN) {
    p.out = 0;
  }
  if (old_mode != p.mode || old_out != p.out) {
    kernel().effect();
  }
  note_level(pin, before, was_output || mode == OUTPUT);
}

void Pins::set_level(uint32_t pin, uint32_t level_value) {
  Pin& p = pins_[pin];
  const int before = level(pin);
  const int out = level_value != LOW ? 1 : 0;
  if (p.out != out) {
    p.out = out;
    kernel().effect();
  }
  note_level(pin, before, p.mode == OUTPUT);
}

void Pins::reset() {
  for (uint32_t i = 0; i < kCount; ++i) {
    const int before = level(i);
    const bool was_output = pins_[i].mode == OUTPUT;
    pins_[i].mode = 0;
    pins_[i].out = 0;
    note_level(i, before, was_output);
  }
}

// Unlike reset(), this makes no edges.
void Pins::clear() {
  edge_fns_.clear();
  pins_ = {};
  edges_.clear();
}

}  // namespace board_host
