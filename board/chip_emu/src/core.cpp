// The CPU, the memory map, virtual time and the exception model of the emulated chip.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "crystal.h"
#include "impl.h"
#include "units.h"

namespace chip_emu {

namespace {

constexpr uint32_t kPaint = 0xDEADBEEF;  // RAM at power-on, for the stack high-water mark
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr unsigned kEntryCycles = 15;  // Cortex-M0+ interrupt latency with zero wait states
constexpr unsigned kExitCycles = 10;   // unstacking; an estimate, the timing tables give none
constexpr unsigned kTailChainCycles = 6;
// A bus access to a peripheral behind an APB bridge waits for the bridge. The number is an
// estimate (no fact sheet gives it); the single-cycle IOBUS alias of PORT waits for nothing.
constexpr unsigned kApbWaitCycles = 2;
constexpr uint32_t kPageSpan = 0x400;  // smallest block of the memory map

// Unicorn's exception numbers for the M profile.
constexpr uint32_t kExcpUndef = 1;
constexpr uint32_t kExcpSwi = 2;
constexpr uint32_t kExcpBkpt = 7;
constexpr uint32_t kExcpExceptionExit = 8;

const int kFrameRegs[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                           UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

const char* exception_name(unsigned exc) {
  static const char* const kCore[16] = {"thread", "Reset", "NMI",    "HardFault", "exc4",  "exc5",
                                        "exc6",   "exc7",  "exc8",   "exc9",      "exc10", "SVCall",
                                        "exc12",  "exc13", "PendSV", "SysTick"};
  static const char* const kIrq[29] = {
      "SYSTEM",  "WDT",     "RTC",     "EIC",     "NVMCTRL", "DMAC",    "USB",  "EVSYS",
      "SERCOM0", "SERCOM1", "SERCOM2", "SERCOM3", "SERCOM4", "SERCOM5", "TCC0", "TCC1",
      "TCC2",    "TC0",     "TC1",     "IRQ19",   "IRQ20",   "TC4",     "ADC",  "AC",
      "DAC",     "PTC",     "AES",     "TRNG",    "IRQ28"};
  if (exc < 16) {
    return kCore[exc];
  }
  return exc - 16 < 29 ? kIrq[exc - 16] : "IRQ?";
}

// ---- Unicorn callbacks
void hook_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
  static_cast<Impl*>(user)->on_block(static_cast<uint32_t>(address), size);
}

void hook_interrupt(uc_engine* uc, uint32_t intno, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  uc_emu_stop(uc);
  const uint32_t pc = c.reg(UC_ARM_REG_PC);
  if (intno == kExcpExceptionExit) {
    c.exc_return = pc | 1u;  // the run loop unstacks
    return;
  }
  if (c.faults_to_image) {
    c.fault_at = pc | 1u;  // the run loop enters HardFault
    return;
  }
  const char* what = intno == kExcpUndef  ? "undefined instruction"
                     : intno == kExcpSwi  ? "SVC instruction (no handler is expected)"
                     : intno == kExcpBkpt ? "BKPT instruction"
                                          : "processor exception";
  c.fail_at(std::string("HardFault: ") + what, pc);
}

bool hook_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED;
  c.fail_at(std::string(fetch                           ? "instruction fetch from "
                        : type == UC_MEM_WRITE_UNMAPPED ? "write to "
                                                        : "read of ") +
                "an address no model claims (" + std::to_string(size) + " bytes at " +
                hex(static_cast<uint32_t>(address)) + ")",
            static_cast<uint32_t>(address));
  return false;
}

bool hook_flash_write(uc_engine* uc, uc_mem_type, uint64_t address, int size, int64_t value,
                      void* user) {
  Impl& c = *static_cast<Impl*>(user);
  if (!c.flash_store(static_cast<uint32_t>(address), static_cast<unsigned>(size),
                     static_cast<uint32_t>(value))) {
    uc_emu_stop(uc);
  }
  return true;  // the write itself never reaches the array: the page buffer took it
}

void hook_default_handler(uc_engine*, uint64_t address, uint32_t, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  const uint32_t ipsr = c.reg(UC_ARM_REG_IPSR) & 0x3F;
  c.fail_at(std::string("exception ") + exception_name(ipsr) + " (" + std::to_string(ipsr) +
                ") entered the default handler",
            static_cast<uint32_t>(address));
}

struct Mapped {
  Impl* chip;
  Unit* unit;
  uint32_t offset;  // of this page within the unit's block
  bool apb;
};

uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  Mapped& m = *static_cast<Mapped*>(user);
  if (m.apb) {
    m.chip->add_cycles(kApbWaitCycles);
  }
  return m.unit->access_read(m.offset + static_cast<uint32_t>(offset), size);
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  Mapped& m = *static_cast<Mapped*>(user);
  if (m.apb) {
    m.chip->add_cycles(kApbWaitCycles);
  }
  m.unit->access_write(m.offset + static_cast<uint32_t>(offset), static_cast<uint32_t>(value),
                       size);
}

