// Clocks, the flash controller, the watchdog, TC0 and the core's own registers.
#include <algorithm>

#include "crystal.h"
#include "units.h"

namespace chip_emu {

namespace {

constexpr uint32_t kZeroWaitMaxHz() {
  return Impl::kZeroWaitMaxHz;
}
constexpr Cycles kTcSync = 48;    // a few GCLK_TC and APB cycles
constexpr Cycles kGclkSync = 32;  // generator and channel changes
constexpr Cycles kWdtSync = 40;   // shorter than a pass of the main cycle
// 3 ms for a row erase. Here and below the multiplication comes first, as an integer division of
// the small numbers would give 0.
constexpr Cycles kEraseTime = kTickHz * 3 / 1000;
// 2.5 ms for a page write.
constexpr Cycles kWriteTime = kTickHz * 25 / 10000;
constexpr Cycles kClearTime = kTickHz * 2 / 1000000;
// Start-up of OSC16M after ENABLE. No fact sheet gives it; a few microseconds is the order of
// such oscillators.
constexpr Cycles kOsc16mStartup = kTickHz * 3 / 1000000;
constexpr uint32_t kOsculp32kHz = 32768;
// NVMCTRL.PARAM of the E17B: 2048 pages of 64 bytes, 64 RWW pages. Derived, not read from
// silicon (the fact sheet marks the whole word uncertain).
constexpr uint32_t kNvmParam = 0x04030800;
constexpr uint32_t kCpuid = 0x410CC601;                      // Cortex-M0+ r0p1
// 8/1024 s, or 7.8125 ms, the shortest watchdog period; the longer ones are this value shifted
// left.
constexpr uint64_t kWdtTicksPerCycle8 = kTickHz * 8 / 1024;  // eight 1.024 kHz cycles

bool busy(Cycles until, Cycles now) {
  // The end is exclusive: at `until` itself the wait is over. An `until` of 0 therefore means not
  // busy.
  return now < until;
}

}  // namespace

bool ApbUnit::need_channel(unsigned channel) {
  // Both tests are needed: a channel can be switched on while its generator or the source behind
  // it stands still. The caller must give up its enable when this returns false.
  if (!chip_.gclk->channel_on(channel) || chip_.channel_hz(channel) == 0) {
    chip_.fail_at(std::string(name()) + " enabled without its generic clock (GCLK.PCHCTRL[" +
                      std::to_string(channel) + "].CHEN is 0 or its generator is off)",
                  base());
    return false;
  }
  return true;
}

// ---- PM
namespace {
const RegInfo kPmRegs[] = {
    {0x02, 1, "PLCFG", 0x83, 0},
    {0x06, 1, "INTFLAG", 0x01, 0},
};
}  // namespace

Pm::Pm(Impl& chip) : ApbUnit(chip, "PM", 0x40000000, kPmRegs, 2, kApbA, 0) {}

uint32_t Pm::read(const RegInfo& r) {
  // INTFLAG reads as set, so code that waits for it after changing PLCFG goes on immediately.
  return r.offset == 0x02 ? plcfg_ : 0x01;  // the level is reached at once
}

void Pm::write(const RegInfo& r, uint32_t v) {
  if (r.offset == 0x02) {
    plcfg_ = static_cast<uint8_t>(v);
  }
}

// ---- MCLK
namespace {
// Used twice: as the values after reset and as the writable bits in the table below. Each bus
// clock that exists is thus on after a reset.
const uint32_t kApbReset[4] = {0x1FFF, 0x17, 0x7FFF, 0xFF};
const RegInfo kMclkRegs[] = {
    {0x00, 1, "CTRLA", 0x00, 0},
    {0x01, 1, "INTENCLR", 0x01, 0},
    {0x02, 1, "INTENSET", 0x01, 0},
    {0x03, 1, "INTFLAG", 0x01, 0},
    {0x04, 1, "CPUDIV", 0xFF, 0},
    {0x10, 4, "AHBMASK", 0xFFFFF, 0},
    {0x14, 4, "APBAMASK", kApbReset[0], 0},
    {0x18, 4, "APBBMASK", kApbReset[1], 0},
    {0x1C, 4, "APBCMASK", kApbReset[2], 0},
    {0x20, 4, "APBDMASK", kApbReset[3], 0},
};
}  // namespace

Mclk::Mclk(Impl& chip) : ApbUnit(chip, "MCLK", 0x40000400, kMclkRegs, 10, kApbA, 1) {}

void Mclk::reset() {
  ahb_ = 0xFFFFF;
  std::copy(kApbReset, kApbReset + 4, apb_);
  cpudiv_ = 1;
}

uint32_t Mclk::read(const RegInfo& r) {
  switch (r.offset) {
    case 0x03:
      return 0x01;  // CKRDY
    case 0x04:
      return cpudiv_;
    case 0x10:
      return ahb_;
    case 0x14:
    case 0x18:
    case 0x1C:
    case 0x20:
      // The four masks lie in a row from 0x14 on: 0x1C gives index 2, which is kApbC.
      return apb_[(r.offset - 0x14) / 4];
    default:
      return 0;
  }
}

void Mclk::write(const RegInfo& r, uint32_t v) {
  switch (r.offset) {
    case 0x04:
      // A power of two has a single bit, so v & (v - 1) is 0: 4 & 3 is 0, but 6 & 5 is 4. Zero
      // would pass that test and is caught on its own.
      if (v == 0 || (v & (v - 1)) != 0) {
        chip_.fail_at("MCLK.CPUDIV = " + std::to_string(v) + " is no power of two", base() + 4);
        return;
      }
      cpudiv_ = static_cast<uint8_t>(v);
      // After the new divider is stored, since everything timed by the CPU clock is worked out
      // again from it.
      chip_.clock_changed();
      break;
    case 0x10:
      ahb_ = v;
      break;
    case 0x14:
    case 0x18:
    case 0x1C:
    case 0x20:
      apb_[(r.offset - 0x14) / 4] = v;
      break;
    default:
      break;
  }
}

// ---- OSCCTRL (only OSC16M)
namespace {
constexpr uint8_t kOsc16mEnable = 0x02;
const RegInfo kOscRegs[] = {
    {0x0C, 4, "STATUS", 0, 0},
    {0x14, 1, "OSC16MCTRL", 0xCE, 0x0C},  // FSEL only while the oscillator is off
};
}  // namespace

Oscctrl::Oscctrl(Impl& chip) : ApbUnit(chip, "OSCCTRL", 0x40000C00, kOscRegs, 2, kApbA, 3) {
  // The DPLL's registers follow OSC16M's (crystal.cpp).
  unsigned n = 0;
  // The DPLL shares this register block but is a unit of its own. Its registers must be in this
  // table, or accesses to them would be refused.
  const RegInfo* dpll = Fdpll96m::registers(&n);
  table_.assign(kOscRegs, kOscRegs + 2);
  table_.insert(table_.end(), dpll, dpll + n);
  set_table(table_.data(), static_cast<unsigned>(table_.size()));
}

void Oscctrl::reset() {
  osc16mctrl_ = 0x82;  // on, 4 MHz, on demand
  ready_at_ = 0;
  // The DPLL has no register block of its own, so its reset hangs on this one.
  chip_.dpll->reset();
}

uint32_t Oscctrl::osc16m_hz() const {
  if ((osc16mctrl_ & kOsc16mEnable) == 0 || chip_.time() < ready_at_) {
    return 0;
  }
  // FSEL counts in steps of 4 MHz: 0x82 gives 4 MHz, 0x8A gives 12 MHz and 0x8E gives 16 MHz.
  return 4000000u * (((osc16mctrl_ >> 2) & 3u) + 1);
}

uint32_t Oscctrl::read(const RegInfo& r) {
  // The DPLL's offsets go first, so that the rest need only tell OSC16MCTRL from STATUS.
  if (Fdpll96m::claims(r.offset)) {
    return chip_.dpll->read(r.offset);
  }
  if (r.offset == 0x14) {
    return osc16mctrl_;
  }
  // The ready bit follows from the frequency, so it stays 0 during the start-up time.
  return osc16m_hz() != 0 ? 0x10 : 0;  // OSC16MRDY
}

void Oscctrl::write(const RegInfo& r, uint32_t v) {
  if (Fdpll96m::claims(r.offset)) {
    chip_.dpll->write(r.offset, v, base() + r.offset);
    return;
  }
  const uint8_t before = osc16mctrl_;
  // A new FSEL is refused when the oscillator is on both before and after the write. It may come
  // with the write that switches it on or off.
  if ((before & kOsc16mEnable) != 0 && (v & kOsc16mEnable) != 0 && ((before ^ v) & 0x0C) != 0) {
    chip_.fail_at("OSCCTRL.OSC16MCTRL.FSEL changed while OSC16M runs: switch it off first",
                  base() + 0x14);
    return;
  }
  osc16mctrl_ = static_cast<uint8_t>(v);
  // The start-up runs from the step from off to on; writing the enable bit again does not make a
  // running oscillator unready.
  if ((v & kOsc16mEnable) != 0 && (before & kOsc16mEnable) == 0) {
    ready_at_ = chip_.time() + kOsc16mStartup;
  }
  chip_.clock_changed();
}

// ---- GCLK
namespace {
constexpr uint32_t kGenEnable = 1u << 8;
constexpr uint32_t kChen = 0x40;
}  // namespace

Gclk::Gclk(Impl& chip) : ApbUnit(chip, "GCLK", 0x40001800, nullptr, 0, kApbA, 6) {
  static const char* const kGen[9] = {"GENCTRL0", "GENCTRL1", "GENCTRL2", "GENCTRL3", "GENCTRL4",
                                      "GENCTRL5", "GENCTRL6", "GENCTRL7", "GENCTRL8"};
  // Static because the table keeps pointers to the characters, not the strings.
  static std::string pch_names[36];
  table_.push_back({0x00, 1, "CTRLA", 0x01, 0});
  table_.push_back({0x04, 4, "SYNCBUSY", 0, 0});
  for (unsigned g = 0; g < 9; ++g) {
    table_.push_back({static_cast<uint16_t>(0x20 + 4 * g), 4, kGen[g], 0xFFFF3F1F, 0});
  }
  for (unsigned m = 0; m < 36; ++m) {
    pch_names[m] = "PCHCTRL" + std::to_string(m);
    table_.push_back({static_cast<uint16_t>(0x80 + 4 * m), 4, pch_names[m].c_str(), 0xCF, 0});
  }
  set_table(table_.data(), static_cast<unsigned>(table_.size()));
}

void Gclk::reset() {
  std::fill(genctrl_, genctrl_ + 9, 0);
  // The CPU needs a clock straight after reset, so generator 0 starts on OSC16M, undivided: a DIV
  // of 0 counts as 1.
  genctrl_[0] = 6 | kGenEnable;  // OSC16M, on
  std::fill(pchctrl_, pchctrl_ + 36, 0);
  std::fill(chen_at_, chen_at_ + 36, 0);
  std::fill(gen_busy_until_, gen_busy_until_ + 9, 0);
}

uint32_t Gclk::generator_hz(unsigned gen) const {
  const uint32_t g = genctrl_[gen];
  if ((g & kGenEnable) == 0) {
    return 0;
  }
  uint32_t src = 0;
  switch (g & 0x1F) {
    case 3:
      src = kOsculp32kHz;
      break;
    case 5:
      // The source is asked each time, so one that is off or still starting up gives 0 here, and
      // so 0 for each channel behind it.
      src = chip_.osc32kctrl->xosc32k_hz();
      break;
    case 6:
      src = chip_.oscctrl->osc16m_hz();
      break;
    case 8:
      src = chip_.dpll->hz();
      break;
    default:
      return 0;
  }
  const uint32_t div = g >> 16;
  if ((g & (1u << 12)) != 0) {  // DIVSEL: 2^(DIV+1)
    // DIV = 1 shifts by 2, so 16 MHz becomes 4 MHz. From 31 on the shift would reach the width of
    // the type, which C++ leaves undefined, and the result is 0 anyway.
    return div >= 31 ? 0 : src >> (div + 1);
  }
  // DIV of 0 and of 1 both pass the source undivided; the maximum also keeps the division from
  // failing on 0.
  return src / std::max(1u, div);
}

uint32_t Gclk::channel_hz(unsigned channel) const {
  // The range test stands first and guards the array.
  return channel < 36 && (pchctrl_[channel] & kChen) != 0 ? generator_hz(pchctrl_[channel] & 0xF)
                                                          : 0;
}

uint32_t Gclk::read(const RegInfo& r) {
  const Cycles now = chip_.time();
  if (r.offset == 0x00) {
    return 0;
  }
  if (r.offset == 0x04) {
    uint32_t v = 0;
    for (unsigned g = 0; g < 9; ++g) {
      if (busy(gen_busy_until_[g], now)) {
        // The generators' bits start at bit 2: generator 0 is bit 2, generator 8 is bit 10.
        v |= 1u << (g + 2);
      }
    }
    return v;
  }
  if (r.offset < 0x80) {
    return genctrl_[(r.offset - 0x20) / 4];
  }
  const unsigned m = (r.offset - 0x80) / 4;
  // CHEN follows a write only after the channel has synchronised.
  const uint32_t v = pchctrl_[m];
  // While the change synchronises, CHEN is shown inverted, which is its old state. After writing
  // 0x46 to a channel that was off, a read gives 0x06 for kGclkSync ticks and 0x46 from then on.
  return busy(chen_at_[m], now) ? (v ^ kChen) : v;
}

void Gclk::write(const RegInfo& r, uint32_t v) {
  const Cycles now = chip_.time();
  if (r.offset == 0x00) {
    if ((v & 1u) != 0) {
      // A software reset also lifts the write locks and leaves generator 0 as the one running, so
      // all users of a clock must be told.
      reset();
      chip_.clock_changed();
    }
    return;
  }
  if (r.offset >= 0x20 && r.offset < 0x80) {
    const unsigned g = (r.offset - 0x20) / 4;
    const uint32_t src = v & 0x1F;
    // The source matters once the generator is enabled; a disabled one may hold any number.
    if ((v & kGenEnable) != 0 && src != 3 && src != 5 && src != 6 && src != 8) {
      chip_.fail_at("GCLK." + std::string(r.name) + " selects source " + std::to_string(src) +
                        ", which is not modelled (OSCULP32K = 3, XOSC32K = 5, OSC16M = 6 and "
                        "DPLL96M = 8 are)",
                    base() + r.offset);
      return;
    }
    genctrl_[g] = v;
    gen_busy_until_[g] = now + kGclkSync;
    // The rate changes with the write, although SYNCBUSY stays up for a while; the CPU's own clock
    // may hang on this generator.
    chip_.clock_changed();
    return;
  }
  const unsigned m = (r.offset - 0x80) / 4;
  const uint32_t before = pchctrl_[m];
  // The lock is part of the stored value and bars each later write to this channel, even one with
  // the same value, until reset() clears it.
  if ((before & 0x80) != 0) {
    chip_.fail_at("GCLK." + std::string(r.name) + " written while locked (WRTLOCK)",
                  base() + r.offset);
    return;
  }
  // Selecting another generator needs CHEN to be 0 before or after the write. Going from 0x40 to
  // 0x41 fails; 0x40, 0x00, 0x41 is accepted.
  if ((before & kChen) != 0 && (v & kChen) != 0 && ((before ^ v) & 0xF) != 0) {
    chip_.fail_at("GCLK." + std::string(r.name) +
                      " changes generator while the channel is on: clear CHEN first",
                  base() + r.offset);
    return;
  }
  pchctrl_[m] = v;
  // A write that leaves CHEN as it was starts no new wait.
  if (((before ^ v) & kChen) != 0) {
    chen_at_[m] = now + kGclkSync;
  }
  chip_.clock_changed();
}

// ---- NVMCTRL
namespace {
const RegInfo kNvmRegs[] = {
    {0x00, 2, "CTRLA", 0xFF7F, 0},  {0x04, 4, "CTRLB", 0x00070B9E, 0},
    {0x08, 4, "PARAM", 0, 0},       {0x0C, 1, "INTENCLR", 0x03, 0},
    {0x10, 1, "INTENSET", 0x03, 0}, {0x14, 1, "INTFLAG", 0x02, 0},
    {0x18, 2, "STATUS", 0x1E, 0},   {0x1C, 4, "ADDR", 0x3FFFFF, 0},
    {0x20, 2, "LOCK", 0, 0},
};
constexpr uint8_t kCmdEr = 0x02;
constexpr uint8_t kCmdWp = 0x04;
constexpr uint8_t kCmdPbc = 0x44;
}  // namespace

Nvmctrl::Nvmctrl(Impl& chip) : ApbUnit(chip, "NVMCTRL", 0x41004000, kNvmRegs, 9, kApbB, 2) {}

void Nvmctrl::reset() {
  // The flash is changed in finish(), so cancelling the event means that an erase or a page write
  // cut off by a reset leaves the memory untouched.
  chip_.cancel(done_);
  ctrlb_ = 0x80;
  addr_ = 0;
  inten_ = 0;
  intflag_ = 1;
  status_ = 0;
  busy_until_ = 0;
  running_ = 0;
  buffer_.fill(0xFF);
  loaded_.fill(false);
  // The chip's copy must match the RWS field of CTRLB, which is 0 again.
  chip_.rws = 0;
}

uint32_t Nvmctrl::read(const RegInfo& r) {
  switch (r.offset) {
    case 0x04:
      return ctrlb_;
    case 0x08:
      return kNvmParam;
    case 0x0C:
    case 0x10:
      // The clear and the set register show the same enable bits.
      return inten_;
    case 0x14:
      return intflag_;
    case 0x18:
      return status_;
    case 0x1C:
      return addr_;
    case 0x20:
      return 0xFFFF;  // no region locked
    default:
      return 0;
  }
}

void Nvmctrl::write(const RegInfo& r, uint32_t v) {
  switch (r.offset) {
    case 0x00:
      // The key in the upper byte guards against stray writes: 0xA502 is a row erase, and 0x0002
      // is refused.
      if ((v & 0xFF00) != 0xA500) {
        chip_.fail_at(
            "NVMCTRL.CTRLA command " + std::to_string(v & 0x7F) + " without the execution key 0xA5",
            base());
        return;
      }
      command(static_cast<uint8_t>(v & 0x7F));
      break;
    case 0x04: {
      const uint32_t rws = (v >> 1) & 0xF;
      // Checked against the clock of this moment. Wait states must be raised before the CPU is
      // made faster, and lowered after it is made slower.
      if (rws < Impl::wait_states_needed(chip_.cpu_hz)) {
        chip_.fail_at("NVMCTRL.CTRLB.RWS = " + std::to_string(rws) + " with the CPU at " +
                          std::to_string(chip_.cpu_hz) + " Hz: flash needs " +
                          std::to_string(Impl::wait_states_needed(chip_.cpu_hz)) +
                          " wait states there",
                      base() + 4);
        return;
      }
      // CTRLB and the chip's copy change together, and a refused write touches neither.
      ctrlb_ = v;
      chip_.rws = rws;
      break;
    }
    case 0x0C:
      inten_ = static_cast<uint8_t>(inten_ & ~v);
      break;
    case 0x10:
      inten_ = static_cast<uint8_t>(inten_ | v);
      break;
    case 0x14:
      // Software can clear bit 1. READY belongs to the controller, so a write cannot make it look
      // busy.
      intflag_ = static_cast<uint8_t>(intflag_ & ~(v & 0x02));
      break;
    case 0x18:
      status_ = static_cast<uint16_t>(status_ & ~v);
      break;
    case 0x1C:
      addr_ = v;
      break;
    default:
      break;
  }
}

void Nvmctrl::command(uint8_t cmd) {
  const Cycles now = chip_.time();
  if ((intflag_ & 1u) == 0) {
    chip_.fail_at("NVMCTRL command while the previous one runs (INTFLAG.READY = 0)", base());
    return;
  }
  // ADDR counts halfwords: 0x8000 stands for byte address 0x10000.
  const uint32_t byte_address = addr_ * 2;
  Cycles duration = 0;
  switch (cmd) {
    case kCmdEr:
    case kCmdWp: {
      // Any address inside the row or page selects it. The mask rounds down correctly because both
      // sizes are powers of two.
      const uint32_t start = byte_address & ~((cmd == kCmdEr ? kRowSize : kPageSize) - 1);
      const uint32_t size = cmd == kCmdEr ? kRowSize : kPageSize;
      // The whole row or page has to lie inside the storage area, so both of its ends are tested.
      if (start < chip_.area_base || start + size > chip_.area_base + chip_.area.size()) {
        chip_.fail_at(std::string(cmd == kCmdEr ? "row erase" : "page write") + " at " +
                          chip_.describe(start) +
                          " outside the storage area: it would destroy the program",
                      base());
        return;
      }
      row_or_page_ = start;
      duration = cmd == kCmdEr ? kEraseTime : kWriteTime;
      break;
    }
    case kCmdPbc:
      // The buffer is emptied straight away; what the event brings later is READY.
      buffer_.fill(0xFF);
      loaded_.fill(false);
      duration = kClearTime;
      break;
    default:
      chip_.fail_at("NVMCTRL command " + std::to_string(cmd) + " is not modelled", base());
      return;
  }
  running_ = cmd;
  // With READY down, further commands and writes to the page buffer fail until finish() raises it.
  intflag_ = static_cast<uint8_t>(intflag_ & ~1u);
  busy_until_ = now + duration;
  done_ = chip_.schedule(busy_until_, [this] { finish(); });
}

void Nvmctrl::finish() {
  done_ = 0;
  // Taken out and cleared first, so that the controller is already idle with READY set when
  // flash_op_done() is called.
  const uint8_t cmd = running_;
  running_ = 0;
  intflag_ |= 1u;
  if (cmd == kCmdEr) {
    // An erase sets each bit of the row. The page buffer is left alone, so data loaded before the
    // erase is still there for the page write.
    std::array<uint8_t, kRowSize> ones;
    ones.fill(0xFF);
    chip_.write_mem(row_or_page_, ones.data(), ones.size());
    chip_.flash_op_done(true, row_or_page_);
  } else if (cmd == kCmdWp) {
    std::array<uint8_t, kPageSize> page;
    uc_mem_read(chip_.uc, row_or_page_, page.data(), page.size());
    for (uint32_t i = 0; i < kPageSize; ++i) {
      // 0xF0 in flash and 0x3C in the buffer give 0x30. New data therefore needs an erased row,
      // and a byte never loaded, still 0xFF, changes nothing.
      page[i] &= buffer_[i];  // programming only clears bits
    }
    chip_.write_mem(row_or_page_, page.data(), page.size());
    // Emptied after use, so the next page does not inherit bytes from this one.
    buffer_.fill(0xFF);
    loaded_.fill(false);
    chip_.flash_op_done(false, row_or_page_);
  }
}

bool Nvmctrl::page_buffer_write(uint32_t address, unsigned size, uint32_t value) {
  // The size is tested before the modulo is relied on. Byte writes are refused, aligned or not.
  if ((size != 2 && size != 4) || address % size != 0) {
    chip_.fail_at(std::to_string(size * 8) + "-bit" + (address % size != 0 ? " unaligned" : "") +
                      " write to the flash page buffer at " + chip_.describe(address) +
                      ": only aligned 16- and 32-bit writes reach it",
                  address);
    return false;
  }
  if ((ctrlb_ & 0x80) == 0) {
    chip_.fail_at(
        "flash page buffer written with NVMCTRL.CTRLB.MANW = 0: automatic page writes "
        "are not modelled",
        address);
    return false;
  }
  if ((intflag_ & 1u) == 0) {
    chip_.fail_at("flash page buffer written while NVMCTRL is busy", address);
    return false;
  }
  // The buffer knows the position within a page, not the page, so writes to two pages before a
  // command land on top of each other.
  const uint32_t off = address % kPageSize;
  for (unsigned i = 0; i < size; ++i) {
    // Low byte first: 0x1234 written at offset 2 puts 0x34 in byte 2 and 0x12 in byte 3.
    buffer_[off + i] = static_cast<uint8_t>(value >> (8 * i));
    loaded_[off + i] = true;
  }
  // ADDR follows the last write, so a page write command given next hits that page without ADDR
  // being set by hand.
  addr_ = address / 2;
  return true;
}

// ---- WDT
namespace {
const RegInfo kWdtRegs[] = {
    {0x00, 1, "CTRLA", 0x86, 0},     {0x01, 1, "CONFIG", 0xFF, 0xFF},
    {0x02, 1, "EWCTRL", 0x0F, 0x0F}, {0x04, 1, "INTENCLR", 0x01, 0},
    {0x05, 1, "INTENSET", 0x01, 0},  {0x06, 1, "INTFLAG", 0x01, 0},
    {0x08, 4, "SYNCBUSY", 0, 0},     {0x0C, 1, "CLEAR", 0xFF, 0},
};
constexpr unsigned kWdtIrq = 1;
}  // namespace

Wdt::Wdt(Impl& chip) : ApbUnit(chip, "WDT", 0x40001C00, kWdtRegs, 8, kApbA, 7) {}

void Wdt::reset() {
  chip_.cancel(timeout_);
  chip_.cancel(warning_);
  ctrla_ = 0;
  config_ = 0xBB;
  ewctrl_ = 0x0B;
  inten_ = intflag_ = 0;
  std::fill(busy_until_, busy_until_ + 5, 0);
}

uint32_t Wdt::read(const RegInfo& r) {
  const Cycles now = chip_.time();
  switch (r.offset) {
    case 0x00:
      return ctrla_;
    case 0x01:
      return config_;
    case 0x02:
      return ewctrl_;
    case 0x04:
    case 0x05:
      return inten_;
    case 0x06:
      return intflag_;
    case 0x08: {
      uint32_t v = 0;
      for (unsigned b = 1; b < 5; ++b) {
        if (busy(busy_until_[b], now)) {
          v |= 1u << b;
        }
      }
      return v;
    }
    default:
      return 0;
  }
}

void Wdt::restart_period() {
  chip_.cancel(timeout_);
  chip_.cancel(warning_);
  // Both events are gone by now, so switching the watchdog off needs no more than this.
  if (!enabled()) {
    return;
  }
  // The period starts once the enable or clear has synchronised, so the timeout comes kWdtSync
  // later than the bare period.
  const Cycles start = chip_.time() + kWdtSync;
  // The value after reset, 0xB, gives 7.8125 ms shifted left by 11, which is 16 s.
  const Cycles period = (kWdtTicksPerCycle8 << (config_ & 0xF));
  timeout_ = chip_.schedule(start + period, [this] {
    timeout_ = 0;
    chip_.request_reset(ResetCause::Watchdog);
  });
  const Cycles ew = kWdtTicksPerCycle8 << (ewctrl_ & 0xF);
  // A warning due with the timeout or later would be of no use. With both fields at their reset
  // value of 0xB they are equal, and none is scheduled.
  if (ew < period) {
    warning_ = chip_.schedule(start + ew, [this] {
      warning_ = 0;
      intflag_ |= 1u;
      chip_.set_irq(kWdtIrq, (intflag_ & inten_) != 0);
    });
  }
}

void Wdt::write(const RegInfo& r, uint32_t v) {
  const Cycles now = chip_.time();
  switch (r.offset) {
    case 0x00: {
      // Writing the same value again is accepted, so start-up code may repeat its setting.
      if ((ctrla_ & 0x80) != 0 && v != ctrla_) {
        chip_.fail_at("WDT.CTRLA written while ALWAYSON holds it", base());
        return;
      }
      if ((v & 0x04) != 0) {
        chip_.fail_at("WDT window mode (CTRLA.WEN) is not modelled", base());
        return;
      }
      const uint8_t before = ctrla_;
      ctrla_ = static_cast<uint8_t>(v);
      // The period starts when the enable bit changes. Writing CTRLA again with it unchanged does
      // not feed the watchdog.
      if (((before ^ v) & 0x02) != 0) {
        busy_until_[1] = now + kWdtSync;
        restart_period();
      }
      if (((before ^ v) & 0x04) != 0) {
        busy_until_[2] = now + kWdtSync;
      }
      break;
    }
    case 0x01:
      config_ = static_cast<uint8_t>(v);
      break;
    case 0x02:
      ewctrl_ = static_cast<uint8_t>(v);
      break;
    case 0x04:
      inten_ = static_cast<uint8_t>(inten_ & ~v);
      // The line is a level made from flag and enable, so it is worked out again after each change
      // to either.
      chip_.set_irq(kWdtIrq, (intflag_ & inten_) != 0);
      break;
    case 0x05:
      inten_ = static_cast<uint8_t>(inten_ | v);
      chip_.set_irq(kWdtIrq, (intflag_ & inten_) != 0);
      break;
    case 0x06:
      intflag_ = static_cast<uint8_t>(intflag_ & ~v);
      chip_.set_irq(kWdtIrq, (intflag_ & inten_) != 0);
      break;
    case 0x0C:
      // The key is tested before the enable bit, so a wrong one resets the chip even with the
      // watchdog off.
      if (v != 0xA5) {
        chip_.request_reset(ResetCause::Watchdog);  // a wrong key resets at once
        return;
      }
      // The right key given to a stopped watchdog has no effect.
      if (enabled()) {
        busy_until_[4] = now + kWdtSync;
        restart_period();
      }
      break;
    default:
      break;
  }
}

// ---- TC0
namespace {
const RegInfo kTcRegs[] = {
    {0x00, 4, "CTRLA", 0x00330FFF, 0x00330FFC},
    {0x04, 1, "CTRLBCLR", 0xE7, 0},
    {0x05, 1, "CTRLBSET", 0xE7, 0},
    {0x06, 2, "EVCTRL", 0x3777, 0x3777},
    {0x08, 1, "INTENCLR", 0x33, 0},
    {0x09, 1, "INTENSET", 0x33, 0},
    {0x0A, 1, "INTFLAG", 0x33, 0},
    {0x0B, 1, "STATUS", 0x38, 0},
    {0x0C, 1, "WAVE", 0x03, 0x03},
    {0x0D, 1, "DRVCTRL", 0x03, 0x03},
    {0x0F, 1, "DBGCTRL", 0x01, 0},
    {0x10, 4, "SYNCBUSY", 0, 0},
    {0x14, 2, "COUNT", 0xFFFF, 0},
    {0x1C, 2, "CC0", 0xFFFF, 0},
    {0x1E, 2, "CC1", 0xFFFF, 0},
};
constexpr unsigned kTcIrq = 17;
constexpr unsigned kTcChannel = 27;
constexpr uint32_t kPrescaler[8] = {1, 2, 4, 8, 16, 64, 256, 1024};
}  // namespace

Tc0::Tc0(Impl& chip) : ApbUnit(chip, "TC0", 0x42002000, kTcRegs, 15, kApbC, 8) {}

void Tc0::reset() {
  chip_.cancel(compare_event_);
  ctrla_ = 0;
  ctrlb_ = 0;
  inten_ = intflag_ = wave_ = 0;
  cc_[0] = cc_[1] = 0;
  std::fill(busy_until_, busy_until_ + 8, 0);
  // The flags are 0 now, so the interrupt line must drop with them.
  chip_.set_irq(kTcIrq, false);
}

Cycles Tc0::period() const {
  const uint32_t hz = chip_.channel_hz(kTcChannel);
  if (hz == 0) {
    return kNever;
  }
  // The count runs from 0 to CC0, hence the + 1. With CC0 = 999, prescaler field 4 (divide by 16)
  // and a 16 MHz channel, a period is 16000 clocks, or 1 ms.
  const uint64_t counts = (uint64_t{cc_[0]} + 1) * kPrescaler[(ctrla_ >> 8) & 7u];
  // At least one tick, or compare() would schedule itself again for the same moment without end.
  return std::max<Cycles>(1, counts * kTickHz / hz);
}

void Tc0::start() {
  chip_.cancel(compare_event_);
  if (!enabled()) {
    return;
  }
  const Cycles p = period();
  if (p == kNever) {
    return;
  }
  // Counted from period_start_ and not from now, so the wait after an enable is part of the delay.
  compare_event_ = chip_.schedule(period_start_ + p, [this] { compare(); });
}

void Tc0::compare() {
  compare_event_ = 0;
  intflag_ |= 0x10;  // MC0
  // The time is noted when the compare can raise an interrupt, and before update_irq(), so it is
  // in place when the line goes up.
  if ((inten_ & 0x10) != 0) {
    chip_.tc0_compare_time = chip_.time();
  }
  update_irq();
  period_start_ = chip_.time();
  // The period is read anew here, so a CC0 written in the meantime counts from this period on.
  start();
}

void Tc0::clock_changed() {
  if (enabled() && compare_event_ != 0) {
    // The counts so far are dropped and a full period begins at the new rate. A timer with no
    // compare scheduled is left alone.
    period_start_ = chip_.time();
    start();
  }
}

void Tc0::update_irq() {
  chip_.set_irq(kTcIrq, (intflag_ & inten_) != 0);
}

uint32_t Tc0::read(const RegInfo& r) {
  const Cycles now = chip_.time();
  switch (r.offset) {
    case 0x00:
      // SWRST reads as 1 until the reset has synchronised, so a loop that waits for it to clear
      // works.
      return busy(busy_until_[0], now) ? ctrla_ | 1u : ctrla_;
    case 0x04:
    case 0x05:
      return ctrlb_;
    case 0x08:
    case 0x09:
      return inten_;
    case 0x0A:
      return intflag_;
    case 0x0B:
      return enabled() ? 0 : 1;  // STOP
    case 0x0C:
      return wave_;
    case 0x10: {
      uint32_t v = 0;
      for (unsigned b = 0; b < 8; ++b) {
        if (busy(busy_until_[b], now)) {
          v |= 1u << b;
        }
      }
      return v;
    }
    case 0x14: {
      const Cycles p = period();
      // During the wait after an enable period_start_ is still ahead, and the unsigned difference
      // below would wrap.
      if (!enabled() || p == kNever || now < period_start_) {
        return 0;
      }
      // The share of the period that has passed, scaled to CC0 + 1 counts: 12000 ticks into a
      // period of 48000 with CC0 = 999 reads 250.
      return static_cast<uint32_t>(((now - period_start_) % p) * (uint64_t{cc_[0]} + 1) / p);
    }
    case 0x1C:
      return cc_[0];
    case 0x1E:
      return cc_[1];
    default:
      return 0;
  }
}

void Tc0::write(const RegInfo& r, uint32_t v) {
  const Cycles now = chip_.time();
  switch (r.offset) {
    case 0x00: {
      if ((v & 1u) != 0) {  // SWRST
        reset();
        // After reset(), which clears all the busy times; the other order would lose this one.
        busy_until_[0] = now + kTcSync;
        return;
      }
      const uint32_t before = ctrla_;
      // The demands are checked on the step from off to on and before CTRLA is stored, so a
      // refused enable leaves the timer off. WAVE and the clock channel must be set up first.
      if ((v & 2u) != 0 && (before & 2u) == 0) {
        if (((v >> 2) & 3u) != 0) {
          chip_.fail_at("TC0 enabled in a counter mode other than COUNT16: not modelled", base());
          return;
        }
        if ((wave_ & 3u) != 1) {
          chip_.fail_at("TC0 enabled with WAVE.WAVEGEN other than MFRQ: not modelled", base());
          return;
        }
        if (!need_channel(kTcChannel)) {
          return;
        }
      }
      ctrla_ = v;
      if (((before ^ v) & 2u) != 0) {
        busy_until_[1] = now + kTcSync;
        // The count starts when the enable has synchronised; this has to be set before start(),
        // which reads it.
        period_start_ = now + kTcSync;
        start();
      }
      break;
    }
    case 0x04:
      ctrlb_ = static_cast<uint8_t>(ctrlb_ & ~v);
      busy_until_[2] = now + kTcSync;
      break;
    case 0x05:
      // The command field in bits 7:5 is not kept, so it reads back as 0: no command is ever
      // pending.
      ctrlb_ = static_cast<uint8_t>((ctrlb_ | v) & 0x07);  // commands execute at once
      busy_until_[2] = now + kTcSync;
      break;
    case 0x08:
      inten_ = static_cast<uint8_t>(inten_ & ~v);
      update_irq();
      break;
    case 0x09:
      inten_ = static_cast<uint8_t>(inten_ | v);
      update_irq();
      break;
    case 0x0A:
      intflag_ = static_cast<uint8_t>(intflag_ & ~v);
      update_irq();
      break;
    case 0x0C:
      wave_ = static_cast<uint8_t>(v);
      break;
    case 0x14:
      busy_until_[4] = now + kTcSync;
      period_start_ = now;
      start();
      break;
    case 0x1C:
      cc_[0] = static_cast<uint16_t>(v);
      busy_until_[6] = now + kTcSync;
      break;
    case 0x1E:
      cc_[1] = static_cast<uint16_t>(v);
      busy_until_[7] = now + kTcSync;
      break;
    default:
      break;
  }
}

// ---- SysTick
namespace {
const RegInfo kSysTickRegs[] = {
    {0x0, 4, "SYST_CSR", 0x7, 0},
    {0x4, 4, "SYST_RVR", 0xFFFFFF, 0},
    {0x8, 4, "SYST_CVR", 0xFFFFFFFF, 0},
    {0xC, 4, "SYST_CALIB", 0, 0},
};
}  // namespace

SysTick::SysTick(Impl& chip) : Unit(chip, "SysTick", 0xE000E010, kSysTickRegs, 4) {}

void SysTick::reset() {
  chip_.cancel(event_);
  csr_ = 0;
  rvr_ = 0;
}

void SysTick::restart() {
  chip_.cancel(event_);
  // A reload value of 0 keeps the counter stopped even when it is enabled.
  if ((csr_ & 1u) == 0 || rvr_ == 0) {
    return;
  }
  if ((csr_ & 4u) == 0) {
    chip_.fail_at("SysTick on the external reference clock (CSR.CLKSOURCE = 0): not modelled",
                  base());
    return;
  }
  anchor_ = chip_.time();
  // The count includes 0, so a reload value of 47999 is 48000 cycles, which is 1 ms at 48 MHz.
  period_ = chip_.cycles_to_ticks(uint64_t{rvr_} + 1);
  event_ = chip_.schedule(anchor_ + period_, [this] { wrap(); });
}

void SysTick::wrap() {
  event_ = 0;
  csr_ |= 1u << 16;  // COUNTFLAG
  // COUNTFLAG is set with or without the interrupt, so code that polls works too.
  if ((csr_ & 2u) != 0) {
    chip_.pend_system(kSysTickExc);
  }
  // One period after the last anchor, not after now: should the event be served a little late, the
  // delay does not add up over many periods.
  anchor_ += period_;
  event_ = chip_.schedule(anchor_ + period_, [this] { wrap(); });
}

void SysTick::clock_changed() {
  // The period is in ticks, but the counter counts CPU cycles, so a new CPU clock makes it wrong.
  // The count begins again from the reload value.
  if (event_ != 0) {
    restart();
  }
}

uint32_t SysTick::read(const RegInfo& r) {
  switch (r.offset) {
    case 0x0: {
      const uint32_t v = csr_;
      // Reading clears COUNTFLAG: the caller sees it once, in the copy taken before.
      csr_ &= ~(1u << 16);
      return v;
    }
    case 0x4:
      return rvr_;
    case 0x8: {
      if (event_ == 0 || period_ == 0) {
        return 0;
      }
      const Cycles into = (chip_.time() - anchor_) % period_;
      // Counts down: 12000 ticks into a period of 48000 with a reload value of 47999 leaves 36000
      // ticks and reads 35999.
      return static_cast<uint32_t>((period_ - into) * rvr_ / period_);
    }
    default:
      return 0x40000000;  // CALIB: no reference clock, no exact 10 ms value
  }
}

void SysTick::write(const RegInfo& r, uint32_t v) {
  switch (r.offset) {
    case 0x0:
      // COUNTFLAG outlives a write to the control bits; a read or a write of SYST_CVR clears it.
      csr_ = (csr_ & (1u << 16)) | v;
      restart();
      break;
    case 0x4:
      rvr_ = v;
      break;
    case 0x8:
      // The value written does not matter: any write clears the flag and starts a full count,
      // which is also how a new reload value is taken up.
      csr_ &= ~(1u << 16);
      restart();
      break;
    default:
      break;
  }
}

// ---- SCB
namespace {
const RegInfo kScbRegs[] = {
    {0x00, 4, "CPUID", 0, 0},          {0x04, 4, "ICSR", 0x9E000000, 0},
    {0x08, 4, "VTOR", 0xFFFFFF80, 0},  {0x0C, 4, "AIRCR", 0xFFFF0006, 0},
    {0x10, 4, "SCR", 0x16, 0},         {0x14, 4, "CCR", 0, 0},
    {0x1C, 4, "SHPR2", 0xC0000000, 0}, {0x20, 4, "SHPR3", 0xC0C00000, 0},
};
}  // namespace

Scb::Scb(Impl& chip) : Unit(chip, "SCB", 0xE000ED00, kScbRegs, 8) {}

void Scb::reset() {
  shpr2 = shpr3 = scr_ = 0;
}

uint32_t Scb::read(const RegInfo& r) {
  switch (r.offset) {
    case 0x00:
      return kCpuid;
    case 0x04: {
      // The innermost exception being handled is last in the list; in thread mode the list is
      // empty and the field is 0.
      uint32_t v = chip_.active.empty() ? 0 : chip_.active.back().exc;
      if ((chip_.sys_pending >> kSysTickExc) & 1u) {
        v |= 1u << 26;
      }
      if ((chip_.sys_pending >> kPendSvExc) & 1u) {
        v |= 1u << 28;
      }
      return v;
    }
    case 0x08:
      return chip_.vtor;
    case 0x0C:
      // The key reads back as the complement of the one to be written: 0xFA05 against 0x05FA.
      return 0xFA050000;
    case 0x10:
      return scr_;
    case 0x14:
      return 0x208;  // STKALIGN, UNALIGN_TRP
    case 0x1C:
      return shpr2;
    case 0x20:
      return shpr3;
    default:
      return 0;
  }
}

void Scb::write(const RegInfo& r, uint32_t v) {
  switch (r.offset) {
    case 0x04:
      if ((v & (1u << 28)) != 0) {
        chip_.pend_system(kPendSvExc);
      }
      if ((v & (1u << 27)) != 0) {
        // Withdrawing a request cannot make anything due, so the bit is just cleared; setting one
        // goes through pend_system().
        chip_.sys_pending &= ~(1u << kPendSvExc);
      }
      if ((v & (1u << 26)) != 0) {
        chip_.pend_system(kSysTickExc);
      }
      if ((v & (1u << 25)) != 0) {
        chip_.sys_pending &= ~(1u << kSysTickExc);
      }
      break;
    case 0x08:
      chip_.vtor = v;
      break;
    case 0x0C:
      // Without the key the write fails as a whole, the reset request in bit 2 included.
      if ((v >> 16) != 0x05FA) {
        chip_.fail_at("SCB.AIRCR written without the key 0x05FA", base() + 0x0C);
        return;
      }
      if ((v & 4u) != 0) {
        chip_.request_reset(ResetCause::System);
      }
      break;
    case 0x10:
      scr_ = v;
      break;
    case 0x1C:
      shpr2 = v;
      break;
    case 0x20:
      shpr3 = v;
      // SHPR3 holds the priorities of PendSV and SysTick. One that is pending may now outrank the
      // running code, so the choice is made again.
      chip_.irq_changed();
      break;
    default:
      break;
  }
}

// ---- NVIC
Nvic::Nvic(Impl& chip) : Unit(chip, "NVIC", 0xE000E100, nullptr, 0) {
  constexpr uint32_t kLines = 0x1FFFFFFF;  // 29 interrupt lines
  table_ = {{0x000, 4, "ISER", kLines, 0},
            {0x080, 4, "ICER", kLines, 0},
            {0x100, 4, "ISPR", kLines, 0},
            {0x180, 4, "ICPR", kLines, 0}};
  static const char* const kIpr[8] = {"IPR0", "IPR1", "IPR2", "IPR3",
                                      "IPR4", "IPR5", "IPR6", "IPR7"};
  for (unsigned i = 0; i < 8; ++i) {
    // Only bits 7:6 of each byte exist; writing the others is harmless (they read as zero).
    table_.push_back({static_cast<uint16_t>(0x300 + 4 * i), 4, kIpr[i], 0xFFFFFFFF, 0});
  }
  // Last, when the vector has its final size and its data no longer moves.
  set_table(table_.data(), static_cast<unsigned>(table_.size()));
}

void Nvic::reset() {
  // Pending and active lines are not kept here but in the chip, so this clears the enables and the
  // priorities alone.
  enabled = 0;
  std::fill(ipr, ipr + 8, 0);
}

uint32_t Nvic::read(const RegInfo& r) {
  switch (r.offset) {
    case 0x000:
    case 0x080:
      return enabled;
    case 0x100:
    case 0x180:
      // A line is pending when it was latched or when a unit holds it up. While its handler runs,
      // the held level does not count, or the line would look pending again before the handler
      // could clear the cause.
      return chip_.irq_latched | (chip_.irq_level & ~chip_.irq_active);
    default:
      return ipr[(r.offset - 0x300) / 4];
  }
}

void Nvic::write(const RegInfo& r, uint32_t v) {
  switch (r.offset) {
    case 0x000:
      enabled |= v;
      // A line that was already pending may become due by being enabled.
      chip_.irq_changed();
      break;
    case 0x080:
      enabled &= ~v;
      // Taking an enable away makes no new interrupt due, so nothing needs to be looked at again.
      break;
    case 0x100:
      chip_.irq_latched |= v;
      chip_.irq_changed();
      break;
    case 0x180:
      // This clears the latch. A line whose unit still holds it up goes on reading as pending
      // until the flag in that unit is cleared.
      chip_.irq_latched &= ~v;
      break;
    default:
      // Two bits a line give four priorities: a byte written as 0xFF is kept as 0xC0, the lowest.
      ipr[(r.offset - 0x300) / 4] = v & 0xC0C0C0C0u;
      chip_.irq_changed();
      break;
  }
}

}  // namespace chip_emu
