// The ADXL345 accelerometer on the I2C bus: register access, start and stop, sampling.
// Every access is made of complete transactions, each ended by a stop (no repeated start).
#pragma once

#include <stdint.h>

// One averaged three-axis sample, in counts of 3.9 mg.
struct aceleracion {
  int16_t acc_x;
  int16_t acc_y;
  int16_t acc_z;
};

constexpr uint8_t ADXL345_DIRECCION = 0x53;

// Registers by their datasheet names.
constexpr uint8_t ADXL345_ACT_INACT_CTL = 0x27;
constexpr uint8_t ADXL345_TAP_AXES = 0x2A;
constexpr uint8_t ADXL345_BW_RATE = 0x2C;
constexpr uint8_t ADXL345_POWER_CTL = 0x2D;
constexpr uint8_t ADXL345_INT_ENABLE = 0x2E;
constexpr uint8_t ADXL345_INT_MAP = 0x2F;
constexpr uint8_t ADXL345_INT_SOURCE = 0x30;
constexpr uint8_t ADXL345_DATA_FORMAT = 0x31;
constexpr uint8_t ADXL345_DATAX0 = 0x32;
constexpr uint8_t ADXL345_FIFO_CTL = 0x38;

// One write transaction: register number, then value. The outcome is not looked at.
void escribir_registro(uint8_t cregistro, uint8_t cvalor);
// Write of the register number, then a 1-byte read; 255 when nothing came back (a register
// holding 255 cannot be told apart from a silent bus).
uint8_t leer_registro(uint8_t cregistro);
// Start sequence: FIFO mode with the watermark at cmuestras_filtro, 1600 Hz, +/-8 g full
// resolution, watermark on INT1, measuring. Every register written is then read back; when
// the chip answers with other values the sequence runs again, up to INTENTOS_CONFIGURACION
// times in all, each repetition announced by "Acelerometro no responde".
void configurar_acelerometro();
constexpr uint8_t INTENTOS_CONFIGURACION = 3;
// Stop sequence: bypass (empties the FIFO), interrupts off, standby.
void parar_acelerometro();

// One 6-byte burst from DATAX0, the oldest FIFO entry. 1 when exactly 6 bytes came (targets
// written), 0 otherwise (targets untouched).
uint8_t leer_aceleracion(int16_t* x, int16_t* y, int16_t* z);
// cmuestras_filtro attempts, mean of the good ones truncated toward zero (0 when none); always
// writes all three targets. Prints the test line while a test of the test record is on.
void media_aceleracion(int16_t* x, int16_t* y, int16_t* z);
