// Register-level models of TC0, NVMCTRL, WDT, GCLK, MCLK and the NVIC, reached through the
// hooks of every Reg<T> access.
#include <string.h>

#include <new>

#include "board/board.h"
#include "board/flash.h"
#include "board/registers.h"
#include "machine.h"

board::TcCount16 TC0;
board::Nvmctrl NVMCTRL;
board::Wdt WDT;
board::Mclk MCLK;
board::Gclk GCLK;
board::Nvic NVIC;

namespace board_host {
namespace detail {

using namespace board;  // register names as in the datasheet
namespace {

// Synchronisation delays of the register interfaces.
constexpr Cycles kTcSync = 48;    // a few GCLK_TC and APB cycles
constexpr Cycles kGclkSync = 32;  // channel enable read-back
constexpr Cycles kWdtSync = 40;   // kept shorter than a main-cycle pass
// At the 8 MHz clock these are 24,000 cycles for an erase, 20,000 for a page write and 16 for a
// buffer clear. nvm_command turns them into ready_at, which decides both READY and whether a
// further command is refused.
constexpr Cycles kEraseTime = ms(3);
constexpr Cycles kWriteTime = us(2500);
constexpr Cycles kClearTime = us(2);

// Tests whether an address falls within a register block and gives its byte offset there. The
// offset is left untouched on a miss, so reg_read and reg_write can try one block after another
// with the same variable.
template <typename Block>
bool inside(const void* reg, const Block& block, uint32_t* offset) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(reg);
  const uintptr_t b = reinterpret_cast<uintptr_t>(&block);
  if (a < b || a >= b + sizeof(Block)) {
    return false;
  }
  *offset = static_cast<uint32_t>(a - b);
  return true;
}

// Starting from zero makes a read of one or two bytes come back zero-extended. The size must not
// exceed four, the width of v.
uint32_t plain_read(const void* reg, unsigned size) {
  uint32_t v = 0;
  memcpy(&v, reg, size);  // little-endian host, as the chip
  return v;
}

void plain_write(void* reg, uint32_t value, unsigned size) {
  memcpy(reg, &value, size);
}

// The multiplication comes before the halving so that the half cycle is not lost: code 0 gives 8 *
// 15625 / 2 = 62,500 cycles, about 7.8 ms. Codes above 11 count as 11, which gives 128,000,000
// cycles or 16 s.
Cycles wdt_cycles(unsigned code) {
  // 2^(code+3) cycles of the 1.024 kHz clock; a cycle is 7812.5 CPU cycles.
  if (code > 11) {
    code = 11;
  }
  return (Cycles{1} << (code + 3)) * 15625 / 2;
}

}  // namespace

// Matches the exact address only, and the first entry for it wins. reg_read ORs the result into
// whatever the model returns, so a forced bit reads as set without changing the modelled state.
uint32_t Machine::forced_bits(const void* reg) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(reg);
  for (const auto& f : forced) {
    if (f.first == a) {
      return f.second;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- TC0

Cycles Machine::tc0_prescale() const {
  static constexpr Cycles kDiv[8] = {1, 2, 4, 8, 16, 64, 256, 1024};
  return kDiv[(tc0.ctrla & TC_CTRLA_PRESCALER_Msk) >> TC_CTRLA_PRESCALER_Pos];
}

// The counter runs from 0 to TOP inclusive, hence the added one. In match-frequency mode with CC0
// at 999 and a prescaler of 8, the period is 1000 * 8 = 8,000 cycles, or 1 ms; in the other modes
// TOP is 0xFFFF.
Cycles Machine::tc0_period() const {
  const Cycles top = (tc0.wave & 3) == TC_WAVE_WAVEGEN_MFRQ ? tc0.cc[0] : 0xFFFF;
  return (top + 1) * tc0_prescale();
}

void Machine::tc0_schedule_compare() {
  if (!tc0.running) {
    tc0.next_compare = kNever;
    return;
  }
  Cycles at = tc0.period_start + tc0_period();
  if (at <= now) {
    // TOP moved below the count: start over from here.
    tc0.period_start = now;
    at = now + tc0_period();
  }
  // The deadline may only pull due forward here. Other events share due, so a later compare must
  // not push it back.
  tc0.next_compare = at;
  if (at < due) {
    due = at;
  }
}

// The start moves on by one whole period instead of jumping to the current time, so a compare that
// is handled late does not make the following ticks drift.
void Machine::tc0_compare() {
  tc0.period_start += tc0_period();
  tc0.intflag |= TC_INT_MC0 | 0x01;  // MC0 and OVF at the wrap
  tc0_irq_level();
  tc0_schedule_compare();
}

// Called wherever flag and enable can come to meet: when a flag rises, when an interrupt is
// enabled and after a pending bit is cleared. It only pends; clearing a flag does not take back an
// interrupt already pending.
void Machine::tc0_irq_level() {
  if ((tc0.intflag & tc0.inten & 0x33) != 0) {
    pend(TC0_IRQn);
  }
}

// The counter runs only with its clock channel enabled on generator 0 and its own ENABLE bit set.
// Either may arrive last, so both the CTRLA write and the delayed channel enable come through
// here. An unchanged result returns early, which keeps a repeated write from restarting the
// period.
void Machine::tc0_update_running() {
  const GclkChannel& ch = gclk[GCLK_PCHCTRL_ID_TC0];
  const bool clocked = ch.chen && (ch.value & GCLK_PCHCTRL_GEN_Msk) == 0;
  const bool run = clocked && (tc0.ctrla & TC_CTRLA_ENABLE) != 0;
  if (run == tc0.running) {
    return;
  }
  tc0.running = run;
  tc0.period_start = now;
  tc0_schedule_compare();
}

// ---------------------------------------------------------------- WDT

void Machine::wdt_start_period() {
  // Serves both the start and every accepted kick, so each kick rearms the early warning too. With
  // CONFIG 8 the time-out lies 16,000,000 cycles ahead, and EWCTRL 7 warns halfway, after
  // 8,000,000.
  const Cycles period = wdt_cycles(wdt.config & 0xF);
  wdt.timeout_at = now + period;
  const Cycles ew = wdt_cycles(wdt.ewctrl & 0xF);
  // An early warning at or after the time-out never comes.
  wdt.ew_at = ew < period ? now + ew : kNever;
  // A kick moves the deadlines later, which lowering due could not express, so it is worked out
  // afresh.
  recompute_due();
}

void Machine::wdt_stop() {
  wdt.running = false;
  wdt.timeout_at = kNever;
  wdt.ew_at = kNever;
}

// Handles one deadline per call. The early warning goes first and disarms itself, leaving the
// time-out armed for a later call. Call it only when one of the two is due, because anything that
// is not a warning ends in a reset.
void Machine::wdt_fire() {
  if (wdt.ew_at <= wdt.timeout_at && wdt.ew_at <= now) {
    wdt.ew_at = kNever;
    wdt.intflag |= WDT_INT_EW;
    if ((wdt.inten & WDT_INT_EW) != 0) {
      pend(WDT_IRQn);
    }
    return;
  }
  wdt_stop();
  request_watchdog_reset();
}

// Applies an ALWAYSON bit forced from outside as if it had been written to CTRLA. The locked flag
// makes repeated calls harmless to a period already under way.
void Machine::wdt_apply_forced() {
  if ((forced_bits(&WDT.CTRLA) & WDT_CTRLA_ALWAYSON) != 0 && !wdt.locked) {
    wdt.locked = true;
    wdt.ctrla |= WDT_CTRLA_ALWAYSON | WDT_CTRLA_ENABLE;
    if (!wdt.running) {
      wdt.running = true;
      wdt_start_period();
    }
  }
}

// ---------------------------------------------------------------- NVMCTRL and the flash area

bool Machine::area_offset(const volatile void* p, uint32_t* offset) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // The two areas form one continuous image, the copy directly after the primary: a pointer 16
  // bytes into fw_copy yields kFlashAreaSize + 16. An area the firmware does not have is null and
  // is skipped.
  const uint8_t* const areas[2] = {fw_area, fw_copy};
  for (uint32_t i = 0; i < 2; ++i) {
    const uintptr_t b = reinterpret_cast<uintptr_t>(areas[i]);
    if (areas[i] != nullptr && a >= b && a < b + kFlashAreaSize) {
      *offset = static_cast<uint32_t>(i * kFlashAreaSize + (a - b));
      return true;
    }
  }
  return false;
}

// Called once the image itself has been altered, to carry the change to the firmware's memory, the
// file and the callbacks, in that order. The range must stay within one area, since the firmware's
// view is reached through the offset modulo the area size.
void Machine::flash_changed(uint32_t offset, uint32_t length, bool erase) {
  uint8_t* const fw = offset < kFlashAreaSize ? fw_area : fw_copy;
  if (fw != nullptr) {
    memcpy(fw + offset % kFlashAreaSize, flash_at(offset), length);
  }
  if (flash_file != nullptr) {
    if (flash_file_short && offset >= kFlashAreaSize) {
      // The first change of the copy in a file of one area: the file grows by the whole copy.
      fseek(flash_file, static_cast<long>(kFlashAreaSize), SEEK_SET);
      // The whole copy is written, not just the changed range, so that the rest of the new half of
      // the file also holds the image's contents.
      fwrite(flash_copy.data(), 1, flash_copy.size(), flash_file);
      flash_file_short = false;
    }
    // On its way to the disk before the next controller command.
    fseek(flash_file, static_cast<long>(offset), SEEK_SET);
    fwrite(flash_at(offset), 1, length, flash_file);
    fflush(flash_file);
  }
  for (auto& fn : flash_op_fns) {
    fn(erase, offset);
  }
  // Counts completed operations: a value of 3 cuts the power after the third. The cut comes last,
  // so the file and the callbacks have already seen that operation.
  if (cut_after > 0 && --cut_after == 0) {
    cut_power();
  }
}

// Changes the image at once and models the duration through ready_at alone. An erase or write
// outside the image still takes its time and is counted, but alters nothing.
void Machine::nvm_command(uint16_t value) {
  if ((value & 0xFF00) != NVMCTRL_CTRLA_CMDEX_KEY) {
    return;  // without the key the controller ignores the write
  }
  if (now < nvm.ready_at) {
    nvm.error |= 0x02;  // a command while busy is refused
    return;
  }
  effect();
  const uint16_t cmd = value & 0x7F;
  // ADDR counts 16-bit words, so it is doubled to get a byte address.
  const uint32_t byte_address = (nvm.addr & 0x3FFFFF) * 2;
  if (cmd == NVMCTRL_CMD_PBC) {
    nvm.page_buffer.fill(0xFF);
    nvm.ready_at = now + kClearTime;
  } else if (cmd == NVMCTRL_CMD_ER) {
    nvm.ready_at = now + kEraseTime;
    ++row_erases;
    const uint32_t row = byte_address & ~(kRowSize - 1);
    if (row >= kFlashBase && row < kFlashBase + kFlashImageSize) {
      const uint32_t offset = row - kFlashBase;
      memset(flash_at(offset), 0xFF, kRowSize);
      flash_changed(offset, kRowSize, true);
    }
  } else if (cmd == NVMCTRL_CMD_WP) {
    nvm.ready_at = now + kWriteTime;
    ++page_writes;
    // Unlike the erase, which goes by ADDR, the write goes to the page of the last word put into
    // the buffer by flash_store_word. Rewriting ADDR in between does not redirect it.
    const uint32_t page = nvm.page_buffer_address & ~(kPageSize - 1);
    if (page >= kFlashBase && page < kFlashBase + kFlashImageSize) {
      const uint32_t offset = page - kFlashBase;
      uint8_t* const bytes = flash_at(offset);
      // Programming only clears bits.
      for (uint32_t i = 0; i < kPageSize; ++i) {
        // A flash byte of 0xF0 programmed with 0x3C becomes 0x30. Buffer bytes left at 0xFF keep
        // the flash as it is.
        bytes[i] &= nvm.page_buffer[i];
      }
      flash_changed(offset, kPageSize, false);
    }
  }
  stable_until(nvm.ready_at);
}

// ---------------------------------------------------------------- register access

uint32_t Machine::reg_read(const void* reg, unsigned size) {
  // The CPU thread pays for the access before the register is decoded, so events due by then have
  // already shaped the value. Wherever a value depends on time, the branch passes the moment it
  // may change to stable_until.
  const bool cpu = on_cpu_thread;
  if (cpu) {
    step(cost::kRegister);
  }
  uint32_t off = 0;
  uint32_t v = 0;
  if (inside(reg, TC0, &off)) {
    switch (off) {
      case 0x00:
        v = tc0.ctrla;
        if (now < tc0.swrst_until) {
          v |= TC_CTRLA_SWRST;
          stable_until(tc0.swrst_until);
        }
        break;
      case 0x04:
      case 0x05:
        v = tc0.ctrlb;
        break;
      case 0x06:
        v = tc0.evctrl;
        break;
      case 0x08:
      case 0x09:
        v = tc0.inten;
        break;
      case 0x0A:
        v = tc0.intflag;
        stable_until(tc0.next_compare);
        break;
      case 0x0C:
        v = tc0.wave;
        break;
      case 0x10: {
        // Each busy bit is derived from its own deadline, so none needs an event to clear it. The
        // two arrays must stay in the same order.
        const Cycles until[4] = {tc0.swrst_until, tc0.enable_until, tc0.cc0_until, tc0.other_until};
        const uint32_t bits[4] = {1u << 0, 1u << 1, 1u << 6, 1u << 2};
        for (int i = 0; i < 4; ++i) {
          if (now < until[i]) {
            v |= bits[i];
            stable_until(until[i]);
          }
        }
        break;
      }
      case 0x14:
        if (tc0.running) {
          // This is TOP + 1, the number of counts in a period. The modulo keeps the result in
          // range when the wrap has not been handled yet: with 1000 counts and a prescaler of 8,
          // 8,004 cycles give 1000, which reads as 0.
          const Cycles top = tc0_period() / tc0_prescale();
          v = static_cast<uint32_t>(((now - tc0.period_start) / tc0_prescale()) % top);
          stable_until(now + 1);
        }
        break;
      case 0x1C:
        v = tc0.cc[0];
        break;
      case 0x1E:
        v = tc0.cc[1];
        break;
      default:
        v = plain_read(reg, size);
        break;
    }
  } else if (inside(reg, WDT, &off)) {
    switch (off) {
      case 0x00:
        v = wdt.ctrla;
        break;
      case 0x01:
        v = wdt.config;
        break;
      case 0x02:
        v = wdt.ewctrl;
        break;
      case 0x04:
      case 0x05:
        v = wdt.inten;
        break;
      case 0x06:
        v = wdt.intflag;
        stable_until(wdt.ew_at);
        break;
      case 0x08: {
        const Cycles until[3] = {wdt.enable_until, wdt.wen_until, wdt.clear_until};
        const uint32_t bits[3] = {WDT_SYNCBUSY_ENABLE, WDT_SYNCBUSY_WEN, WDT_SYNCBUSY_CLEAR};
        for (int i = 0; i < 3; ++i) {
          if (now < until[i]) {
            v |= bits[i];
            stable_until(until[i]);
          }
        }
        break;
      }
      default:
        v = 0;  // CLEAR is write-only
        break;
    }
  } else if (inside(reg, NVMCTRL, &off)) {
    switch (off) {
      case 0x04:
        v = nvm.ctrlb;
        break;
      case 0x08:
        v = 0x04030800;  // RWWEEP 64, PSZ 3 (64-byte pages), NVMP 2048
        break;
      case 0x0C:
      case 0x10:
        v = nvm.inten;
        break;
      case 0x14:
        v = nvm.error;
        // READY is not stored; it follows from ready_at and is combined with the error flags,
        // which stay until the firmware clears them.
        if (now >= nvm.ready_at) {
          v |= NVMCTRL_INTFLAG_READY;
        } else {
          stable_until(nvm.ready_at);
        }
        break;
      case 0x1C:
        v = nvm.addr;
        break;
      default:
        v = plain_read(reg, size);
        break;
    }
  } else if (inside(reg, GCLK, &off)) {
    if (off >= 0x80) {
      const GclkChannel& ch = gclk[(off - 0x80) / 4];
      // CHEN reads back the settled state, not the bit last written, so firmware polling it after
      // a write waits out the synchronisation delay. The other fields read back at once.
      v = ch.value & ~GCLK_PCHCTRL_CHEN;
      if (ch.chen) {
        v |= GCLK_PCHCTRL_CHEN;
      }
      if (now < ch.settle_at) {
        stable_until(ch.settle_at);
      }
    } else if (off == 0x04) {
      v = 0;
    } else {
      v = plain_read(reg, size);
    }
  } else if (inside(reg, NVIC, &off)) {
    if (off == 0x000 || off == 0x080) {
      v = nvic_enabled;
    } else if (off == 0x100 || off == 0x180) {
      v = nvic_pending;
    } else if (off >= 0x300 && off < 0x320) {
      v = nvic_ipr[(off - 0x300) / 4];
    }
  } else {
    v = plain_read(reg, size);  // MCLK and anything else: plain storage
  }
  v |= forced_bits(reg);
  if (cpu) {
    trace(Trace::kRegRead, reinterpret_cast<uintptr_t>(reg), v);
  }
  return v;
}

void Machine::reg_write(void* reg, uint32_t value, unsigned size) {
  const bool cpu = on_cpu_thread;
  if (cpu) {
    step(cost::kRegister);
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(reg);
  trace(Trace::kRegWrite, address, value);
  if (log_reg_writes) {
    reg_writes.push_back(Board::RegWrite{now, address, value, size});
  }
  uint32_t off = 0;
  bool kick = false;
  if (inside(reg, TC0, &off)) {
    switch (off) {
      case 0x00:
        if ((value & TC_CTRLA_SWRST) != 0) {
          // A software reset drops the modelled state and also the plain cells that the default
          // branch reads. The busy deadline must be set afterwards, or it would be wiped as well.
          tc0 = Tc0State{};
          memset(static_cast<void*>(&TC0), 0, sizeof(TC0));
          tc0.swrst_until = now + kTcSync;
          break;
        }
        if ((tc0.ctrla & TC_CTRLA_ENABLE) != 0) {
          // Enable-protected fields keep their values while the counter runs.
          tc0.ctrla = (tc0.ctrla & ~TC_CTRLA_ENABLE) | (value & TC_CTRLA_ENABLE);
        } else {
          tc0.ctrla = value & ~TC_CTRLA_SWRST;
        }
        tc0.enable_until = now + kTcSync;
        tc0_update_running();
        break;
      case 0x04:
        tc0.ctrlb &= static_cast<uint8_t>(~value);
        break;
      case 0x05:
        tc0.ctrlb |= static_cast<uint8_t>(value);
        break;
      case 0x06:
        tc0.evctrl = static_cast<uint16_t>(value);
        break;
      case 0x08:
        tc0.inten &= static_cast<uint8_t>(~value);
        break;
      case 0x09:
        tc0.inten |= static_cast<uint8_t>(value);
        tc0_irq_level();
        break;
      case 0x0A:
        tc0.intflag &= static_cast<uint8_t>(~value);
        break;
      case 0x0C:
        tc0.wave = static_cast<uint8_t>(value);
        tc0.other_until = now + kTcSync;
        tc0_schedule_compare();
        break;
      case 0x1C:
        tc0.cc[0] = static_cast<uint16_t>(value);
        tc0.cc0_until = now + kTcSync;
        // A new TOP applies to the period under way. With a prescaler of 1 and 500 cycles gone,
        // lowering CC0 from 999 to 299 puts the wrap in the past, so the count starts over.
        tc0_schedule_compare();
        break;
      case 0x1E:
        tc0.cc[1] = static_cast<uint16_t>(value);
        break;
      default:
        plain_write(reg, value, size);
        break;
    }
    effect();
  } else if (inside(reg, WDT, &off)) {
    switch (off) {
      case 0x00:
        if (wdt.locked) {
          break;  // ALWAYSON: CTRLA is frozen until power-on
        }
        wdt.ctrla =
            static_cast<uint8_t>(value & (WDT_CTRLA_ENABLE | WDT_CTRLA_WEN | WDT_CTRLA_ALWAYSON));
        wdt.enable_until = now + kWdtSync;
        wdt.wen_until = now + kWdtSync;
        if ((wdt.ctrla & WDT_CTRLA_ALWAYSON) != 0) {
          wdt.locked = true;
          wdt.ctrla |= WDT_CTRLA_ENABLE;
        }
        if ((wdt.ctrla & WDT_CTRLA_ENABLE) != 0 && !wdt.running) {
          wdt.running = true;
          wdt_start_period();
        } else if ((wdt.ctrla & WDT_CTRLA_ENABLE) == 0 && wdt.running) {
          wdt_stop();
        }
        break;
      case 0x01:
        // CONFIG and EWCTRL are dropped while the watchdog runs, so they have to be written before
        // it is enabled.
        if (!wdt.running) {
          wdt.config = static_cast<uint8_t>(value);
        }
        break;
      case 0x02:
        if (!wdt.running) {
          wdt.ewctrl = static_cast<uint8_t>(value & 0xF);
        }
        break;
      case 0x04:
        wdt.inten &= static_cast<uint8_t>(~value);
        break;
      case 0x05:
        wdt.inten |= static_cast<uint8_t>(value & WDT_INT_EW);
        if ((wdt.intflag & wdt.inten) != 0) {
          pend(WDT_IRQn);
        }
        break;
      case 0x06:
        wdt.intflag &= static_cast<uint8_t>(~value);
        break;
      case 0x0C:
        if (!wdt.running) {
          break;
        }
        if (value != WDT_CLEAR_KEY) {
          request_watchdog_reset();  // a wrong key resets at once
          break;
        }
        // An accepted kick is the one watchdog write not reported as an effect. The pass records
        // it instead, with a count of all kicks and the offsets of the first four.
        kick = true;
        wdt.clear_until = now + kWdtSync;
        wdt_start_period();
        if (pass.kicks < 4) {
          pass.kick_offset[pass.kicks] = now - pass.start;
        }
        ++pass.kicks;
        break;
      default:
        break;
    }
    if (!kick) {
      effect();
    }
  } else if (inside(reg, NVMCTRL, &off)) {
    effect();
    switch (off) {
      case 0x00:
        nvm_command(static_cast<uint16_t>(value));
        break;
      case 0x04:
        nvm.ctrlb = value;
        break;
      case 0x0C:
        nvm.inten &= static_cast<uint8_t>(~value);
        break;
      case 0x10:
        nvm.inten |= static_cast<uint8_t>(value);
        break;
      case 0x14:
        nvm.error &= static_cast<uint8_t>(~value);
        break;
      case 0x1C:
        nvm.addr = value & 0x3FFFFF;
        break;
      default:
        plain_write(reg, value, size);
        break;
    }
  } else if (inside(reg, GCLK, &off)) {
    effect();
    if (off >= 0x80) {
      const unsigned id = (off - 0x80) / 4;
      GclkChannel& ch = gclk[id];
      ch.value = value;
      ch.settle_at = now + kGclkSync;
      const bool chen = (value & GCLK_PCHCTRL_CHEN) != 0;
      // The enable bit takes hold only after the delay, and TC0 starts or stops at that moment.
      // The lambda captures the index and the bit by value because it runs after this call has
      // returned.
      schedule(ch.settle_at, [this, id, chen] {
        gclk[id].chen = chen;
        if (id == GCLK_PCHCTRL_ID_TC0) {
          tc0_update_running();
        }
      });
    } else {
      plain_write(reg, value, size);
    }
  } else if (inside(reg, NVIC, &off)) {
    effect();
    if (off == 0x000) {
      // Enabling, pending or a new priority can make a handler runnable, so these set irq_check
      // and the end of this function dispatches. Disabling cannot, and needs no check.
      nvic_enabled |= value;
      irq_check = true;
    } else if (off == 0x080) {
      nvic_enabled &= ~value;
    } else if (off == 0x100) {
      nvic_pending |= value;
      irq_check = true;
    } else if (off == 0x180) {
      nvic_pending &= ~value;
      // Peripheral levels still asserted pend again.
      tc0_irq_level();
    } else if (off >= 0x300 && off < 0x320) {
      // The Cortex-M0+ implements only the top two bits of each priority byte, so 0xFF written to
      // one reads back as 0xC0.
      nvic_ipr[(off - 0x300) / 4] = value & 0xC0C0C0C0u;
      irq_check = true;
    }
  } else {
    effect();
    plain_write(reg, value, size);
  }
  if (cpu) {
    // The reset check comes first: it leaves by longjmp, so no handler runs after a write that
    // asked for a reset.
    check_reset();
    if (irq_check) {
      slow_step();
    }
  }
}

void Machine::reset_peripherals() {
  tc0 = Tc0State{};
  memset(static_cast<void*>(&TC0), 0, sizeof(TC0));
  wdt = WdtState{};
  nvm = NvmState{};
  // An erased buffer is all ones. Left at zero, the first page write would clear every bit of its
  // page.
  nvm.page_buffer.fill(0xFF);
  gclk = {};
  memset(static_cast<void*>(&GCLK), 0, sizeof(GCLK));
  memset(static_cast<void*>(&NVIC), 0, sizeof(NVIC));
  memset(static_cast<void*>(&MCLK), 0, sizeof(MCLK));
  // MCLK is plain storage without a model, so what the firmware reads after a reset has to be put
  // into its cells here.
  MCLK.CPUDIV.raw = 1;
  MCLK.AHBMASK.raw = 0xFFFFF;
  MCLK.APBAMASK.raw = 0x1FFF;
  MCLK.APBBMASK.raw = 0x17;
  MCLK.APBCMASK.raw = 0x7FFF;
  MCLK.APBDMASK.raw = 0xFF;
  MCLK.APBEMASK.raw = 0x0F;
  nvic_enabled = 0;
  nvic_pending = 0;
  for (auto& p : nvic_ipr) {
    p = 0;
  }
  lock_depth = 0;
  exec_priority = kThreadPriority;
  irq_check = false;
  // Serial and I2C lose their state with the chip.
  uart_on = false;
  // A transmit event left scheduled would fire into the restarted firmware.
  if (tx_event != 0) {
    cancel(tx_event);
    tx_event = 0;
  }
  tx_busy = false;
  rx_hw.clear();
  // Rebuilt in place, so the global objects keep their addresses while their contents start
  // afresh.
  new (&Serial1) Uart();
  new (&Wire) TwoWire();
  i2c_on = false;
  i2c_end();  // a transaction cut short stays in the log as it was
  for (uint32_t i = 0; i < pins.size(); ++i) {
    // The level has to be taken before mode and latch are cleared, because note_level compares it
    // with the level afterwards to find an edge.
    const int before = level(i);
    const bool was_output = pins[i].mode == OUTPUT;
    pins[i].mode = 0;
    pins[i].out = 0;
    note_level(i, before, was_output);
  }
  // Must follow the clearing of the watchdog state, which would otherwise wipe the lock and the
  // running period. The recomputation of due comes last, when all deadlines are final.
  wdt_apply_forced();
  recompute_due();
}

}  // namespace detail
}  // namespace board_host

// ---------------------------------------------------------------- hooks and flash access

namespace board {
namespace hooks {

uint32_t reg_read(const void* reg, unsigned size) {
  return board_host::detail::machine().reg_read(reg, size);
}

void reg_write(void* reg, uint32_t value, unsigned size) {
  board_host::detail::machine().reg_write(reg, value, size);
}

}  // namespace hooks

uint32_t flash_address(const volatile void* p) {
  auto& m = board_host::detail::machine();
  m.step(board_host::detail::cost::kFlashCall);
  uint32_t offset = 0;
  if (!m.area_offset(p, &offset)) {
    // Outside the storage area nothing is modelled; give a recognisable address.
    return 0xFFFFFFFFu;
  }
  m.trace(board_host::detail::Trace::kFlash, offset, 0);
  return board_host::detail::kFlashBase + offset;
}

void flash_store_word(const volatile void* p, uint32_t word) {
  using namespace board_host::detail;
  auto& m = machine();
  m.step(cost::kFlashCall);
  m.effect();
  uint32_t offset = 0;
  if (!m.area_offset(p, &offset)) {
    return;
  }
  // Rounded down to a whole word, so the copy below stays within the page buffer.
  const uint32_t address = kFlashBase + (offset & ~3u);
  m.nvm.page_buffer_address = address;
  m.nvm.addr = address / 2;
  memcpy(m.nvm.page_buffer.data() + (address % kPageSize), &word, 4);
  // Without MANW the last word of a page starts its write.
  if ((m.nvm.ctrlb & NVMCTRL_CTRLB_MANW) == 0 && address % kPageSize == kPageSize - 4) {
    // With 64-byte pages this is the word at offset 60, so a page has to be filled in ascending
    // order. The key is needed because nvm_command ignores a value without it.
    m.nvm_command(NVMCTRL_CTRLA_CMDEX_KEY | NVMCTRL_CMD_WP);
  }
  // The write may have used up cut_after and cut the power, in which case the firmware must not
  // continue from here.
  m.check_reset();
}

}  // namespace board