// The Cortex-M0+ private peripheral bus: SysTick, NVIC and SCB in one 4 KB page.
struct Ppb {
  Impl* chip;
};

Unit* ppb_unit(Impl& c, uint32_t offset, uint32_t* base) {
  if (offset >= 0x010 && offset < 0x020) {
    *base = 0x010;
    return static_cast<Unit*>(c.systick);
  }
  if (offset >= 0x100 && offset < 0x500) {
    *base = 0x100;
    return static_cast<Unit*>(c.nvic);
  }
  if (offset >= 0xD00 && offset < 0xD40) {
    *base = 0xD00;
    return static_cast<Unit*>(c.scb);
  }
  return nullptr;
}

uint64_t ppb_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  uint32_t base = 0;
  Unit* u = ppb_unit(c, static_cast<uint32_t>(offset), &base);
  if (u == nullptr) {
    c.fail_at("read of a system control register no model claims",
              0xE000E000u + static_cast<uint32_t>(offset));
    return 0;
  }
  return u->access_read(static_cast<uint32_t>(offset) - base, size);
}

void ppb_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  uint32_t base = 0;
  Unit* u = ppb_unit(c, static_cast<uint32_t>(offset), &base);
  if (u == nullptr) {
    c.fail_at("write to a system control register no model claims",
              0xE000E000u + static_cast<uint32_t>(offset));
    return;
  }
  u->access_write(static_cast<uint32_t>(offset) - base, static_cast<uint32_t>(value), size);
}

}  // namespace

// ---- Unit

const RegInfo* Unit::find(uint32_t offset) const {
  for (unsigned i = 0; i < count_; ++i) {
    if (regs_[i].offset == offset) {
      return &regs_[i];
    }
  }
  return nullptr;
}

uint32_t Unit::access_read(uint32_t offset, unsigned size) {
  if (!chip_.failure.empty()) {
    return 0;
  }
  const RegInfo* r = find(offset);
  const uint32_t address = base_ + offset;
  if (r == nullptr || r->width != size) {
    chip_.fail_at(std::string(r == nullptr ? "read of no register of " : "wrong-width read of ") +
                      name_ + (r ? std::string(".") + r->name : "") + " (" + std::to_string(size) +
                      " bytes at " + hex(address) + ")",
                  address);
    return 0;
  }
  if (!bus_clock_on()) {
    chip_.fail_at(std::string(name_) + "." + r->name + " read with its bus clock off in MCLK",
                  address);
    return 0;
  }
  return read(*r);
}

void Unit::access_write(uint32_t offset, uint32_t value, unsigned size) {
  if (!chip_.failure.empty()) {
    return;
  }
  const RegInfo* r = find(offset);
  const uint32_t address = base_ + offset;
  if (r == nullptr || r->width != size) {
    chip_.fail_at(std::string(r == nullptr ? "write to no register of " : "wrong-width write to ") +
                      name_ + (r ? std::string(".") + r->name : "") + " (" + std::to_string(size) +
                      " bytes at " + hex(address) + ")",
                  address);
    return;
  }
  if (!bus_clock_on()) {
    chip_.fail_at(std::string(name_) + "." + r->name + " written with its bus clock off in MCLK",
                  address);
    return;
  }
  if (r->writable == 0) {
    chip_.fail_at(std::string("write to the read-only register ") + name_ + "." + r->name, address);
    return;
  }
  if ((value & ~r->writable) != 0) {
    chip_.fail_at(std::string("write of reserved bits ") + hex(value & ~r->writable) + " to " +
                      name_ + "." + r->name + " (value " + hex(value) + ")",
                  address);
    return;
  }
  if (r->protected_ != 0 && enabled()) {
    const uint32_t before = read(*r);
    if (((before ^ value) & r->protected_) != 0) {
      chip_.fail_at(std::string("write to the enable-protected bits ") +
                        hex((before ^ value) & r->protected_) + " of " + name_ + "." + r->name +
                        " while " + name_ + " is enabled",
                    address);
      return;
    }
  }
  write(*r, value);
}

// ---- Impl

Impl::Impl() : cost_cache(kFlashSize / 2) {
  create_units();
}

Impl::~Impl() {
  if (uc != nullptr) {
    uc_close(uc);
  }
  if (flash_file != nullptr) {
    fclose(flash_file);
  }
}

std::string Impl::describe(uint32_t address) const {
  const std::string s = elf.describe(address);
  return s.empty() ? hex(address) : hex(address) + " (" + s + ")";
}

uint32_t Impl::reg(int id) const {
  uint32_t v = 0;
  uc_reg_read(uc, id, &v);
  return v;
}

