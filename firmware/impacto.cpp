/*
 * Runs the device from two contexts. The millisecond tick debounces INT1 into the latch
 * cdatos_ready, runs the two impact detectors on fmedida and counts down time-outs and alarm
 * holds. The main cycle answers the latch by averaging a sample, turns it into g in fmedida,
 * drives pins and LEDs from the alarm flags the tick raises, prints pending messages and takes in
 * PC frames. The contexts meet only in volatile variables, and test-and-clear pairs on them run
 * under InterruptLock. setup must run first; it starts the tick before the configuration is
 * loaded, which works because the zeroed state keeps both detectors disabled.
 */
#include "impacto.h"

#include "board/board.h"
#include "board/interrupt_lock.h"
#include "board/registers.h"
#include "comunicaciones_pc.h"
#include "flash_eeprom.h"
#include "globals.h"
#include "numeros.h"
#include "procesado.h"
#include "setup.h"
#include "watchdog.h"

// Latest averaged sample in counts. The tick never reads it, only the fmedida derived from it, so
// it needs no volatile.
aceleracion acMedida = {};

namespace {

constexpr uint32_t TIMEOUT_RX_MS = 3000;
constexpr uint8_t TIMEOUT_ACELEROMETRO = 10;       // 100 ms steps: 1 s
// Test mode samples once a second, so the normal 1 s limit could run out between two steps and
// restart the chip; 2 s leaves room.
constexpr uint8_t TIMEOUT_ACELEROMETRO_TEST = 20;  // 2 s
constexpr uint8_t EN_TEST_TEST = 1;
constexpr uint8_t EN_TEST_IMPRESION = 100;

// ---- millisecond tick

// The configuration is passed by reference so that an idle detector reads only what it needs.
inline void detector_impacto(const volatile uint8_t& cenable, const volatile float& fumbral,
                             const volatile uint16_t& iretardo_config,
                             const volatile uint8_t& ctiempo_alarma, volatile uint8_t& cimpacto,
                             volatile uint16_t& iretardo, volatile uint16_t& itemporizado,
                             volatile float* fvalores, uint8_t ccodigo_alarma, bool breemplaza) {
  // While an alarm is held the detector leaves its state alone, so the episode values stay still
  // for printing until fin_alarma drops the flag.
  if (cimpacto != 0 || cenable != 1) {
    return;
  }
  // One read of the volatile, so that every comparison and store in this step uses the same
  // measurement.
  const float f = fmedida;
  const uint32_t of = orden(f);
  if (of > orden(fumbral)) {
    // Counts consecutive ticks above the threshold. With a delay of 100, ticks 1 to 100 only store
    // the count and the 101st raises the alarm.
    const uint16_t r = static_cast<uint16_t>(iretardo + 1);
    // Zero in the first slot means that no episode is open. Readings of 2.5, 3.1 and 2.8 g leave
    // 2.5 as the first value and 3.1 as the peak; the opening reading itself is not entered as a
    // peak.
    if (orden(fvalores[0]) == 0) {
      fvalores[0] = f;
    } else if (orden(fvalores[1]) < of) {
      fvalores[1] = f;
    }
    if (r <= iretardo_config) {
      iretardo = r;
    } else {
      cimpacto = 1;
      iretardo = 0;
      fvalores[2] = f;
      // Seconds to 100 ms steps: 5 s gives 50. The largest setting, 255, gives 2550 and fits 16
      // bits. With 0 there is no hold to count down, so fin_alarma never ends that alarm.
      itemporizado = static_cast<uint16_t>(ctiempo_alarma * 10);
      // There is one message slot. A severe alarm overwrites whatever is pending, a light one is
      // announced only when the slot is empty.
      if (cdebug == 1 && (breemplaza || cmensaje_debug == 0)) {
        cmensaje_debug = ccodigo_alarma;
      }
    }
  } else {
    // A single reading at or below the threshold closes the episode; the delay must then be served
    // again from the start.
    iretardo = 0;
    fvalores[0] = 0.0f;
    fvalores[1] = 0.0f;
  }
}

void fin_alarma(volatile uint16_t& itemporizado, volatile uint8_t& cimpacto, uint8_t ccodigo) {
  // Zero means that no hold is running. The first step may come anywhere within 100 ms of the
  // alarm, so a hold of 50 steps lasts between 4.9 and 5 s.
  const uint16_t t0 = itemporizado;
  if (t0 == 0) {
    return;
  }
  const uint16_t t = static_cast<uint16_t>(t0 - 1);
  itemporizado = t;
  if (t == 0) {
    cimpacto = 0;
    if (cdebug == 1) {
      cmensaje_debug = ccodigo;
    }
  }
}

void pasos_100ms() {
  const uint8_t fase = ctimer_led_estado;
  // Phase runs 0..9 and wraps, one LED cycle per second.
  ctimer_led_estado = static_cast<uint8_t>(fase >= 9 ? 0 : fase + 1);
  const uint8_t timeout = ctimeout_acelerometro;
  // Stops at 0 instead of wrapping, because loop takes 0 as the order to restart the
  // accelerometer.
  if (timeout > 0) {
    ctimeout_acelerometro = static_cast<uint8_t>(timeout - 1);
  }
  fin_alarma(itemporizado_impacto_grave, cimpacto_grave, 2);
  fin_alarma(itemporizado_impacto_leve, cimpacto_leve, 4);
}

// ---- main cycle

// Ends the hand-over of a sample: the latch drops only while the debounced INT1 is low, else the
// next step takes another sample. Under the lock: a rise that the tick completed between the
// test and the clear would be wiped out.
void liberar_datos_ready() {
  InterruptLock lock;
  if (cestado_int1 == 0) {
    cdatos_ready = 0;
  }
}

// Takes the sample that the tick announced, before the mode uses it: re-arms the accelerometer
// time-out, averages the FIFO into acMedida and reads INT_SOURCE (the value is not used).
void tomar_muestra(uint8_t ctimeout) {
  ctimeout_acelerometro = ctimeout;
  media_aceleracion(&acMedida.acc_x, &acMedida.acc_y, &acMedida.acc_z);
  leer_registro(ADXL345_INT_SOURCE);  // value not used
}

float calcular_medida() {
  uint32_t n = 0;
  switch (config_impacto.ceje) {
    case 0:
      // The negation is done in int, so -32768 gives 32768 without overflow.
      n = static_cast<uint32_t>(acMedida.acc_x < 0 ? -acMedida.acc_x : acMedida.acc_x);
      break;
    case 1:
      n = static_cast<uint32_t>(acMedida.acc_y < 0 ? -acMedida.acc_y : acMedida.acc_y);
      break;
    case 2:
      n = static_cast<uint32_t>(acMedida.acc_z < 0 ? -acMedida.acc_z : acMedida.acc_z);
      break;
    default: {
      // Root by odd-number subtraction; a perfect square k^2 gives k - 1. Stored thresholds
      // are set against this arithmetic, so it stays.
      // A signed 32-bit sum. Counts beyond the chip's +/-4096 (a garbled burst) can take it past
      // 2^31: it wraps negative, as on the chip, and the root is 0. Summed unsigned, since a
      // signed overflow is undefined.
      const uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(acMedida.acc_x));
      const uint32_t y = static_cast<uint32_t>(static_cast<int32_t>(acMedida.acc_y));
      const uint32_t z = static_cast<uint32_t>(static_cast<int32_t>(acMedida.acc_z));
      int32_t s = static_cast<int32_t>(x * x + y * y + z * z);
      int32_t k = 0;
      // Subtracts 1, 3, 5 and so on while more than the next odd number is left. A sum of 26 goes
      // 25, 22, 17, 10, 1 and gives 5; a sum of 25 stops at 9 with 4. The number of passes equals
      // the root, so strong readings take longer.
      while (s > 2 * k + 1) {
        s -= 2 * k + 1;
        ++k;
      }
      n = static_cast<uint32_t>(k);
      break;
    }
  }
  // n <= 46340 (the root of a sum below 2^31) or <= 32768 (one axis).
  return g_de_cuentas(static_cast<uint16_t>(n));
}

