/*
 * Answers the PC link: a received frame is checked for its prefix and CRC, then its command reads
 * configuration memory, writes it or runs a test action, and the answer is built in the shared
 * buffer vSalida. The same code turns the memory bytes into the working configuration records and
 * back, replacing out-of-range values on the way. The caller has to run verificar_trama before
 * procesar_trama, which does not check the CRC itself. A write whose save is still running leaves
 * its answer waiting in vSalida, so guardado_en_curso has to be called repeatedly until it sends
 * that answer and reloads the records.
 */
#include "procesado.h"

#include "adxl345.h"
#include "board/board.h"
#include "flash_eeprom.h"
#include "globals.h"
#include "impacto.h"
#include "numeros.h"
#include "setup.h"
#include "watchdog.h"

// One buffer serves both the answers sent at once and the write answer held back during a save.
// Another answer built while one is waiting would overwrite it.
uint8_t vSalida[TAM_SALIDA] = {};

namespace {

// Length of the answer to a write that waits in vSalida for the end of its save (0: none).
uint8_t clon_respuesta_pendiente = 0;

// Most data bytes a request of at most 128 bytes can carry.
constexpr uint8_t MAX_DATOS_TRAMA = TAM_BUFFER_RX - LON_CABECERA_TRAMA;

// Byte i of a buffer holding n bytes; bytes that were never received read as 0.
uint8_t byte_en(const uint8_t* buffer, uint16_t n, uint16_t i) {
  // Lets the parsers index a short frame without a length test of their own: in a frame of 7
  // bytes, the address bytes 7 to 9 simply give 0.
  return i < n ? buffer[i] : 0;
}

// Clears the state only; outputs and LEDs keep their last level, so callers that need them off
// switch them off as well.
void parar_test_rapido() {
  test.test_rapido = 0;
  test.posicion_test_rapido = 0;
}

void salidas_bajas() {
  digitalWrite(PIN_SALIDA_LEVE, LOW);
  digitalWrite(PIN_SALIDA_GRAVE, LOW);
  digitalWrite(PIN_SALIDA_PERMANENTE, LOW);
  digitalWrite(PIN_SALIDA_BASCULANTE, LOW);
}

// The LEDs light on a low level, so HIGH turns them off.
void leds_apagados() {
  digitalWrite(PIN_LED_7, HIGH);
  digitalWrite(PIN_LED_6, HIGH);
}

// Command 3: the test action Subcomando with value v; returns Resultado.
uint8_t accion_test(uint8_t Subcomando, uint8_t v) {
  switch (Subcomando) {
    // Each branch stops the accelerometer before the filter length can change and configures it
    // again afterwards; keep that order.
    case 0:
      if (v == 1) {
        parar_acelerometro();
        cargar_estructuras_configuracion();
        configurar_acelerometro();
        test.en_test = 1;
        test.test_rapido = 1;
        test.posicion_test_rapido = 0;
      } else if (v == 100) {
        parar_acelerometro();
        // Changed in RAM only. The stored code in byte 0 is untouched, so the next load, for
        // example on leaving this mode with value 0, brings the configured length back.
        cmuestras_filtro = 5;
        configurar_acelerometro();
        test.en_test = 100;
      } else {
        parar_acelerometro();
        cargar_estructuras_configuracion();
        configurar_acelerometro();
        test.en_test = 0;
        parar_test_rapido();
      }
      return 1;
    case 1:
      if (v == 1) {
        test.test_rapido = 1;
        test.posicion_test_rapido = 0;
      } else {
        parar_test_rapido();
        salidas_bajas();
        leds_apagados();
      }
      return 1;
    case 2:
      if (test.test_rapido == 1) {
        parar_test_rapido();
        leds_apagados();
      }
      // At most one output is high afterwards. Value 0 turns all four off and succeeds; a value
      // above 4 also turns them off but returns 0.
      digitalWrite(PIN_SALIDA_LEVE, v == 1 ? HIGH : LOW);
      digitalWrite(PIN_SALIDA_GRAVE, v == 2 ? HIGH : LOW);
      digitalWrite(PIN_SALIDA_PERMANENTE, v == 3 ? HIGH : LOW);
      digitalWrite(PIN_SALIDA_BASCULANTE, v == 4 ? HIGH : LOW);
      return v <= 4 ? 1 : 0;
    case 3:
      if (test.test_rapido == 1) {
        parar_test_rapido();
        salidas_bajas();
      }
      if (v > 3) {
        leds_apagados();
        return 0;
      }
      // Bit 0 lights the LED on line 7, bit 1 the one on line 6 (lit on low).
      digitalWrite(PIN_LED_7, (v & 1u) != 0 ? LOW : HIGH);
      digitalWrite(PIN_LED_6, (v & 2u) != 0 ? LOW : HIGH);
      return 1;
    case 4:
      if (test.test_rapido == 1) {
        parar_test_rapido();
        leds_apagados();
        salidas_bajas();
      }
      test.test_acelerometro = v == 1 ? 1 : 0;
      return 1;
    default:
      return 0;
  }
}

// High byte first: bytes 0x01 and 0x2C give 300. It has to match grabar_u16.
uint16_t leer_u16(int address) {
  return static_cast<uint16_t>(EEPROM.read(address) << 8 | EEPROM.read(address + 1));
}

// Only updates the two bytes; the caller commits once after the whole group of fields.
void grabar_u16(int address, uint16_t value) {
  EEPROM.update(address, static_cast<uint8_t>(value >> 8));
  EEPROM.update(address + 1, static_cast<uint8_t>(value & 0xFF));
}

// Builds a response with Longitud data bytes (at most 51) in vSalida; returns its length.
uint8_t preparar_respuesta_pc(uint8_t Comando, uint8_t Subcomando, uint32_t PosEEPROM,
                              uint8_t Resultado, const uint8_t* bufferIn, uint8_t Longitud) {
  // A null buffer gives an answer without data, and a longer block is cut to the maximum. The
  // length byte and the CRC position follow the corrected value.
  if (bufferIn == nullptr || Longitud > MAX_DATOS_RESPUESTA) {
    Longitud = bufferIn == nullptr ? 0 : MAX_DATOS_RESPUESTA;  // never past vSalida
  }
  const uint8_t lenTrama = static_cast<uint8_t>(Longitud + LON_CABECERA_TRAMA);
  vSalida[0] = '#';
  vSalida[1] = 'I';
  vSalida[2] = 'M';
  vSalida[3] = 'P';
  vSalida[4] = lenTrama;
  vSalida[5] = Comando;
  vSalida[6] = Subcomando;
  // The address goes back as 24 bits, high byte first, exactly as the request carried it, although
  // the memory functions receive only its low 16 bits.
  vSalida[7] = static_cast<uint8_t>(PosEEPROM >> 16);
  vSalida[8] = static_cast<uint8_t>(PosEEPROM >> 8);
  vSalida[9] = static_cast<uint8_t>(PosEEPROM);
  vSalida[10] = Resultado;
  for (uint8_t i = 0; i < Longitud; ++i) {
    vSalida[11 + i] = bufferIn[i];
  }
  // Covers everything from '#' to the last data byte, so it must be computed after all other bytes
  // are in place. The CRC itself takes the last two bytes, high byte first.
  const uint16_t CRC = calculo_crc16(vSalida, static_cast<uint16_t>(lenTrama - 2));
  vSalida[lenTrama - 2] = static_cast<uint8_t>(CRC >> 8);
  vSalida[lenTrama - 1] = static_cast<uint8_t>(CRC & 0xFF);
  return lenTrama;
}

}  // namespace

