// The CPU, the memory map, the cycle count and the exception model of the emulated chip.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "board/registers.h"
#include "impl.h"
#include "race.h"

namespace chip_emu {

namespace {

constexpr uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr unsigned kEntryCycles = 15;  // Cortex-M0+ interrupt latency with zero wait states
constexpr unsigned kExitCycles = 10;   // unstacking; an estimate, the timing tables give none
constexpr unsigned kTailChainCycles = 6;
// A bus access to a peripheral behind an APB bridge waits for the bridge (as our core charges
// it); the single-cycle IOBUS alias of PORT waits for nothing.
using m0plus::kApbWaitCycles;
constexpr uint32_t kPageSpan = chip_map::kApbSlot;  // smallest block of the memory map
// The peripheral region, the APB bridges' blocks.
constexpr uint32_t kPeripheralBase = chip_map::kApb.base;
constexpr uint32_t kPeripheralSpan = chip_map::kApb.size;
constexpr uint32_t kPortBase = chip_map::base(chip_map::PORT);
constexpr uint32_t kIobusBase = chip_map::kIobus.base;
constexpr uint32_t kPpbBase = chip_map::kPpb.base;
constexpr unsigned kTc0Irq = chip_map::irq(chip_map::TC0);

// Unicorn's exception numbers for the M profile.
constexpr uint32_t kExcpUndef = 1;
constexpr uint32_t kExcpSwi = 2;
constexpr uint32_t kExcpBkpt = 7;
constexpr uint32_t kExcpExceptionExit = 8;

// In the order of the hardware's stack frame, lowest address first. enter() fills all eight but
// takes slot 6 from the run loop's pc; exception_return() loads the first six in a loop and treats
// the PC and xPSR apart.
const int kFrameRegs[8] = {kRegR0,  kRegR0 + 1, kRegR0 + 2, kRegR0 + 3,
                           kRegR12, kRegLr,     kRegPc,     kRegXpsr};

// Unicorn's numbers of the same registers.
int uc_reg_id(int id) {
  switch (id) {
    case kRegSp:
      return UC_ARM_REG_SP;
    case kRegLr:
      return UC_ARM_REG_LR;
    case kRegPc:
      return UC_ARM_REG_PC;
    case kRegXpsr:
      return UC_ARM_REG_XPSR;
    case kRegIpsr:
      return UC_ARM_REG_IPSR;
    case kRegPrimask:
      return UC_ARM_REG_PRIMASK;
    case kRegControl:
      return UC_ARM_REG_CONTROL;
    default:
      // Unicorn numbers R0 to R12 consecutively, so a plain register is an offset from R0; the
      // others need the cases above.
      return UC_ARM_REG_R0 + id;
  }
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// ---- Unicorn callbacks

void hook_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
  static_cast<Impl*>(user)->on_block(static_cast<uint32_t>(address), size);
}

// Only notes what happened and stops the engine. The stack and the registers are changed by
// run_to(), once uc_emu_start() has returned.
void hook_interrupt(uc_engine* uc, uint32_t intno, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  uc_emu_stop(uc);
  const uint32_t pc = c.reg(kRegPc);
  if (intno == kExcpExceptionExit) {
    // Bit 0 is set again because the two EXC_RETURN values it is compared with are odd.
    c.exc_return = pc | 1u;  // the run loop unstacks
    return;
  }
  if (c.faults_to_image) {
    // Non-zero also serves as the flag for run_to(), and bit 0 keeps it non-zero for a fault at
    // address 0.
    c.fault_at = pc | 1u;  // the run loop enters HardFault
    return;
  }
  const char* what = intno == kExcpUndef  ? "undefined instruction"
                     : intno == kExcpSwi  ? "SVC instruction (the image has no SVC handler)"
                     : intno == kExcpBkpt ? "BKPT instruction"
                                          : "processor exception";
  c.fail_at(std::string("HardFault: ") + what, pc);
}

bool hook_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  const char* what = type == UC_MEM_FETCH_UNMAPPED   ? "instruction fetch from "
                     : type == UC_MEM_WRITE_UNMAPPED ? "write to "
                                                     : "read of ";
  c.fail_at(std::string(what) + "an address no model claims (" + std::to_string(size) +
                " bytes at " + hex(static_cast<uint32_t>(address)) + ")",
            static_cast<uint32_t>(address));
  // False makes Unicorn end the run with an error. run_to() looks at the failure text first, so
  // this message stands and not the engine's general one.
  return false;
}

// A store to flash: the page buffer's write port. The store itself never reaches the array.
bool hook_flash_write(uc_engine* uc, uc_mem_type, uint64_t address64, int size, int64_t value,
                      void* user) {
  Impl& c = *static_cast<Impl*>(user);
  c.block_access(static_cast<uint32_t>(address64), false);
  if (!c.store_to_flash(static_cast<uint32_t>(address64), static_cast<unsigned>(size),
                        static_cast<uint32_t>(value))) {
    uc_emu_stop(uc);
  }
  return true;  // the store itself never reaches the array: the page buffer took it
}

// A data load from flash (a literal, a constant table) takes the wait states as a fetch does.
void hook_flash_read(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  c.add_cycles(c.rws);
  if (!c.active.empty()) {
    c.active.back().cycles += c.rws;
  }
}

// The read-while-write section, read from the flash model itself (the copy's area; the rest
// reads erased). A read while an erase or page write runs there waits for its end.
uint64_t hook_rww_read(uc_engine* uc, uint64_t offset, unsigned size, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  c.block_access(chip_map::kRww.base + static_cast<uint32_t>(offset), false);
  const uint32_t v = c.rww_read(chip_map::kRww.base + static_cast<uint32_t>(offset), size);
  if (!c.failure.empty()) {
    uc_emu_stop(uc);
  }
  return v;
}

void hook_rww_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  c.block_access(chip_map::kRww.base + static_cast<uint32_t>(offset), false);
  if (!c.store_to_flash(chip_map::kRww.base + static_cast<uint32_t>(offset), size,
                        static_cast<uint32_t>(value))) {
    uc_emu_stop(uc);
  }
}

// Hooked on the one address of Default_Handler. The low six bits of IPSR hold the exception
// number, which tells which vector led here. On our core activate() makes the same test from the
// vector itself.
void hook_default_handler(uc_engine*, uint64_t address, uint32_t, void* user) {
  Impl& c = *static_cast<Impl*>(user);
  const uint32_t ipsr = c.reg(kRegIpsr) & 0x3F;
  c.fail_at(std::string("exception ") + exception_name(ipsr) + " (" + std::to_string(ipsr) +
                ") entered the default handler",
            static_cast<uint32_t>(address));
}

struct Page {
  Impl* chip;
  uint32_t at;    // where the CPU sees the page
  uint32_t base;  // chip address the page's offset 0 stands for
  bool apb;
  // The block's cycles up to the access, and the bridge's wait.
  void before_access(uint64_t offset) const {
    chip->block_access(at + static_cast<uint32_t>(offset), at == kIobusBase);
    if (apb) {
      chip->add_cycles(kApbWaitCycles);
      if (!chip->active.empty()) {
        chip->active.back().cycles += kApbWaitCycles;
      }
    }
  }
};

uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  const Page& p = *static_cast<Page*>(user);
  p.before_access(offset);
  return p.chip->bus_read(p.base + static_cast<uint32_t>(offset), size);
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  const Page& p = *static_cast<Page*>(user);
  p.before_access(offset);
  p.chip->bus_write(p.base + static_cast<uint32_t>(offset), static_cast<uint32_t>(value), size);
}