void Impl::set_reg(int id, uint32_t v) {
  uc_reg_write(uc, id, &v);
}

uint32_t Impl::mem32(uint32_t address) const {
  uint32_t v = 0;
  if (uc_mem_read(uc, address, &v, 4) != UC_ERR_OK) {
    return 0;
  }
  return v;
}

bool Impl::write_mem(uint32_t address, const void* data, size_t n) {
  return uc_mem_write(uc, address, data, n) == UC_ERR_OK;
}

void Impl::create_cpu() {
  if (uc != nullptr) {
    uc_close(uc);
    uc = nullptr;
  }
  uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
  uc_mem_map(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
  uc_mem_map(uc, kRamBase, kRamSize, UC_PROT_ALL);
  mapped.clear();
  for (const auto& u : units) {
    if (u.get() == static_cast<Unit*>(systick) || u.get() == static_cast<Unit*>(scb) ||
        u.get() == static_cast<Unit*>(nvic)) {
      continue;
    }
    auto m = std::make_shared<Mapped>(Mapped{this, u.get(), 0, true});
    uc_mmio_map(uc, u->base(), kPageSpan, mmio_read, m.get(), mmio_write, m.get());
    mapped.push_back(m);
  }
  // PORT's single-cycle alias on the IOBUS.
  auto iobus = std::make_shared<Mapped>(Mapped{this, static_cast<Unit*>(port), 0, false});
  uc_mmio_map(uc, 0x60000000, kPageSpan, mmio_read, iobus.get(), mmio_write, iobus.get());
  mapped.push_back(iobus);
  uc_mmio_map(uc, 0xE000E000, 0x1000, ppb_read, this, ppb_write, this);

  uc_hook h;
  uc_hook_add(uc, &block_hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_interrupt), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(hook_unmapped), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(hook_flash_write), this, 0,
              kFlashSize - 1);
  if (default_handler != 0) {
    uc_hook_add(uc, &default_hook, UC_HOOK_CODE, reinterpret_cast<void*>(hook_default_handler),
                this, default_handler, default_handler + 1);
  }
  write_mem(0, flash_image.data(), flash_image.size());
}

// ---- time

void Impl::add_cycles_slow(uint64_t c) {
  // kTickHz / cpu_hz is no whole number (the 32 kHz oscillator): carry the remainder.
  const uint64_t scaled = c * kTickHz + tick_remainder;
  now += scaled / cpu_hz;
  tick_remainder = scaled % cpu_hz;
}

Cycles Impl::cycles_to_ticks(uint64_t c) const {
  return cpu_hz == 0 ? kNever : (c * kTickHz + cpu_hz - 1) / cpu_hz;
}

void Impl::clock_changed() {
  const uint32_t gen0 = gclk->generator_hz(0);
  const uint32_t hz = gen0 / std::max(1u, mclk->cpudiv());
  if (hz == 0) {
    fail_at("the CPU clock stopped: generator 0 has no running source", pc);
    return;
  }
  if (rws < wait_states_needed(hz)) {
    fail_at("CPU clock raised to " + std::to_string(hz) +
                " Hz with NVMCTRL.CTRLB.RWS = " + std::to_string(rws) + ": flash needs " +
                std::to_string(wait_states_needed(hz)) + " wait states there",
            pc);
    return;
  }
  if (hz != cpu_hz) {
    cpu_hz = hz;
    ticks_per_cycle = kTickHz % hz == 0 ? static_cast<unsigned>(kTickHz / hz) : 0;
    tick_remainder = 0;
  }
  systick->clock_changed();
  tc0->clock_changed();
}

// ---- blocks

const BlockCost& Impl::cost_of(uint32_t address, uint32_t size) {
  static thread_local CostEntry scratch;
  CostEntry* e = address < kFlashSize ? &cost_cache[address / 2] : &scratch;
  if (e->size != size || e == &scratch) {
    std::vector<uint8_t> code(size);
    uc_mem_read(uc, address, code.data(), size);
    e->cost = block_cost(code.data(), address, size);
    e->size = size;
  }
  return e->cost;
}

void Impl::on_block(uint32_t address, uint32_t size) {
  // Stopped here, the block does not run, and the CPU's PC may still show an earlier point:
  // the run loop resumes from the block's address.
  if (now >= stop_at || stop_request || (watch_primask && (reg(UC_ARM_REG_PRIMASK) & 1u) == 0)) {
    resume_pc = address | 1u;
    uc_emu_stop(uc);
    return;
  }
  const BlockCost& k = cost_of(address, size);
  uint64_t c = k.cycles + (address < kFlashSize ? uint64_t{rws} * k.fetches : 0);
  if (address == pending_taken) {
    ++c;  // the conditional branch that closed the previous block was taken
  }
  pending_taken = k.taken_to;
  if (!active.empty()) {
    active.back().cycles += c;
  }
  add_cycles(c);
}