// Bitwise CRC-16 with start value 0xFFFF and reflected polynomial 0xA001, the one used by Modbus
// RTU; the ASCII digits 123456789 give 0x4B37. Zero length returns 0xFFFF. Unlike Modbus, the
// frames here carry the high byte first.
uint16_t calculo_crc16(const uint8_t* pframe, uint16_t ilongitud) {
  uint16_t ichecksum = 0xFFFF;
  for (uint16_t i = 0; i < ilongitud; ++i) {
    wdt_reset();  // a long frame must not starve the watchdog
    ichecksum ^= pframe[i];
    for (uint8_t bit = 0; bit < 8; ++bit) {
      if ((ichecksum & 1u) != 0) {
        ichecksum = static_cast<uint16_t>((ichecksum >> 1) ^ 0xA001u);
      } else {
        ichecksum = static_cast<uint16_t>(ichecksum >> 1);
      }
    }
  }
  return ichecksum;
}

// Returns 1 only for an "@IMP" frame whose CRC matches. An incomplete frame and a bad one both
// return 0, so the caller cannot tell them apart from the result.
uint8_t verificar_trama(const uint8_t* bufferIn, uint8_t Longitud) {
  if (byte_en(bufferIn, Longitud, 0) != '@') {
    return 0;
  }
  if (byte_en(bufferIn, Longitud, 1) == 'I') {
    if (byte_en(bufferIn, Longitud, 2) != 'M' || byte_en(bufferIn, Longitud, 3) != 'P') {
      return 0;
    }
    // With 10 bytes received and a length byte of 14 the frame is still arriving; a length byte
    // below the received count passes this test.
    if (byte_en(bufferIn, Longitud, 4) > Longitud) {
      return 0;  // not complete yet
    }
    if (Longitud <= 3) {
      return 0;
    }
    // The CRC is taken from the last two bytes received, wherever the length byte points.
    const uint16_t checksum_leido =
        static_cast<uint16_t>(bufferIn[Longitud - 2] << 8 | bufferIn[Longitud - 1]);
    const uint16_t checksum_calculado =
        calculo_crc16(bufferIn, static_cast<uint16_t>(Longitud - 2));
    if (checksum_leido == checksum_calculado) {
      return 1;
    }
    Serial1.print("fallo check:");
    Serial1.println(static_cast<unsigned int>(checksum_calculado), 16);
    return 0;
  }
  if (byte_en(bufferIn, Longitud, 1) == 'D' && byte_en(bufferIn, Longitud, 2) == 'B' &&
      byte_en(bufferIn, Longitud, 3) == 'G') {
    // "@DBG" needs neither length nor CRC. It takes effect here and still returns 0, so it is not
    // passed on as a command; checking the same bytes twice toggles the flag twice.
    if (cdebug == 1) {
      cdebug = 0;
      Serial1.println(" - Debug OFF - ");
    } else {
      cdebug = 1;
      Serial1.println(" - Debug ON - ");
    }
  }
  return 0;
}

