#include "flash_storage.h"

#include "board/flash.h"
#include "board/registers.h"

namespace {

// Page size by the PSZ field of PARAM.
constexpr uint32_t pageSizes[8] = {8, 16, 32, 64, 128, 256, 512, 1024};

uint32_t tam_pagina(uint32_t param) {
  return pageSizes[(param >> 16) & 7u];
}

}  // namespace

FlashRegion::FlashRegion(const volatile void* flash_addr, uint32_t size)
    : FlashRegion(flash_addr, size, NVMCTRL.PARAM) {}

FlashRegion::FlashRegion(const volatile void* flash_addr, uint32_t size, uint32_t param)
    : PAGE_SIZE(tam_pagina(param)),
      PAGES(param & 0xFFFFu),
      MAX_FLASH(tam_pagina(param) * (param & 0xFFFFu)),
      ROW_SIZE(tam_pagina(param) * 4),
      flash_address(static_cast<const volatile uint8_t*>(flash_addr)),
      flash_size(size) {}

void FlashRegion::comando(uint16_t cmd) {
  board::Nvmctrl& nvm = NVMCTRL;
  nvm.CTRLA = static_cast<uint16_t>(board::NVMCTRL_CTRLA_CMDEX_KEY | cmd);
  // In the main array the CPU stalls until the command ends; in the RWW section it runs on
  // from the main array, and this loop is where it waits, with the interrupts (the tick) served.
  while ((nvm.INTFLAG & board::NVMCTRL_INTFLAG_READY) == 0) {
  }
}

void FlashRegion::erase(const volatile void* flash_ptr) {
  const uint32_t address = board::flash_address(flash_ptr);
  NVMCTRL.ADDR = address / 2;  // the controller counts 16-bit words
  comando(board::nvmctrl_erase_command(address));
}

void FlashRegion::erase(const volatile void* flash_ptr, uint32_t size) {
  const volatile uint8_t* p = static_cast<const volatile uint8_t*>(flash_ptr);
  while (size > ROW_SIZE) {
    erase(p);
    p += ROW_SIZE;
    size -= ROW_SIZE;
  }
  erase(p);
}

void FlashRegion::erase_last_row_first(const volatile void* flash_ptr) {
  const volatile uint8_t* p = static_cast<const volatile uint8_t*>(flash_ptr);
  const uint32_t last = flash_size > 0 ? (flash_size - 1) / ROW_SIZE : 0;
  erase(p + last * ROW_SIZE);
  if (last > 0) {
    erase(p, last * ROW_SIZE);
  }
}

void FlashRegion::write(const volatile void* flash_ptr, const void* data) {
  board::Nvmctrl& nvm = NVMCTRL;
  // Loading the page buffer must not start a write by itself.
  nvm.CTRLB |= board::NVMCTRL_CTRLB_MANW;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  const volatile uint8_t* dst = static_cast<const volatile uint8_t*>(flash_ptr);
  // The region lies in one section: the main array, or the RWW section with its own command.
  const uint16_t write_page = board::nvmctrl_write_command(board::flash_address(flash_ptr));
  const uint32_t words_per_page = PAGE_SIZE / 4;
  uint32_t remaining = (flash_size + 3) / 4;
  uint32_t offset = 0;  // bytes of the source taken so far
  while (remaining > 0) {
    comando(board::NVMCTRL_CMD_PBC);
    for (uint32_t w = 0; w < words_per_page && remaining > 0; ++w, --remaining) {
      uint32_t word = 0;
      for (uint32_t b = 0; b < 4; ++b, ++offset) {
        // A tail past the source is padded with 0xFF (erased bits) instead of being read.
        const uint32_t byte = offset < flash_size ? src[offset] : 0xFFu;
        word |= byte << (8 * b);
      }
      board::flash_store_word(dst, word);
      dst += 4;
    }
    // The page-buffer stores have set ADDR to this page.
    comando(write_page);
  }
}

void FlashRegion::read(const volatile void* flash_ptr, void* data) {
  const volatile uint8_t* src = static_cast<const volatile uint8_t*>(flash_ptr);
  uint8_t* dst = static_cast<uint8_t*>(data);
  for (uint32_t i = 0; i < flash_size; ++i) {
    dst[i] = src[i];
  }
}
