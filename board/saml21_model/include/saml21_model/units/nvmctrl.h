// The flash controller with the flash it programs. Only the storage areas of the emulated
// EEPROM are modelled: the primary's 1280 bytes in the main array (kAreaBase) and the second
// copy's 1280 at the start of the read-while-write section (kCopyBase), offsets 0..2559 of the
// image below, the primary first. The page buffer is loaded by word stores to flash addresses,
// which also set ADDR to the word stored, as on the chip: a page write programs the page that
// ADDR holds then. Erase and page write apply to the arrays in apply_erase and apply_write
// only, and each change is handed to the listener (the firmware's view, the backing file).
//
// An erase or page write takes time (until READY). One in the main array holds it: a CPU that
// fetches its code from there stalls (busy_until). One in the RWW section holds only that
// section (rww_busy_until): the CPU runs on, and READY stays low until it ends. A command
// given before READY, with a wrong key or an unknown code is refused with STATUS.PROGE and
// INTFLAG.ERROR. An erase or page write outside the storage rows (on the chip it would destroy
// code or data) or with the other section's command is a mistake (report).
//
// Interrupt line 4: INTFLAG.READY (high while the controller takes a command, so its
// interrupt comes again until it is disabled or a command is given) and ERROR, each where
// INTENSET has enabled it.
//
// A power cut while an erase or page write runs tears it: a row partly erased, a page partly
// programmed. Which 32-bit words are done, untouched or half done (some bits changed) follows
// from the tear seed, the operation's count and how far it had got.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>

#include "board/chip_map.h"
#include "saml21_model/table_unit.h"

namespace board_host {

constexpr size_t kFlashAreaSize = 1280;
constexpr size_t kFlashImageSize = 2 * kFlashAreaSize;  // the primary, then the copy's area
using FlashArea = std::array<uint8_t, kFlashAreaSize>;

class Nvmctrl final : public TableUnit {
 public:
  static constexpr uint32_t kBase = board::chip_map::base(board::chip_map::NVMCTRL);
  static constexpr unsigned kIrq = board::chip_map::irq(board::chip_map::NVMCTRL);
  static constexpr uint32_t kAreaBase = 0x0001F000;  // row-aligned, inside the 128 KB
  // The RWW section's first five rows.
  static constexpr uint32_t kCopyBase = board::chip_map::kRww.base;
  static constexpr uint32_t kRwwSize = board::chip_map::kRww.size;
  static constexpr uint32_t kMainSize = board::chip_map::kFlash.size;
  static constexpr uint32_t kPageSize = board::chip_map::kFlashPage;
  static constexpr uint32_t kRowSize = board::chip_map::kFlashRow;
  // A read of the RWW section while an erase or page write runs there waits for its end, as a
  // read of the main array waits while the main array is busy. The fact sheet is silent on
  // it; this is the assumption (false: such a read is a mistake that stops the chip's run).
  static constexpr bool kRwwReadWaitsWhileBusy = true;

  Nvmctrl();
  void reset() override;
  void clear() override;        // also the counters and the area (0x00)
  void on_deadline() override;  // READY rises with an interrupt enabled on it
  int irq_line() const override { return kIrq; }
  bool irq_level() const override;

  // A word store to flash at a chip address (the page buffer's write port).
  void store_word(uint32_t address, uint32_t word);
  // Where the areas lie in the chip's flash (kAreaBase and kCopyBase unless a chip image puts
  // them elsewhere).
  void set_area_base(uint32_t address) { area_base_ = address; }
  void set_copy_base(uint32_t address) { copy_base_ = address; }
  uint32_t area_base() const { return area_base_; }
  uint32_t copy_base() const { return copy_base_; }
  // The chip address of image byte `offset`, and the image offset of a chip address (false:
  // in neither area).
  uint32_t address_of(uint32_t offset) const {
    return offset < kFlashAreaSize ? area_base_ + offset : copy_base_ + (offset - kFlashAreaSize);
  }
  bool offset_of(uint32_t address, uint32_t* offset) const;
  // End of the main array's command in progress: until then the main array cannot be read,
  // and a CPU that fetches its code from it stalls.
  Cycles busy_until() const { return ready_at_; }
  // End of the RWW section's command in progress: until then that section cannot be read.
  Cycles rww_busy_until() const { return rww_ready_at_; }
  // End of the last erase or page write started, in either section.
  Cycles operation_end() const { return running_.end; }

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
  // Words stored into the page buffer since power-on, for a profiler of the CPU's code.
  uint64_t word_stores() const { return word_stores_; }
  // Page buffer clears since power-on, for the same profiler.
  uint64_t page_buffer_clears() const { return page_buffer_clears_; }
  // Called after every erase (erase = true) and page write that reached an area, with the
  // changed range as offsets into the image.
  void on_change(std::function<void(bool erase, uint32_t offset, uint32_t length)> fn) {
    change_fn_ = std::move(fn);
  }

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t value) override;
  Cycles ready_at() const;  // when both sections are idle
  uint8_t intflag() const;
  // Pends the line when its level is high, and waits for READY when it is to rise.
  void irq_check();
  void command(uint16_t value);
  void refuse();  // STATUS.PROGE and INTFLAG.ERROR
  // Erase (row) or page write at a chip address, by the command for its section (rww).
  void program(bool erase, bool rww, uint32_t address, uint16_t cmd);
  void apply_erase(uint32_t offset);
  void apply_write(uint32_t offset);
  void remember(uint32_t offset, uint32_t length, Cycles end);

  uint32_t area_base_ = kAreaBase;
  uint32_t copy_base_ = kCopyBase;
  uint32_t ctrlb_ = 0x80;
  uint32_t addr_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_error_ = 0;
  uint16_t status_ = 0;  // PROGE, LOCKE, NVME as set by the commands
  bool loaded_ = false;  // STATUS.LOAD
  Cycles ready_at_ = 0;
  Cycles rww_ready_at_ = 0;
  std::array<uint8_t, kPageSize> page_buffer_{};

  FlashArea area_{};
  FlashArea copy_{};
  uint32_t row_erases_ = 0;
  uint32_t page_writes_ = 0;
  uint64_t word_stores_ = 0;
  uint64_t page_buffer_clears_ = 0;
  std::function<void(bool, uint32_t, uint32_t)> change_fn_;

  // The operation in progress, to tear it: what its range held before and what it was to hold.
  struct Running {
    bool active = false;
    uint32_t offset = 0;
    uint32_t length = 0;
    Cycles start = 0;
    Cycles end = 0;
    std::array<uint8_t, kRowSize> before{};
    std::array<uint8_t, kRowSize> after{};
  } running_;
  uint64_t tear_seed_ = 1;
  std::function<void(uint32_t, uint32_t)> tear_fn_;
};

}  // namespace board_host