void imprimir_deteccion(const char* titulo, volatile float* fvalores) {
  Serial1.println(titulo);
  Serial1.print("tr:");
  imprimir_g(fvalores[0]);
  Serial1.print(" - pk:");
  imprimir_g(fvalores[1]);
  Serial1.print(" - al:");
  imprimir_g(fvalores[2]);
  Serial1.println();
  Serial1.println();
  // Reopens the first slot: the detector stores a new first value only where it finds zero.
  fvalores[0] = 0.0f;
}

void imprimir_mensaje_debug(uint8_t ccodigo) {
  switch (ccodigo) {
    case 1:
      imprimir_deteccion("Detectado impacto grave:", fvalores_grave);
      break;
    case 2:
      Serial1.println("Fin alarma impacto grave");
      Serial1.println();
      break;
    case 3:
      imprimir_deteccion("Detectado impacto leve:", fvalores_leve);
      break;
    case 4:
      Serial1.println("Fin alarma impacto leve");
      Serial1.println();
      break;
    case 5:
      Serial1.print("X:");
      imprimir_g_cuentas(acMedida.acc_x);
      Serial1.println();
      Serial1.print("Y:");
      imprimir_g_cuentas(acMedida.acc_y);
      Serial1.println();
      Serial1.print("Z:");
      imprimir_g_cuentas(acMedida.acc_z);
      Serial1.println();
      if (config_impacto.ceje == 3) {
        Serial1.print("M:");
        imprimir_g(fmedida);
        Serial1.println();
      }
      Serial1.println();
      break;
    default:
      break;
  }
}

