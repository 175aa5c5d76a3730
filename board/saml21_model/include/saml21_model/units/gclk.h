// The generic clock controller: generators (written with their synchronisation) from the
// oscillators, and peripheral channels from the generators, enabled with a read-back delay. A
// channel's generator may change only while the channel is off.
#pragma once

#include <array>

#include "board/chip_map.h"
#include "saml21_model/table_unit.h"

namespace board_host {

class ClockTree;
class Oscctrl;
class Osc32kctrl;

class Gclk final : public TableUnit {
 public:
  static constexpr uint32_t kBase = board::chip_map::base(board::chip_map::GCLK);
  static constexpr unsigned kChannels = 36;
  static constexpr unsigned kGenerators = 9;

  explicit Gclk(ClockTree& clocks);
  // The oscillators the generators run from.
  void set_sources(const Oscctrl& osc, const Osc32kctrl& osc32k) {
    osc_ = &osc;
    osc32k_ = &osc32k;
  }
  void reset() override;
  // Whether channel `id` runs, and on which generator.
  bool enabled(unsigned id) const { return channels_[id].chen; }
  unsigned generator(unsigned id) const { return channels_[id].value & 0xF; }
  // The rate of generator `gen` from its source and divider (0 while it stands), and of
  // channel `id` (0 while it is off or its generator stands).
  uint32_t generator_hz(unsigned gen) const;
  uint32_t channel_hz(unsigned id) const { return enabled(id) ? generator_hz(generator(id)) : 0; }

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
  ClockTree& clocks_;
  const Oscctrl* osc_ = nullptr;
  const Osc32kctrl* osc32k_ = nullptr;
};

}  // namespace board_host
