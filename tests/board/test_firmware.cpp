// A small firmware for the board's own tests: it sets up the peripherals the way the real
// firmware does and then behaves as the test's `scenario` asks (set before setup runs).
#include "board/board.h"
#include "board/flash.h"
#include "board/interrupt_lock.h"
#include "board/registers.h"

BOARD_FLASH_AREA uint8_t eeprom_flash_area[1280] = {};
BOARD_FLASH_COPY_AREA uint8_t eeprom_flash_copy[1280] = {};

extern "C" {
int scenario = 0;
uint32_t boot_marker = 7;  // a test changes it and looks for 7 again after a restart
volatile uint32_t ticks = 0;
volatile uint32_t early_warnings = 0;
volatile uint32_t ticks_inside_warning = 0;
volatile uint32_t nvm_interrupts = 0;
char order[16] = {};
volatile uint32_t order_len = 0;
// The alarms' flags, by the names the board reads the alarms' state from (the tick's cost and
// the bus's timing follow it); a test sets them.
volatile uint8_t cimpacto_grave = 0;
volatile uint8_t cimpacto_leve = 0;
}

enum Scenario {
  kIdle = 0,        // kicks the watchdog, re-applies pin modes, nothing else
  kNoKick = 1,      // stops kicking after setup: the watchdog restarts the device
  kBusy = 2,        // prints, toggles a pin from the tick, polls I2C, echoes serial input
  kSlowWarning = 3  // the early-warning handler runs for 3 ms
};

namespace {

void note(char c) {
  if (order_len < sizeof(order)) {
    order[order_len] = c;
    order_len = order_len + 1;
  }
}

void start_tc0(uint16_t cc) {
  NVIC.ICER = 1u << board::TC0_IRQn;
  NVIC.ICPR = 1u << board::TC0_IRQn;
  board::nvic_set_priority(NVIC, board::TC0_IRQn, 1);
  TC0.INTFLAG = board::TC_INT_MC0;
  GCLK.PCHCTRL[board::GCLK_PCHCTRL_ID_TC0] = board::GCLK_PCHCTRL_CHEN;
  while ((GCLK.PCHCTRL[board::GCLK_PCHCTRL_ID_TC0] & board::GCLK_PCHCTRL_CHEN) == 0) {
  }
  TC0.CTRLA &= ~board::TC_CTRLA_ENABLE;
  while (TC0.SYNCBUSY != 0) {
  }
  TC0.CTRLA = board::TC_CTRLA_SWRST;
  while (TC0.SYNCBUSY != 0) {
  }
  while ((TC0.CTRLA & board::TC_CTRLA_SWRST) != 0) {
  }
  TC0.CTRLA = 0;  // prescaler 1
  while (TC0.SYNCBUSY != 0) {
  }
  TC0.WAVE = board::TC_WAVE_WAVEGEN_MFRQ;
  while (TC0.SYNCBUSY != 0) {
  }
  TC0.CC[0] = cc;
  while (TC0.SYNCBUSY != 0) {
  }
  TC0.INTENSET = board::TC_INT_MC0;
  TC0.CTRLA |= board::TC_CTRLA_ENABLE;
  while (TC0.SYNCBUSY != 0) {
  }
  NVIC.ISER = 1u << board::TC0_IRQn;
}

void start_wdt(uint8_t period) {
  MCLK.APBAMASK |= board::MCLK_APBAMASK_WDT;
  if ((WDT.CTRLA & board::WDT_CTRLA_ALWAYSON) != 0) {
    return;
  }
  WDT.CTRLA &= static_cast<uint8_t>(~board::WDT_CTRLA_ENABLE);
  while ((WDT.SYNCBUSY & board::WDT_SYNCBUSY_ENABLE) != 0) {
  }
  WDT.CONFIG = period;
  WDT.EWCTRL = static_cast<uint8_t>(period - 1);  // early warning half-way
  WDT.CTRLA |= board::WDT_CTRLA_ENABLE;
  while ((WDT.SYNCBUSY & board::WDT_SYNCBUSY_ENABLE) != 0) {
  }
  WDT.INTENSET = board::WDT_INT_EW;
  NVIC.ISER = 1u << board::WDT_IRQn;
  board::nvic_set_priority(NVIC, board::WDT_IRQn, 3);
}

void kick() {
  if ((WDT.SYNCBUSY & board::WDT_SYNCBUSY_CLEAR) == 0) {
    WDT.CLEAR = board::WDT_CLEAR_KEY;
  }
}

uint32_t last_print = 0;
uint32_t last_poll = 0;

}  // namespace

extern "C" void TC0_Handler() {
  TC0.INTFLAG = board::TC_INT_MC0;
  ticks = ticks + 1;
  note('T');
  if (scenario == kBusy && ticks % 100 == 0) {
    digitalWrite(9, (ticks / 100) % 2);
  }
}

extern "C" void WDT_Handler() {
  WDT.INTFLAG = board::WDT_INT_EW;
  early_warnings = early_warnings + 1;
  note('W');
  if (scenario == kSlowWarning) {
    const uint32_t t0 = ticks;
    const uint32_t m0 = millis();
    while (millis() - m0 < 3) {
    }
    ticks_inside_warning = ticks - t0;
  }
}

// Once per enable of READY: the level would take it again at once.
extern "C" void NVMCTRL_Handler() {
  NVMCTRL.INTFLAG = board::NVMCTRL_INTFLAG_ERROR;
  NVMCTRL.INTENCLR = board::NVMCTRL_INTFLAG_READY;
  nvm_interrupts = nvm_interrupts + 1;
  note('N');
}

extern "C" void setup() {
  pinMode(8, OUTPUT);
  pinMode(9, OUTPUT);
  pinMode(22, INPUT_PULLUP);
  pinMode(17, INPUT_PULLDOWN);
  Serial1.begin(38400);
  Wire.begin();
  start_tc0(8000);
  start_wdt(8);  // 2 s
  kick();
  Serial1.println("boot");
}

extern "C" void loop() {
  if (scenario != kNoKick) {
    kick();
  }
  pinMode(8, OUTPUT);
  pinMode(9, OUTPUT);
  if (scenario != kBusy) {
    return;
  }
  const uint32_t now = millis();
  if (now - last_print >= 250) {
    last_print = now;
    Serial1.print("t=");
    Serial1.println(static_cast<unsigned long>(now));
  }
  if (now - last_poll >= 50) {
    last_poll = now;
    if (Wire.requestFrom(0x53, 2) == 2) {
      Serial1.print(Wire.read(), 16);
      Serial1.println(Wire.read(), 16);
    }
  }
  while (Serial1.available() > 0) {
    Serial1.write(static_cast<uint8_t>(Serial1.read()));
  }
  digitalWrite(8, digitalRead(17));
}
