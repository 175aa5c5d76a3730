#include "flash_eeprom.h"

BOARD_FLASH_AREA uint8_t eeprom_flash_area[EEPROM_FLASH_AREA_SIZE] = {};

FlashRecordStore<EEPROM_EMULATION> eeprom_storage(eeprom_flash_area);
EEPROMClass EEPROM;

EEPROMClass::EEPROMClass() : _initialized(false), _eeprom(), _dirty(false), _auto_commit(true) {}

void EEPROMClass::lazy_init() {
  eeprom_storage.read(_eeprom);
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
  if (!_dirty) {
    return;
  }
  _dirty = false;
  _eeprom.valid = true;
  eeprom_storage.write(_eeprom);
}
