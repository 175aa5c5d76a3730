// The hooks of every Reg<T> access on the PC board (the blocks are in register_blocks.cpp): each
// reaches its unit through the kernel's table, costs CPU cycles and is a point where due interrupts
// run.
#include "board/registers.h"

#include <stddef.h>

#include "board/flash.h"
#include "machine.h"

using board_host::UnitTable;
using board_host::detail::machine;
using board_host::detail::on_cpu_thread;
using board_host::detail::Trace;
namespace cost = board_host::detail::cost;

namespace board {
namespace hooks {

uint32_t reg_read(const void* reg, unsigned size) {
  auto& m = machine();
  const bool cpu = on_cpu_thread;
  if (cpu && !m.in_pieces()) {
    m.step(cost::kRegister);
  }
  uint32_t offset = 0;
  const UnitTable::Entry* e = m.k.table().find_host(reg, &offset);
  const uint32_t v = e != nullptr ? m.k.table().read(*e, offset, size) : 0;
  if (cpu) {
    m.trace(Trace::kRegRead, reinterpret_cast<uintptr_t>(reg), v);
  }
  return v;
}

namespace {

// A page buffer clear, row erase or page write about to start: the caller's code before it
// falls due first, as the image spends it, so that the operation starts (and READY falls, and
// the main array holds the CPU) when it does there.
void flash_command(board_host::detail::Machine& m, uint32_t value) {
  if ((value & 0xFF00u) != NVMCTRL_CTRLA_CMDEX_KEY) {
    return;
  }
  static const board_host::FunctionCost* const kClear =
      board_host::image_function_cost("board::flash_clear_command");
  static const board_host::FunctionCost* const kErase =
      board_host::image_function_cost("board::flash_erase_command");
  static const board_host::FunctionCost* const kWrite =
      board_host::image_function_cost("board::flash_write_command");
  switch (value & 0x7Fu) {
    case NVMCTRL_CMD_PBC:
      m.board_function_called(kClear);
      break;
    case NVMCTRL_CMD_ER:
    case NVMCTRL_CMD_RWWEEER:
      m.board_function_called(kErase);
      break;
    case NVMCTRL_CMD_WP:
    case NVMCTRL_CMD_RWWEEWP:
      m.board_function_called(kWrite);
      break;
    default:
      break;
  }
}

}  // namespace

void reg_write(void* reg, uint32_t value, unsigned size) {
  auto& m = machine();
  const bool cpu = on_cpu_thread;
  if (cpu && !m.in_pieces()) {
    m.step(cost::kRegister);
  }
  m.trace(Trace::kRegWrite, reinterpret_cast<uintptr_t>(reg), value);
  uint32_t offset = 0;
  const UnitTable::Entry* e = m.k.table().find_host(reg, &offset);
  if (cpu && e != nullptr && e->unit == &m.chip.nvmctrl &&
      offset == offsetof(board::Nvmctrl, CTRLA)) {
    flash_command(m, value);
  }
  if (e != nullptr) {
    m.k.table().write(*e, offset, value, size);
  }
  if (cpu) {
    m.check_reset();
    if (m.chip.nvmctrl.busy_until() > m.now()) {
      m.stall_for_flash();
    }
    if (m.k.attention()) {
      m.slow_step();
    }
  }
}

}  // namespace hooks

// ---------------------------------------------------------------- flash access

uint32_t flash_address(const volatile void* p) {
  auto& m = machine();
  if (!m.in_pieces()) {
    m.step(cost::kFlashCall);
  }
  uint32_t offset = 0;
  if (!m.area_offset(p, &offset)) {
    // Outside the storage area nothing is modelled; give a recognisable address.
    return 0xFFFFFFFFu;
  }
  m.trace(Trace::kFlash, offset, 0);
  return m.chip.nvmctrl.address_of(offset);
}

void flash_store_word(const volatile void* p, uint32_t word) {
  auto& m = machine();
  static const board_host::FunctionCost* const kStore =
      board_host::image_function_cost("board::flash_store_word");
  m.board_function_called(kStore);
  if (!m.in_pieces()) {
    m.step(cost::kFlashStore);
  }
  m.k.effect();
  uint32_t offset = 0;
  if (!m.area_offset(p, &offset)) {
    return;
  }
  m.chip.nvmctrl.store_word(m.chip.nvmctrl.address_of(offset), word);
  m.check_reset();
  if (m.chip.nvmctrl.busy_until() > m.now()) {
    m.stall_for_flash();  // the page's last word started its write
  }
}

}  // namespace board
