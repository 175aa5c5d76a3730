#include "globals.h"

volatile uint8_t cacciones_cada_10ms = 0;
volatile uint8_t cacciones_cada_100ms = 0;
volatile uint8_t cacciones_cada_1s = 0;

volatile uint8_t cestado_int1 = 0;
volatile uint8_t cseguridad_on_int1 = 0;
volatile uint8_t cseguridad_off_int1 = 0;
// One second from the start of the tick for the first sample.
volatile uint8_t ctimeout_acelerometro = 10;
volatile uint8_t cdatos_ready = 0;

volatile uint8_t cdebug = 0;
volatile uint8_t cmensaje_debug = 0;

volatile float fvalores_leve[3] = {0.0f, 0.0f, 0.0f};
volatile float fvalores_grave[3] = {0.0f, 0.0f, 0.0f};

uint8_t cled_estado = 0;
volatile uint8_t ctimer_led_estado = 0;

uint8_t cmuestras_filtro = 10;
volatile float fmedida = 0.0f;

volatile uint8_t cimpacto_leve = 0;
volatile uint16_t iretardo_impacto_leve = 0;
volatile uint16_t itemporizado_impacto_leve = 0;
volatile uint8_t cimpacto_grave = 0;
volatile uint16_t iretardo_impacto_grave = 0;
volatile uint16_t itemporizado_impacto_grave = 0;

sttest test = {};
stcom_pc com_pc = {};
// All zero: both detectors stay off until the start-up values are in place.
volatile stconfig_impacto config_impacto = {};
stconfig_inclinacion config_inclinacion = {};
