// The flash controller with the flash it programs. Only the storage areas of the emulated
// EEPROM are modelled: the primary's 1280 bytes from kAreaBase and the second copy's 1280 right
// after them (offsets 0..2559 below). The page buffer is loaded by word stores to flash
// addresses; erase and page write apply to the arrays in apply_erase and apply_write only, and
// each change is handed to the listener (the firmware's view, the backing file).
//
// An erase or page write takes time (until READY). A power cut in that time tears it: a row
// partly erased, a page partly programmed. Which 32-bit words are done, untouched or half done
// (some bits changed) follows from the tear seed, the operation's count and how far it had got.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>

#include "board_host/unit.h"

namespace board_host {

constexpr size_t kFlashAreaSize = 1280;
constexpr size_t kFlashImageSize = 2 * kFlashAreaSize;  // the primary, then the copy's area
using FlashArea = std::array<uint8_t, kFlashAreaSize>;

class Nvmctrl final : public Unit {
 public:
  static constexpr uint32_t kBase = 0x41004000;
  static constexpr uint32_t kAreaBase = 0x0001F000;  // row-aligned, inside the 128 KB
  static constexpr uint32_t kPageSize = 64;
  static constexpr uint32_t kRowSize = 256;

  Nvmctrl();
  void reset() override;
  void clear() override;  // also the counters and the area (0x00)
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  // A word store to flash at a chip address (the page buffer's write port).
  void store_word(uint32_t address, uint32_t word);
  // Where the area lies in the chip's flash (kAreaBase unless a chip image puts it elsewhere).
  void set_area_base(uint32_t address) { area_base_ = address; }
  uint32_t area_base() const { return area_base_; }
  // End of the command in progress: until then the flash array cannot be read, and a CPU that
  // fetches its code from it stalls.
  Cycles busy_until() const { return ready_at_; }

  FlashArea& area() { return area_; }
  const FlashArea& area() const { return area_; }
  FlashArea& copy_area() { return copy_; }
  const FlashArea& copy_area() const { return copy_; }
  // Byte `offset` of the image: the primary below kFlashAreaSize, then the copy's area.
  uint8_t* image_at(uint32_t offset) {
    return offset < kFlashAreaSize ? area_.data() + offset
                                   : copy_.data() + (offset - kFlashAreaSize);
  }

  // The power goes now: an erase or page write still running is torn (reported to the tear
  // listener); one that `complete` names whole stays as it was applied.
  void power_cut(bool complete);
  void set_tear_seed(uint64_t seed) { tear_seed_ = seed; }
  // Called with the range a torn operation left, as offsets into the image.
  void on_tear(std::function<void(uint32_t offset, uint32_t length)> fn) {
    tear_fn_ = std::move(fn);
  }
  uint32_t row_erases() const { return row_erases_; }
  uint32_t page_writes() const { return page_writes_; }
  // Called after every erase (erase = true) and page write that reached an area, with the
  // changed range as offsets into the image.
  void on_change(std::function<void(bool erase, uint32_t offset, uint32_t length)> fn) {
    change_fn_ = std::move(fn);
  }

 private:
  void command(uint16_t value);
  void apply_erase(uint32_t row_address);
  void apply_write(uint32_t page_address);
  void remember(uint32_t offset, uint32_t length);

  uint32_t area_base_ = kAreaBase;
  uint32_t ctrlb_ = 0x80;
  uint32_t addr_ = 0;
  uint8_t inten_ = 0;
  uint8_t error_ = 0;
  Cycles ready_at_ = 0;
  std::array<uint8_t, kPageSize> page_buffer_{};
  uint32_t page_buffer_address_ = 0;  // flash byte address of the word last loaded

  FlashArea area_{};
  FlashArea copy_{};
  uint32_t row_erases_ = 0;
  uint32_t page_writes_ = 0;
  std::function<void(bool, uint32_t, uint32_t)> change_fn_;

  // The operation in progress, to tear it: what its range held before and what it was to hold.
  struct Running {
    bool active = false;
    uint32_t offset = 0;
    uint32_t length = 0;
    Cycles start = 0;
    std::array<uint8_t, kRowSize> before{};
    std::array<uint8_t, kRowSize> after{};
  } running_;
  uint64_t tear_seed_ = 1;
  std::function<void(uint32_t, uint32_t)> tear_fn_;
};

}  // namespace board_host