// Our core's accesses outside RAM and flash.
class CoreBus final : public m0plus::Bus {
 public:
  explicit CoreBus(Impl& c) : c_(c) {}
  uint32_t read(uint32_t address, unsigned size) override {
    // The core counts cycles on its own during a batch. They are turned into virtual time before
    // the unit is touched; otherwise a timer read in mid-batch would show the time of the batch's
    // start or of the last access.
    c_.sync_cycles();
    // The RWW section is tested first, as its bytes come from the flash model and not from a
    // register block. An address nobody claims reads as 0, with the failure already recorded by
    // access().
    const uint32_t v = in_rww(address)         ? c_.rww_read(address, size)
                       : access(address, size) ? c_.bus_read(translate(address), size)
                                               : 0;
    after();
    return v;
  }
  void write(uint32_t address, uint32_t value, unsigned size) override {
    c_.sync_cycles();
    if (in_rww(address)) {
      c_.store_to_flash(address, size, value);  // the page buffer's write port, as in flash
    } else if (access(address, size)) {
      c_.bus_write(translate(address), value, size);
    }
    after();
  }
  void flash_write(uint32_t address, uint32_t value, unsigned size) override {
    c_.sync_cycles();
    // The result can be dropped: a refused store leaves a failure text, and after() stops the core
    // on it.
    c_.store_to_flash(address, size, value);
    after();
  }

 private:
  static bool in_rww(uint32_t address) { return chip_map::kRww.holds(address); }
  static uint32_t translate(uint32_t address) {
    return address - kIobusBase < kPageSpan ? kPortBase + (address - kIobusBase) : address;
  }
  bool access(uint32_t address, unsigned size) {
    if (c_.mapped_page(address)) {
      return true;
    }
    c_.fail_at("access to an address no model claims (" + std::to_string(size) + " bytes at " +
                   hex(address) + ")",
               address);
    return false;
  }
  // Something may be due now (an interrupt pended, a deadline moved, a power cut): the core
  // stops after this instruction for the run loop to look.
  void after() {
    if (c_.stop_request || c_.k.attention() || c_.k.now() >= c_.k.due() || !c_.failure.empty() ||
        !c_.board.powered()) {
      c_.m0->request_stop();
    }
  }
  Impl& c_;
};

}  // namespace

const char* exception_name(unsigned exc) {
  static const char* const kCore[16] = {"thread", "Reset", "NMI",    "HardFault", "exc4",  "exc5",
                                        "exc6",   "exc7",  "exc8",   "exc9",      "exc10", "SVCall",
                                        "exc12",  "exc13", "PendSV", "SysTick"};
  if (exc < 16) {
    return kCore[exc];
  }
  return exc - 16 < chip_map::kIrqLines ? chip_map::kIrqNames[exc - 16] : "IRQ?";
}

// ---- register accesses

uint32_t Impl::bus_read(uint32_t address, unsigned size) {
  // After a power cut the rest of the block still runs here; nothing of it counts any more.
  if (!failure.empty() || !board.powered() || !check_access(address, 0, size, false)) {
    return 0;
  }
  return unit_read(address, size);
}

void Impl::bus_write(uint32_t address, uint32_t v, unsigned size) {
  if (!failure.empty() || !board.powered() || !check_access(address, v, size, true)) {
    return;
  }
  unit_write(address, v, size);
  if (!board.powered()) {
    return;  // the write cut the power (the last flash operation before a power cut)
  }
  // Writes that may move a clock, the flash timing or an interrupt's state.
  // The clock tree tells of its own changes (clock_changed); the flash timing is the CPU's.
  if (chip_map::slot_of(address) == chip_map::NVMCTRL) {
    const uint32_t was = rws;
    rws = (peek(chip_map::base(chip_map::NVMCTRL) + offsetof(board::Nvmctrl, CTRLB), 4) >>
           board::NVMCTRL_CTRLB_RWS_Pos) &
          0xF;
    if (block_total != 0 && block_at < kFlashSize) {
      // The running block's words after the store are fetched with the new wait states.
      const int64_t later =
          static_cast<int64_t>(cost_of(block_at, block_size).fetches) - block_prefix_fetches;
      block_total = static_cast<uint64_t>(static_cast<int64_t>(block_total) +
                                          (static_cast<int64_t>(rws) - was) * later);
    }
    if (m0) {
      m0->wait_states = rws;
    }
    if (rws < wait_states_needed(cpu_hz)) {
      fail_at("NVMCTRL.CTRLB.RWS = " + std::to_string(rws) + " with the CPU at " +
                  std::to_string(cpu_hz) + " Hz: flash needs " +
                  std::to_string(wait_states_needed(cpu_hz)) + " wait states there",
              address);
    }
  }
  irq_changed();
}

bool Impl::mapped_page(uint32_t address) const {
  const uint32_t page = address & ~(kPageSpan - 1);
  if (address - kPeripheralBase < kPeripheralSpan) {
    return page_units[(address - kPeripheralBase) / kPageSpan] != 0;
  }
  return page == kIobusBase || chip_map::kPpb.holds(address) ||
         std::find(mmio_pages.begin(), mmio_pages.end(), page) != mmio_pages.end();
}

const board_host::UnitTable::Entry* Impl::unit_at(uint32_t address, uint32_t* offset) const {
  if (address - kPeripheralBase < kPeripheralSpan) {
    const unsigned i = page_units[(address - kPeripheralBase) / kPageSpan];
    const auto& entries = k.table().entries();
    if (i != 0 && page_entries[i - 1].index < entries.size()) {
      const board_host::UnitTable::Entry& e = entries[page_entries[i - 1].index];
      // The table as it was listed (else the kernel's search), and the address in the unit.
      if (e.unit == page_entries[i - 1].unit && address - e.unit->base() < e.unit->span()) {
        *offset = address - e.unit->base();
        return &e;
      }
    }
  }
  return nullptr;
}

uint32_t Impl::unit_read(uint32_t address, unsigned size) {
  uint32_t offset = 0;
  const board_host::UnitTable::Entry* e = unit_at(address, &offset);
  return e != nullptr ? k.table().read(*e, offset, size) : k.read(address, size);
}

void Impl::unit_write(uint32_t address, uint32_t value, unsigned size) {
  uint32_t offset = 0;
  const board_host::UnitTable::Entry* e = unit_at(address, &offset);
  if (e != nullptr) {
    k.table().write(*e, offset, value, size);
  } else {
    k.write(address, value, size);
  }
}

// ---- Impl

void Impl::create_units() {
  units.emplace_back(new Unmodelled(*this, chip_map::RSTC));
  units.emplace_back(new Unmodelled(*this, chip_map::SUPC));
}

Impl::Impl(board_host::Board& b)
    : board(b), hw(b.chip()), k(hw.kernel), cost_cache(kFlashSize / 2) {
  port = &hw.port;
  create_units();
  // The block of each peripheral page, for the bus clock check on every access.
  page_slots.assign(kPeripheralSpan / kPageSpan, 0);
  for (unsigned i = 0; i < chip_map::kBlockCount; ++i) {
    const uint32_t base = chip_map::base(static_cast<chip_map::Id>(i));
    if (base - kPeripheralBase < kPeripheralSpan) {
      page_slots[(base - kPeripheralBase) / kPageSpan] = static_cast<uint8_t>(i + 1);
    }
  }
  systick = std::make_unique<board_host::SysTick>(core_view);
  scb = std::make_unique<board_host::Scb>(core_view);
}