// Request layout: command in byte 5, subcommand in 6, address in 7 to 9 with the high byte first,
// data count in 10 and data from 11 on. The received count is capped at the buffer size so that no
// index goes past it.
void procesar_trama(const uint8_t* bufferIn, uint16_t iBytesRx) {
  const uint16_t n = iBytesRx < TAM_BUFFER_RX ? iBytesRx : TAM_BUFFER_RX;
  const uint8_t Comando = byte_en(bufferIn, n, 5);
  const uint8_t Subcomando = byte_en(bufferIn, n, 6);
  const uint32_t PosEEPROM = static_cast<uint32_t>(byte_en(bufferIn, n, 7)) << 16 |
                             static_cast<uint32_t>(byte_en(bufferIn, n, 8)) << 8 |
                             byte_en(bufferIn, n, 9);
  const uint8_t nDatos = byte_en(bufferIn, n, 10);

  switch (Comando) {
    case COMANDO_LEER_MEMORIA:
      exportar_memoria_eeprom(Subcomando, PosEEPROM, nDatos);
      return;
    case COMANDO_ESCRIBIR_MEMORIA: {
      // Data bytes the frame really carries: up to its length byte and never past what came.
      const uint8_t clon_trama = byte_en(bufferIn, n, 4);
      const uint16_t lon = clon_trama < n ? clon_trama : n;
      const uint16_t ndatos_trama = lon > LON_CABECERA_TRAMA ? lon - LON_CABECERA_TRAMA : 0;
      uint8_t Datos[MAX_DATOS_TRAMA] = {};
      uint8_t Resultado = 0;
      // A count larger than the data carried is refused with result 0 and memory stays untouched;
      // otherwise CRC bytes or bytes beyond the frame could be stored as configuration. The same
      // test bounds the copy: lon is at most TAM_BUFFER_RX, so nDatos cannot exceed the size of
      // Datos.
      if (nDatos <= ndatos_trama) {
        copyArray(Datos, bufferIn, 11, nDatos);
        Resultado = escritura_memoria(static_cast<uint16_t>(PosEEPROM & 0xFFFF), nDatos, Datos);
      }
      // Built before looking at the save state, because the waiting answer is sent later straight
      // from vSalida, when the request is no longer at hand.
      const uint8_t lenTrama = preparar_respuesta_pc(COMANDO_ESCRIBIR_MEMORIA, Subcomando,
                                                     PosEEPROM, Resultado, nullptr, 0);
      if (EEPROM.saving()) {
        // The answer goes once the save has ended, and the reload with it.
        clon_respuesta_pendiente = lenTrama;
        return;
      }
      // With no save running, as after a refused write or one that changed no byte, the answer can
      // go at once.
      Serial1.write(vSalida, lenTrama);
      // The records follow the memory, whatever the write did.
      cargar_estructuras_configuracion();
      return;
    }
    case COMANDO_TEST: {
      // The action value is the first data byte; a frame too short to hold it acts as value 0.
      const uint8_t Resultado = accion_test(Subcomando, byte_en(bufferIn, n, 11));
      enviar_respuesta_pc(COMANDO_TEST, Subcomando, PosEEPROM, Resultado, nullptr, 0);
      return;
    }
    default:
      return;  // unknown commands get no answer
  }
}