void salida_impacto(uint32_t pin, uint8_t cenable, uint8_t cinvertir, volatile uint8_t& cimpacto) {
  if (cenable == 1) {
    // Inversion swaps the levels: with cinvertir at 1 the pin is HIGH at rest and LOW during the
    // alarm.
    const bool balto = (cimpacto == 1) != (cinvertir == 1);
    digitalWrite(pin, balto ? HIGH : LOW);
  } else {
    // A disabled detector gives LOW whatever the inversion says, and its flag is cleared so that
    // an old alarm does not reappear when it is enabled again.
    digitalWrite(pin, LOW);
    cimpacto = 0;
  }
}

void leds_estado() {
  // Read once, so that both pins are set from the same phase even if the tick advances it
  // meanwhile.
  const uint8_t fase = ctimer_led_estado;
  uint32_t nivel_7 = HIGH;
  uint32_t nivel_6 = HIGH;
  switch (cled_estado) {
    case 1:
      // LOW for phases 0 and 1, that is 200 ms of each second. The default case below changes
      // level every 100 ms instead.
      nivel_6 = fase < 2 ? LOW : HIGH;
      break;
    case 2:
      nivel_7 = fase < 2 ? LOW : HIGH;
      break;
    default:
      nivel_7 = (fase % 2) == 0 ? LOW : HIGH;
      break;
  }
  digitalWrite(PIN_LED_7, nivel_7);
  digitalWrite(PIN_LED_6, nivel_6);
}