unsigned CoreView::active_exception() const {
  return c_.active.empty() ? 0 : c_.active.back().exc;
}
bool CoreView::system_pending(unsigned exc) const {
  return ((c_.sys_pending >> exc) & 1u) != 0;
}
void CoreView::set_system_pending(unsigned exc, bool pending) {
  if (pending) {
    c_.pend_system(exc);
  } else {
    c_.sys_pending &= ~(1u << exc);
  }
}
uint32_t CoreView::vtor() const {
  return c_.vtor;
}
void CoreView::set_vtor(uint32_t v) {
  c_.vtor = v;
}
void CoreView::request_system_reset() {
  c_.request_system_reset();
}
Cycles CoreView::cycles_to_ticks(uint64_t cycles) const {
  return c_.cycles_to_ticks(cycles);
}

Impl::~Impl() {
  if (uc != nullptr) {
    uc_close(uc);
  }
}

std::string Impl::describe(uint32_t address) const {
  const std::string s = elf.describe(address);
  return s.empty() ? hex(address) : hex(address) + " (" + s + ")";
}

// One register numbering for both engines, so the exception code need not know which runs. Before
// a CPU exists, registers read as 0.
uint32_t Impl::reg(int id) const {
  if (m0) {
    switch (id) {
      case kRegXpsr:
        return m0->xpsr();
      case kRegIpsr:
        return m0->ipsr;
      case kRegPrimask:
        return m0->primask;
      case kRegControl:
        return m0->control;
      default:
        return m0->r[id & 15];
    }
  }
  uint32_t v = 0;
  if (uc != nullptr) {
    uc_reg_read(uc, uc_reg_id(id), &v);
  }
  return v;
}

void Impl::set_reg(int id, uint32_t v) {
  if (m0) {
    m0->break_turn();
    switch (id) {
      case kRegXpsr:
        // The exception number in the low six bits is kept from the core's own IPSR: writing
        // 0x21000021 in thread mode leaves 0x21000000. IPSR is changed only through its own case.
        m0->set_xpsr((v & ~0x3Fu) | m0->ipsr);
        break;
      case kRegIpsr:
        m0->ipsr = v & 0x3F;
        break;
      case kRegPrimask:
        m0->primask = v & 1u;
        break;
      case kRegControl:
        // Only bit 0 is taken over. Bit 1, which would select the process stack, is dropped.
        m0->control = v & 1u;
        break;
      default:
        m0->r[id & 15] = v;
        break;
    }
    return;
  }
  uc_reg_write(uc, uc_reg_id(id), &v);
}

// An address that cannot be read gives 0. activate() then rejects such a vector, since it lacks
// the Thumb bit.
uint32_t Impl::mem32(uint32_t address) const {
  uint32_t v = 0;
  if (m0) {
    return m0->read32(address, &v) ? v : 0;
  }
  if (uc == nullptr || uc_mem_read(uc, address, &v, 4) != UC_ERR_OK) {
    return 0;
  }
  return v;
}

// The emulator's own way into memory, past the flash write port: the image, the stored area, the
// RAM pattern and exception frames go in here. False when the range does not fit in flash or RAM.
bool Impl::write_mem(uint32_t address, const void* data, size_t n) {
  if (m0) {
    // The length is compared with the room left and not added to the address, so a huge length
    // cannot wrap round. The first test keeps the subtraction from going below zero.
    if (address < flash_mem.size() && n <= flash_mem.size() - address) {
      memcpy(flash_mem.data() + address, data, n);
      m0->invalidate(address, static_cast<uint32_t>(n));
      m0->break_turn();
      return true;
    }
    if (address - kRamBase < kRamSize && n <= kRamBase + kRamSize - address) {
      memcpy(ram_mem.data() + (address - kRamBase), data, n);
      m0->break_turn();
      return true;
    }
    return false;
  }
  return uc_mem_write(uc, address, data, n) == UC_ERR_OK;
}

// The read-while-write section, read from the flash model itself (the copy's area; the rest
// reads erased). A read while an erase or page write runs there waits for its end.
uint32_t Impl::rww_read(uint32_t address, unsigned size) {
  if (hw.nvmctrl.rww_busy_until() > k.now()) {
    if (!board_host::Nvmctrl::kRwwReadWaitsWhileBusy) {
      fail_at("read of the RWW section at " + describe(address) +
                  " while an erase or page write runs there",
              address);
      return 0;
    }
    // The wait is modelled by moving virtual time to the end of the operation; the read then sees
    // its result.
    k.jump_to(hw.nvmctrl.rww_busy_until());
  }
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    uint32_t at = 0;
    // Bytes the flash model does not hold, or the whole section for an image without a copy, read
    // as erased flash.
    const bool stored = has_copy && hw.nvmctrl.offset_of(address + i, &at);
    // Little-endian assembly: bytes 0x11 and 0x22 at rising addresses read as the halfword 0x2211.
    v |= uint32_t{stored ? *hw.nvmctrl.image_at(at) : uint8_t{0xFF}} << (8 * i);
  }
  return v;
}

// Returns false only when a failure has been recorded. A store after a power cut is dropped and
// returns true, because the rest of the block may still run without it being a mistake of the
// image.
bool Impl::store_to_flash(uint32_t address, unsigned size, uint32_t value) {
  if (!board.powered()) {
    return true;
  }
  if (size != 4 || address % 4 != 0) {
    fail_at(std::to_string(size * 8) + "-bit" + (address % 4 != 0 ? " unaligned" : "") +
                " write to the flash page buffer at " + describe(address) +
                ": the image writes it by aligned words",
            address);
    return false;
  }
  uint32_t offset = 0;
  // Offsets from kFlashAreaSize on belong to the second copy, so they are refused when the image
  // has none, even if the model can place the address.
  if (!hw.nvmctrl.offset_of(address, &offset) ||
      (offset >= board_host::kFlashAreaSize && !has_copy)) {
    fail_at("write to flash at " + describe(address) + ", outside the storage area", address);
    return false;
  }
  hw.nvmctrl.store_word(address, value);
  return true;
}

uint32_t Impl::peek(uint32_t address, unsigned size) {
  return unit_read(address, size);
}

bool Impl::check_access(uint32_t address, uint32_t value, unsigned size, bool write) {
  chip_map::Id id = chip_map::kBlockCount;
  if (address - kPeripheralBase < kPeripheralSpan) {
    const unsigned i = page_slots[(address - kPeripheralBase) / kPageSpan];
    id = i != 0 ? static_cast<chip_map::Id>(i - 1) : chip_map::kBlockCount;
  } else {
    id = chip_map::slot_of(address);
  }
  if (id != chip_map::kBlockCount && !hw.mclk.bus_clock_on(id)) {
    const chip_map::Block& b = chip_map::block(id);
    fail_at("register at " + hex(address) + (write ? " written" : " read") +
                " with its bus clock off (MCLK." + chip_map::mask_name(b.bus) + " bit " +
                std::to_string(b.bus_bit) + ")",
            address);
    return false;
  }
  // TC0 is the shared unit; its clock check lives here.
  constexpr uint32_t kTc0 = chip_map::base(chip_map::TC0);
  if (write && address == kTc0 && size == 4 && (value & board::TC_CTRLA_ENABLE) != 0 &&
      (peek(kTc0, 4) & board::TC_CTRLA_ENABLE) == 0 &&
      channel_hz(chip_map::channel(chip_map::TC0)) == 0) {
    fail_at(
        "TC0 enabled without its generic clock (GCLK.PCHCTRL[27].CHEN is 0 or its "
        "generator is off)",
        address);
    return false;
  }
  return true;
}