void enviar_respuesta_pc(uint8_t Comando, uint8_t Subcomando, uint32_t PosEEPROM, uint8_t Resultado,
                         const uint8_t* bufferIn, uint8_t Longitud) {
  const uint8_t lenTrama =
      preparar_respuesta_pc(Comando, Subcomando, PosEEPROM, Resultado, bufferIn, Longitud);
  Serial1.write(vSalida, lenTrama);
}

// Polling step for the background save. When finish_save reports an end, a waiting write answer is
// sent first and the records are reloaded afterwards. Returns whether a save is running.
bool guardado_en_curso() {
  if (!EEPROM.finish_save()) {
    return EEPROM.saving();
  }
  if (clon_respuesta_pendiente != 0) {
    Serial1.write(vSalida, clon_respuesta_pendiente);
    clon_respuesta_pendiente = 0;
    // The records follow the memory; a value the load replaces starts the next save.
    cargar_estructuras_configuracion();
  }
  // Asked again, because the reload above may have corrected a value and started another save.
  return EEPROM.saving();
}

void exportar_memoria_eeprom(uint8_t Subcomando, uint32_t nAddress, uint8_t iNbBytes) {
  // Sized for the largest answer; a refused read carries zeros.
  uint8_t vLectura[MAX_DATOS_RESPUESTA] = {};
  if (iNbBytes > MAX_DATOS_RESPUESTA) {
    // Cannot be answered in vSalida: refused, without data bytes.
    enviar_respuesta_pc(COMANDO_LEER_MEMORIA, Subcomando, nAddress, 0, vLectura, 0);
    return;
  }
  // If the address range is refused, the answer still has iNbBytes data bytes, all zero, with
  // result 0; the PC has to look at the result byte.
  const uint8_t res = lectura_memoria(static_cast<uint16_t>(nAddress & 0xFFFF), iNbBytes, vLectura);
  enviar_respuesta_pc(COMANDO_LEER_MEMORIA, Subcomando, nAddress, res, vLectura, iNbBytes);
}

