#include "watchdog.h"

#include "board/registers.h"

volatile bool wdt_flag = false;

void wdt_enable(wdt_period period) {
  board::Wdt& wdt = WDT;
  // The bus clock first, or the watchdog's registers cannot be reached.
  MCLK.APBAMASK |= board::MCLK_APBAMASK_WDT;
  if ((wdt.CTRLA & board::WDT_CTRLA_ALWAYSON) != 0) {
    return;  // locked on: period and interrupt stay as they were
  }
  wdt.CTRLA &= static_cast<uint8_t>(~board::WDT_CTRLA_ENABLE);
  while ((wdt.SYNCBUSY & board::WDT_SYNCBUSY_ENABLE) != 0) {
  }
  wdt.CTRLA &= static_cast<uint8_t>(~board::WDT_CTRLA_WEN);
  while ((wdt.SYNCBUSY & board::WDT_SYNCBUSY_WEN) != 0) {
  }
  wdt.CONFIG = period;  // PER = period, WINDOW = 0
  wdt.EWCTRL = period;
  wdt.CTRLA |= board::WDT_CTRLA_ENABLE;
  while ((wdt.SYNCBUSY & board::WDT_SYNCBUSY_ENABLE) != 0) {
  }
  wdt.INTENSET = board::WDT_INT_EW;
  board::Nvic& nvic = NVIC;
  nvic.ISER = 1u << board::WDT_IRQn;
  board::nvic_set_priority(nvic, board::WDT_IRQn, 3);
}

void wdt_reset() {
  board::Wdt& wdt = WDT;
  if ((wdt.SYNCBUSY & board::WDT_SYNCBUSY_CLEAR) != 0) {
    return;
  }
  wdt.CLEAR = board::WDT_CLEAR_KEY;
}

extern "C" void WDT_Handler() {
  wdt_flag = true;
  WDT.INTFLAG = board::WDT_INT_EW;
}
