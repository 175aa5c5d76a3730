// What runs the program on the board's chip. Board drives whichever CPU it has through this
// interface alone, with no question of which one it is: the PC board's firmware thread (the
// firmware as a loaded module, the default) or the chip emulator's core running the chip
// image (Board::set_cpu). Board hands it power and time.
#pragma once

#include <stdint.h>

#include "saml21_model/cycles.h"

namespace board_host {

class Cpu {
 public:
  // Becomes the board's CPU: takes over the wires and mistake reports it needs.
  virtual void attached() {}
  // Starts the program from its reset (power_on: a cold start, RAM unknown).
  virtual void start(bool power_on) = 0;
  // Runs until the kernel's clock reaches t (the kernel's limit), or a power-off request;
  // events and unit deadlines on the way run as the clock gets to them.
  virtual void run_to(Cycles t) = 0;
  // The power has just been cut, from the controlling thread or from an event: the CPU stops
  // at its next boundary.
  virtual void power_cut() {}
  // Bytes of the flash storage area changed in NVMCTRL (offsets into the area).
  virtual void flash_changed(uint32_t offset, uint32_t length) = 0;

 protected:
  ~Cpu() = default;
};

}  // namespace board_host