void modo_normal() {
  if (cdatos_ready == 1) {
    tomar_muestra(TIMEOUT_ACELEROMETRO);
    if (config_impacto.cenable_leve == 1 || config_impacto.cenable_grave == 1) {
      // Computed in full first, then handed to the tick in one aligned 32-bit store. With both
      // detectors disabled fmedida keeps its last value.
      fmedida = calcular_medida();
    }
    liberar_datos_ready();
  }

  if (cdebug == 1 && cmensaje_debug != 0) {
    uint8_t ccodigo = 0;
    {
      // Taking the code and emptying the slot must be one step, or a message posted by the tick in
      // between would be lost. Printing stays outside the lock so that it does not hold up the
      // tick.
      InterruptLock lock;
      ccodigo = cmensaje_debug;
      cmensaje_debug = 0;
    }
    imprimir_mensaje_debug(ccodigo);
  }

  salida_impacto(PIN_SALIDA_LEVE, config_impacto.cenable_leve, config_impacto.cinvertir_leve,
                 cimpacto_leve);
  salida_impacto(PIN_SALIDA_GRAVE, config_impacto.cenable_grave, config_impacto.cinvertir_grave,
                 cimpacto_grave);
  digitalWrite(PIN_SALIDA_PERMANENTE, LOW);
  digitalWrite(PIN_SALIDA_BASCULANTE, LOW);

  // The severe alarm takes precedence on the LEDs when both are active.
  if (cimpacto_grave == 1) {
    cled_estado = 3;
  } else if (cimpacto_leve == 1) {
    cled_estado = 2;
  } else {
    cled_estado = 1;
  }
  leds_estado();
}

void paso_test_rapido() {
  // Levels of pins 8, 9, 11, 10, 7, 6 per position.
  static constexpr uint8_t niveles[4][6] = {
      {1, 0, 0, 0, 1, 1},
      {0, 1, 0, 0, 0, 1},
      {0, 0, 1, 0, 1, 1},
      {0, 0, 0, 1, 1, 0},
  };
  static constexpr uint32_t pines[6] = {
      PIN_SALIDA_LEVE,       PIN_SALIDA_GRAVE, PIN_SALIDA_PERMANENTE,
      PIN_SALIDA_BASCULANTE, PIN_LED_7,        PIN_LED_6};
  const uint8_t pos = test.posicion_test_rapido;
  // An out-of-range position would index past niveles; it is set to 0 and the pins keep their
  // levels until the next step.
  if (pos > 3) {
    test.posicion_test_rapido = 0;
    return;
  }
  for (uint8_t i = 0; i < 6; ++i) {
    digitalWrite(pines[i], niveles[pos][i]);
  }
  test.posicion_test_rapido = static_cast<uint8_t>(pos >= 3 ? 0 : pos + 1);
}

void modo_test(uint32_t& t_actuacion_test) {
  // The due time belongs to loop and starts at 0, so the first call acts at once; later ones act
  // about a second apart.
  if (millis() < t_actuacion_test) {
    return;
  }
  if (test.test_rapido == 1) {
    paso_test_rapido();
  }
  if (test.test_rapido == 1 || test.test_acelerometro == 1) {
    if (cdatos_ready == 1) {
      tomar_muestra(TIMEOUT_ACELEROMETRO_TEST);
      liberar_datos_ready();  // the sample was printed by media_aceleracion
    }
  } else {
    ctimeout_acelerometro = TIMEOUT_ACELEROMETRO_TEST;  // idle: no restart
  }
  t_actuacion_test = millis() + 1000;
}

void modo_impresion() {
  if (cdatos_ready != 1) {
    return;
  }
  // Only modo_normal renews fmedida, so in this mode the tick's detectors go on judging the last
  // value it left.
  tomar_muestra(TIMEOUT_ACELEROMETRO);
  Serial1.print("X:");
  imprimir_g(g_con_signo(acMedida.acc_x));
  Serial1.print(" - Y:");
  imprimir_g(g_con_signo(acMedida.acc_y));
  Serial1.print(" - Z:");
  imprimir_g(g_con_signo(acMedida.acc_z));
  Serial1.println();
  liberar_datos_ready();
}

void vaciar_buffer_rx() {
  // The zero count is what discards the frame; reception then waits for a new '@'.
  com_pc.iBytesRx = 0;
  com_pc.bufferRx[0] = 0;
}

}  // namespace

void imprimir_g(float f) {
  char texto[TAM_TEXTO_G];
  texto_g(f, texto);
  Serial1.print(texto);
}

