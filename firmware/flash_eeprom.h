// A 1024-byte EEPROM emulated in program flash: a RAM copy of one 1032-byte record, loaded
// from the storage area on first use and written back whole by commit, only after a change.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/flash.h"
#include "flash_storage.h"

constexpr uint32_t EEPROM_EMULATION_SIGNATURE = 0x00BADA55;
constexpr int EEPROM_SIZE = 1024;

// The stored record, byte for byte in flash as laid out here (a stored format: do not change).
struct EEPROM_EMULATION {
  uint8_t data[EEPROM_SIZE];
  bool valid;  // 1 in every record that commit writes
  // offsets 1025..1027: padding, carried over unchanged from what was loaded
  uint32_t signature;
};
static_assert(offsetof(EEPROM_EMULATION, valid) == 1024, "stored format");
static_assert(offsetof(EEPROM_EMULATION, signature) == 1028, "stored format");
static_assert(sizeof(EEPROM_EMULATION) == 1032, "stored format");

constexpr size_t EEPROM_FLASH_AREA_SIZE = 1280;  // the record in whole 256-byte rows

// The storage area: row-aligned, whole rows, all 0x00 as programmed.
extern BOARD_FLASH_AREA_DECL uint8_t eeprom_flash_area[EEPROM_FLASH_AREA_SIZE];
// The second copy, the same record in rows of its own in the read-while-write section, where
// erasing and writing do not stall the CPU. A commit completes it before it touches the
// primary, so that a power cut anywhere in a commit leaves one of the two whole.
extern BOARD_FLASH_AREA_DECL uint8_t eeprom_flash_copy[EEPROM_FLASH_AREA_SIZE];

// The area holds a record written whole: its valid flag and its signature are in place. (A
// commit erases the row with both first and writes them last.)
bool registro_completo(const volatile uint8_t* area);

class EEPROMClass {
 public:
  // Out of line, so that the 1 KiB copy is zero-filled at start instead of taking an
  // initialised image in flash.
  EEPROMClass();

  // Addresses 0..1023. Outside that range read returns 0xFF and update is ignored, so that
  // nothing beyond the 1024 data bytes is ever read or changed.
  uint8_t read(int address);
  // Marks the memory dirty only when the value differs. Waits for a save in flight first.
  void update(int address, uint8_t value);
  // Starts a save only when the memory is dirty (after waiting for one in flight): the copy
  // (5 row erases, 17 page writes) is written in the background, each operation issued from
  // the controller's READY interrupt as soon as the RWW section is free, while the main cycle
  // runs on; finish_save() then writes the primary (as many again).
  void commit();

  // A save is in flight: its copy is being written, or its primary is still to come. The RAM
  // record does not change meanwhile, and nothing else may use the flash controller.
  bool saving() const { return _copia != kSinGuardado; }
  // Once the copy is whole: writes the primary (the CPU stalls on its operations) and returns
  // true, the save having ended. False, doing nothing, while the copy is still being written
  // or no save is in flight.
  bool finish_save();
  // Waits for the end of a save in flight (the copy, then the primary).
  void wait_save();

  // From the READY interrupt: issues the copy's next operation, and once the last has ended
  // disables the interrupt and leaves the copy whole.
  void copy_step();

 private:
  void lazy_init();

  // _copia: the copy's next operation while it is being written, or one of these.
  static constexpr uint8_t kCopiaEntera = 0xFE;  // the copy is whole, the primary to come
  static constexpr uint8_t kSinGuardado = 0xFF;  // no save in flight

  bool _initialized;
  EEPROM_EMULATION _eeprom;
  bool _dirty;
  [[maybe_unused]] bool _auto_commit;  // nothing consults it: there is no automatic commit
  // Shared with the READY interrupt: while the copy is being written only the interrupt
  // writes it, otherwise only the main context (with the interrupt disabled).
  volatile uint8_t _copia;
};

// On the primary area; it also writes and reads the copy's (write_to, read_from).
extern FlashRecordStore<EEPROM_EMULATION> eeprom_storage;
extern EEPROMClass EEPROM;
