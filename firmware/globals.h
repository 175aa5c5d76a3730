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

// The state the millisecond tick works on, in one block, so that the tick reaches every field
// from one base address (Thumb-1 loads take offsets up to 31 bytes, 62 for 16-bit fields, 124
// for words) instead of loading one address per variable. Each field keeps its own name, below,
// and its own symbol (globals.cpp).
struct stestado_tick {
  stconfig_impacto config_impacto;  // written field by field by the main context
  // INT1 debounce and the data-ready latch.
  uint8_t cestado_int1;
  uint8_t cseguridad_on_int1;
  uint8_t cseguridad_off_int1;
  uint8_t cimpacto_grave;
  uint8_t cimpacto_leve;
  uint8_t cacciones_cada_10ms;  // millisecond tick dividers (tick only)
  uint8_t cdatos_ready;
  uint8_t cdebug;
  uint8_t cmensaje_debug;  // pending debug message code, 0 for none
  uint8_t cacciones_cada_100ms;
  uint8_t cacciones_cada_1s;
  uint8_t ctimer_led_estado;            // LED phase 0..9, one step per 100 ms
  uint16_t iretardo_impacto_grave;      // ms above the severe threshold
  uint16_t iretardo_impacto_leve;       // ms above the light threshold
  uint16_t itemporizado_impacto_grave;  // 100 ms steps of hold left
  uint16_t itemporizado_impacto_leve;
  float fmedida;  // latest magnitude in g
  // Episode values in g: first value, peak value, alarm value.
  float fvalores_grave[3];
  float fvalores_leve[3];
};
extern volatile stestado_tick estado_tick;

inline constexpr volatile stconfig_impacto& config_impacto = estado_tick.config_impacto;
inline constexpr volatile uint8_t& cestado_int1 = estado_tick.cestado_int1;
inline constexpr volatile uint8_t& cseguridad_on_int1 = estado_tick.cseguridad_on_int1;
inline constexpr volatile uint8_t& cseguridad_off_int1 = estado_tick.cseguridad_off_int1;
inline constexpr volatile uint8_t& cimpacto_grave = estado_tick.cimpacto_grave;
inline constexpr volatile uint8_t& cimpacto_leve = estado_tick.cimpacto_leve;
inline constexpr volatile uint8_t& cacciones_cada_10ms = estado_tick.cacciones_cada_10ms;
inline constexpr volatile uint8_t& cdatos_ready = estado_tick.cdatos_ready;
inline constexpr volatile uint8_t& cdebug = estado_tick.cdebug;
inline constexpr volatile uint8_t& cmensaje_debug = estado_tick.cmensaje_debug;
inline constexpr volatile uint8_t& cacciones_cada_100ms = estado_tick.cacciones_cada_100ms;
inline constexpr volatile uint8_t& cacciones_cada_1s = estado_tick.cacciones_cada_1s;
inline constexpr volatile uint8_t& ctimer_led_estado = estado_tick.ctimer_led_estado;
inline constexpr volatile uint16_t& iretardo_impacto_grave = estado_tick.iretardo_impacto_grave;
inline constexpr volatile uint16_t& iretardo_impacto_leve = estado_tick.iretardo_impacto_leve;
inline constexpr volatile uint16_t& itemporizado_impacto_grave =
    estado_tick.itemporizado_impacto_grave;
inline constexpr volatile uint16_t& itemporizado_impacto_leve =
    estado_tick.itemporizado_impacto_leve;
inline constexpr volatile float& fmedida = estado_tick.fmedida;
inline constexpr volatile float (&fvalores_grave)[3] = estado_tick.fvalores_grave;
inline constexpr volatile float (&fvalores_leve)[3] = estado_tick.fvalores_leve;

extern volatile uint8_t ctimeout_acelerometro;  // 100 ms steps left before a restart
extern uint8_t cled_estado;                     // 1 no alarm, 2 light alarm, 3 severe alarm
extern uint8_t cmuestras_filtro;                // 5, 10 or 15

extern sttest test;
extern stcom_pc com_pc;
extern stconfig_inclinacion config_inclinacion;