void imprimir_g_cuentas(int16_t cuentas) {
  char texto[TAM_TEXTO_G];
  texto_g_cuentas(cuentas, texto);
  Serial1.print(texto);
}

// ---- TC0

void setup_timerTC0(uint32_t prescaler, uint32_t ccVal) {
  board::Nvic& nvic = NVIC;
  board::TcCount16& tc = TC0;
  // The interrupt is switched off and its pending state cleared before the timer is touched;
  // start_timerTC0 enables it again once everything is set.
  nvic.ICER = 1u << board::TC0_IRQn;
  nvic.ICPR = 1u << board::TC0_IRQn;
  // Lower numbers are more urgent on this core: the tick at 1 can interrupt the flash controller's
  // handler, which commit places at 3.
  board::nvic_set_priority(nvic, board::TC0_IRQn, 1);

  tc.INTFLAG = board::TC_INT_MC0;

  // The timer needs its bus clock channel running before its registers can be synchronised, hence
  // the wait for CHEN to read back as set.
  GCLK.PCHCTRL[board::GCLK_PCHCTRL_ID_TC0] = board::GCLK_PCHCTRL_CHEN | 0u;  // generator 0
  while ((GCLK.PCHCTRL[board::GCLK_PCHCTRL_ID_TC0] & board::GCLK_PCHCTRL_CHEN) == 0) {
  }

  uint32_t cprescaler = 0;
  switch (prescaler) {
    case 2:
      cprescaler = 1;
      break;
    case 4:
      cprescaler = 2;
      break;
    case 8:
      cprescaler = 3;
      break;
    case 16:
      cprescaler = 4;
      break;
    case 64:
      cprescaler = 5;
      break;
    case 256:
      cprescaler = 6;
      break;
    case 1024:
      cprescaler = 7;
      break;
    default:
      cprescaler = 0;  // 1 and anything unknown: undivided
      break;
  }

  // Disable, reset, then configure: CTRLA's prescaler and mode can only be changed while the timer
  // is disabled. Each write has to cross into the timer's clock domain, so SYNCBUSY is waited out
  // before the next.
  tc.CTRLA &= ~board::TC_CTRLA_ENABLE;
  while (tc.SYNCBUSY != 0) {
  }
  tc.CTRLA |= board::TC_CTRLA_SWRST;
  while (tc.SYNCBUSY != 0) {
  }
  while ((tc.CTRLA & board::TC_CTRLA_SWRST) != 0) {
  }
  tc.CTRLA = cprescaler << board::TC_CTRLA_PRESCALER_Pos;  // MODE 0: COUNT16
  while (tc.SYNCBUSY != 0) {
  }
  // In match-frequency mode CC0 is the top value: the counter restarts there, and each match
  // raises MC0. Only the low 16 bits of ccVal are used.
  tc.WAVE = board::TC_WAVE_WAVEGEN_MFRQ;
  while (tc.SYNCBUSY != 0) {
  }
  tc.CC[0] = static_cast<uint16_t>(ccVal);
  while (tc.SYNCBUSY != 0) {
  }
  tc.INTENSET = board::TC_INT_MC0;
}

void start_timerTC0() {
  board::TcCount16& tc = TC0;
  tc.CTRLA |= board::TC_CTRLA_ENABLE;
  while (tc.SYNCBUSY != 0) {
  }
  NVIC.ISER = 1u << board::TC0_IRQn;
}

extern "C" void TC0_Handler() {
  // Writing the bit clears the flag; left set, it would re-enter the handler at once. Clearing it
  // before the work keeps a match that arrives meanwhile pending.
  TC0.INTFLAG = board::TC_INT_MC0;
  interrupcion_timer_cada_miliseg();
}

