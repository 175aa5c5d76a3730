// The generic clock controller: peripheral channels enabled with a read-back delay.
#pragma once

#include <array>
#include <functional>

#include "board_host/unit.h"

namespace board_host {

class Gclk final : public Unit {
 public:
  static constexpr uint32_t kBase = 0x40001800;
  static constexpr unsigned kChannels = 36;

  Gclk();
  void reset() override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  // Whether channel `id` runs, and on which generator.
  bool enabled(unsigned id) const { return channels_[id].chen; }
  unsigned generator(unsigned id) const { return channels_[id].value & 0xF; }
  // Called when a channel's enable takes effect.
  void on_channel_change(std::function<void(unsigned id)> fn) { change_fn_ = std::move(fn); }

 private:
  struct Channel {
    uint32_t value = 0;  // as written
    bool chen = false;   // as it reads back
    Cycles settle_at = 0;
  };
  uint8_t ctrla_ = 0;
  std::array<uint32_t, 9> genctrl_{};
  std::array<Channel, kChannels> channels_{};
  std::function<void(unsigned)> change_fn_;
};

}  // namespace board_host