// ---- events

Chip::EventId Impl::schedule(Cycles at, std::function<void()> fn) {
  const Chip::EventId id = next_event++;
  events.emplace(std::make_pair(at, id), std::move(fn));
  event_at[id] = at;
  if (at < stop_at) {
    stop_at = at;
  }
  return id;
}

void Impl::cancel(Chip::EventId& id) {
  auto it = event_at.find(id);
  if (it != event_at.end()) {
    events.erase(std::make_pair(it->second, id));
    event_at.erase(it);
  }
  id = 0;
}

void Impl::run_due_events() {
  while (!events.empty() && events.begin()->first.first <= now && failure.empty() && powered &&
         !reset_pending) {
    auto it = events.begin();
    const Cycles at = it->first.first;
    std::function<void()> fn = std::move(it->second);
    event_at.erase(it->first.second);
    events.erase(it);
    in_event = true;
    event_time = at;
    fn();
    in_event = false;
  }
}

// ---- exceptions

void Impl::set_irq(unsigned line, bool level) {
  const uint32_t bit = 1u << line;
  const uint32_t before = irq_level;
  irq_level = level ? irq_level | bit : irq_level & ~bit;
  if (irq_level != before && level) {
    irq_changed();
  }
}

void Impl::pend_irq(unsigned line) {
  irq_latched |= 1u << line;
  irq_changed();
}

void Impl::pend_system(unsigned exc) {
  sys_pending |= 1u << exc;
  irq_changed();
}

void Impl::irq_changed() {
  stop_request = true;  // look at it between two blocks
}

unsigned Impl::priority_of(unsigned exc) const {
  if (exc >= kIrqBase) {
    const unsigned line = exc - kIrqBase;
    return (nvic->ipr[line / 4] >> ((line % 4) * 8 + 6)) & 3u;
  }
  switch (exc) {
    case kSysTickExc:
      return (scb->shpr3 >> 30) & 3u;
    case kPendSvExc:
      return (scb->shpr3 >> 22) & 3u;
    case kSvcExc:
      return (scb->shpr2 >> 30) & 3u;
    default:
      return 0;
  }
}

unsigned Impl::execution_priority() const {
  unsigned p = kThreadPriority;
  for (const Active& a : active) {
    p = std::min(p, a.priority);
  }
  return p;
}

int Impl::next_exception(unsigned below) const {
  int best = -1;
  unsigned best_priority = below;
  for (unsigned exc = kSvcExc; exc < kIrqBase; ++exc) {
    if ((sys_pending >> exc) & 1u) {
      const unsigned p = priority_of(exc);
      if (p < best_priority) {
        best = static_cast<int>(exc);
        best_priority = p;
      }
    }
  }
  const uint32_t irqs = (irq_latched | (irq_level & ~irq_active)) & nvic->enabled & ~irq_active;
  for (unsigned line = 0; line < 32; ++line) {
    if ((irqs >> line) & 1u) {
      const unsigned p = priority_of(kIrqBase + line);
      if (p < best_priority) {
        best = static_cast<int>(kIrqBase + line);
        best_priority = p;
      }
    }
  }
  return best;
}

bool Impl::take_exception_if_due() {
  const int exc = next_exception(execution_priority());
  watch_primask = false;
  if (exc < 0) {
    return false;
  }
  if ((reg(UC_ARM_REG_PRIMASK) & 1u) != 0) {
    watch_primask = true;  // taken as soon as the code unmasks
    return false;
  }
  enter(static_cast<unsigned>(exc));
  return true;
}

void Impl::enter(unsigned exc) {
  // The interrupted context, stacked as the processor does: eight words, 8-byte aligned.
  uint32_t sp = reg(UC_ARM_REG_SP);
  uint32_t frame[8];
  for (int i = 0; i < 8; ++i) {
    frame[i] = reg(kFrameRegs[i]);
  }
  frame[6] = pc & ~1u;
  frame[7] |= 1u << 24;  // Thumb
  if ((sp & 4u) != 0) {
    sp -= 4;
    frame[7] |= 1u << 9;
  }
  sp -= 32;
  if (sp < kRamBase || sp + 32 > kRamBase + kRamSize || sp < static_end) {
    fail_at("stack overflow: the exception frame of " + std::string(exception_name(exc)) +
                " would lie at " + hex(sp) + ", below the stack",
            pc);
    return;
  }
  write_mem(sp, frame, sizeof frame);
  set_reg(UC_ARM_REG_SP, sp);
  const uint32_t ret = active.empty() ? kExcReturnThread : kExcReturnHandler;
  set_reg(UC_ARM_REG_LR, ret);
  set_reg(UC_ARM_REG_IPSR, exc);
  if (exc >= kIrqBase) {
    const uint32_t bit = 1u << (exc - kIrqBase);
    irq_latched &= ~bit;
    irq_active |= bit;
  } else {
    sys_pending &= ~(1u << exc);
  }
  active.push_back({exc, priority_of(exc), ret, 0});
  add_cycles(kEntryCycles);
  exc_runs[exc] += 1;
  if (exc == kIrqBase + 17 && tc0_compare_time != kNever) {
    const uint64_t ticks = now - tc0_compare_time;
    const uint32_t latency = static_cast<uint32_t>(ticks * cpu_hz / kTickHz);
    tc0_worst_latency = std::max(tc0_worst_latency, latency);
    tc0_compare_time = kNever;
  }
  const uint32_t vector = mem32(vtor + 4 * exc);
  if ((vector & 1u) == 0) {
    fail_at("vector of " + std::string(exception_name(exc)) + " at " + hex(vtor + 4 * exc) +
                " holds " + hex(vector) + ", no Thumb address",
            pc);
    return;
  }
  pc = vector;
}

