// Records and global state of the device. Everything lives for the whole program; nothing is
// allocated. Variables shared with the millisecond tick are volatile and read or written whole
// by one access (a byte, an aligned 16-bit value or an aligned 32-bit float).
#pragma once

#include <stdint.h>

// Most samples one average can take: cmuestras_filtro is only ever 5, 10 or 15.
constexpr uint8_t NUM_MUESTRAS_MAX = 15;

struct stconfig_impacto {
  uint8_t ceje;                         // 0 X, 1 Y, 2 Z, 3 modulus
  uint8_t cenable_leve;                 // 0 or 1
  float fumbral_impacto_leve;           // g
  uint16_t iretardo_impacto_leve;       // ms
  uint8_t ctiempo_alarma_impacto_leve;  // s
  uint8_t cinvertir_leve;
  uint8_t cenable_grave;
  float fumbral_impacto_grave;           // g
  uint16_t iretardo_impacto_grave;       // ms
  uint8_t ctiempo_alarma_impacto_grave;  // s
  uint8_t cinvertir_grave;
};

struct stconfig_inclinacion {
  uint8_t ceje;
  uint8_t cenable_permanente;
  uint8_t cumbral_permanente;
  uint16_t iretardo_permanente;
  uint8_t cinvertir_permanente;
  uint8_t cenable_basculante;
  uint8_t cinvertir_basculante;  // neither stored nor used
};

constexpr uint16_t TAM_BUFFER_RX = 128;

struct stcom_pc {
  uint16_t iBytesRx;    // bytes held in bufferRx, 0..128
  uint32_t ltimestamp;  // millis() when the last byte was taken from the port
  uint8_t bufferRx[TAM_BUFFER_RX];
};

struct sttest {
  uint8_t en_test;  // 1 test mode, 100 raw print mode, anything else normal mode
  uint8_t test_rapido;
  uint8_t posicion_test_rapido;  // 0..3
  uint8_t test_acelerometro;
};

// Millisecond tick dividers (tick only).
extern volatile uint8_t cacciones_cada_10ms;
extern volatile uint8_t cacciones_cada_100ms;
extern volatile uint8_t cacciones_cada_1s;

// INT1 debounce and the data-ready latch.
extern volatile uint8_t cestado_int1;
extern volatile uint8_t cseguridad_on_int1;
extern volatile uint8_t cseguridad_off_int1;
extern volatile uint8_t ctimeout_acelerometro;  // 100 ms steps left before a restart
extern volatile uint8_t cdatos_ready;

extern volatile uint8_t cdebug;
extern volatile uint8_t cmensaje_debug;  // pending debug message code, 0 for none

// Episode values in g: first value, peak value, alarm value.
extern volatile float fvalores_leve[3];
extern volatile float fvalores_grave[3];

extern uint8_t cled_estado;                 // 1 no alarm, 2 light alarm, 3 severe alarm
extern volatile uint8_t ctimer_led_estado;  // LED phase 0..9, one step per 100 ms

extern uint8_t cmuestras_filtro;  // 5, 10 or 15
extern volatile float fmedida;    // latest magnitude in g

extern volatile uint8_t cimpacto_leve;
extern volatile uint16_t iretardo_impacto_leve;      // ms above the light threshold
extern volatile uint16_t itemporizado_impacto_leve;  // 100 ms steps of hold left
extern volatile uint8_t cimpacto_grave;
extern volatile uint16_t iretardo_impacto_grave;
extern volatile uint16_t itemporizado_impacto_grave;

extern sttest test;
extern stcom_pc com_pc;
// Written field by field by the main context, read by the tick.
extern volatile stconfig_impacto config_impacto;
extern stconfig_inclinacion config_inclinacion;
