// The PC link's frames (CRC, verification, commands and responses) and the configuration map
// in the first 21 bytes of the emulated EEPROM.
#pragma once

#include <stdint.h>

constexpr uint16_t TAM_MEMORIA = 1024;      // addresses of the configuration memory
constexpr uint8_t TAM_SALIDA = 64;          // vSalida
constexpr uint8_t LON_CABECERA_TRAMA = 13;  // frame bytes besides the data
constexpr uint8_t MAX_DATOS_RESPUESTA = TAM_SALIDA - LON_CABECERA_TRAMA;  // 51

// Commands of a request frame.
constexpr uint8_t COMANDO_LEER_MEMORIA = 0;
constexpr uint8_t COMANDO_ESCRIBIR_MEMORIA = 1;
constexpr uint8_t COMANDO_TEST = 3;

// The response frame being sent.
extern uint8_t vSalida[TAM_SALIDA];

// CRC-16/MODBUS (0xA001 reflected, initial 0xFFFF, no final XOR), bitwise, kicking the
// watchdog before each byte.
uint16_t calculo_crc16(const uint8_t* pframe, uint16_t ilongitud);

// 1 for a complete "@IMP" frame whose last two bytes are the CRC of the bytes before them.
// Prints "fallo check:" on a CRC mismatch; "@DBG" toggles the debug console. Reads only the
// Longitud bytes held.
uint8_t verificar_trama(const uint8_t* bufferIn, uint8_t Longitud);

// Handles a verified request of iBytesRx bytes held in bufferIn and sends its response.
// No byte beyond the iBytesRx received is read: a field past them reads as 0.
void procesar_trama(const uint8_t* bufferIn, uint16_t iBytesRx);

// Builds a response with Longitud data bytes (at most 51) in vSalida and sends it.
void enviar_respuesta_pc(uint8_t Comando, uint8_t Subcomando, uint32_t PosEEPROM, uint8_t Resultado,
                         const uint8_t* bufferIn, uint8_t Longitud);

// Ends a save whose copy is whole (EEPROMClass::finish_save), then sends the answer to the
// write that started it and reloads the configuration. True while a save is still in flight:
// no request is taken meanwhile, so that the RAM record stays as it is being written.
bool guardado_en_curso();

// Command 0 with its response. More than 51 bytes: refused with no data bytes.
void exportar_memoria_eeprom(uint8_t Subcomando, uint32_t nAddress, uint8_t iNbBytes);

// 1 read, 0 refused: an access with any byte past address 1023 is refused whole, and
// nothing is read or written.
uint8_t lectura_memoria(uint16_t nAddress, uint8_t iNbBytes, uint8_t* bufferOut);
uint8_t escritura_memoria(uint16_t nAddress, uint16_t iNbBytes, const uint8_t* bufferIn);

// bufferDst[j] = bufferSrc[PosIni + j] for j < Longitud, at most 128 bytes.
void copyArray(uint8_t* bufferDst, const uint8_t* bufferSrc, uint16_t PosIni, uint8_t Longitud);

// Configuration map.
void verificacion_memoria();
void cargar_estructuras_configuracion();
void grabar_configuracion();
