#include "saml21_model/units/nvmctrl.h"

#include <stddef.h>
#include <string.h>

#include "board/registers.h"
#include "saml21_model/kernel.h"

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
constexpr uint32_t kAddrMask = 0x3FFFFF;      // in 16-bit words
constexpr uint16_t kStatusErrors =
    NVMCTRL_STATUS_PROGE | NVMCTRL_STATUS_LOCKE | NVMCTRL_STATUS_NVME;
// Command codes the controller knows; any other is refused. Of these only the erases, the page
// writes and the page-buffer clear are modelled (the rest, which touch neither storage area,
// complete at once and change nothing).
constexpr uint16_t kKnownCommands[] = {0x02, 0x04, 0x05, 0x06, 0x1A, 0x1C,
                                       0x40, 0x41, 0x44, 0x45, 0x46};
constexpr uint8_t kIntBits = NVMCTRL_INTFLAG_READY | NVMCTRL_INTFLAG_ERROR;

// CTRLA: CMD and CMDEX. CTRLB: RWS, MANW, SLEEPPRM, FWUP, READMODE, CACHEDIS. STATUS: PRM, LOAD,
// the three error bits (cleared by writing 1) and SB; a 1 written to the others changes
// nothing. The fact sheet does not say whether LOCK may be written (the lock commands set it):
// taken as read-only, a write is reported.
const RegInfo kRegs[] = {
    {kCtrla, 2, "CTRLA", 0xFF7F, 0},
    {kCtrlb, 4, "CTRLB", 0x00070B9E, 0},
    {kParam, 4, "PARAM", 0, 0},
    {kIntenclr, 1, "INTENCLR", kIntBits, 0},
    {kIntenset, 1, "INTENSET", kIntBits, 0},
    {kIntflag, 1, "INTFLAG", kIntBits, 0},
    {kStatus, 2, "STATUS", 0x011F, 0},
    {kAddr, 4, "ADDR", 0x003FFFFF, 0},
    {kLock, 2, "LOCK", 0, 0},
};

static_assert(Nvmctrl::kCopyBase == NVMCTRL_RWW_BASE, "the copy's area opens the RWW section");
static_assert(kFlashAreaSize % Nvmctrl::kRowSize == 0, "the areas are whole rows");
static_assert(Nvmctrl::kRwwSize == NVMCTRL_RWW_SIZE, "the RWW section");
static_assert(kFlashAreaSize <= NVMCTRL_RWW_SIZE, "the copy's area fits the RWW section");

}  // namespace

Nvmctrl::Nvmctrl()
    : TableUnit("NVMCTRL", kBase, sizeof(board::Nvmctrl), kRegs, sizeof kRegs / sizeof kRegs[0]) {}

void Nvmctrl::reset() {
  running_.active = false;
  ctrlb_ = 0x80;
  addr_ = 0;
  inten_ = 0;
  intflag_error_ = 0;
  status_ = 0;
  loaded_ = false;
  ready_at_ = 0;
  rww_ready_at_ = 0;
  page_buffer_.fill(0xFF);
  set_deadline(kNever);
}

void Nvmctrl::clear() {
  reset();
  area_.fill(0x00);
  copy_.fill(0x00);
  running_.active = false;
  running_.end = 0;
  tear_seed_ = 1;
  row_erases_ = 0;
  page_writes_ = 0;
}

bool Nvmctrl::offset_of(uint32_t address, uint32_t* offset) const {
  if (address - area_base_ < kFlashAreaSize) {
    *offset = address - area_base_;
    return true;
  }
  if (address - copy_base_ < kFlashAreaSize) {
    *offset = static_cast<uint32_t>(kFlashAreaSize) + (address - copy_base_);
    return true;
  }
  return false;
}

Cycles Nvmctrl::ready_at() const {
  return ready_at_ > rww_ready_at_ ? ready_at_ : rww_ready_at_;
}

uint8_t Nvmctrl::intflag() const {
  // READY: the controller takes a command, which it does only once both sections are idle.
  return static_cast<uint8_t>(intflag_error_ | (now() >= ready_at() ? NVMCTRL_INTFLAG_READY : 0));
}

bool Nvmctrl::irq_level() const {
  return (intflag() & inten_) != 0;
}

void Nvmctrl::irq_check() {
  // READY rises by itself when the command in progress ends: the line waits for that time.
  const bool waiting = (inten_ & NVMCTRL_INTFLAG_READY) != 0 && now() < ready_at();
  set_deadline(waiting ? ready_at() : kNever);
  if (irq_level()) {
    pend_irq();
  }
}

void Nvmctrl::on_deadline() {
  irq_check();
}

uint32_t Nvmctrl::reg_read(const RegInfo& r) {
  switch (r.offset) {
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
      if (now() < ready_at()) {
        kernel().stable_until(ready_at());
      }
      return intflag();
    case kStatus:
      return status_ | (loaded_ ? NVMCTRL_STATUS_LOAD : 0u);
    case kAddr:
      return addr_;
    default:     // LOCK
      return 0;  // region locks are not modelled
  }
}

void Nvmctrl::reg_write(const RegInfo& r, uint32_t value) {
  switch (r.offset) {
    case kCtrla:
      command(static_cast<uint16_t>(value));
      return;
    case kCtrlb:
      ctrlb_ = value;
      return;
    case kIntenclr:
      inten_ &= static_cast<uint8_t>(~value);
      irq_check();
      return;
    case kIntenset:
      inten_ |= static_cast<uint8_t>(value);
      irq_check();
      return;
    case kIntflag:
      // READY is the controller's state: only ERROR clears by writing 1.
      intflag_error_ &= static_cast<uint8_t>(~value);
      return;
    case kStatus:
      // The error bits clear by writing 1; LOAD and the others are the controller's own.
      status_ &= static_cast<uint16_t>(~(value & kStatusErrors));
      return;
    default:  // ADDR
      addr_ = value & kAddrMask;
      return;
  }
}

