#include "flash_eeprom.h"

#include "board/interrupt_lock.h"
#include "board/registers.h"

BOARD_FLASH_AREA uint8_t eeprom_flash_area[EEPROM_FLASH_AREA_SIZE] = {};
BOARD_FLASH_COPY_AREA uint8_t eeprom_flash_copy[EEPROM_FLASH_AREA_SIZE] = {};

FlashRecordStore<EEPROM_EMULATION> eeprom_storage(eeprom_flash_area);
EEPROMClass EEPROM;

bool registro_completo(const volatile uint8_t* area) {
  constexpr uint32_t firma = offsetof(EEPROM_EMULATION, signature);
  uint32_t signature = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    signature |= static_cast<uint32_t>(area[firma + i]) << (8 * i);
  }
  return area[offsetof(EEPROM_EMULATION, valid)] == 1 && signature == EEPROM_EMULATION_SIGNATURE;
}

EEPROMClass::EEPROMClass()
    : _initialized(false), _eeprom(), _dirty(false), _auto_commit(true), _copia(kSinGuardado) {}

void EEPROMClass::lazy_init() {
  if (!registro_completo(eeprom_flash_area) && registro_completo(eeprom_flash_copy)) {
    // A commit was cut after it had completed the copy: the copy is the newest record, and the
    // primary gets it back before anything reads the memory.
    eeprom_storage.read_from(eeprom_flash_copy, _eeprom);
    eeprom_storage.write(_eeprom);
  } else {
    eeprom_storage.read(_eeprom);
  }
  // Whatever flash held is taken as it is; only the copy's own marks are put right, and that
  // alone is no reason to write flash.
  if (_eeprom.signature != EEPROM_EMULATION_SIGNATURE) {
    _eeprom.signature = EEPROM_EMULATION_SIGNATURE;
  }
  _eeprom.valid = true;
  _initialized = true;
}

uint8_t EEPROMClass::read(int address) {
  if (!_initialized) {
    lazy_init();
  }
  if (address < 0 || address >= EEPROM_SIZE) {
    return 0xFF;
  }
  return _eeprom.data[address];
}

void EEPROMClass::update(int address, uint8_t value) {
  if (!_initialized) {
    lazy_init();
  }
  wait_save();
  if (address < 0 || address >= EEPROM_SIZE) {
    return;
  }
  if (_eeprom.data[address] != value) {
    _dirty = true;
    _eeprom.data[address] = value;
  }
}

void EEPROMClass::commit() {
  if (!_initialized) {
    lazy_init();
  }
  wait_save();
  if (!_dirty) {
    return;
  }
  _dirty = false;
  _eeprom.valid = true;
  // Below the tick, which must never wait for flash; no other interrupt uses the controller.
  board::Nvic& nvic = NVIC;
  board::nvic_set_priority(nvic, board::NVMCTRL_IRQn, 3);
  nvic.ISER = 1u << board::NVMCTRL_IRQn;
  // The interrupt is off here, so nothing else writes _copia. The lock keeps the record's
  // stores before the interrupt can read it; READY is high, so the first operation is issued as
  // soon as the lock ends.
  InterruptLock lock;
  _copia = 0;
  NVMCTRL.INTENSET = board::NVMCTRL_INTFLAG_READY;
}

void EEPROMClass::copy_step() {
  // An entry the line's fall did not prevent in time (it follows the command, or the disable,
  // by a few cycles) finds the controller busy or the copy whole: nothing to do.
  const uint8_t k = _copia;
  if (k >= kCopiaEntera || (NVMCTRL.INTFLAG & board::NVMCTRL_INTFLAG_READY) == 0) {
    return;
  }
  if (eeprom_storage.write_step(eeprom_flash_copy, _eeprom, k)) {
    _copia = static_cast<uint8_t>(k + 1);
    return;
  }
  // The last operation has ended: the copy is whole, the primary may be touched.
  NVMCTRL.INTENCLR = board::NVMCTRL_INTFLAG_READY;
  _copia = kCopiaEntera;
}

bool EEPROMClass::finish_save() {
  if (_copia != kCopiaEntera) {
    return false;
  }
  eeprom_storage.write(_eeprom);
  _copia = kSinGuardado;
  return true;
}

void EEPROMClass::wait_save() {
  while (_copia < kCopiaEntera) {
    // The interrupt issues the next operation as soon as READY rises.
    FlashRegion::wait_ready();
  }
  finish_save();
}

extern "C" void NVMCTRL_Handler() {
  EEPROM.copy_step();
}