void interrupcion_timer_cada_miliseg() {
  // INT1 debounce: three equal readings in a row change the level.
  const int int1 = digitalRead<PIN_INT1>();
  // Each counter holds readings that contradict the current level, and one agreeing reading resets
  // it. From low, two high ticks count 1 and 2, and the third sets the level and the latch. Only
  // this rise sets cdatos_ready, so if INT1 stays high liberar_datos_ready has to leave the latch
  // up.
  if (int1 != 0) {
    if (cestado_int1 == 1) {
      cseguridad_off_int1 = 0;
    } else {
      const uint8_t con = static_cast<uint8_t>(cseguridad_on_int1 + 1);
      if (con > 2) {
        cestado_int1 = 1;
        cseguridad_on_int1 = 0;
        cdatos_ready = 1;
      } else {
        cseguridad_on_int1 = con;
      }
    }
  } else {
    if (cestado_int1 == 1) {
      const uint8_t coff = static_cast<uint8_t>(cseguridad_off_int1 + 1);
      if (coff > 2) {
        cestado_int1 = 0;
        cseguridad_off_int1 = 0;
      } else {
        cseguridad_off_int1 = coff;
      }
    } else {
      cseguridad_on_int1 = 0;
    }
  }

  // Severe goes first: when both alarms start in the same tick with cdebug at 1, its message fills
  // the slot and the light one is not announced.
  detector_impacto(config_impacto.cenable_grave, config_impacto.fumbral_impacto_grave,
                   config_impacto.iretardo_impacto_grave,
                   config_impacto.ctiempo_alarma_impacto_grave, cimpacto_grave,
                   iretardo_impacto_grave, itemporizado_impacto_grave, fvalores_grave, 1, true);
  detector_impacto(config_impacto.cenable_leve, config_impacto.fumbral_impacto_leve,
                   config_impacto.iretardo_impacto_leve, config_impacto.ctiempo_alarma_impacto_leve,
                   cimpacto_leve, iretardo_impacto_leve, itemporizado_impacto_leve, fvalores_leve,
                   3, false);

  // Three chained divide-by-ten counters with early returns: pasos_100ms runs on every 100th tick
  // and the last lines on every 1000th.
  const uint8_t c10 = static_cast<uint8_t>(cacciones_cada_10ms + 1);
  if (c10 <= 9) {
    cacciones_cada_10ms = c10;
    return;
  }
  cacciones_cada_10ms = 0;
  const uint8_t c100 = static_cast<uint8_t>(cacciones_cada_100ms + 1);
  if (c100 <= 9) {
    cacciones_cada_100ms = c100;
    return;
  }
  cacciones_cada_100ms = 0;
  pasos_100ms();
  const uint8_t c1s = static_cast<uint8_t>(cacciones_cada_1s + 1);
  if (c1s <= 9) {
    cacciones_cada_1s = c1s;
    return;
  }
  cacciones_cada_1s = 0;
  // The periodic message gives way to any alarm message still waiting.
  if (cdebug == 1 && cmensaje_debug == 0) {
    cmensaje_debug = 5;  // periodic measurement message
  }
}

// ---- start-up and main cycle

void inicializacion_dispositivo() {
  for (int i = 0; i < 3; ++i) {
    fvalores_leve[i] = 0.0f;
    fvalores_grave[i] = 0.0f;
  }
  cled_estado = 1;
  cmuestras_filtro = 5;
  // The tick is already running here. With the measurement at 0 before the detectors are enabled
  // below, nothing exceeds a threshold that is still 0.
  fmedida = 0.0f;
  cimpacto_leve = 0;
  iretardo_impacto_leve = 0;
  itemporizado_impacto_leve = 0;
  cimpacto_grave = 0;
  iretardo_impacto_grave = 0;
  itemporizado_impacto_grave = 0;
  test.en_test = 0;
  test.test_rapido = 0;
  test.posicion_test_rapido = 0;  // test_acelerometro is kept

  config_impacto.ceje = 3;
  config_impacto.cenable_leve = 1;
  config_impacto.fumbral_impacto_leve = 2.0f;
  config_impacto.iretardo_impacto_leve = 100;
  config_impacto.ctiempo_alarma_impacto_leve = 5;
  config_impacto.cinvertir_leve = 0;
  config_impacto.cenable_grave = 1;
  config_impacto.fumbral_impacto_grave = 4.0f;
  config_impacto.iretardo_impacto_grave = 100;
  config_impacto.ctiempo_alarma_impacto_grave = 5;
  config_impacto.cinvertir_grave = 0;
  config_inclinacion.cenable_permanente = 0;
  config_inclinacion.cenable_basculante = 0;
}

