// The main unit: start-up, the main cycle, the millisecond tick and the mode steps.
#pragma once

#include <stdint.h>

#include "adxl345.h"

// Latest averaged sample taken by the data-ready hand-over.
extern aceleracion acMedida;

// Prepares TC0 without starting it: prescaler 1..1024 (other values: undivided), compare
// value ccVal; the interrupt then comes every ccVal + 1 counts, at priority 1.
void setup_timerTC0(uint32_t prescaler, uint32_t ccVal);
void start_timerTC0();
// The tick routine, once per TC0 compare match: INT1 debounce, both detectors, the 10 ms,
// 100 ms and 1 s steps. Never prints, never uses the bus.
void interrupcion_timer_cada_miliseg();

// A value in g on the console with 2 decimals, as Serial1.print of the double would print it:
// a float, or counts of 3.9 mg taken times 0.0039 in double.
void imprimir_g(float f);
void imprimir_g_cuentas(int16_t cuentas);

// Start-up values of the device state and of the configuration.
void inicializacion_dispositivo();

// Reception step of the PC link, the last action of every pass.
void recepcion_trama_pc();