uint8_t lectura_memoria(uint16_t nAddress, uint8_t iNbBytes, uint8_t* bufferOut) {
  // The sum is taken in 32 bits so that an address near 0xFFFF cannot wrap round and pass. A count
  // of 0 at a valid address succeeds.
  if (nAddress >= TAM_MEMORIA || static_cast<uint32_t>(nAddress) + iNbBytes > TAM_MEMORIA) {
    return 0;
  }
  for (uint16_t i = 0; i < iNbBytes; ++i) {
    bufferOut[i] = EEPROM.read(nAddress + i);
  }
  return 1;
}

uint8_t escritura_memoria(uint16_t nAddress, uint16_t iNbBytes, const uint8_t* bufferIn) {
  // Refused whole: a partial write would leave a torn configuration.
  if (nAddress >= TAM_MEMORIA || static_cast<uint32_t>(nAddress) + iNbBytes > TAM_MEMORIA) {
    return 0;
  }
  // All bytes are updated first and committed once, so that the block goes into a single save.
  for (uint16_t i = 0; i < iNbBytes; ++i) {
    EEPROM.update(nAddress + i, bufferIn[i]);
  }
  EEPROM.commit();  // touches flash only if a byte changed
  return 1;
}

// PosIni is an offset into the source only; the destination fills from index 0. The caller must
// make sure that both buffers are large enough, since the cap does not know their sizes.
void copyArray(uint8_t* bufferDst, const uint8_t* bufferSrc, uint16_t PosIni, uint8_t Longitud) {
  const uint16_t n = Longitud < TAM_BUFFER_RX ? Longitud : TAM_BUFFER_RX;
  for (uint16_t j = 0; j < n; ++j) {
    bufferDst[j] = bufferSrc[PosIni + j];
  }
}

// Writes the records into bytes 0 to 20 of the map. The offsets and encodings must stay in step
// with cargar_estructuras_configuracion: filter length as code 0, 1 or 2 for 5, 10 or 15 samples,
// 16-bit delays high byte first. Any other filter length is replaced by 10, in RAM too.
void grabar_configuracion() {
  uint8_t ccodigo = 1;
  switch (cmuestras_filtro) {
    case 5:
      ccodigo = 0;
      break;
    case 10:
      ccodigo = 1;
      break;
    case 15:
      ccodigo = 2;
      break;
    default:
      cmuestras_filtro = 10;
      ccodigo = 1;
      break;
  }
  EEPROM.update(0, ccodigo);
  EEPROM.update(1, config_impacto.ceje);
  EEPROM.update(2, config_impacto.cenable_leve);
  // Thresholds are stored in tenths of g, so 3.0 becomes 30. The product is rounded to single
  // precision before the cut, so 15.9f, slightly below 15.9, gives 159 and not 158.
  EEPROM.update(3, byte_de_umbral(config_impacto.fumbral_impacto_leve));
  grabar_u16(4, config_impacto.iretardo_impacto_leve);
  EEPROM.update(6, config_impacto.ctiempo_alarma_impacto_leve);
  EEPROM.update(7, config_impacto.cinvertir_leve);
  EEPROM.update(8, config_impacto.cenable_grave);
  EEPROM.update(9, byte_de_umbral(config_impacto.fumbral_impacto_grave));
  grabar_u16(10, config_impacto.iretardo_impacto_grave);
  EEPROM.update(12, config_impacto.ctiempo_alarma_impacto_grave);
  EEPROM.update(13, config_impacto.cinvertir_grave);
  EEPROM.update(14, config_inclinacion.ceje);
  EEPROM.update(15, config_inclinacion.cenable_permanente);
  EEPROM.update(16, config_inclinacion.cumbral_permanente);
  grabar_u16(17, config_inclinacion.iretardo_permanente);
  EEPROM.update(19, config_inclinacion.cinvertir_permanente);
  EEPROM.update(20, config_inclinacion.cenable_basculante);
  EEPROM.commit();
}