void Impl::create_cpu() {
  if (uc != nullptr) {
    uc_close(uc);
    uc = nullptr;
  }
  m0.reset();
  mmio_pages.clear();
  page_units.assign(kPeripheralSpan / kPageSpan, 0);
  page_entries.clear();
  const auto& entries = k.table().entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const board_host::UnitTable::Entry& e = entries[i];
    const uint32_t page = e.unit->base() & ~(kPageSpan - 1);
    if (e.unit->span() != 0 && page < kPpbBase &&
        std::find(mmio_pages.begin(), mmio_pages.end(), page) == mmio_pages.end()) {
      mmio_pages.push_back(page);
      if (page - kPeripheralBase < kPeripheralSpan && page_entries.size() < 0xFFFF) {
        page_entries.push_back({i, e.unit});
        page_units[(page - kPeripheralBase) / kPageSpan] =
            static_cast<uint16_t>(page_entries.size());
      }
    }
  }
  if (engine == Engine::kM0plus) {
    create_m0();
    return;
  }
  uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
  uc_mem_map(uc, chip_map::kFlash.base, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
  uc_mem_map(uc, kRamBase, kRamSize, UC_PROT_ALL);
  mapped.clear();
  auto map_page = [this](uint32_t address, uint32_t stands_for, uint32_t span, bool apb) {
    auto p = std::make_shared<Page>(Page{this, address, stands_for, apb});
    uc_mmio_map(uc, address, span, mmio_read, p.get(), mmio_write, p.get());
    mapped.push_back(p);
  };
  for (const uint32_t page : mmio_pages) {
    map_page(page, page, kPageSpan, true);
  }
  map_page(kIobusBase, kPortBase, kPageSpan, false);         // PORT's single-cycle alias
  map_page(kPpbBase, kPpbBase, chip_map::kPpb.size, false);  // SysTick, NVIC, SCB
  uc_mmio_map(uc, chip_map::kRww.base, chip_map::kRww.size, hook_rww_read, this, hook_rww_write,
              this);

  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_interrupt), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(hook_unmapped), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(hook_flash_write), this, 0,
              kFlashSize - 1);
  uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(hook_flash_read), this, 0,
              kFlashSize - 1);
  if (default_handler != 0) {
    uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_default_handler), this,
                default_handler, default_handler + 1);
  }
  write_mem(0, flash_image.data(), flash_image.size());
}

// ---- time

void Impl::add_cycles_slow(uint64_t c) {
  // 8 MHz / cpu_hz is no whole number (the 32 kHz oscillator): carry the remainder.
  const uint64_t scaled = c * kTickHz + tick_remainder;
  // At 32768 Hz one cycle is 244.14 ticks: 244 are charged and 4608 stays over. On the eighth
  // single cycle the remainders reach 36864, more than 32768, and that cycle is charged 245.
  k.charge(scaled / cpu_hz);
  tick_remainder = scaled % cpu_hz;
}

Cycles Impl::cycles_to_ticks(uint64_t c) const {
  // Rounded up, so that an event is not set before its cycle has ended: 3 cycles at 32768 Hz are
  // 732.4 ticks and give 733. A stopped clock gives kNever instead of a division by zero.
  return cpu_hz == 0 ? kNever : (c * kTickHz + cpu_hz - 1) / cpu_hz;
}

void Impl::clock_changed() {
  const uint32_t hz = hw.mclk.cpu_hz();
  if (!failure.empty() || !board.powered()) {
    return;
  }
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
    systick->clock_changed();
  }
}

// ---- blocks

const BlockCost& Impl::cost_of(uint32_t address, uint32_t size) {
  static thread_local CostEntry scratch;
  // Thumb instructions start on even addresses, so one cache entry per halfword of flash is
  // enough. Code elsewhere can change while it runs, so it uses the scratch entry and is costed
  // anew each time; that reference holds only until the next such call.
  CostEntry* e = address < kFlashSize ? &cost_cache[address / 2] : &scratch;
  // The size is part of the key: blocks that start at the same address can end at different
  // places.
  if (e->size != size || e == &scratch) {
    std::vector<uint8_t> code(size);
    uc_mem_read(uc, address, code.data(), size);
    e->cost = block_cost(code.data(), address, size);
    e->size = size;
  }
  return e->cost;
}

void Impl::on_block(uint32_t address, uint32_t size) {
  settle_block();
  // Stopped here, the block does not run, and the CPU's PC may still show an earlier point:
  // the run loop resumes from the block's address.
  if (k.now() >= k.due() || k.attention() || stop_request ||
      (watch_primask && (reg(kRegPrimask) & 1u) == 0)) {
    resume_pc = address | 1u;
    uc_emu_stop(uc);
    return;
  }
  // An erase or page write holds the flash array: fetches from it wait, handlers included.
  if (address < kFlashSize && hw.nvmctrl.busy_until() > k.now()) {
    k.jump_to(hw.nvmctrl.busy_until());
    resume_pc = address | 1u;
    uc_emu_stop(uc);
    return;
  }
  const BlockCost& c = cost_of(address, size);
  uint64_t n = c.cycles + (address < kFlashSize ? uint64_t{rws} * c.fetches : 0);
  if (address == pending_taken &&
      (pending_cond > 15 || condition_holds(pending_cond, reg(kRegXpsr)))) {
    ++n;  // the conditional branch that closed the previous block was taken
  } else if (address == pending_word) {
    n -= rws;  // its first word came with the previous block's last instruction
  }
  pending_taken = c.taken_to;
  pending_cond = c.next_cond;
  pending_word = c.falls_into_word;
  if (!active.empty()) {
    active.back().cycles += n;
  }
  block_at = address;
  block_size = size;
  block_from = 0;
  block_before = static_cast<int64_t>(n) - c.cycles - (address < kFlashSize ? rws * c.fetches : 0);
  block_total = n;
  block_charged = 0;
  block_code.clear();
}

void Impl::settle_block() {
  if (block_total > block_charged) {
    add_cycles(block_total - block_charged);
  }
  block_total = 0;
  block_charged = 0;
}

void Impl::block_access(uint32_t address, bool single_cycle) {
  if (block_total == 0) {
    return;
  }
  if (block_code.size() != block_size) {  // read once per block run, on its first access
    block_code.resize(block_size);
    uc_mem_read(uc, block_at, block_code.data(), block_size);
  }
  const uint8_t* code = block_code.data();
  uint32_t low[8];
  for (int i = 0; i < 8; ++i) {
    low[i] = reg(kRegR0 + i);  // Unicorn brings them up to date for its memory callbacks
  }
  const BlockAccess a = find_access(code, block_size, block_from, address, low);
  if (a.end == 0) {
    settle_block();  // not found: the access sees the block's end, as Unicorn's own clock would
    return;
  }
  block_from = a.multiple ? a.offset : a.end;
  const BlockCost p = block_cost(code, block_at, a.end);
  block_prefix_fetches = p.fetches;
  int64_t upto = block_before + p.cycles + (block_at < kFlashSize ? rws * p.fetches : 0);
  if (single_cycle) {
    // The IOBUS access takes one cycle less than the bus's load or store.
    --block_before;
    --block_total;
    --upto;
    if (!active.empty()) {
      active.back().cycles -= 1;
    }
  }
  if (upto > static_cast<int64_t>(block_charged)) {
    add_cycles(static_cast<uint64_t>(upto) - block_charged);
    block_charged = static_cast<uint64_t>(upto);
  }
}

// ---- exceptions

