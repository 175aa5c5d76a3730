// Register blocks of the peripherals the firmware programs itself, by their datasheet names.
// On the chip each block is the memory-mapped peripheral (the linker places the symbols at the
// addresses of board/chip_map.h); on the PC it is backed by a peripheral model that reacts to
// every access. Interrupt lines, bus-clock bits and channels come from the chip's table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/chip_map.h"
#include "board/reg.h"  // Reg<T>: from the backend's include directory

namespace board {

// TC in 16-bit counter mode (COUNT16).
struct TcCount16 {
  Reg<uint32_t> CTRLA;  // 0x00
  Reg<uint8_t> CTRLBCLR;
  Reg<uint8_t> CTRLBSET;
  Reg<uint16_t> EVCTRL;
  Reg<uint8_t> INTENCLR;  // 0x08
  Reg<uint8_t> INTENSET;
  Reg<uint8_t> INTFLAG;
  Reg<uint8_t> STATUS;
  Reg<uint8_t> WAVE;  // 0x0C
  Reg<uint8_t> DRVCTRL;
  uint8_t reserved0e;
  Reg<uint8_t> DBGCTRL;
  Reg<uint32_t> SYNCBUSY;  // 0x10
  Reg<uint16_t> COUNT;     // 0x14
  uint8_t reserved16[6];
  Reg<uint16_t> CC[2];  // 0x1C
};
constexpr uint32_t TC_CTRLA_SWRST = 1u << 0;
constexpr uint32_t TC_CTRLA_ENABLE = 1u << 1;
constexpr uint32_t TC_CTRLA_PRESCALER_Pos = 8;
constexpr uint32_t TC_CTRLA_PRESCALER_Msk = 7u << TC_CTRLA_PRESCALER_Pos;
constexpr uint8_t TC_INT_MC0 = 1u << 4;
constexpr uint8_t TC_WAVE_WAVEGEN_MFRQ = 1;

struct Nvmctrl {
  Reg<uint16_t> CTRLA;  // 0x00
  uint8_t reserved02[2];
  Reg<uint32_t> CTRLB;    // 0x04
  Reg<uint32_t> PARAM;    // 0x08
  Reg<uint8_t> INTENCLR;  // 0x0C
  uint8_t reserved0d[3];
  Reg<uint8_t> INTENSET;  // 0x10
  uint8_t reserved11[3];
  Reg<uint8_t> INTFLAG;  // 0x14
  uint8_t reserved15[3];
  Reg<uint16_t> STATUS;  // 0x18
  uint8_t reserved1a[2];
  Reg<uint32_t> ADDR;  // 0x1C
  Reg<uint16_t> LOCK;  // 0x20
};
constexpr uint16_t NVMCTRL_CTRLA_CMDEX_KEY = 0xA500;
constexpr uint16_t NVMCTRL_CMD_ER = 0x02;   // erase row
constexpr uint16_t NVMCTRL_CMD_WP = 0x04;   // write page
constexpr uint16_t NVMCTRL_CMD_PBC = 0x44;  // page buffer clear
// The read-while-write section has commands of its own, and erasing or writing it does not
// hold the main array: the CPU goes on fetching from there meanwhile.
constexpr uint16_t NVMCTRL_CMD_RWWEEER = 0x1A;  // erase row in the RWW section
constexpr uint16_t NVMCTRL_CMD_RWWEEWP = 0x1C;  // write page in the RWW section
constexpr uint32_t NVMCTRL_RWW_BASE = chip_map::kRww.base;
constexpr uint32_t NVMCTRL_RWW_SIZE = chip_map::kRww.size;  // 64 pages of 64 bytes
constexpr uint32_t NVMCTRL_CTRLB_MANW = 1u << 7;
constexpr uint32_t NVMCTRL_CTRLB_RWS_Pos = 1;
constexpr uint8_t NVMCTRL_INTFLAG_READY = 1u << 0;
constexpr uint8_t NVMCTRL_INTFLAG_ERROR = 1u << 1;  // one of PROGE, LOCKE, NVME was set
constexpr uint16_t NVMCTRL_STATUS_LOAD = 1u << 1;   // the page buffer holds stores
constexpr uint16_t NVMCTRL_STATUS_PROGE = 1u << 2;  // a command refused
constexpr uint16_t NVMCTRL_STATUS_LOCKE = 1u << 3;  // an operation on a locked region
constexpr uint16_t NVMCTRL_STATUS_NVME = 1u << 4;   // the array reported a failure

// A flash byte address in the RWW section.
constexpr bool nvmctrl_in_rww(uint32_t address) {
  return address - NVMCTRL_RWW_BASE < NVMCTRL_RWW_SIZE;
}
// The erase-row and write-page commands for a flash byte address.
constexpr uint16_t nvmctrl_erase_command(uint32_t address) {
  return nvmctrl_in_rww(address) ? NVMCTRL_CMD_RWWEEER : NVMCTRL_CMD_ER;
}
constexpr uint16_t nvmctrl_write_command(uint32_t address) {
  return nvmctrl_in_rww(address) ? NVMCTRL_CMD_RWWEEWP : NVMCTRL_CMD_WP;
}

struct Wdt {
  Reg<uint8_t> CTRLA;  // 0x00
  Reg<uint8_t> CONFIG;
  Reg<uint8_t> EWCTRL;
  uint8_t reserved03;
  Reg<uint8_t> INTENCLR;  // 0x04
  Reg<uint8_t> INTENSET;
  Reg<uint8_t> INTFLAG;
  uint8_t reserved07;
  Reg<uint32_t> SYNCBUSY;  // 0x08
  Reg<uint8_t> CLEAR;      // 0x0C
};
constexpr uint8_t WDT_CTRLA_ENABLE = 1u << 1;
constexpr uint8_t WDT_CTRLA_WEN = 1u << 2;
constexpr uint8_t WDT_CTRLA_ALWAYSON = 1u << 7;
constexpr uint32_t WDT_SYNCBUSY_ENABLE = 1u << 1;
constexpr uint32_t WDT_SYNCBUSY_WEN = 1u << 2;
constexpr uint32_t WDT_SYNCBUSY_CLEAR = 1u << 4;
constexpr uint8_t WDT_INT_EW = 1u << 0;
constexpr uint8_t WDT_CLEAR_KEY = 0xA5;

struct Mclk {
  Reg<uint8_t> CTRLA;  // 0x00
  Reg<uint8_t> INTENCLR;
  Reg<uint8_t> INTENSET;
  Reg<uint8_t> INTFLAG;
  Reg<uint8_t> CPUDIV;  // 0x04
  uint8_t reserved05[11];
  Reg<uint32_t> AHBMASK;   // 0x10
  Reg<uint32_t> APBAMASK;  // 0x14
  Reg<uint32_t> APBBMASK;  // 0x18
  Reg<uint32_t> APBCMASK;  // 0x1C
  Reg<uint32_t> APBDMASK;  // 0x20
  Reg<uint32_t> APBEMASK;  // 0x24
};
constexpr uint32_t MCLK_APBAMASK_WDT = chip_map::bus_mask(chip_map::WDT);
constexpr uint32_t MCLK_APBCMASK_TC0 = chip_map::bus_mask(chip_map::TC0);

struct Gclk {
  Reg<uint8_t> CTRLA;  // 0x00
  uint8_t reserved01[3];
  Reg<uint32_t> SYNCBUSY;  // 0x04
  uint8_t reserved08[24];
  Reg<uint32_t> GENCTRL[9];  // 0x20
  uint8_t reserved44[60];
  Reg<uint32_t> PCHCTRL[36];  // 0x80
};
constexpr uint32_t GCLK_PCHCTRL_GEN_Msk = 0xF;
constexpr uint32_t GCLK_PCHCTRL_CHEN = 1u << 6;
constexpr unsigned GCLK_PCHCTRL_ID_TC0 = chip_map::channel(chip_map::TC0);  // shared with TC1

// Cortex-M0+ interrupt controller (NVIC in the chip's table).
struct Nvic {
  Reg<uint32_t> ISER;  // 0x000
  uint32_t reserved004[31];
  Reg<uint32_t> ICER;  // 0x080
  uint32_t reserved084[31];
  Reg<uint32_t> ISPR;  // 0x100
  uint32_t reserved104[31];
  Reg<uint32_t> ICPR;  // 0x180
  uint32_t reserved184[95];
  Reg<uint32_t> IPR[8];  // 0x300; two priority bits per line, bits 7:6 of each byte
};

// Interrupt lines of the chip used by the firmware.
constexpr unsigned WDT_IRQn = chip_map::irq(chip_map::WDT);
constexpr unsigned NVMCTRL_IRQn = chip_map::irq(chip_map::NVMCTRL);
constexpr unsigned TC0_IRQn = chip_map::irq(chip_map::TC0);

// Sets the priority of an interrupt line (0 highest .. 3 lowest) by read-modify-write of IPR.
inline void nvic_set_priority(Nvic& nvic, unsigned irq, unsigned priority) {
  const unsigned shift = (irq % 4u) * 8u;
  const uint32_t v = nvic.IPR[irq / 4u];
  nvic.IPR[irq / 4u] = (v & ~(0xFFu << shift)) | (((priority & 3u) << 6) << shift);
}

static_assert(offsetof(TcCount16, INTFLAG) == 0x0A, "TC INTFLAG");
static_assert(offsetof(TcCount16, WAVE) == 0x0C, "TC WAVE");
static_assert(offsetof(TcCount16, SYNCBUSY) == 0x10, "TC SYNCBUSY");
static_assert(offsetof(TcCount16, COUNT) == 0x14, "TC COUNT");
static_assert(offsetof(TcCount16, CC) == 0x1C, "TC CC0");
static_assert(offsetof(Nvmctrl, CTRLB) == 0x04, "NVMCTRL CTRLB");
static_assert(offsetof(Nvmctrl, PARAM) == 0x08, "NVMCTRL PARAM");
static_assert(offsetof(Nvmctrl, INTFLAG) == 0x14, "NVMCTRL INTFLAG");
static_assert(offsetof(Nvmctrl, STATUS) == 0x18, "NVMCTRL STATUS");
static_assert(offsetof(Nvmctrl, ADDR) == 0x1C, "NVMCTRL ADDR");
static_assert(offsetof(Wdt, INTFLAG) == 0x06, "WDT INTFLAG");
static_assert(offsetof(Wdt, SYNCBUSY) == 0x08, "WDT SYNCBUSY");
static_assert(offsetof(Wdt, CLEAR) == 0x0C, "WDT CLEAR");
static_assert(offsetof(Mclk, CPUDIV) == 0x04, "MCLK CPUDIV");
static_assert(offsetof(Mclk, APBAMASK) == 0x14, "MCLK APBAMASK");
static_assert(offsetof(Mclk, APBDMASK) == 0x20, "MCLK APBDMASK");
static_assert(offsetof(Gclk, SYNCBUSY) == 0x04, "GCLK SYNCBUSY");
static_assert(offsetof(Gclk, GENCTRL) == 0x20, "GCLK GENCTRL");
static_assert(offsetof(Gclk, PCHCTRL) == 0x80, "GCLK PCHCTRL");
static_assert(offsetof(Nvic, ICER) == 0x080, "NVIC ICER");
static_assert(offsetof(Nvic, ICPR) == 0x180, "NVIC ICPR");
static_assert(offsetof(Nvic, IPR) == 0x300, "NVIC IPR");
// The blocks fit the spans the chip's table gives them.
static_assert(sizeof(TcCount16) == chip_map::span(chip_map::TC0), "TC0 span");
static_assert(sizeof(Nvmctrl) == chip_map::span(chip_map::NVMCTRL), "NVMCTRL span");
static_assert(sizeof(Wdt) == chip_map::span(chip_map::WDT), "WDT span");
static_assert(sizeof(Mclk) == chip_map::span(chip_map::MCLK), "MCLK span");
static_assert(sizeof(Gclk) == chip_map::span(chip_map::GCLK), "GCLK span");
static_assert(sizeof(Nvic) == chip_map::span(chip_map::NVIC), "NVIC span");
static_assert(offsetof(Mclk, APBAMASK) == chip_map::mask_offset(chip_map::Bus::kApbA) &&
                  offsetof(Mclk, APBDMASK) == chip_map::mask_offset(chip_map::Bus::kApbD),
              "MCLK masks by bus");

}  // namespace board

// The blocks themselves. In the global namespace so that the chip's linker script can give
// each symbol its peripheral address.
extern board::TcCount16 TC0;
extern board::Nvmctrl NVMCTRL;
extern board::Wdt WDT;
extern board::Mclk MCLK;
extern board::Gclk GCLK;
extern board::Nvic NVIC;

// Interrupt entries the firmware provides.
extern "C" void TC0_Handler();
extern "C" void WDT_Handler();
extern "C" void NVMCTRL_Handler();
