// Pin set-up of the board lines.
#pragma once

#include <stdint.h>

// Board pins of the device's lines.
constexpr uint32_t PIN_SALIDA_LEVE = 8;         // light-impact output
constexpr uint32_t PIN_SALIDA_GRAVE = 9;        // severe-impact output
constexpr uint32_t PIN_SALIDA_PERMANENTE = 11;  // permanent-tilt output
constexpr uint32_t PIN_SALIDA_BASCULANTE = 10;  // rocking-tilt output
constexpr uint32_t PIN_LED_7 = 7;               // status LED, lit on low
constexpr uint32_t PIN_LED_6 = 6;               // status LED, lit on low
constexpr uint32_t PIN_INT1 = 17;               // ADXL345 INT1
constexpr uint32_t PIN_ENTRADA_16 = 16;         // set up, not read
constexpr uint32_t PIN_ENTRADA_22 = 22;         // set up, not read

// Sets the pin modes; with cinicial = 1 also the start levels and the pull-down inputs.
// Re-applying the output mode keeps the levels, so the call with 0 every pass is glitch-free.
void PinConfig(uint8_t cinicial);
