// The generic clock controller: generators (written with their synchronisation) and peripheral
// channels enabled with a read-back delay. A channel's generator may change only while the
// channel is off.
#pragma once

#include <array>
#include <functional>

#include "board/chip_map.h"
#include "saml21_model/table_unit.h"

namespace board_host {

class Gclk final : public TableUnit {
 public:
  static constexpr uint32_t kBase = board::chip_map::base(board::chip_map::GCLK);
  static constexpr unsigned kChannels = 36;
  static constexpr unsigned kGenerators = 9;

  Gclk();
  void reset() override;
  // Whether channel `id` runs, and on which generator.
  bool enabled(unsigned id) const { return channels_[id].chen; }
  unsigned generator(unsigned id) const { return channels_[id].value & 0xF; }
  // The rate of channel `id` (0 while it is off or its generator stands).
  uint32_t channel_hz(unsigned id) const { return enabled(id) ? generator_hz_(generator(id)) : 0; }
  // Called when a channel's enable takes effect.
  void on_channel_change(std::function<void(unsigned id)> fn) { change_fn_ = std::move(fn); }
  // Who knows the generators' rates. By default generator 0 runs at the kernel's clock and
  // the others stand (the PC board has no oscillators); the chip emulator works them out.
  // An empty function puts the default back.
  void set_generator_rate(std::function<uint32_t(unsigned gen)> fn);

 private:
  using TableUnit::enabled;  // the block's enable (GCLK has none), next to the channels'
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  struct Channel {
    uint32_t value = 0;  // as written
    bool chen = false;   // as it reads back
    Cycles settle_at = 0;
  };
  uint8_t ctrla_ = 0;
  std::array<uint32_t, kGenerators> genctrl_{};
  std::array<Channel, kChannels> channels_{};
  std::function<void(unsigned)> change_fn_;
  std::function<uint32_t(unsigned)> generator_hz_;
};

}  // namespace board_host
