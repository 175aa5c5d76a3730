// A region of program flash with the chip's erase and write rules, driven through NVMCTRL,
// and a store that keeps one record of a fixed type in such a region.
#pragma once

#include <stdint.h>

class FlashRegion {
 public:
  // Reads the geometry from NVMCTRL.PARAM; flash is not touched.
  FlashRegion(const volatile void* flash_addr, uint32_t size);

  // Programs flash_size bytes from data (any alignment) to the page-aligned flash_ptr, in
  // whole 32-bit words. The rows must have been erased before.
  void write(const volatile void* flash_ptr, const void* data);
  // Copies flash_size bytes from flash_ptr to data.
  void read(const volatile void* flash_ptr, void* data);
  // Erases every row that the size bytes from the row-aligned flash_ptr touch; at least one.
  void erase(const volatile void* flash_ptr, uint32_t size);

  // The same on the region itself.
  void write(const void* data) { write(flash_address, data); }
  void erase() { erase(flash_address, flash_size); }
  void read(void* data) { read(flash_address, data); }
  // Erases the rows that flash_size bytes from the row-aligned flash_ptr touch, the row of the
  // last byte first.
  void erase_last_row_first(const volatile void* flash_ptr);

  const uint32_t PAGE_SIZE;  // bytes per page
  const uint32_t PAGES;      // recorded, not consulted
  const uint32_t MAX_FLASH;  // recorded, not consulted
  const uint32_t ROW_SIZE;   // erase unit, 4 pages
  const volatile uint8_t* const flash_address;
  const uint32_t flash_size;

 private:
  FlashRegion(const volatile void* flash_addr, uint32_t size, uint32_t param);
  void erase(const volatile void* flash_ptr);  // the single row at flash_ptr
  static void comando(uint16_t cmd);           // runs one controller command to READY
};

template <typename T>
class FlashRecordStore {
 public:
  explicit FlashRecordStore(const volatile void* flash_addr) : flash(flash_addr, sizeof(T)) {}

  // The whole region is erased, then the record written. The record's end leaves first and
  // comes back last, so that marks kept there are whole only in a record written whole.
  void write(const T& record) { write_to(flash.flash_address, record); }
  void read(T& record) { flash.read(&record); }
  // The same at another row-aligned place of the same size (a second copy of the record).
  void write_to(const volatile void* flash_ptr, const T& record) {
    flash.erase_last_row_first(flash_ptr);
    flash.write(flash_ptr, &record);
  }
  void read_from(const volatile void* flash_ptr, T& record) { flash.read(flash_ptr, &record); }

  FlashRegion flash;
};
