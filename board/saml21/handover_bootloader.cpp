// Test build, never flashed: a stand-in for a bootloader below the application. It leaves the
// chip the way a real one may before it jumps to the application at 0x2000: CPU at 48 MHz from
// the crystal and the DPLL in PL2 with 3 flash wait states, generic clock channels on another
// generator, SysTick counting with its interrupt on, interrupt lines enabled and pending, and
// interrupts masked. Built without .data or .bss: it needs neither.
//
// Variants (definitions of the build):
//   HANDOVER_NO_CRYSTAL=1     the CPU stays on OSC16M at its reset 4 MHz; crystal and DPLL off
//   HANDOVER_WDT_PER=n        the watchdog left running in normal mode, period code n
//   HANDOVER_WDT_ALWAYSON=1   ... and locked on with ALWAYSON
//   HANDOVER_STACK=address    the jump keeps the bootloader's own stack pointer at `address`
#include <stdint.h>

#include "board/registers.h"
#include "chip.h"

#ifndef HANDOVER_NO_CRYSTAL
#define HANDOVER_NO_CRYSTAL 0
#endif
#ifndef HANDOVER_WDT_ALWAYSON
#define HANDOVER_WDT_ALWAYSON 0
#endif

namespace {

constexpr uint32_t kApplication = 0x2000;

#ifdef HANDOVER_WDT_PER
// Started last, right before the jump, so that only the application has to live with it.
void watchdog_leave_running() {
  MCLK.APBAMASK |= board::MCLK_APBAMASK_WDT;
  WDT.CONFIG = HANDOVER_WDT_PER;  // WINDOW = 0
  WDT.EWCTRL = 0;
  constexpr uint8_t kOn =
      board::WDT_CTRLA_ENABLE | (HANDOVER_WDT_ALWAYSON ? board::WDT_CTRLA_ALWAYSON : 0);
  WDT.CTRLA = kOn;
  while ((WDT.SYNCBUSY & board::WDT_SYNCBUSY_ENABLE) != 0) {
  }
}
#endif

// Never taken (interrupts stay masked); a vector must still point somewhere.
extern "C" void bootloader_idle() {
  for (;;) {
  }
}

}  // namespace

extern "C" [[noreturn]] void bootloader_reset();

extern "C" __attribute__((section(".vectors"), used)) void (*const bootloader_vectors[16])() = {
    reinterpret_cast<void (*)()>(0x20004000),
    bootloader_reset,
    bootloader_idle,
    bootloader_idle,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    bootloader_idle,
    nullptr,
    nullptr,
    bootloader_idle,
    bootloader_idle,
};

extern "C" [[noreturn]] void bootloader_reset() {
  using namespace chip;
  asm volatile("cpsid i" ::: "memory");
  NVMCTRL.CTRLB = (NVMCTRL.CTRLB & ~NVMCTRL_CTRLB_RWS_Msk) | (3u << board::NVMCTRL_CTRLB_RWS_Pos);
  PM.INTFLAG = PM_INTFLAG_PLRDY;
  PM.PLCFG = PM_PLCFG_PLSEL_PL2;
  while ((PM.INTFLAG & PM_INTFLAG_PLRDY) == 0) {
  }
#if !HANDOVER_NO_CRYSTAL
  OSC32KCTRL.XOSC32K = OSC32KCTRL_XOSC32K_XTALEN | OSC32KCTRL_XOSC32K_EN32K;
  OSC32KCTRL.XOSC32K = OSC32KCTRL.XOSC32K | OSC32KCTRL_XOSC32K_ENABLE;
  while ((OSC32KCTRL.STATUS & OSC32KCTRL_STATUS_XOSC32KRDY) == 0) {
  }
  // 32.768 kHz x (2928 + 1 + 11/16) = 96 MHz, halved by generator 0.
  OSCCTRL.DPLLCTRLB = OSCCTRL_DPLLCTRLB_REFCLK_XOSC32K;
  OSCCTRL.DPLLRATIO = 2928 | (11u << OSCCTRL_DPLLRATIO_LDRFRAC_Pos);
  OSCCTRL.DPLLCTRLA = OSCCTRL_DPLLCTRLA_ENABLE;
  constexpr uint8_t kLocked = OSCCTRL_DPLLSTATUS_LOCK | OSCCTRL_DPLLSTATUS_CLKRDY;
  while ((OSCCTRL.DPLLSTATUS & kLocked) != kLocked) {
  }
  GCLK.GENCTRL[0] = GCLK_GENCTRL_SRC_DPLL96M | GCLK_GENCTRL_GENEN | (2u << GCLK_GENCTRL_DIV_Pos);
  while ((GCLK.SYNCBUSY & GCLK_SYNCBUSY_GENCTRL0) != 0) {
  }
#endif
  // Generator 1 from OSC16M at its reset 4 MHz, feeding the serial ports' channels.
  GCLK.GENCTRL[1] = GCLK_GENCTRL_SRC_OSC16M | GCLK_GENCTRL_GENEN;
  while ((GCLK.SYNCBUSY & (GCLK_SYNCBUSY_GENCTRL0 << 1)) != 0) {
  }
  GCLK.PCHCTRL[GCLK_PCHCTRL_ID_SERCOM1_CORE] = board::GCLK_PCHCTRL_CHEN | 1u;
  GCLK.PCHCTRL[GCLK_PCHCTRL_ID_SERCOM5_CORE] = board::GCLK_PCHCTRL_CHEN | 1u;
  GCLK.PCHCTRL[board::GCLK_PCHCTRL_ID_TC0] = board::GCLK_PCHCTRL_CHEN | 0u;
  SYSTICK.RVR = 48000 - 1;
  SYSTICK.CVR = 0;
  SYSTICK.CSR = SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE;
  constexpr uint32_t kLines = (1u << SERCOM1_IRQn) | (1u << SERCOM5_IRQn) | (1u << board::TC0_IRQn);
  NVIC.ISER = kLines;
  NVIC.ISPR = kLines;
  SCB.ICSR = 1u << 26;  // PENDSTSET
#ifdef HANDOVER_WDT_PER
  watchdog_leave_running();
#endif

  const uint32_t* app = reinterpret_cast<const uint32_t*>(kApplication);
#ifdef HANDOVER_STACK
  // Some bootloaders jump with their own stack still in force.
  const uint32_t stack = HANDOVER_STACK;
#else
  const uint32_t stack = app[0];
#endif
  asm volatile(
      "msr msp, %0\n"
      "bx %1\n" ::"r"(stack),
      "r"(app[1])
      : "memory");
  __builtin_unreachable();
}
