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

  // A whole rewrite of flash_size bytes from data at the row-aligned flash_ptr, one controller
  // operation at a time: first the erases of the rows it touches, the row of the last byte
  // first, then per page a page-buffer clear and the page's load with its write. Issues
  // operation k (from 0) without waiting for it, and returns false, issuing nothing, once k is
  // past the last. Each operation needs READY before it.
  bool rewrite_step(const volatile void* flash_ptr, const void* data, uint32_t k);
  // Waits until the controller takes a command.
  static void wait_ready();

  const uint32_t PAGE_SIZE;  // bytes per page
  const uint32_t PAGES;      // recorded, not consulted
  const uint32_t MAX_FLASH;  // recorded, not consulted
  const uint32_t ROW_SIZE;   // erase unit, 4 pages
  const volatile uint8_t* const flash_address;
  const uint32_t flash_size;

 private:
  FlashRegion(const volatile void* flash_addr, uint32_t size, uint32_t param);
  void erase(const volatile void* flash_ptr);  // the single row at flash_ptr
  void erase_start(const volatile void* flash_ptr);
  // Loads page `page` of a write of flash_size bytes from data to flash_ptr into the cleared
  // page buffer and starts its write.
  void write_page_start(const volatile void* flash_ptr, const uint8_t* data, uint32_t page);
  uint32_t pages() const;             // pages of a write of flash_size bytes
  static void comando(uint16_t cmd);  // runs one controller command to READY
  static void comando_start(uint16_t cmd);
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
    for (uint32_t k = 0; flash.rewrite_step(flash_ptr, &record, k); ++k) {
      FlashRegion::wait_ready();
    }
  }
  // Operation k of write_to, for a caller that waits for READY in its own way (false: none
  // left). The record must not change until the last has ended.
  bool write_step(const volatile void* flash_ptr, const T& record, uint32_t k) {
    return flash.rewrite_step(flash_ptr, &record, k);
  }
  void read_from(const volatile void* flash_ptr, T& record) { flash.read(flash_ptr, &record); }

  FlashRegion flash;
};