void Impl::exception_return(uint32_t value) {
  if (active.empty() || value != active.back().exc_return) {
    fail_at("exception return with " + hex(value) +
                (active.empty() ? " outside any handler"
                                : " where " + hex(active.back().exc_return) + " was expected"),
            value);
    return;
  }
  const Active done = active.back();
  active.pop_back();
  exc_cycles[done.exc] += done.cycles;
  if (done.exc == kIrqBase + 17) {
    tc0_worst = std::max<uint32_t>(tc0_worst, static_cast<uint32_t>(done.cycles));
    tc0_total += done.cycles;
    ++tc0_runs;
  }
  if (done.exc >= kIrqBase) {
    irq_active &= ~(1u << (done.exc - kIrqBase));
  }
  // Tail-chaining: a pending exception that may preempt what was interrupted runs without
  // unstacking and stacking again.
  const int next = next_exception(execution_priority());
  if (next >= 0 && (reg(UC_ARM_REG_PRIMASK) & 1u) == 0) {
    add_cycles(kTailChainCycles);
    const unsigned exc = static_cast<unsigned>(next);
    set_reg(UC_ARM_REG_IPSR, exc);
    set_reg(UC_ARM_REG_LR, value);
    if (exc >= kIrqBase) {
      irq_latched &= ~(1u << (exc - kIrqBase));
      irq_active |= 1u << (exc - kIrqBase);
    } else {
      sys_pending &= ~(1u << exc);
    }
    active.push_back({exc, priority_of(exc), value, 0});
    exc_runs[exc] += 1;
    pc = mem32(vtor + 4 * exc);
    return;
  }
  const uint32_t sp = reg(UC_ARM_REG_SP);
  uint32_t frame[8];
  if (uc_mem_read(uc, sp, frame, sizeof frame) != UC_ERR_OK) {
    fail_at("exception return: the stacked frame at " + hex(sp) + " is outside RAM", value);
    return;
  }
  for (int i = 0; i < 6; ++i) {
    set_reg(kFrameRegs[i], frame[i]);
  }
  set_reg(UC_ARM_REG_XPSR, frame[7] & ~(1u << 9));
  set_reg(UC_ARM_REG_IPSR, active.empty() ? 0 : active.back().exc);
  set_reg(UC_ARM_REG_SP, sp + 32 + ((frame[7] >> 9) & 1u) * 4);
  pc = frame[6] | 1u;
  add_cycles(kExitCycles);
}

std::string Impl::frame_text() const {
  std::string s;
  if (active.empty()) {
    s = "  registers:";
    for (int i = 0; i < 8; ++i) {
      static const char* const kNames[8] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
      s += std::string(" ") + kNames[i] + "=" + hex(reg(kFrameRegs[i]));
    }
    return s + "\n";
  }
  const uint32_t sp = reg(UC_ARM_REG_SP);
  s = "  in " + std::string(exception_name(active.back().exc)) + "; stacked frames:\n";
  // Walk the frames: each handler's own stack use lies between them, so show the innermost
  // frame found at the stack pointer's side only when the handler has not moved it.
  uint32_t frame[8];
  if (uc_mem_read(uc, sp, frame, sizeof frame) == UC_ERR_OK) {
    char b[200];
    snprintf(b, sizeof b,
             "    at sp %08x: r0=%08x r1=%08x r2=%08x r3=%08x r12=%08x lr=%08x pc=%08x "
             "xpsr=%08x\n",
             sp, frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], frame[6], frame[7]);
    s += b;
  }
  return s;
}

// ---- failure, reset, power

void Impl::fail(const std::string& what) {
  if (failure.empty()) {
    failure = what;
  }
  if (uc != nullptr) {
    uc_emu_stop(uc);
  }
}

