// The board's pin lines: the mode and output latch the firmware sets, the level an outside
// device drives, and the log of output edges. A unit without registers so far: the PC board
// sets pins through its pin services.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <vector>

#include "saml21_model/cycles.h"
#include "saml21_model/unit.h"

namespace board_host {

struct PinEdge {
  Cycles time = 0;
  uint32_t pin = 0;
  int level = 0;
};

class Pins final : public Unit {
 public:
  static constexpr uint32_t kCount = 32;

  Pins() : Unit("PORT", 0, 0) {}
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  // The firmware's side (modes and levels as in board/board.h).
  void set_mode(uint32_t pin, uint32_t mode);
  void set_level(uint32_t pin, uint32_t level);
  int level(uint32_t pin) const {
    const Pin& p = pins_[pin];
    if (p.mode == 1) {  // OUTPUT
      return p.out;
    }
    if (p.driven >= 0) {
      return p.driven;
    }
    return p.mode == 2 ? 1 : 0;  // INPUT_PULLUP
  }
  uint32_t mode(uint32_t pin) const { return pins_[pin].mode; }

  // An outside device drives a level (-1 releases the pin: pulls apply).
  void drive(uint32_t pin, int level) { pins_[pin].driven = level < 0 ? -1 : (level != 0 ? 1 : 0); }

  const std::vector<PinEdge>& edges() const { return edges_; }
  void on_edge(std::function<void(const PinEdge&)> fn) { edge_fns_.push_back(std::move(fn)); }

  // A chip reset: every pin back to an input without pull (driven levels stay).
  void reset() override;
  // A fresh simulation: nothing driven, no edges, no callbacks.
  void clear() override;

 private:
  struct Pin {
    uint32_t mode = 0;
    int out = 0;
    int driven = -1;
  };
  // Logs an edge when a change moves the level of a pin that is or was an output.
  void note_level(uint32_t pin, int before, bool output_involved);

  std::array<Pin, kCount> pins_{};
  std::vector<PinEdge> edges_;
  std::vector<std::function<void(const PinEdge&)>> edge_fns_;
};

}  // namespace board_host
