// A minimal program for bringing up the chip build without the firmware: a banner, the LEDs
// blinking, and an echo of the serial line.
#include "board/board.h"
#include "board/flash_area.h"
#include "board/registers.h"

BOARD_FLASH_AREA uint8_t standin_flash_area[1280] = {};
BOARD_FLASH_COPY_AREA uint8_t standin_flash_copy[1280] = {};

namespace {

void say(const char* text) {
  while (*text != '\0') {
    Serial1.write(static_cast<uint8_t>(*text++));
  }
}

}  // namespace

extern "C" void setup() {
  pinMode(6, OUTPUT);
  pinMode(7, OUTPUT);
  Serial1.begin(38400);
  say("impacto stand-in\r\n");
}

extern "C" void loop() {
  const bool on = (millis() / 500) % 2 != 0;
  digitalWrite(6, on ? HIGH : LOW);
  digitalWrite(7, on ? LOW : HIGH);
  while (!Serial1.rx.empty()) {
    Serial1.write(static_cast<uint8_t>(Serial1.rx.pop()));
  }
}

extern "C" void TC0_Handler() {
  TC0.INTFLAG = board::TC_INT_MC0;
}
extern "C" void WDT_Handler() {
  WDT.INTFLAG = board::WDT_INT_EW;
}