void Impl::fail_at(const std::string& what, uint32_t address) {
  if (!failure.empty()) {
    return;
  }
  // Inside a block the CPU's PC is only brought up to date at the block's start: the access
  // happened in the code from there on.
  const uint32_t at = uc != nullptr ? reg(UC_ARM_REG_PC) : 0;
  std::string s = what + "\n  at " + describe(address) + ", in the code from pc " + describe(at) +
                  ", time " + std::to_string(now / (kTickHz / 1000)) + " ms\n";
  if (uc != nullptr) {
    s += frame_text();
  }
  fail(s);
}

void Impl::request_reset(ResetCause cause) {
  reset_pending = true;
  reset_cause = cause;
  stop_request = true;
  if (uc != nullptr) {
    uc_emu_stop(uc);
  }
}

void Impl::reset_core() {
  for (auto& u : units) {
    u->reset();
  }
  active.clear();
  irq_level = irq_latched = irq_active = sys_pending = 0;
  vtor = 0;
  cpu_hz = 4000000;
  ticks_per_cycle = 2;
  tick_remainder = 0;
  rws = 0;
  watch_primask = false;
  pending_taken = 1;
  tc0_compare_time = kNever;
  // Thread mode, privileged, interrupts unmasked: the processor's own reset state.
  uint32_t zero = 0;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    uc_reg_write(uc, r, &zero);
  }
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_XPSR, 1u << 24);
  set_reg(UC_ARM_REG_IPSR, 0);
  set_reg(UC_ARM_REG_SP, mem32(vtor) & ~3u);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
  pc = mem32(vtor + 4);
  ++restarts;
  last_cause = reset_cause;
  reset_pending = false;
  for (auto& fn : reset_fns) {
    fn(last_cause);
  }
}

void Impl::power_on() {
  if (powered) {
    power_off();
  }
  create_cpu();
  // RAM starts in an unknown state; a fixed pattern keeps runs repeatable and shows the stack's
  // deepest point.
  std::vector<uint32_t> paint(kRamSize / 4, kPaint);
  write_mem(kRamBase, paint.data(), kRamSize);
  write_mem(area_base, area.data(), area.size());
  std::fill(cost_cache.begin(), cost_cache.end(), CostEntry{});
  cpu_cycles = 0;
  std::fill(exc_cycles.begin(), exc_cycles.end(), 0);
  std::fill(exc_runs.begin(), exc_runs.end(), 0);
  tc0_worst = tc0_worst_latency = 0;
  tc0_total = tc0_runs = 0;
  powered = true;
  reset_cause = ResetCause::PowerOn;
  failure.clear();
  reset_core();
}

void Impl::power_off() {
  if (!powered) {
    return;
  }
  powered = false;
  for (auto& u : units) {
    u->reset();  // every model lets go of its events
  }
  if (uc != nullptr) {
    uc_emu_stop(uc);
  }
  for (auto& fn : power_cut_fns) {
    fn();
  }
}

Cycles Impl::run_until(Cycles t) {
  while (powered && failure.empty() && now < t) {
    run_due_events();
    if (reset_pending) {
      reset_core();
      continue;
    }
    if (!powered || !failure.empty()) {
      break;
    }
    stop_request = false;
    take_exception_if_due();
    if (!failure.empty()) {
      break;
    }
    stop_at = std::min(t, next_event_time());
    if (stop_at <= now) {
      continue;
    }
    resume_pc = 0;
    const uc_err e = uc_emu_start(uc, pc | 1u, 0xFFFFFFFF, 0, 0);
    if (!failure.empty()) {
      break;
    }
    if (fault_at == 0 && e == UC_ERR_INSN_INVALID && faults_to_image) {
      fault_at = reg(UC_ARM_REG_PC) | 1u;
    }
    if (fault_at != 0) {
      pc = fault_at;
      fault_at = 0;
      enter(kHardFaultExc);
      continue;
    }
    if (e != UC_ERR_OK) {
      fail_at(e == UC_ERR_INSN_INVALID ? std::string("HardFault: undefined instruction")
                                       : std::string("emulation stopped: ") + uc_strerror(e),
              reg(UC_ARM_REG_PC));
      break;
    }
    if (exc_return != 0) {
      const uint32_t value = exc_return;
      exc_return = 0;
      exception_return(value);
    } else if (resume_pc != 0) {
      pc = resume_pc;
    } else {
      pc = reg(UC_ARM_REG_PC) | 1u;
    }
  }
  // Events due at t run now, as the PC build does at its call boundary.
  if (powered && failure.empty() && now >= t) {
    run_due_events();
  }
  if (!powered && now < t) {
    now = t;  // time goes on without power
  }
  return now;
}

// ---- flash

bool Impl::flash_store(uint32_t address, unsigned size, uint32_t value) {
  return nvmctrl->page_buffer_write(address, size, value);
}

