// PORT group A, on its APB address (the chip emulator maps the single-cycle IOBUS alias onto
// it too). The board's pin lines (Pins, by board pin number) follow the registers, so edges,
// levels driven from outside (INT1) and the waveforms are the same as on the PC build, whose
// firmware drives the pins through its services instead.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "saml21_model/table_unit.h"

namespace board_host {

class Pins;

class Port final : public TableUnit {
 public:
  explicit Port(Pins& pins);
  void reset() override;
  // The peripheral function a pin is multiplexed to (0 = A ...), or -1 while it is a plain pin.
  int function(uint32_t pa) const;
  // Called after a write that may change the multiplexing (PMUX, WRCONFIG): the pads of an
  // enabled SERCOM must keep carrying what its CTRLA says.
  void on_mux_change(std::function<void()> fn) { mux_fn_ = std::move(fn); }

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  void update();  // the board's pin lines follow the registers
  int level(uint32_t pa) const;
  Pins& pins_;
  std::vector<RegInfo> table_;
  std::function<void()> mux_fn_;
  uint32_t dir_ = 0;
  uint32_t out_ = 0;
  uint8_t pmux_[16] = {};
  uint8_t pincfg_[32] = {};
};

}  // namespace board_host
