// Test build, never flashed: a stand-in for a bootloader below the application. It leaves the
// chip the way a real one may before it jumps to the application at 0x2000: CPU at 48 MHz from
// the crystal and the DPLL in PL2 with 3 flash wait states, generic clock channels on another
// generator, SysTick counting with its interrupt on, interrupt lines enabled and pending, and
// interrupts masked. Built without .data or .bss: it needs neither.
#include <stdint.h>

#include "chip.h"

namespace {

constexpr uint32_t kApplication = 0x2000;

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
  constexpr uint32_t kLines = (1u << SERCOM1_IRQn) | (1u << SERCOM5_IRQn) | (1u << 17);
  NVIC.ISER = kLines;
  NVIC.ISPR = kLines;
  SCB.ICSR = 1u << 26;  // PENDSTSET

  const uint32_t* app = reinterpret_cast<const uint32_t*>(kApplication);
  asm volatile(
      "msr msp, %0\n"
      "bx %1\n" ::"r"(app[0]),
      "r"(app[1])
      : "memory");
  __builtin_unreachable();
}
