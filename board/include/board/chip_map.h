// The SAML21E17B as one table: its memories, and each register block with its address, its
// span, its interrupt line, its bus clock (MCLK mask and bit) and its generic clock channel.
// Everything that needs a block's address or line takes it from here: the drivers (through
// the names of board/registers.h and the chip code's chip.h), the peripheral models, the
// emulator's memory map and bus-clock check, and its interrupt names. The linker scripts give
// the blocks' symbols the same addresses; scripts/check-chip-map.py holds them to this table.
//
// A block's span is the part of its address range that the models declare registers in: an
// access past it is an address no model holds.
#pragma once

#include <stdint.h>

namespace board {
namespace chip_map {

struct Region {
  uint32_t base;
  uint32_t size;
  constexpr bool holds(uint32_t address) const { return address - base < size; }
  constexpr uint32_t end() const { return base + size; }
};

constexpr Region kFlash{0x00000000, 128 * 1024};  // the main array: 2048 pages of 64 bytes
constexpr Region kRww{0x00400000, 4 * 1024};      // the read-while-write section: 64 pages
constexpr Region kRam{0x20000000, 16 * 1024};
// The APB bridges A to D, 16 MB each: every block below the core's own is in one of their
// slots (bridge E, at 0x44000000, holds none the chip code uses).
constexpr Region kApb{0x40000000, 0x04000000};
constexpr Region kIobus{0x60000000, 0x400};  // PORT's single-cycle alias
constexpr Region kPpb{0xE000E000, 0x1000};   // the core's own blocks: SysTick, NVIC, SCB
constexpr uint32_t kFlashPage = 64;
constexpr uint32_t kFlashRow = 256;
// An APB bridge gives each peripheral a slot of this size; its bus clock covers the slot.
constexpr uint32_t kApbSlot = 0x400;

// The bus a block hangs on, which names its MCLK mask register (kNone: the core's blocks,
// clocked with the CPU).
enum class Bus : uint8_t { kNone, kApbA, kApbB, kApbC, kApbD };

constexpr int kNone = -1;  // no interrupt line, no generic clock channel

struct Block {
  const char* name;  // as the data sheet and the linker scripts name it
  uint32_t base;
  uint32_t span;
  int irq;  // NVIC line, or kNone
  Bus bus;
  uint8_t bus_bit;  // in the bus's MCLK mask
  int channel;      // GCLK peripheral channel (PCHCTRL index) of its core clock, or kNone
};

// Order of kBlocks.
enum Id : uint8_t {
  PM,
  MCLK,
  RSTC,
  OSCCTRL,
  OSC32KCTRL,
  SUPC,
  GCLK,
  WDT,
  PORT,
  NVMCTRL,
  SERCOM1,
  TC0,
  SERCOM5,
  SYSTICK,
  NVIC,
  SCB,
  kBlockCount
};

// Line 0 (SYSTEM) is shared by PM, MCLK, OSCCTRL, OSC32KCTRL and SUPC.
// clang-format off
constexpr Block kBlocks[kBlockCount] = {
    // name        base        span   line   bus         bit  channel
    {"PM",         0x40000000, 0x400, 0,     Bus::kApbA, 0,   kNone},
    {"MCLK",       0x40000400, 0x28,  0,     Bus::kApbA, 1,   kNone},
    {"RSTC",       0x40000800, 0x400, kNone, Bus::kApbA, 2,   kNone},
    {"OSCCTRL",    0x40000C00, 0x400, 0,     Bus::kApbA, 3,   kNone},
    {"OSC32KCTRL", 0x40001000, 0x400, 0,     Bus::kApbA, 4,   kNone},
    {"SUPC",       0x40001400, 0x400, 0,     Bus::kApbA, 5,   kNone},
    {"GCLK",       0x40001800, 0x110, kNone, Bus::kApbA, 6,   kNone},
    {"WDT",        0x40001C00, 0x10,  1,     Bus::kApbA, 7,   kNone},
    {"PORT",       0x40002800, 0x80,  kNone, Bus::kApbA, 10,  kNone},
    {"NVMCTRL",    0x41004000, 0x24,  4,     Bus::kApbB, 2,   kNone},
    {"SERCOM1",    0x42000400, 0x40,  9,     Bus::kApbC, 1,   19},
    {"TC0",        0x42002000, 0x20,  17,    Bus::kApbC, 8,   27},
    {"SERCOM5",    0x43000400, 0x40,  13,    Bus::kApbD, 1,   24},
    {"SysTick",    0xE000E010, 0x10,  kNone, Bus::kNone, 0,   kNone},
    {"NVIC",       0xE000E100, 0x320, kNone, Bus::kNone, 0,   kNone},
    {"SCB",        0xE000ED00, 0x40,  kNone, Bus::kNone, 0,   kNone},
};
// clang-format on

// The chip's peripheral interrupt lines by number, as the vector table holds them.
constexpr unsigned kIrqLines = 29;
constexpr const char* kIrqNames[kIrqLines] = {
    "SYSTEM",  "WDT",     "RTC",     "EIC",     "NVMCTRL", "DMAC",    "USB",  "EVSYS",
    "SERCOM0", "SERCOM1", "SERCOM2", "SERCOM3", "SERCOM4", "SERCOM5", "TCC0", "TCC1",
    "TCC2",    "TC0",     "TC1",     "IRQ19",   "IRQ20",   "TC4",     "ADC",  "AC",
    "DAC",     "PTC",     "AES",     "TRNG",    "IRQ28"};

constexpr const Block& block(Id id) {
  return kBlocks[id];
}
constexpr uint32_t base(Id id) {
  return kBlocks[id].base;
}
constexpr uint32_t span(Id id) {
  return kBlocks[id].span;
}
constexpr unsigned irq(Id id) {
  return static_cast<unsigned>(kBlocks[id].irq);
}
constexpr unsigned channel(Id id) {
  return static_cast<unsigned>(kBlocks[id].channel);
}
// The block's bit in its MCLK mask register.
constexpr uint32_t bus_mask(Id id) {
  return 1u << kBlocks[id].bus_bit;
}
// Offset of a bus's mask register in MCLK, and its name.
constexpr uint32_t mask_offset(Bus b) {
  return 0x14 + 4 * (static_cast<uint32_t>(b) - 1);
}
constexpr const char* mask_name(Bus b) {
  return b == Bus::kApbA   ? "APBAMASK"
         : b == Bus::kApbB ? "APBBMASK"
         : b == Bus::kApbC ? "APBCMASK"
         : b == Bus::kApbD ? "APBDMASK"
                           : "";
}
// The block whose APB slot (or, for the core's blocks, span) holds `address`; PORT for its
// IOBUS alias. kBlockCount for none.
constexpr Id slot_of(uint32_t address) {
  if (kIobus.holds(address)) {
    return PORT;
  }
  for (unsigned i = 0; i < kBlockCount; ++i) {
    const Block& b = kBlocks[i];
    const uint32_t size = b.bus == Bus::kNone ? b.span : kApbSlot;
    if (address - b.base < size) {
      return static_cast<Id>(i);
    }
  }
  return kBlockCount;
}

namespace detail {
constexpr bool same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
constexpr bool consistent() {
  for (unsigned i = 0; i < kBlockCount; ++i) {
    const Block& b = kBlocks[i];
    // A line of its own carries the block's name; line 0 is the shared SYSTEM line.
    if (b.irq > 0 && !same(kIrqNames[b.irq], b.name)) {
      return false;
    }
    if (b.irq >= static_cast<int>(kIrqLines) || b.span == 0 ||
        (b.bus != Bus::kNone && b.span > kApbSlot)) {
      return false;
    }
    for (unsigned j = 0; j < i; ++j) {  // no two blocks overlap
      if (kBlocks[j].base < b.base + b.span && b.base < kBlocks[j].base + kBlocks[j].span) {
        return false;
      }
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::consistent(), "the chip's table: lines, spans and overlaps");
static_assert(kBlocks[SCB].base == 0xE000ED00 && kPpb.holds(kBlocks[NVIC].base), "core blocks");

}  // namespace chip_map
}  // namespace board