void Impl::pend_system(unsigned exc) {
  sys_pending |= 1u << exc;
  irq_changed();
}

// A lower number is more urgent. System exceptions have their two bits at the top of a byte in the
// SCB's priority registers; HardFault, and others not listed, count as 0, so no exception can
// preempt them.
unsigned Impl::priority_of(unsigned exc) const {
  if (exc >= kIrqBase) {
    return k.interrupts().priority_of(exc - kIrqBase);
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

// The most urgent of all active handlers, or kThreadPriority when none runs.
unsigned Impl::execution_priority() const {
  unsigned p = kThreadPriority;
  for (const Active& a : active) {
    p = std::min(p, a.priority);
  }
  return p;
}

// The comparison is strict: an exception of the same priority does not preempt a running handler.
// Among pending system exceptions of equal priority the lowest number wins, as the loop goes
// upwards.
int Impl::next_exception(unsigned below) const {
  int best = -1;
  unsigned best_priority = below;
  for (unsigned exc = kSvcExc; exc < kIrqBase; ++exc) {
    if (((sys_pending >> exc) & 1u) != 0 && priority_of(exc) < best_priority) {
      best = static_cast<int>(exc);
      best_priority = priority_of(exc);
    }
  }
  // The interrupt lines are asked with the best system priority as the limit, so a line found here
  // takes precedence over the system exception.
  const int line = k.interrupts().highest(best_priority);
  return line >= 0 ? static_cast<int>(kIrqBase) + line : best;
}

void Impl::take_exception_if_due() {
  const int exc = next_exception(execution_priority());
  watch_primask = false;
  if (exc < 0) {
    jitter_armed = false;
    return;
  }
  if ((reg(kRegPrimask) & 1u) != 0) {
    // Makes on_block() stop at the first block that starts with PRIMASK clear.
    watch_primask = true;  // taken as soon as the code unmasks
    jitter_armed = false;
    return;
  }
  if (m0 && jitter_state != 0) {
    // The perturbation: a draw of how much later than it could this one is taken.
    if (!jitter_armed) {
      jitter_armed = true;
      // One draw per pending exception, kept as an absolute cycle: at cycle 1000 a draw of 7 holds
      // it until 1007. run_m0() cuts its batch there, and the next pass takes it.
      jitter_until = m0->cycles + next_jitter();
    }
    if (m0->cycles < jitter_until) {
      return;
    }
    jitter_armed = false;
  }
  enter(static_cast<unsigned>(exc));
}

void Impl::activate(unsigned exc, uint32_t ret, uint32_t frame) {
  pending_word = 1;  // the handler's first word is fetched anew, whatever the last one was
  if (exc >= kIrqBase) {
    k.acknowledge(exc - kIrqBase);
  } else {
    sys_pending &= ~(1u << exc);
  }
  active.push_back({exc, priority_of(exc), ret, frame, 0});
  k.interrupts().exec_priority = execution_priority();
  exc_runs[exc] += 1;
  if (exc == kIrqBase + kTc0Irq && tc0_compare_time != kNever) {
    const Cycles ticks = k.now() - tc0_compare_time;
    tc0_worst_latency =
        std::max(tc0_worst_latency, static_cast<uint32_t>(ticks * cpu_hz / kTickHz));
  }
  const uint32_t vector = mem32(vtor + 4 * exc);
  if ((vector & 1u) == 0) {
    fail_at("vector of " + std::string(exception_name(exc)) + " at " + hex(vtor + 4 * exc) +
                " holds " + hex(vector) + ", no Thumb address",
            pc);
    return;
  }
  set_reg(kRegIpsr, exc);
  set_reg(kRegLr, ret);
  pc = vector;
  if (m0) {
    m0->thumb = true;  // from the vector's bit 0
  }
  if (m0 && default_handler != 0 && (vector & ~1u) == default_handler) {
    fail_at(std::string("exception ") + exception_name(exc) + " (" + std::to_string(exc) +
                ") entered the default handler",
            default_handler);
  }
}

void Impl::enter(unsigned exc) {
  // The interrupted context, stacked as the processor does: eight words, 8-byte aligned.
  uint32_t sp = reg(kRegSp);
  uint32_t frame[8];
  for (int i = 0; i < 8; ++i) {
    frame[i] = reg(kFrameRegs[i]);
  }
  // The run loop's pc is the valid one here, as the engine's register may still show an earlier
  // point. The stacked address carries no Thumb bit.
  frame[6] = pc & ~1u;
  if (!m0) {
    frame[7] |= 1u << 24;  // Thumb (Unicorn's xPSR does not show it); our core's is exact
  }
  // Bit 9 of the stacked xPSR remembers the skipped word. From sp = 0x20001004 the frame goes to
  // 0x20000FE0, and the return restores 0x20000FE0 + 32 + 4 = 0x20001004.
  if ((sp & 4u) != 0) {
    sp -= 4;
    frame[7] |= 1u << 9;
  }
  sp -= 32;
  // Tested before anything is written, so that a frame never lands in the static variables above
  // which the stack must stay.
  if (sp < static_end || sp + 32 > kRamBase + kRamSize) {
    fail_at("stack overflow: the exception frame of " + std::string(exception_name(exc)) +
                " would lie at " + hex(sp) + ", below the stack",
            pc);
    return;
  }
  write_mem(sp, frame, sizeof frame);
  set_reg(kRegSp, sp);
  if (race) {
    // activate() has not run yet, so this is the depth of the code being interrupted. resumed()
    // gets the same number after the handler has been popped, and a tail-chained handler calls
    // neither.
    race->interrupted(active.size());
  }
  // Charged before the late-arrival check, which looks at what came due during exactly these
  // cycles. With Unicorn that check is skipped and the first exception keeps the entry.
  add_cycles(kEntryCycles);
  if (m0 && exc != kHardFaultExc) {
    // Late arrival: an exception of higher priority that comes due while the frame is being
    // stacked takes the entry; the first stays pending.
    k.run_due();
    k.recompute_due();
    const int late = next_exception(priority_of(exc));
    if (late >= 0) {
      exc = static_cast<unsigned>(late);
    }
  }
  activate(exc, active.empty() ? kExcReturnThread : kExcReturnHandler, sp);
}

void Impl::exception_return(uint32_t value) {
  if (active.empty() || value != active.back().exc_return) {
    if (m0) {
      hard_fault("HardFault: exception return with " + hex(value) +
                     (active.empty() ? std::string(" outside any handler")
                                     : " where " + hex(active.back().exc_return) +
                                           " was expected (a bad EXC_RETURN)"),
                 value, m0->executing());
      return;
    }
    fail_at("exception return with " + hex(value) +
                (active.empty() ? std::string(" outside any handler")
                                : " where " + hex(active.back().exc_return) + " was expected"),
            value);
    return;
  }
  const Active done = active.back();
  active.pop_back();
  pending_word = 1;  // the return fetches the interrupted code's word again
  k.interrupts().exec_priority = execution_priority();
  exc_cycles[done.exc] += done.cycles;
  if (done.exc == kIrqBase + kTc0Irq) {
    tc0_worst = std::max<uint32_t>(tc0_worst, static_cast<uint32_t>(done.cycles));
    tc0_total += done.cycles;
    ++tc0_runs;
    tc0_compare_time = kNever;
  }
  if (done.exc >= kIrqBase) {
    k.reassert(static_cast<int>(done.exc - kIrqBase));  // still high: pending again
  }
  // Tail-chaining: a pending exception that may preempt what was interrupted runs without
  // unstacking and stacking again.
  const int next = next_exception(execution_priority());
  if (next >= 0 && (reg(kRegPrimask) & 1u) == 0) {
    add_cycles(kTailChainCycles);
    activate(static_cast<unsigned>(next), value, done.frame);
    return;
  }
  const uint32_t sp = reg(kRegSp);
  uint32_t frame[8];
  bool stacked = true;
  for (unsigned i = 0; i < 8; ++i) {
    stacked = stacked && (m0 ? m0->read32(sp + 4 * i, &frame[i]) : true);
  }
  if (!stacked || (!m0 && uc_mem_read(uc, sp, frame, sizeof frame) != UC_ERR_OK)) {
    fail_at("exception return: the stacked frame at " + hex(sp) + " is outside RAM", value);
    return;
  }
  for (int i = 0; i < 6; ++i) {
    set_reg(kFrameRegs[i], frame[i]);
  }
  set_reg(kRegXpsr, frame[7] & ~(1u << 9));
  set_reg(kRegIpsr, active.empty() ? 0 : active.back().exc);
  set_reg(kRegSp, sp + 32 + ((frame[7] >> 9) & 1u) * 4);
  pc = frame[6] | 1u;
  if (race) {
    race->resumed(active.size());
  }
  add_cycles(kExitCycles);
}

// In thread mode the live registers are shown; in a handler, the frame of the code it interrupted,
// which is usually what a failure report needs.
std::string Impl::frame_text() const {
  char b[260];
  if (active.empty()) {
    snprintf(b, sizeof b,
             "  registers: r0=%08x r1=%08x r2=%08x r3=%08x r12=%08x sp=%08x lr=%08x xpsr=%08x\n",
             reg(kRegR0), reg(kRegR0 + 1), reg(kRegR0 + 2), reg(kRegR0 + 3), reg(kRegR12),
             reg(kRegSp), reg(kRegLr), reg(kRegXpsr));
    return b;
  }
  const Active& a = active.back();
  uint32_t f[8] = {};
  for (unsigned i = 0; i < 8; ++i) {
    f[i] = mem32(a.frame + 4 * i);
  }
  snprintf(b, sizeof b,
           "  in %s; frame stacked at %08x: r0=%08x r1=%08x r2=%08x r3=%08x r12=%08x lr=%08x "
           "pc=%08x xpsr=%08x\n",
           exception_name(a.exc), a.frame, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
  std::string s = b;
  if (f[6] != 0) {
    s += "  interrupted at " + describe(f[6]) + "\n";
  }
  return s;
}

// ---- failure, reset

void Impl::fail(const std::string& what) {
  // The first failure is kept, as later ones may be mere consequences of it.
  if (failure.empty()) {
    failure = what;
  }
  if (uc != nullptr) {
    uc_emu_stop(uc);
  }
  if (m0) {
    m0->request_stop();
  }
}

uint32_t Impl::code_pc() const {
  // Inside a block Unicorn's PC is only brought up to date at the block's start: the access
  // happened in the code from there on. Our core knows the instruction.
  return m0 ? m0->executing() : uc != nullptr ? reg(kRegPc) : 0;
}

void Impl::fail_at(const std::string& what, uint32_t address) {
  if (!failure.empty()) {
    return;
  }
  // kTickHz / 1000 is 8000 ticks per millisecond, so tick 12,000,000 prints as 1500 ms.
  std::string s = what + "\n  at " + describe(address) + ", in the code from pc " +
                  describe(code_pc()) + ", time " + std::to_string(time() / (kTickHz / 1000)) +
                  " ms\n";
  if (uc != nullptr || m0) {
    s += frame_text();
  }
  fail(s);
}

void Impl::request_system_reset() {
  // Only a request: between_runs() carries out the reset once the engine has stopped, so the
  // registers do not change under a running instruction.
  system_reset = true;
  stop_request = true;
  if (uc != nullptr) {
    uc_emu_stop(uc);
  }
  if (m0) {
    m0->request_stop();
  }
}

void Impl::reset_core(bool power_on, board_host::ResetCause cause) {
  if (power_on) {
    create_cpu();
    // RAM starts in an unknown state; a fixed pattern keeps runs repeatable and shows the
    // stack's deepest point. A reset leaves RAM as it is: the start-up code initialises it.
    std::vector<uint32_t> paint(kRamSize / 4, kPaint);
    write_mem(kRamBase, paint.data(), kRamSize);
    std::fill(cost_cache.begin(), cost_cache.end(), CostEntry{});
    cpu_cycles = 0;
    std::fill(exc_cycles.begin(), exc_cycles.end(), 0);
    std::fill(exc_runs.begin(), exc_runs.end(), 0);
    tc0_worst = tc0_worst_latency = 0;
    tc0_total = tc0_runs = 0;
    failure.clear();
  } else {
    k.reset_units();  // the board resets the shared units at a power-on itself
  }
  hw.nvmctrl.set_area_base(area_base);
  hw.nvmctrl.set_copy_base(copy_base);
  write_mem(area_base, hw.nvmctrl.area().data(), hw.nvmctrl.area().size());
  hw.uart.set_receiver(&hw.usart);
  hw.uart.set_transmitter(&hw.usart);
  for (auto& u : units) {
    u->reset();
  }
  systick->reset();
  scb->reset();
  active.clear();
  sys_pending = 0;
  vtor = reset_vectors();
  cpu_hz = 4000000;
  ticks_per_cycle = 2;
  tick_remainder = 0;
  rws = 0;
  watch_primask = false;
  stop_request = false;
  jitter_armed = false;
  pending_taken = 1;
  pending_word = 1;
  block_total = 0;
  block_charged = 0;
  if (m0) {
    m0->event = false;
    m0->wait_states = 0;
  }
  tc0_compare_time = kNever;
  // Thread mode, privileged, interrupts unmasked: the processor's own reset state.
  for (int r = UC_ARM_REG_R0; r <= kRegR12; ++r) {
    set_reg(r, 0);
  }
  set_reg(kRegPrimask, 0);
  set_reg(kRegControl, 0);
  set_reg(kRegXpsr, 1u << 24);
  set_reg(kRegIpsr, 0);
  set_reg(kRegSp, mem32(vtor) & ~3u);
  set_reg(kRegLr, 0xFFFFFFFF);
  pc = mem32(vtor + 4);
  system_reset = false;
  board.cpu_started(power_on ? board_host::ResetCause::PowerOn : cause);
}

// The work between two stretches of execution: events due, resets, failure, the time limit, then
// exceptions. kReturn ends run_to(), kAgain starts another pass, and kExecute lets the CPU go on
// from pc.
Impl::Next Impl::between_runs(Cycles t) {
  using board_host::ResetRequest;
  // The shared TC0 compares at its deadline: note when, for the handler's latency.
  const Cycles compare = hw.tc0.deadline();
  k.run_due();
  // The deadline read before run_due() has passed and moved, so the compare did happen. An earlier
  // compare whose handler has not finished is kept, so the latency counts from the first.
  if (compare <= k.now() && hw.tc0.deadline() != compare && tc0_compare_time == kNever) {
    tc0_compare_time = compare;
  }
  k.recompute_due();
  k.clear_attention();
  // Power comes before the resets: a chip without power must not be started again by a watchdog
  // request.
  if (k.reset_request() == ResetRequest::kPowerOff || !board.powered()) {
    return Next::kReturn;  // the board has cut the power; it clears the request at power-on
  }
  if (k.reset_request() == ResetRequest::kWatchdog) {
    k.clear_reset_request();
    reset_core(false);
    return Next::kAgain;
  }
  if (system_reset) {
    reset_core(false, board_host::ResetCause::System);
    return Next::kAgain;
  }
  if (!failure.empty()) {
    k.jump_to(t);  // the CPU has stopped; time goes on for the caller's loop to see it
    return Next::kReturn;
  }
  if (k.now() >= t) {
    return Next::kReturn;
  }
  stop_request = false;
  take_exception_if_due();
  // Taking the exception may itself fail (stack overflow, bad vector); another pass then goes
  // through the failure branch above.
  return failure.empty() ? Next::kExecute : Next::kAgain;
}

void Impl::run_to(Cycles t) {
  for (;;) {
    const Next next = between_runs(t);
    if (next == Next::kReturn) {
      return;
    }
    if (next == Next::kAgain) {
      continue;
    }
    if (m0) {
      run_m0();
      continue;
    }
    resume_pc = 0;
    const uc_err e = uc_emu_start(uc, pc | 1u, 0xFFFFFFFF, 0, 0);
    settle_block();
    if (!failure.empty()) {
      continue;
    }
    if (fault_at == 0 && e == UC_ERR_INSN_INVALID && faults_to_image) {
      fault_at = reg(kRegPc) | 1u;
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
              reg(kRegPc));
      continue;
    }
    if (exc_return != 0) {
      const uint32_t value = exc_return;
      exc_return = 0;
      exception_return(value);
    } else if (resume_pc != 0) {
      pc = resume_pc;
    } else {
      pc = reg(kRegPc) | 1u;
    }
  }
}

// ---- our core

void Impl::create_m0() {
  // A working copy: changes made to flash during a run leave flash_image as loaded for the next
  // power-on. The core holds raw pointers into both vectors, so they must not be resized while it
  // exists.
  flash_mem = flash_image;
  flash_mem.resize(kFlashSize, 0xFF);
  ram_mem.assign(kRamSize, 0);
  m0plus::MemoryMap map;
  map.flash = flash_mem.data();
  map.flash_size = kFlashSize;
  map.ram = ram_mem.data();
  map.ram_base = kRamBase;
  map.ram_size = kRamSize;
  core_bus = std::make_unique<CoreBus>(*this);
  m0 = std::make_unique<m0plus::Core>(map, *core_bus);
  m0_charged = 0;
  // With the jitter on, look for what it is there to show.
  race = jitter_state != 0 ? std::make_unique<RaceWatch>(*this) : nullptr;
  m0->watch = race.get();
  m0->leap = leap_loops;
}

void Impl::sync_cycles() {
  // The cycles not yet turned into virtual time: with the counter at 1200 and 1150 charged, 50 are
  // added. Calling it again at once does nothing.
  const uint64_t n = m0->cycles - m0_charged;
  if (n == 0) {
    return;
  }
  m0_charged = m0->cycles;
  if (!active.empty()) {
    active.back().cycles += n;
  }
  add_cycles(n);
}

unsigned Impl::next_jitter() {
  // xorshift64*: small, seeded, the same draws on every machine.
  jitter_state ^= jitter_state >> 12;
  jitter_state ^= jitter_state << 25;
  jitter_state ^= jitter_state >> 27;
  const uint64_t r = jitter_state * 0x2545F4914F6CDD1Dull;
  // Uses the upper half of the product and includes the maximum: an upper half of 10 with
  // jitter_max = 3 gives 10 % 4 = 2. The sum is made in 64 bits so that the largest maximum does
  // not wrap to 0.
  return static_cast<unsigned>((r >> 32) % (uint64_t{jitter_max} + 1));
}

std::string instruction_text(uint32_t insn) {
  char b[32];
  // A 32-bit Thumb instruction has its first halfword on top, which is never 0, so the value alone
  // tells the length: 0xF3BF8F4F prints as "f3bf 8f4f", 0xBE00 as "be00".
  if (insn > 0xFFFF) {
    snprintf(b, sizeof b, "%04x %04x", insn >> 16, insn & 0xFFFF);
  } else {
    snprintf(b, sizeof b, "%04x", insn);
  }
  return b;
}

void Impl::hard_fault(const std::string& what, uint32_t address, uint32_t at) {
  // HardFault as ARMv6-M takes it: the faulting instruction's context stacked, the handler
  // entered. The run stops there unless the image is to handle its own faults.
  std::string s = what + "\n  at " + describe(address) + ", pc " + describe(at) + ", instruction " +
                  instruction_text(m0->instruction_at(at)) + ", time " +
                  std::to_string(time() / (kTickHz / 1000)) + " ms\n";
  const bool lockup = !active.empty() && active.back().exc == kHardFaultExc;
  // enter() stacks this pc, so the frame points at the faulting instruction and not after it.
  pc = at | 1u;
  if (lockup) {
    fail(s + "  in HardFault itself: the processor locks up\n" + frame_text());
    return;
  }
  enter(kHardFaultExc);
  // Reported after the entry, so that frame_text() shows the frame just stacked. If the entry
  // itself failed, that message stands.
  if (!faults_to_image && failure.empty()) {
    fail(s + frame_text());
  }
}

void Impl::core_fault() {
  const m0plus::Fault f = m0->fault();
  const uint32_t at = m0->fault_pc();
  if (f == m0plus::Fault::kSupervisorCall) {
    // SVC is taken when its priority is above the running one; else it escalates.
    if ((m0->primask & 1u) == 0 && priority_of(kSvcExc) < execution_priority()) {
      // SVC is a 16-bit instruction: the stacked address is the next one, where the handler
      // returns to.
      pc = (at + 2) | 1u;
      sys_pending |= 1u << kSvcExc;  // pending while it is stacked, as for a late arrival
      enter(kSvcExc);
      return;
    }
  }
  hard_fault(std::string("HardFault: ") + m0plus::fault_name(f), m0->fault_address(), at);
}

void Impl::run_m0() {
  // An erase or page write holds the flash array: fetches from it wait, handlers included.
  if (pc < kFlashSize && hw.nvmctrl.busy_until() > k.now()) {
    k.jump_to(hw.nvmctrl.busy_until());
    return;
  }
  // Up to the next event: a batch of whole instructions.
  const Cycles ticks = k.due() > k.now() ? k.due() - k.now() : 1;
  uint64_t budget = (ticks * cpu_hz + kTickHz - 1) / kTickHz;
  if (jitter_armed && jitter_until > m0->cycles) {
    budget = std::min<uint64_t>(budget, jitter_until - m0->cycles);
  }
  m0->r[15] = pc & ~1u;
  const uint32_t at = pc & ~1u;
  const m0plus::Stop why = m0->run(m0->cycles + (m0_observer ? 1 : std::max<uint64_t>(budget, 1)));
  sync_cycles();
  if (m0_observer) {
    m0_observer(at, cpu_cycles, static_cast<unsigned>(active.size()));
  }
  pc = m0->r[15] | 1u;
  if (!failure.empty()) {
    return;
  }
  switch (why) {
    case m0plus::Stop::kExcReturn:
      exception_return(m0->exc_return());
      break;
    case m0plus::Stop::kFault:
      core_fault();
      m0->clear_fault();
      break;
    case m0plus::Stop::kSleep:
      // Nothing runs until an exception: the clock goes to the next event.
      if (k.due() > k.now() && next_exception(kThreadPriority + 1) < 0) {
        add_cycles((k.due() - k.now()) * cpu_hz / kTickHz);
      }
      break;
    default:
      break;
  }
}

// ---- Emulator

Emulator::Emulator(board_host::Board& board) : impl_(std::make_unique<Impl>(board)) {
  board_host::Kernel& k = impl_->k;
  for (auto& u : impl_->units) {
    k.attach(*u);
  }
  k.attach(*impl_->systick);
  k.attach(*impl_->scb);
  Impl* c = impl_.get();
  k.set_mistake_handler([c](const board_host::MistakeReport& m) {
    c->fail_at(board_host::mistake_text(m), m.address);
  });
  c->clock_listener = c->hw.clocks.listen([c] { c->clock_changed(); });
  c->hw.usart.set_supply([c] { return c->board.powered(); });
  c->hw.osc32kctrl.set_crystal_start(board_host::Osc32kctrl::kCrystalStart);
}

Emulator::~Emulator() {
  Impl& c = *impl_;
  if (c.board.powered()) {
    c.board.power_off();
  }
  c.board.set_cpu(nullptr);
  c.hw.clocks.forget(c.clock_listener);
  c.hw.usart.set_supply(nullptr);
  for (auto& u : c.units) {
    c.k.detach(*u);
  }
  c.k.detach(*c.systick);
  c.k.detach(*c.scb);
}

bool Emulator::load(const std::string& elf_path, std::string* error) {
  Impl& c = *impl_;
  ElfImage img;
  if (!read_elf(elf_path, &img, error)) {
    return false;
  }
  // Everything is built and checked in local variables first, so a refused file leaves an image
  // loaded earlier untouched. Gaps between segments read as erased flash.
  std::vector<uint8_t> flash(kFlashSize, 0xFF);
  for (const ElfImage::Segment& s : img.segments) {
    // The size is compared with the room left after the address, so that a large segment cannot
    // wrap the sum and pass.
    if (s.address >= kFlashSize || s.bytes.size() > kFlashSize - s.address) {
      *error = elf_path + ": a segment of " + std::to_string(s.bytes.size()) + " bytes at " +
               hex(s.address) + " lies outside the 128 KB of flash";
      return false;
    }
    std::copy(s.bytes.begin(), s.bytes.end(), flash.begin() + s.address);
  }
  const ElfImage::Section* area = img.section(".eeprom_area");
  if (area == nullptr || area->size != board_host::kFlashAreaSize) {
    *error = elf_path + ": no storage area (.eeprom_area) of " +
             std::to_string(board_host::kFlashAreaSize) + " bytes";
    return false;
  }
  if (area->address % board_host::Nvmctrl::kRowSize != 0) {
    *error = elf_path + ": the storage area at " + hex(area->address) +
             " does not start on a 256-byte row boundary: erasing its first row would erase " +
             img.describe(area->address & ~(board_host::Nvmctrl::kRowSize - 1)) + " too";
    return false;
  }
  // The second copy's area, when the image has one, opens the RWW section.
  const ElfImage::Section* copy = img.section(".eeprom_copy");
  const bool has_copy = copy != nullptr && copy->size == board_host::kFlashAreaSize &&
                        copy->address == board_host::Nvmctrl::kCopyBase;
  if (copy != nullptr && !has_copy) {
    *error = elf_path + ": the copy's area (.eeprom_copy) must be " +
             std::to_string(board_host::kFlashAreaSize) +
             " bytes at the start of the RWW section (" + hex(board_host::Nvmctrl::kCopyBase) +
             "), not at " + hex(copy->address);
    return false;
  }
  c.elf = std::move(img);
  c.flash_image = std::move(flash);
  c.area_base = area->address;
  c.has_copy = has_copy;
  const ElfImage::Symbol* s = c.elf.find("__stack_top");
  c.stack_top = s != nullptr ? s->address : kRamBase + kRamSize;
  s = c.elf.find("__bss_end");
  // Without the symbol the stack may reach down to the start of RAM before enter() calls it an
  // overflow.
  c.static_end = s != nullptr ? s->address : kRamBase;
  s = c.elf.find("Default_Handler");
  // Bit 0 marks Thumb code and is no part of the address. 0, for an image without the symbol,
  // switches the default-handler check off.
  c.default_handler = s != nullptr ? s->address & ~1u : 0;
  c.loaded = true;
  return true;
}

void Emulator::load_raw(const std::vector<uint8_t>& flash) {
  Impl& c = *impl_;
  c.elf = ElfImage{};
  c.flash_image.assign(kFlashSize, 0xFF);
  const auto taken = static_cast<std::ptrdiff_t>(std::min<size_t>(flash.size(), kFlashSize));
  std::copy(flash.begin(), flash.begin() + taken, c.flash_image.begin());
  // With no section to say where it is, the storage area takes the last bytes of flash;
  // reset_core() writes the model's contents there, over any program bytes in that place. Input
  // beyond the flash size is cut off.
  c.area_base = kFlashSize - board_host::kFlashAreaSize;
  c.has_copy = true;  // at the start of the RWW section
  c.stack_top = kRamBase + kRamSize;
  c.static_end = kRamBase;
  c.default_handler = 0;
  c.loaded = true;
}

void Emulator::set_engine(Engine e) {
  impl_->engine = e;
}

void Emulator::jitter_interrupts(uint64_t seed, unsigned max_cycles) {
  // Seed 0 turns the jitter off. For the others the lowest bit is forced to 1, since a xorshift
  // state of 0 would stay 0 for good. The RaceWatch that goes with it is created with the core, so
  // call this before power-on.
  impl_->jitter_state = seed == 0 ? 0 : seed * 0x9E3779B97F4A7C15ull | 1u;
  impl_->jitter_max = max_cycles;
}

void Emulator::leap_loops(bool on) {
  // Read when create_m0() builds the core: a change during a run takes effect at the next
  // power-on.
  impl_->leap_loops = on;
}

void Emulator::start(bool power_on) {
  if (power_on) {
    impl_->k.clear_reset_request();
    impl_->k.reset_units();
  }
  if (!impl_->loaded) {
    impl_->fail("no chip image loaded");
    return;
  }
  impl_->reset_core(power_on);
}

void Emulator::run_to(Cycles t) {
  impl_->run_to(t);
}

void Emulator::flash_changed(uint32_t offset, uint32_t length) {
  Impl& c = *impl_;
  if (offset < board_host::kFlashAreaSize) {
    // Copies what the flash model now holds into the array the CPU reads and fetches from.
    c.write_mem(c.area_base + offset, c.hw.nvmctrl.image_at(offset), length);
  }  // the RWW section reads the model itself
}

bool Emulator::failed() const {
  return !impl_->failure.empty();
}

const std::string& Emulator::failure() const {
  return impl_->failure;
}

uint32_t Emulator::symbol(const std::string& name) const {
  const ElfImage::Symbol* s = impl_->elf.find(name);
  return s != nullptr ? s->address : 0;
}

uint32_t Emulator::read_word(uint32_t address) const {
  return impl_->mem32(address);
}

Stats Emulator::stats() const {
  const Impl& c = *impl_;
  Stats s;
  s.cpu_cycles = c.cpu_cycles;
  if (c.m0) {
    s.leaped_cycles = c.m0->leaped_cycles;
    s.instructions = c.m0->retired;
  }
  s.cpu_hz = c.cpu_hz;
  s.stack_room = c.stack_top - c.static_end;
  for (uint32_t a = c.static_end; a < c.stack_top; a += 4) {
    if (c.mem32(a) != kPaint) {
      s.stack_bytes = c.stack_top - a;
      break;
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
  s.uart_baud = c.hw.usart.baud();
  s.i2c_scl_hz = c.hw.i2cm.scl_hz();
  return s;
}

}  // namespace chip_emu