void Impl::flash_op_done(bool erase, uint32_t address) {
  if (address >= area_base && address < area_base + area.size()) {
    const uint32_t offset = address - area_base;
    const uint32_t n = erase ? kRowSize : kPageSize;
    uc_mem_read(uc, address, area.data() + offset, std::min<size_t>(n, area.size() - offset));
    if (flash_file != nullptr) {
      fseek(flash_file, static_cast<long>(offset), SEEK_SET);
      fwrite(area.data() + offset, 1, std::min<size_t>(n, area.size() - offset), flash_file);
      fflush(flash_file);
    }
    for (auto& fn : flash_op_fns) {
      fn(erase, offset);
    }
  }
  if (cut_after > 0 && --cut_after == 0) {
    power_off();
  }
}

uint32_t Impl::generator_hz(unsigned gen) const {
  return gclk->generator_hz(gen);
}

uint32_t Impl::channel_hz(unsigned channel) const {
  return gclk->channel_hz(channel);
}

bool Impl::apb_on(unsigned bridge, unsigned bit) const {
  return ((mclk->mask(bridge) >> bit) & 1u) != 0;
}

// ---- Chip

Chip::Chip() : impl_(std::make_unique<Impl>()) {}
Chip::~Chip() = default;

bool Chip::load(const std::string& elf_path, std::string* error) {
  Impl& c = *impl_;
  ElfImage img;
  if (!read_elf(elf_path, &img, error)) {
    return false;
  }
  std::vector<uint8_t> flash(kFlashSize, 0xFF);
  for (const ElfImage::Segment& s : img.segments) {
    if (s.address >= kFlashSize || s.bytes.size() > kFlashSize - s.address) {
      *error = elf_path + ": a segment of " + std::to_string(s.bytes.size()) + " bytes at " +
               hex(s.address) + " lies outside the 128 KB of flash";
      return false;
    }
    std::copy(s.bytes.begin(), s.bytes.end(), flash.begin() + s.address);
  }
  const ElfImage::Section* area = img.section(".eeprom_area");
  if (area == nullptr || area->size != Impl::kFlashAreaBytes()) {
    *error = elf_path + ": no storage area (.eeprom_area) of " +
             std::to_string(Impl::kFlashAreaBytes()) + " bytes";
    return false;
  }
  if (area->address % kRowSize != 0) {
    *error = elf_path + ": the storage area at " + hex(area->address) +
             " does not start on a 256-byte row boundary: erasing its first row would erase " +
             img.describe(area->address & ~(kRowSize - 1)) + " too";
    return false;
  }
  c.elf = std::move(img);
  c.flash_image = std::move(flash);
  c.area_base = area->address;
  std::copy(c.flash_image.begin() + area->address,
            c.flash_image.begin() + area->address + c.area.size(), c.area.begin());
  const ElfImage::Symbol* s = c.elf.find("__stack_top");
  c.stack_top = s != nullptr ? s->address : kRamBase + kRamSize;
  s = c.elf.find("__bss_end");
  c.static_end = s != nullptr ? s->address : kRamBase;
  s = c.elf.find("Default_Handler");
  c.default_handler = s != nullptr ? s->address & ~1u : 0;
  c.loaded = true;
  return true;
}

void Chip::load_raw(const std::vector<uint8_t>& flash) {
  Impl& c = *impl_;
  c.elf = ElfImage{};
  c.flash_image.assign(kFlashSize, 0xFF);
  std::copy(flash.begin(), flash.begin() + std::min<size_t>(flash.size(), kFlashSize),
            c.flash_image.begin());
  c.area_base = kFlashSize - Impl::kFlashAreaBytes();
  c.area.fill(0xFF);
  c.stack_top = kRamBase + kRamSize;
  c.static_end = kRamBase;
  c.default_handler = 0;
  c.loaded = true;
}

void Chip::power_on() {
  impl_->power_on();
}
void Chip::power_off() {
  impl_->power_off();
}
bool Chip::powered() const {
  return impl_->powered;
}
Cycles Chip::run_until(Cycles t) {
  return impl_->run_until(t);
}
Cycles Chip::now() const {
  return impl_->time();
}
uint32_t Chip::restarts() const {
  return impl_->restarts;
}
ResetCause Chip::last_reset_cause() const {
  return impl_->last_cause;
}
void Chip::on_reset(std::function<void(ResetCause)> fn) {
  impl_->reset_fns.push_back(std::move(fn));
}
void Chip::on_power_cut(std::function<void()> fn) {
  impl_->power_cut_fns.push_back(std::move(fn));
}
Chip::EventId Chip::schedule(Cycles at, std::function<void()> fn) {
  return impl_->schedule(at, std::move(fn));
}
void Chip::cancel(EventId id) {
  impl_->cancel(id);
}
bool Chip::failed() const {
  return !impl_->failure.empty();
}
const std::string& Chip::failure() const {
  return impl_->failure;
}
void Chip::drive_pin(uint32_t pa, int level) {
  impl_->port->drive(pa, level);
}
int Chip::pin_level(uint32_t pa) const {
  return impl_->port->level(pa);
}
void Chip::on_pin_edge(std::function<void(const PinEdge&)> fn) {
  impl_->edge_fns.push_back(std::move(fn));
}
void Chip::serial_send(const uint8_t* data, size_t n) {
  Impl& c = *impl_;
  // Back to back from now on, at the PC's exact 38400 baud (a bit is 625/3 ticks).
  for (size_t i = 0; i < n; ++i) {
    const uint64_t start = std::max<uint64_t>(c.rx_line_free_thirds, 3 * c.time());
    c.rx_line_free_thirds = start + 10 * 625;
    const Cycles end = (c.rx_line_free_thirds + 2) / 3;
    const uint8_t sent = data[i];
    c.schedule(end, [&c, sent] {
      const uint8_t b = c.serial_filter ? c.serial_filter(c.time(), sent) : sent;
      for (auto& fn : c.serial_in_fns) {
        fn(SerialByte{c.time(), b});
      }
      c.usart->line_byte(b, c.time());
    });
  }
}

