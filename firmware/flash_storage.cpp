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

void FlashRegion::comando_start(uint16_t cmd) {
  NVMCTRL.CTRLA = static_cast<uint16_t>(board::NVMCTRL_CTRLA_CMDEX_KEY | cmd);
}

void FlashRegion::wait_ready() {
  // In the main array the CPU stalls until the command ends; in the RWW section it runs on from
  // the main array, and this loop is where it waits, with the interrupts (the tick) served.
  while ((NVMCTRL.INTFLAG & board::NVMCTRL_INTFLAG_READY) == 0) {
  }
}

void FlashRegion::comando(uint16_t cmd) {
  comando_start(cmd);
  wait_ready();
}

void FlashRegion::erase_start(const volatile void* flash_ptr) {
  const uint32_t address = board::flash_address(flash_ptr);
  NVMCTRL.ADDR = address / 2;  // the controller counts 16-bit words
  comando_start(board::nvmctrl_erase_command(address));
}

void FlashRegion::erase(const volatile void* flash_ptr) {
  erase_start(flash_ptr);
  wait_ready();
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

uint32_t FlashRegion::pages() const {
  const uint32_t words_per_page = PAGE_SIZE / 4;
  return ((flash_size + 3) / 4 + words_per_page - 1) / words_per_page;
}

void FlashRegion::write_page_start(const volatile void* flash_ptr, const uint8_t* data,
                                   uint32_t page) {
  const uint32_t words_per_page = PAGE_SIZE / 4;
  const uint32_t words = (flash_size + 3) / 4;
  uint32_t w = page * words_per_page;
  const uint32_t end = w + words_per_page < words ? w + words_per_page : words;
  const volatile uint8_t* dst = static_cast<const volatile uint8_t*>(flash_ptr) + 4 * w;
  for (; w < end; ++w) {
    uint32_t word = 0;
    for (uint32_t b = 0; b < 4; ++b) {
      // A tail past the source is padded with 0xFF (erased bits) instead of being read.
      const uint32_t offset = 4 * w + b;
      const uint32_t byte = offset < flash_size ? data[offset] : 0xFFu;
      word |= byte << (8 * b);
    }
    board::flash_store_word(dst, word);
    dst += 4;
  }
  // The page-buffer stores have set ADDR to this page. The region lies in one section: the
  // main array, or the RWW section with its own command.
  comando_start(board::nvmctrl_write_command(board::flash_address(flash_ptr)));
}

void FlashRegion::write(const volatile void* flash_ptr, const void* data) {
  // Loading the page buffer must not start a write by itself.
  NVMCTRL.CTRLB |= board::NVMCTRL_CTRLB_MANW;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  const uint32_t n = pages();
  for (uint32_t page = 0; page < n; ++page) {
    comando(board::NVMCTRL_CMD_PBC);
    write_page_start(flash_ptr, src, page);
    wait_ready();
  }
}

bool FlashRegion::rewrite_step(const volatile void* flash_ptr, const void* data, uint32_t k) {
  const uint32_t rows = flash_size > 0 ? (flash_size - 1) / ROW_SIZE + 1 : 1;
  if (k < rows) {
    // The row of the last byte first, then the others in order.
    const uint32_t row = k == 0 ? rows - 1 : k - 1;
    erase_start(static_cast<const volatile uint8_t*>(flash_ptr) + row * ROW_SIZE);
    return true;
  }
  k -= rows;
  if (k >= 2 * pages()) {
    return false;
  }
  if (k % 2 == 0) {
    if (k == 0) {
      // Loading the page buffer must not start a write by itself.
      NVMCTRL.CTRLB |= board::NVMCTRL_CTRLB_MANW;
    }
    comando_start(board::NVMCTRL_CMD_PBC);
  } else {
    write_page_start(flash_ptr, static_cast<const uint8_t*>(data), k / 2);
  }
  return true;
}

void FlashRegion::read(const volatile void* flash_ptr, void* data) {
  const volatile uint8_t* src = static_cast<const volatile uint8_t*>(flash_ptr);
  uint8_t* dst = static_cast<uint8_t*>(data);
  for (uint32_t i = 0; i < flash_size; ++i) {
    dst[i] = src[i];
  }
}
