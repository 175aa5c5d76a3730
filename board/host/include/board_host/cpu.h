// A CPU other than the firmware's thread, running a program on the board's chip: the chip
// emulator runs the chip image on it. Board hands it power and time (Board::set_cpu).
#pragma once

#include <stdint.h>

#include "saml21_model/cycles.h"

namespace board_host {

class Cpu {
 public:
  // Starts the program from its reset (power_on: a cold start, RAM unknown).
  virtual void start(bool power_on) = 0;
  // Runs until the kernel's clock reaches t, or a power-off request; events and unit
  // deadlines on the way run as the clock gets to them.
  virtual void run_to(Cycles t) = 0;
  // Bytes of the flash storage area changed in NVMCTRL (offsets into the area).
  virtual void flash_changed(uint32_t offset, uint32_t length) = 0;

 protected:
  ~Cpu() = default;
};

}  // namespace board_host
