#include "globals.h"

#include <stddef.h>

// All zero: both detectors stay off until the start-up values are in place.
volatile stestado_tick estado_tick = {};

// One second from the start of the tick for the first sample.
volatile uint8_t ctimeout_acelerometro = 10;
uint8_t cled_estado = 0;
uint8_t cmuestras_filtro = 10;

sttest test = {};
stcom_pc com_pc = {};
stconfig_inclinacion config_inclinacion = {};

// Each field of the tick's block also as a symbol of its own, for what looks variables up by
// name (a debugger, the tests on the PC).
#define SIMBOLO(campo)                                                                           \
  asm(".globl " #campo "\n\t.type " #campo ", %%object\n\t.size " #campo ", %c1\n\t.set " #campo \
      ", estado_tick + %c0" ::"i"(offsetof(stestado_tick, campo)),                               \
      "i"(sizeof(estado_tick.campo)))

namespace {

// Never called: its statements only define the symbols.
__attribute__((used)) void simbolos_estado_tick() {
  SIMBOLO(config_impacto);
  SIMBOLO(cestado_int1);
  SIMBOLO(cseguridad_on_int1);
  SIMBOLO(cseguridad_off_int1);
  SIMBOLO(cimpacto_grave);
  SIMBOLO(cimpacto_leve);
  SIMBOLO(cacciones_cada_10ms);
  SIMBOLO(cdatos_ready);
  SIMBOLO(cdebug);
  SIMBOLO(cmensaje_debug);
  SIMBOLO(cacciones_cada_100ms);
  SIMBOLO(cacciones_cada_1s);
  SIMBOLO(ctimer_led_estado);
  SIMBOLO(iretardo_impacto_grave);
  SIMBOLO(iretardo_impacto_leve);
  SIMBOLO(itemporizado_impacto_grave);
  SIMBOLO(itemporizado_impacto_leve);
  SIMBOLO(fmedida);
  SIMBOLO(fvalores_grave);
  SIMBOLO(fvalores_leve);
}

}  // namespace