// Loads the filter length and the impact record from memory. A field out of range gets a default
// and sets cerror, which has the corrected values written back at the end. Those defaults pass the
// same checks, so the next load does not correct them again.
void cargar_estructuras_configuracion() {
  uint8_t cerror = 0;
  switch (EEPROM.read(0)) {
    case 0:
      cmuestras_filtro = 5;
      break;
    case 1:
      cmuestras_filtro = 10;
      break;
    case 2:
      cmuestras_filtro = 15;
      break;
    default:
      cmuestras_filtro = 10;
      cerror = 1;
      break;
  }

  // Decoded and validated in a local copy, so that the tick never sees an unvalidated field.
  stconfig_impacto c = {};
  c.ceje = EEPROM.read(1);
  c.cenable_leve = EEPROM.read(2);
  c.fumbral_impacto_leve = umbral_de_byte(EEPROM.read(3));
  c.iretardo_impacto_leve = leer_u16(4);
  c.ctiempo_alarma_impacto_leve = EEPROM.read(6);
  c.cinvertir_leve = EEPROM.read(7);
  c.cenable_grave = EEPROM.read(8);
  c.fumbral_impacto_grave = umbral_de_byte(EEPROM.read(9));
  c.iretardo_impacto_grave = leer_u16(10);
  c.ctiempo_alarma_impacto_grave = EEPROM.read(12);
  c.cinvertir_grave = EEPROM.read(13);

  if (c.ceje > 3) {
    c.ceje = 3;
    cerror = 1;
  }
  if (c.cenable_leve > 1) {
    c.cenable_leve = 1;
    cerror = 1;
  }
  // A threshold is a map byte divided by 10: never negative, -0 or NaN, so it compares as bits.
  // Compared as a double with 15.9, the float nearest 15.9 (just below it) passes.
  if (orden(c.fumbral_impacto_leve) > orden(15.9f) || orden(c.fumbral_impacto_leve) == 0) {
    // Reached for byte 0 and bytes 160 to 255; bytes 1 to 159 (0.1 to 15.9 g) are kept.
    c.fumbral_impacto_leve = 3.0f;
    cerror = 1;
  }
  if (c.iretardo_impacto_leve > 9999) {
    // Bytes 0xFF 0xFF, for instance, read as 65535 and become 100.
    c.iretardo_impacto_leve = 100;
    cerror = 1;
  }
  if (c.ctiempo_alarma_impacto_leve > 99 || c.ctiempo_alarma_impacto_leve == 2) {
    c.ctiempo_alarma_impacto_leve = 10;
    cerror = 1;
  }
  if (c.cinvertir_leve > 1) {
    c.cinvertir_leve = 0;
    cerror = 1;
  }
  if (c.cenable_grave > 1) {
    c.cenable_grave = 1;
    cerror = 1;
  }
  if (orden(c.fumbral_impacto_grave) > orden(15.9f) ||
      orden(c.fumbral_impacto_grave) <= orden(2.0f)) {
    // The lower limit is exclusive: byte 20 (2.0 g) is replaced by 5.0, byte 21 (2.1 g) is kept.
    c.fumbral_impacto_grave = 5.0f;
    cerror = 1;
  }
  if (c.iretardo_impacto_grave > 9999) {
    c.iretardo_impacto_grave = 100;
    cerror = 1;
  }
  // The limits differ from those of the leve time: here 0 is refused and 2 is accepted.
  if (c.ctiempo_alarma_impacto_grave == 0 || c.ctiempo_alarma_impacto_grave > 99) {
    c.ctiempo_alarma_impacto_grave = 10;
    cerror = 1;
  }
  if (c.cinvertir_grave > 1) {
    c.cinvertir_grave = 0;
    cerror = 1;
  }

  // One whole store per field: the tick reads each field whole.
  config_impacto.ceje = c.ceje;
  config_impacto.cenable_leve = c.cenable_leve;
  config_impacto.fumbral_impacto_leve = c.fumbral_impacto_leve;
  config_impacto.iretardo_impacto_leve = c.iretardo_impacto_leve;
  config_impacto.ctiempo_alarma_impacto_leve = c.ctiempo_alarma_impacto_leve;
  config_impacto.cinvertir_leve = c.cinvertir_leve;
  config_impacto.cenable_grave = c.cenable_grave;
  config_impacto.fumbral_impacto_grave = c.fumbral_impacto_grave;
  config_impacto.iretardo_impacto_grave = c.iretardo_impacto_grave;
  config_impacto.ctiempo_alarma_impacto_grave = c.ctiempo_alarma_impacto_grave;
  config_impacto.cinvertir_grave = c.cinvertir_grave;

  // Shows the values after correction, not the raw bytes of the memory.
  if (cdebug != 0) {
    Serial1.println("cargado:");
    Serial1.print("m:");
    Serial1.println(static_cast<int>(cmuestras_filtro));
    Serial1.print("e:");
    Serial1.println(static_cast<int>(c.ceje));
    Serial1.print("ul:");
    imprimir_g(c.fumbral_impacto_leve);
    Serial1.println();
    Serial1.print("rl:");
    Serial1.println(static_cast<unsigned int>(c.iretardo_impacto_leve));
    Serial1.print("tl:");
    Serial1.println(static_cast<int>(c.ctiempo_alarma_impacto_leve));
    Serial1.print("il:");
    Serial1.println(static_cast<int>(c.cinvertir_leve));
    Serial1.print("ug:");
    imprimir_g(c.fumbral_impacto_grave);
    Serial1.println();
    Serial1.print("rg:");
    Serial1.println(static_cast<unsigned int>(c.iretardo_impacto_grave));
    Serial1.print("tg:");
    Serial1.println(static_cast<int>(c.ctiempo_alarma_impacto_grave));
    Serial1.print("ig:");
    Serial1.println(static_cast<int>(c.cinvertir_grave));
  }
  // Must follow the stores above: grabar_configuracion takes its values from the global records,
  // not from c, and would otherwise save the old ones.
  if (cerror != 0) {
    grabar_configuracion();
  }
}

