/*
 * Gives the board lines their modes on every call, but drives the start levels only when cinicial
 * is 1. A repeated call with 0 therefore leaves outputs and LEDs as other code set them.
 */
#include "setup.h"

#include "board/board.h"

void PinConfig(uint8_t cinicial) {
  pinMode(PIN_SALIDA_LEVE, OUTPUT);
  pinMode(PIN_SALIDA_GRAVE, OUTPUT);
  pinMode(PIN_SALIDA_PERMANENTE, OUTPUT);
  pinMode(PIN_SALIDA_BASCULANTE, OUTPUT);
  pinMode(PIN_LED_7, OUTPUT);
  pinMode(PIN_LED_6, OUTPUT);
  pinMode(PIN_ENTRADA_22, INPUT_PULLUP);
  if (cinicial == 1) {
    digitalWrite(PIN_SALIDA_LEVE, LOW);
    digitalWrite(PIN_SALIDA_GRAVE, LOW);
    digitalWrite(PIN_SALIDA_PERMANENTE, LOW);
    digitalWrite(PIN_SALIDA_BASCULANTE, LOW);
    digitalWrite(PIN_LED_7, HIGH);  // LEDs dark
    digitalWrite(PIN_LED_6, HIGH);
    pinMode(PIN_INT1, INPUT_PULLDOWN);
    pinMode(PIN_ENTRADA_16, INPUT_PULLDOWN);
  }
}