void Nvmctrl::store_word(uint32_t address, uint32_t word) {
  ++word_stores_;
  address &= ~3u;
  addr_ = address / 2;
  loaded_ = true;
  memcpy(page_buffer_.data() + (address % kPageSize), &word, 4);
  // Without MANW the last word of a page starts its write.
  if ((ctrlb_ & NVMCTRL_CTRLB_MANW) == 0 && address % kPageSize == kPageSize - 4) {
    command(NVMCTRL_CTRLA_CMDEX_KEY | nvmctrl_write_command(address));
  }
}

void Nvmctrl::refuse() {
  status_ |= NVMCTRL_STATUS_PROGE;
  intflag_error_ |= NVMCTRL_INTFLAG_ERROR;
  irq_check();
}

void Nvmctrl::command(uint16_t value) {
  kernel().effect();
  const uint16_t cmd = value & 0x7F;
  bool known = false;
  for (const uint16_t c : kKnownCommands) {
    known = known || c == cmd;
  }
  // Without the key, with a code it does not know, or before the command in progress has
  // ended (in either section), the controller refuses.
  if ((value & 0xFF00) != NVMCTRL_CTRLA_CMDEX_KEY || !known || now() < ready_at_ ||
      now() < rww_ready_at_) {
    refuse();
    return;
  }
  const uint32_t address = (addr_ & kAddrMask) * 2;
  switch (cmd) {
    case NVMCTRL_CMD_PBC:
      page_buffer_.fill(0xFF);
      loaded_ = false;
      ready_at_ = now() + kClearTime;
      ++page_buffer_clears_;
      break;
    case NVMCTRL_CMD_ER:
    case NVMCTRL_CMD_RWWEEER:
      program(true, cmd == NVMCTRL_CMD_RWWEEER, address, value);
      break;
    case NVMCTRL_CMD_WP:
    case NVMCTRL_CMD_RWWEEWP:
      loaded_ = false;
      program(false, cmd == NVMCTRL_CMD_RWWEEWP, address, value);
      break;
    default:
      break;
  }
  kernel().stable_until(ready_at());
  irq_check();
}

void Nvmctrl::program(bool erase, bool rww, uint32_t address, uint16_t cmd) {
  Cycles& ready = rww ? rww_ready_at_ : ready_at_;
  ready = now() + (erase ? kEraseTime : kWriteTime);
  ++(erase ? row_erases_ : page_writes_);
  const uint32_t at = address & ~((erase ? kRowSize : kPageSize) - 1);
  uint32_t offset = 0;
  Mistake m = Mistake::kFlashOutsideStorage;
  if (nvmctrl_in_rww(at) != rww) {
    m = Mistake::kFlashWrongSection;
  } else if (offset_of(at, &offset)) {
    if (erase) {
      remember(offset, kRowSize, ready);
      apply_erase(offset);
    } else {
      remember(offset, kPageSize, ready);
      apply_write(offset);
    }
    return;
  }
  // Nothing but the storage rows is modelled: on the chip this would erase or program code or
  // data; here it changes nothing.
  kernel().report(MistakeReport{now(), m, name(), at, cmd, 2, true});
}

// Everything an erase or a page write does to the array happens here.

void Nvmctrl::apply_erase(uint32_t offset) {
  memset(image_at(offset), 0xFF, kRowSize);
  memcpy(running_.after.data(), image_at(offset), kRowSize);
  if (change_fn_) {
    change_fn_(true, offset, kRowSize);
  }
}

void Nvmctrl::apply_write(uint32_t offset) {
  uint8_t* const bytes = image_at(offset);
  // Programming only clears bits.
  for (uint32_t i = 0; i < kPageSize; ++i) {
    bytes[i] &= page_buffer_[i];
  }
  memcpy(running_.after.data(), bytes, kPageSize);
  if (change_fn_) {
    change_fn_(false, offset, kPageSize);
  }
}

void Nvmctrl::remember(uint32_t offset, uint32_t length, Cycles end) {
  running_.active = true;
  running_.offset = offset;
  running_.length = length;
  running_.start = now();
  running_.end = end;
  memcpy(running_.before.data(), image_at(offset), length);
}

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

void Nvmctrl::power_cut(bool complete) {
  const bool torn = running_.active && !complete && now() < running_.end;
  running_.active = false;
  if (!torn) {
    return;
  }
  // The further the operation had got, the more of its words are done.
  const double done = static_cast<double>(now() - running_.start) /
                      static_cast<double>(running_.end - running_.start);
  const uint64_t op = row_erases_ + page_writes_;
  uint8_t* const bytes = image_at(running_.offset);
  for (uint32_t w = 0; w < running_.length / 4; ++w) {
    const uint64_t h = mix(tear_seed_ ^ mix(op << 16 | w));
    const double u = static_cast<double>(h >> 11) / 9007199254740992.0;  // [0, 1)
    uint32_t before = 0;
    uint32_t after = 0;
    memcpy(&before, running_.before.data() + 4 * w, 4);
    memcpy(&after, running_.after.data() + 4 * w, 4);
    uint32_t word = before;
    if (u < 0.8 * done) {
      word = after;
    } else if (u < done) {
      // Half done: of the bits the operation changes, those of a random mask have changed.
      const uint32_t mask = static_cast<uint32_t>(mix(h));
      word = before ^ ((before ^ after) & mask);
    }
    memcpy(bytes + 4 * w, &word, 4);
  }
  if (tear_fn_) {
    tear_fn_(running_.offset, running_.length);
  }
}

}  // namespace board_host