// Memory counts as blank when it holds nothing but 0x00 and 0xFF, in any mixture. The load's own
// checks would not be enough: all zeros would pass as 5 samples, ceje 0 and both impact enables
// off.
void verificacion_memoria() {
  for (int i = 0; i < TAM_MEMORIA; ++i) {
    const uint8_t b = EEPROM.read(i);
    if (b != 0x00 && b != 0xFF) {
      return;  // holds a configuration
    }
  }
  // Blank: factory values. The enables are the start-up values set just before.
  cmuestras_filtro = 10;
  config_impacto.ceje = 3;
  config_impacto.fumbral_impacto_leve = 3.0f;
  config_impacto.ctiempo_alarma_impacto_leve = 10;
  config_impacto.ctiempo_alarma_impacto_grave = 10;
  config_impacto.iretardo_impacto_leve = 100;
  config_impacto.cinvertir_leve = 0;
  config_impacto.fumbral_impacto_grave = 5.0f;
  config_impacto.iretardo_impacto_grave = 100;
  config_impacto.cinvertir_grave = 0;
  config_inclinacion.ceje = 2;
  config_inclinacion.cumbral_permanente = 45;
  config_inclinacion.iretardo_permanente = 100;
  config_inclinacion.cinvertir_permanente = 0;
  // Byte 0 becomes 1 and byte 3 becomes 30, so once saved the memory no longer looks blank and the
  // next check leaves it alone.
  grabar_configuracion();
}
