// The simulated SAML21 as a set of units on one kernel, with the two wires. The PC board holds
// one (board_host::chip()) and drives it from the firmware's thread; a chip emulator drives the
// same units by address from its own core.
#pragma once

#include "saml21_model/core/nvic.h"
#include "saml21_model/i2c_bus.h"
#include "saml21_model/kernel.h"
#include "saml21_model/pins.h"
#include "saml21_model/uart_line.h"
#include "saml21_model/units/gclk.h"
#include "saml21_model/units/mclk.h"
#include "saml21_model/units/nvmctrl.h"
#include "saml21_model/units/oscillators.h"
#include "saml21_model/units/port.h"
#include "saml21_model/units/sercom.h"
#include "saml21_model/units/tc0.h"
#include "saml21_model/units/wdt.h"

namespace board_host {

struct Chip {
  // host_blocks: the PC board's register objects of board/registers.h (TC0, WDT, ...) reach
  // their units too, and the write log keys by them.
  explicit Chip(bool host_blocks);

  Kernel kernel;
  // Who hears of a clock that may have moved (TC0, the SERCOMs, and the CPU that runs from
  // generator 0).
  ClockTree clocks;
  // The units, in the order the kernel serves a tie of deadlines.
  Tc0 tc0{gclk};
  Wdt wdt;
  Nvmctrl nvmctrl;
  Gclk gclk{clocks};
  Mclk mclk{clocks, gclk};
  NvicUnit nvic;
  Pins pins;
  Osc32kctrl osc32kctrl{clocks};
  Oscctrl oscctrl{clocks, osc32kctrl, gclk};
  Pm pm;
  Port port{pins};
  // The wires.
  I2cBus i2c{kernel};
  UartLine uart{kernel};
  // The SERCOMs at register level, for a CPU that runs the chip code; the PC board's firmware
  // reaches the same wires through its Serial and Wire services and leaves these idle.
  SercomUsart usart{uart, port, gclk};
  SercomI2cm i2cm{i2c, port, gclk};
};

// The PC board's chip.
Chip& chip();

}  // namespace board_host