void recepcion_trama_pc() {
  if (guardado_en_curso()) {
    return;  // the bytes wait at the port
  }
  if (Serial1.available() <= 0) {
    // Unsigned difference: the wrap of millis does no harm.
    if (com_pc.iBytesRx != 0 && millis() - com_pc.ltimestamp > TIMEOUT_RX_MS) {
      vaciar_buffer_rx();
    }
    return;
  }
  // Stops at a full buffer; further bytes stay at the port for a later call.
  while (Serial1.available() > 0 && com_pc.iBytesRx < TAM_BUFFER_RX) {
    com_pc.ltimestamp = millis();
    const int dato = Serial1.read();
    if (dato < 0) {
      break;
    }
    // Bytes before an '@' are dropped. Once a frame is open, a further '@' is stored like any
    // other byte.
    if (com_pc.iBytesRx == 0) {
      if (dato == '@') {
        com_pc.bufferRx[0] = '@';
        com_pc.iBytesRx = 1;
      }
    } else {
      com_pc.bufferRx[com_pc.iBytesRx] = static_cast<uint8_t>(dato);
      com_pc.iBytesRx = static_cast<uint16_t>(com_pc.iBytesRx + 1);
    }
  }
  if (com_pc.iBytesRx <= 5) {
    return;
  }
  // The whole buffer is tried after each batch, so an incomplete frame simply fails and stays for
  // more bytes. The count is at most 128 and fits the 8-bit argument.
  if (verificar_trama(com_pc.bufferRx, static_cast<uint8_t>(com_pc.iBytesRx)) == 1) {
    procesar_trama(com_pc.bufferRx, com_pc.iBytesRx);
    vaciar_buffer_rx();
  } else if (com_pc.iBytesRx >= TAM_BUFFER_RX) {
    // No later byte can complete a full buffer that does not verify: drop it, or it would
    // block reception for as long as bytes keep coming.
    vaciar_buffer_rx();
  }
}

extern "C" void setup() {
  PinConfig(1);
  Serial1.begin(38400);
  Wire.begin();
  // From start_timerTC0 on the tick runs alongside the rest of setup.
  setup_timerTC0(1, 8000);
  start_timerTC0();
  wdt_enable(WDT_PERIOD_2X);
  wdt_reset();
  mensaje_de_bienvenida();
  inicializacion_dispositivo();
  verificacion_memoria();
  cargar_estructuras_configuracion();
  // The main cycle starts with the configuration in flash (nothing detects before it does).
  EEPROM.wait_save();
  // Must follow inicializacion_dispositivo, because the FIFO watermark is taken from
  // cmuestras_filtro: with 5 samples FIFO_CTL gets 0x45.
  configurar_acelerometro();
}

extern "C" void loop() {
  static uint32_t t_actuacion_test = 0;  // millis() at which the next test step is due
  wdt_reset();
  PinConfig(0);
  // Reached when no sample has been taken within the time allowed. Stopping first empties the FIFO
  // and puts the chip in standby before the start sequence.
  if (ctimeout_acelerometro == 0) {
    parar_acelerometro();
    configurar_acelerometro();
    // Re-armed after the restart, so a chip that stays silent is tried again about once a second
    // instead of on every pass.
    ctimeout_acelerometro = TIMEOUT_ACELEROMETRO;
    Serial1.println("Acelerometro no responde");
  }
  switch (test.en_test) {
    case EN_TEST_TEST:
      modo_test(t_actuacion_test);
      break;
    case EN_TEST_IMPRESION:
      modo_impresion();
      break;
    default:
      modo_normal();
      break;
  }
  recepcion_trama_pc();
}
