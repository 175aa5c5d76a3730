/*
 * Models the flash controller: commands arrive through CTRLA, or from store_word when a page
 * fills, and erase or program the flash image. The image takes its final contents as soon as a
 * command starts, while ready_at_ marks when the operation ends in simulated time. The bytes
 * before and after are kept in running_, so that power_cut can turn the finished result back into
 * a partly done one.
 */
#include "board_host/units/nvmctrl.h"

#include <stddef.h>
#include <string.h>

#include "board/registers.h"
#include "board_host/kernel.h"

namespace board_host {

using namespace board;  // register names as in the datasheet

namespace {

constexpr Cycles kEraseTime = ms(3);
constexpr Cycles kWriteTime = us(2500);
constexpr Cycles kClearTime = us(2);

constexpr uint32_t kCtrla = offsetof(board::Nvmctrl, CTRLA);
constexpr uint32_t kCtrlb = offsetof(board::Nvmctrl, CTRLB);
constexpr uint32_t kParam = offsetof(board::Nvmctrl, PARAM);
constexpr uint32_t kIntenclr = offsetof(board::Nvmctrl, INTENCLR);
constexpr uint32_t kIntenset = offsetof(board::Nvmctrl, INTENSET);
constexpr uint32_t kIntflag = offsetof(board::Nvmctrl, INTFLAG);
constexpr uint32_t kStatus = offsetof(board::Nvmctrl, STATUS);
constexpr uint32_t kAddr = offsetof(board::Nvmctrl, ADDR);
constexpr uint32_t kLock = offsetof(board::Nvmctrl, LOCK);

constexpr uint32_t kParamValue = 0x04030800;  // RWWEEP 64, PSZ 3 (64-byte pages), NVMP 2048
constexpr uint8_t kIntProge = 1u << 1;        // a command refused
constexpr uint32_t kAddrMask = 0x3FFFFF;      // in 16-bit words

}  // namespace

Nvmctrl::Nvmctrl() : Unit("NVMCTRL", kBase, sizeof(board::Nvmctrl)) {}

// Leaves the flash image, the tear seed and the operation counters as they are. It also drops the
// record in running_, so a power cut has to be applied before the reset or nothing is torn.
void Nvmctrl::reset() {
  running_.active = false;
  ctrlb_ = 0x80;
  addr_ = 0;
  inten_ = 0;
  error_ = 0;
  ready_at_ = 0;
  page_buffer_.fill(0xFF);
  page_buffer_address_ = 0;
}

void Nvmctrl::clear() {
  reset();
  area_.fill(0x00);
  copy_.fill(0x00);
  running_.active = false;
  tear_seed_ = 1;
  row_erases_ = 0;
  page_writes_ = 0;
}

uint32_t Nvmctrl::read(uint32_t offset, unsigned size) {
  switch (offset) {
    case kCtrla:
      return 0;
    case kCtrlb:
      return ctrlb_;
    case kParam:
      return kParamValue;
    case kIntenclr:
    case kIntenset:
      return inten_;
    case kIntflag:
      // READY is worked out from the time and not stored, so a write to INTFLAG clears error bits
      // but cannot clear READY.
      if (now() >= ready_at_) {
        return error_ | NVMCTRL_INTFLAG_READY;
      }
      kernel().stable_until(ready_at_);
      return error_;
    case kStatus:
      return 0;
    case kAddr:
      return addr_;
    case kLock:
      return 0;  // region locks are not modelled
    default:
      report(Mistake::kUnclaimedAddress, offset, 0, size, false);
      return 0;
  }
}

void Nvmctrl::write(uint32_t offset, uint32_t value, unsigned size) {
  kernel().effect();
  switch (offset) {
    case kCtrla:
      command(static_cast<uint16_t>(value));
      return;
    case kCtrlb:
      ctrlb_ = value;
      return;
    case kIntenclr:
      inten_ &= static_cast<uint8_t>(~value);
      return;
    case kIntenset:
      inten_ |= static_cast<uint8_t>(value);
      return;
    case kIntflag:
      error_ &= static_cast<uint8_t>(~value);
      return;
    case kAddr:
      addr_ = value & kAddrMask;
      return;
    default:
      report(Mistake::kUnclaimedAddress, offset, value, size, true);
      return;
  }
}

// Puts one word in the page buffer and points ADDR, which counts 16-bit words, at it. A store to
// 0x1044 with 64-byte pages fills buffer bytes 4 to 7 and sets addr_ to 0x822; one to 0x107C is at
// page offset 60 and can start the write.
void Nvmctrl::store_word(uint32_t address, uint32_t word) {
  address &= ~3u;
  page_buffer_address_ = address;
  addr_ = address / 2;
  memcpy(page_buffer_.data() + (address % kPageSize), &word, 4);
  // Without MANW the last word of a page starts its write.
  if ((ctrlb_ & NVMCTRL_CTRLB_MANW) == 0 && address % kPageSize == kPageSize - 4) {
    command(NVMCTRL_CTRLA_CMDEX_KEY | NVMCTRL_CMD_WP);
  }
}

void Nvmctrl::command(uint16_t value) {
  if ((value & 0xFF00) != NVMCTRL_CTRLA_CMDEX_KEY) {
    return;  // without the key the controller ignores the write
  }
  if (now() < ready_at_) {
    error_ |= kIntProge;  // a command while busy is refused
    return;
  }
  kernel().effect();
  const uint16_t cmd = value & 0x7F;
  if (cmd == NVMCTRL_CMD_PBC) {
    page_buffer_.fill(0xFF);
    ready_at_ = now() + kClearTime;
  } else if (cmd == NVMCTRL_CMD_ER) {
    ready_at_ = now() + kEraseTime;
    // Counted before the range check in apply_erase, so an erase outside the image still adds one
    // and still takes its full time.
    ++row_erases_;
    apply_erase((addr_ & kAddrMask) * 2);
  } else if (cmd == NVMCTRL_CMD_WP) {
    ready_at_ = now() + kWriteTime;
    ++page_writes_;
    // The page comes from the last store_word, whereas an erase takes its row from ADDR.
    apply_write(page_buffer_address_);
  }
  kernel().stable_until(ready_at_);
}

// Everything an erase or a page write does to the array happens here.

void Nvmctrl::apply_erase(uint32_t address) {
  // The mask needs a power of two as row size. With 256-byte rows, ADDR 0x8C0 is byte 0x1180,
  // which erases the row at 0x1100.
  const uint32_t row = address & ~(kRowSize - 1);
  if (row < area_base_ || row >= area_base_ + kFlashImageSize) {
    return;
  }
  const uint32_t offset = row - area_base_;
  // Must come before the memset, since it copies the old contents out of the image.
  remember(offset, kRowSize);
  memset(image_at(offset), 0xFF, kRowSize);
  memcpy(running_.after.data(), image_at(offset), kRowSize);
  if (change_fn_) {
    change_fn_(true, offset, kRowSize);
  }
}

void Nvmctrl::apply_write(uint32_t address) {
  const uint32_t page = address & ~(kPageSize - 1);
  if (page < area_base_ || page >= area_base_ + kFlashImageSize) {
    return;
  }
  const uint32_t offset = page - area_base_;
  remember(offset, kPageSize);
  uint8_t* const bytes = image_at(offset);
  // Programming only clears bits.
  for (uint32_t i = 0; i < kPageSize; ++i) {
    // Old 0xF0 programmed with 0x3C gives 0x30; getting a 1 back takes an erase of the row.
    bytes[i] &= page_buffer_[i];
  }
  memcpy(running_.after.data(), bytes, kPageSize);
  if (change_fn_) {
    change_fn_(false, offset, kPageSize);
  }
}

void Nvmctrl::remember(uint32_t offset, uint32_t length) {
  running_.active = true;
  running_.offset = offset;
  running_.length = length;
  running_.start = now();
  memcpy(running_.before.data(), image_at(offset), length);
}

namespace {

// The SplitMix64 step: equal inputs give equal outputs, so a tear can be repeated exactly.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

void Nvmctrl::power_cut(bool complete) {
  // From ready_at_ on, the finished image stands. A torn operation has ready_at_ later than its
  // start, so the division below never has a zero divisor.
  const bool torn = running_.active && !complete && now() < ready_at_;
  running_.active = false;
  if (!torn) {
    return;
  }
  // The further the operation had got, the more of its words are done.
  const double done =
      static_cast<double>(now() - running_.start) / static_cast<double>(ready_at_ - running_.start);
  // Together with the seed and the word index this fixes each word's random value, whatever the
  // moment of the cut. With the same seed and count, a later cut therefore keeps done every word
  // an earlier one had done.
  const uint64_t op = row_erases_ + page_writes_;
  uint8_t* const bytes = image_at(running_.offset);
  for (uint32_t w = 0; w < running_.length / 4; ++w) {
    const uint64_t h = mix(tear_seed_ ^ mix(op << 16 | w));
    // The shift leaves 53 bits, which a double holds exactly, and the divisor is 2^53, so u stays
    // below 1.
    const double u = static_cast<double>(h >> 11) / 9007199254740992.0;  // [0, 1)
    uint32_t before = 0;
    uint32_t after = 0;
    memcpy(&before, running_.before.data() + 4 * w, 4);
    memcpy(&after, running_.after.data() + 4 * w, 4);
    uint32_t word = before;
    // An erase of 3 ms cut after 1.5 ms has done = 0.5: about 40% of the words are finished, 10%
    // are mixed and 50% keep their old value.
    if (u < 0.8 * done) {
      word = after;
    } else if (u < done) {
      // Half done: of the bits the operation changes, those of a random mask have changed.
      const uint32_t mask = static_cast<uint32_t>(mix(h));
      // Bits equal in both values cannot change: for a byte going from 0xFF to 0x0F, mask 0x3C
      // flips 0x30 and leaves 0xCF.
      word = before ^ ((before ^ after) & mask);
    }
    memcpy(bytes + 4 * w, &word, 4);
  }
  if (tear_fn_) {
    tear_fn_(running_.offset, running_.length);
  }
}

}  // namespace board_host