std::string Chip::serial_text() const {
  return impl_->serial_text;
}
void Chip::on_serial_output(std::function<void(const SerialByte&)> fn) {
  impl_->serial_out_fns.push_back(std::move(fn));
}
void Chip::on_serial_input(std::function<void(const SerialByte&)> fn) {
  impl_->serial_in_fns.push_back(std::move(fn));
}
void Chip::set_serial_input_filter(std::function<uint8_t(Cycles, uint8_t)> fn) {
  impl_->serial_filter = std::move(fn);
}
void Chip::attach_i2c(uint8_t address, I2cDevice* device) {
  impl_->i2c[address & 0x7F] = device;
}
void Chip::detach_i2c(uint8_t address) {
  impl_->i2c[address & 0x7F] = nullptr;
}
void Chip::hang_i2c_at(Cycles t) {
  impl_->i2c_hang_at = t;
}
uint64_t Chip::i2c_transactions() const {
  return impl_->i2c_count;
}
FlashArea& Chip::flash_area() {
  return impl_->area;
}
bool Chip::set_flash_file(const std::string& path, std::string* error) {
  Impl& c = *impl_;
  FILE* f = fopen(path.c_str(), "r+b");
  if (f == nullptr) {
    f = fopen(path.c_str(), "w+b");
    if (f == nullptr) {
      *error = "cannot create " + path;
      return false;
    }
    const std::vector<uint8_t> zeros(c.area.size(), 0);
    fwrite(zeros.data(), 1, zeros.size(), f);
    fflush(f);
  }
  fseek(f, 0, SEEK_END);
  if (ftell(f) != static_cast<long>(c.area.size())) {
    fclose(f);
    *error = "not a flash image of " + std::to_string(c.area.size()) + " bytes";
    return false;
  }
  fseek(f, 0, SEEK_SET);
  if (fread(c.area.data(), 1, c.area.size(), f) != c.area.size()) {
    fclose(f);
    *error = "cannot read " + path;
    return false;
  }
  if (c.flash_file != nullptr) {
    fclose(c.flash_file);
  }
  c.flash_file = f;
  return true;
}
void Chip::cut_power_after_flash_ops(uint32_t k) {
  impl_->cut_after = k;
}
void Chip::on_flash_op(std::function<void(bool erase, uint32_t offset)> fn) {
  impl_->flash_op_fns.push_back(std::move(fn));
}

uint32_t Chip::symbol(const std::string& name) const {
  const ElfImage::Symbol* s = impl_->elf.find(name);
  return s != nullptr ? s->address : 0;
}

uint32_t Chip::read_word(uint32_t address) const {
  return impl_->mem32(address);
}

Stats Chip::stats() const {
  const Impl& c = *impl_;
  Stats s;
  s.cpu_cycles = c.cpu_cycles;
  s.cpu_hz = c.cpu_hz;
  s.stack_room = c.stack_top - c.static_end;
  if (c.uc != nullptr) {
    for (uint32_t a = c.static_end; a < c.stack_top; a += 4) {
      if (c.mem32(a) != kPaint) {
        s.stack_bytes = c.stack_top - a;
        break;
      }
    }
  }
  s.tc0_runs = c.tc0_runs;
  s.tc0_worst_cycles = c.tc0_worst;
  s.tc0_mean_cycles = c.tc0_runs ? static_cast<double>(c.tc0_total) / c.tc0_runs : 0;
  s.tc0_worst_latency = c.tc0_worst_latency;
  for (unsigned e = 0; e < c.exc_runs.size(); ++e) {
    if (c.exc_runs[e] != 0) {
      s.handlers.push_back({exception_name(e), c.exc_cycles[e], c.exc_runs[e]});
    }
  }
  s.uart_baud = c.usart->baud();
  return s;
}

}  // namespace chip_emu
