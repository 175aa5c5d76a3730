#include "saml21_model/chip.h"

#include "board/registers.h"

namespace board_host {

Chip::Chip(bool host_blocks) {
  auto block = [&](const void* b) { return host_blocks ? b : nullptr; };
  kernel.attach(tc0, block(&TC0));
  kernel.attach(wdt, block(&WDT));
  kernel.attach(nvmctrl, block(&NVMCTRL));
  kernel.attach(gclk, block(&GCLK));
  kernel.attach(mclk, block(&MCLK));
  kernel.attach(nvic, block(&NVIC));
  kernel.attach(pins);
  kernel.attach(pm);
  kernel.attach(oscctrl);
  kernel.attach(osc32kctrl);
  kernel.attach(port);
  kernel.attach(usart);
  kernel.attach(i2cm);
  gclk.set_sources(oscctrl, osc32kctrl);
  clocks.listen([this] {
    tc0.clock_changed();  // counts at its channel's rate
    usart.clock_changed();
    i2cm.clock_changed();
  });
  port.on_mux_change([this] {
    usart.pins_changed();
    i2cm.pins_changed();
  });
  kernel.clear_units();
}

Chip& chip() {
  // Never destroyed: the firmware's thread may still use it while the process exits.
  static Chip* const c = new Chip(true);
  return *c;
}

}  // namespace board_host
