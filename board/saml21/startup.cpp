// Reset entry, vector table and clock start of the SAML21E17B.
#include <stdint.h>

#include "board/board.h"
#include "chip.h"
#include "countdown.h"

// From impacto.ld.
extern "C" {
extern uint32_t __stack_top[];
extern uint32_t __data_load[];
extern uint32_t __data_start[];
extern uint32_t __data_end[];
extern uint32_t __bss_start[];
extern uint32_t __bss_end[];
extern void (*__preinit_array_start[])();
extern void (*__preinit_array_end[])();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
}

namespace chip {
void systick_start();
}

namespace {

// A fault, or an interrupt nobody expects: restart the chip now. Before setup() starts the
// watchdog nothing else would ever restart it.
[[noreturn]] void system_reset() {
  asm volatile("dsb" ::: "memory");
  chip::SCB.AIRCR = chip::SCB_AIRCR_VECTKEY | chip::SCB_AIRCR_SYSRESETREQ;
  asm volatile("dsb" ::: "memory");
  for (;;) {
  }
}

}  // namespace

extern "C" void Default_Handler() {
  system_reset();
}

// A symbol of its own, so that a debugger (or the emulator) tells a fault from a stray
// interrupt.
extern "C" void HardFault_Handler() {
  system_reset();
}

extern "C" [[noreturn]] void Reset_Handler();

#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
extern "C" {
void NMI_Handler() WEAK_DEFAULT;
void SVC_Handler() WEAK_DEFAULT;
void PendSV_Handler() WEAK_DEFAULT;
void SysTick_Handler() WEAK_DEFAULT;
void SYSTEM_Handler() WEAK_DEFAULT;
void WDT_Handler() WEAK_DEFAULT;
void RTC_Handler() WEAK_DEFAULT;
void EIC_Handler() WEAK_DEFAULT;
void NVMCTRL_Handler() WEAK_DEFAULT;
void DMAC_Handler() WEAK_DEFAULT;
void USB_Handler() WEAK_DEFAULT;
void EVSYS_Handler() WEAK_DEFAULT;
void SERCOM0_Handler() WEAK_DEFAULT;
void SERCOM1_Handler() WEAK_DEFAULT;
void SERCOM2_Handler() WEAK_DEFAULT;
void SERCOM3_Handler() WEAK_DEFAULT;
void SERCOM4_Handler() WEAK_DEFAULT;
void SERCOM5_Handler() WEAK_DEFAULT;
void TCC0_Handler() WEAK_DEFAULT;
void TCC1_Handler() WEAK_DEFAULT;
void TCC2_Handler() WEAK_DEFAULT;
void TC0_Handler() WEAK_DEFAULT;
void TC1_Handler() WEAK_DEFAULT;
void TC4_Handler() WEAK_DEFAULT;
void ADC_Handler() WEAK_DEFAULT;
void AC_Handler() WEAK_DEFAULT;
void DAC_Handler() WEAK_DEFAULT;
void PTC_Handler() WEAK_DEFAULT;
void AES_Handler() WEAK_DEFAULT;
void TRNG_Handler() WEAK_DEFAULT;
}

namespace {

using Handler = void (*)();

struct VectorTable {
  uint32_t* stack_top;
  Handler core[15];
  Handler irq[29];
};
static_assert(sizeof(VectorTable) == 45 * 4, "16 core words and 29 interrupt lines");

}  // namespace

// Placed first in flash by impacto.ld.
extern "C" __attribute__((section(".vectors"), used)) const VectorTable __vectors = {
    __stack_top,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        nullptr,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
    },
    {
        SYSTEM_Handler,   // 0: MCLK, OSCCTRL, OSC32KCTRL, PM, SUPC
        WDT_Handler,      // 1
        RTC_Handler,      // 2
        EIC_Handler,      // 3
        NVMCTRL_Handler,  // 4
        DMAC_Handler,     // 5
        USB_Handler,      // 6
        EVSYS_Handler,    // 7
        SERCOM0_Handler,  // 8
        SERCOM1_Handler,  // 9
        SERCOM2_Handler,  // 10
        SERCOM3_Handler,  // 11
        SERCOM4_Handler,  // 12
        SERCOM5_Handler,  // 13
        TCC0_Handler,     // 14
        TCC1_Handler,     // 15
        TCC2_Handler,     // 16
        TC0_Handler,      // 17
        TC1_Handler,      // 18
        Default_Handler,  // 19: TC2, J packages only
        Default_Handler,  // 20: TC3, J packages only
        TC4_Handler,      // 21
        ADC_Handler,      // 22
        AC_Handler,       // 23
        DAC_Handler,      // 24
        PTC_Handler,      // 25
        AES_Handler,      // 26
        TRNG_Handler,     // 27
        Default_Handler,  // 28: reserved
    },
};

namespace {

using namespace chip;

// Set when the crystal clock was built in but did not start; the console says so.
bool g_crystal_failed = false;

// Set when a bootloader left the watchdog locked on (ALWAYSON) in normal mode: every wait
// before setup() then clears it.
bool g_watchdog_kept_alive = false;

// A bootloader may leave the watchdog running, with a period shorter than the waits below (the
// crystal's alone may take 2 s), so that the chip would reset before setup() ever starts it.
// Switched off, it is out of the way whatever its period and window, and setup() starts it
// afresh from a known state. Only ALWAYSON keeps it on: then it is cleared from here until
// setup() (true is returned). Locked on in window mode it is left alone: a clear placed
// without knowing when the bootloader last cleared may fall into the closed window, and the
// main cycle's kick in every pass would do so anyway.
bool watchdog_take_over() {
  MCLK.APBAMASK |= board::MCLK_APBAMASK_WDT;  // a bootloader may have stopped its bus clock
  const uint8_t ctrla = WDT.CTRLA;
  if ((ctrla & board::WDT_CTRLA_ALWAYSON) != 0) {
    return (ctrla & board::WDT_CTRLA_WEN) == 0;
  }
  if ((ctrla & board::WDT_CTRLA_ENABLE) != 0) {
    WDT.CTRLA = static_cast<uint8_t>(ctrla & ~board::WDT_CTRLA_ENABLE);
    while ((WDT.SYNCBUSY & board::WDT_SYNCBUSY_ENABLE) != 0) {
    }
  }
  return false;
}

// Called between the steps of the start-up and in its long waits; the longest stretch without
// a call is the OSC16M switch at 32 kHz (about 10 ms), below any period the firmware itself
// lives with (one pass of the main cycle that reads the accelerometer takes 12 ms).
void watchdog_keep_alive() {
  if (g_watchdog_kept_alive && (WDT.SYNCBUSY & board::WDT_SYNCBUSY_CLEAR) == 0) {
    WDT.CLEAR = board::WDT_CLEAR_KEY;
  }
}

void set_wait_states(uint32_t rws) {
  NVMCTRL.CTRLB = (NVMCTRL.CTRLB & ~NVMCTRL_CTRLB_RWS_Msk) | (rws << board::NVMCTRL_CTRLB_RWS_Pos);
}

void gclk0_select(uint32_t genctrl) {
  GCLK.GENCTRL[0] = genctrl;
  while ((GCLK.SYNCBUSY & GCLK_SYNCBUSY_GENCTRL0) != 0) {
  }
}

// A bootloader may leave channels on, on any generator; a channel may be rewritten only while
// off. Channels locked by WRTLOCK cannot be touched at all.
void gclk_channels_off() {
  for (unsigned m = 0; m < kGclkChannels; ++m) {
    const uint32_t v = GCLK.PCHCTRL[m];
    if ((v & board::GCLK_PCHCTRL_CHEN) != 0 && (v & GCLK_PCHCTRL_WRTLOCK) == 0) {
      GCLK.PCHCTRL[m] = v & ~board::GCLK_PCHCTRL_CHEN;
      while ((GCLK.PCHCTRL[m] & board::GCLK_PCHCTRL_CHEN) != 0) {
      }
    }
  }
}

#if IMPACT_CLOCK_XOSC32K
// FDPLL96M at 32.768 kHz x (1952 + 1 + 2/16) = 64 MHz exactly; generator 0 divides by 8. The
// DFLL48M could give only 1465 x 32.768 kHz / 6 (+0.011 %).
constexpr uint32_t kDpllLdr = 1952;
constexpr uint32_t kDpllLdrFrac = 2;
constexpr uint32_t kDpllGclkDiv = 8;
static_assert(32768ull * (16 * (kDpllLdr + 1) + kDpllLdrFrac) / 16 / kDpllGclkDiv == kCpuHz,
              "the crystal clock is exactly the CPU clock");
// A 32 kHz crystal starts within a second or so; this bounds the wait for one that never does.
constexpr uint32_t kCrystalTimeoutMs = 2000;
// Lock takes a few reference periods; far longer means the reference is gone.
constexpr uint32_t kDpllLockTimeoutMs = 50;
// The fact sheet gives no oscillator limits per performance level: PL2 allows every clock of
// the chip, so the DPLL runs in PL2 (more supply current than PL0).
constexpr bool kDpllNeedsPl2 = true;

// Milliseconds counted on SysTick (CPU clock, no interrupt) while waiting for `ready`.
template <typename Ready>
bool wait_ms(uint32_t limit, Ready ready) {
  SYSTICK.CSR = 0;
  SYSTICK.RVR = kCpuHz / 1000 - 1;
  SYSTICK.CVR = 0;
  SYSTICK.CSR = SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE;
  uint32_t ms = 0;
  while (!ready()) {
    watchdog_keep_alive();
    if ((SYSTICK.CSR & SYST_CSR_COUNTFLAG) != 0 && ++ms >= limit) {
      SYSTICK.CSR = 0;
      return false;
    }
  }
  SYSTICK.CSR = 0;
  return true;
}

void dpll_off() {
  OSCCTRL.DPLLCTRLA = 0;
  while ((OSCCTRL.DPLLSYNCBUSY & OSCCTRL_DPLLSYNCBUSY_ENABLE) != 0) {
  }
}

void xosc32k_off() {
  // The set-up bits may change only while the oscillator is off, so ENABLE goes alone.
  OSC32KCTRL.XOSC32K = OSC32KCTRL.XOSC32K & ~OSC32KCTRL_XOSC32K_ENABLE;
}

// Generator 0 from the crystal through the DPLL, from OSC16M at 8 MHz. False, with the crystal
// and the DPLL off again, when either does not come up in time.
bool crystal_clock_start() {
  constexpr uint16_t kCrystal = OSC32KCTRL_XOSC32K_XTALEN | OSC32KCTRL_XOSC32K_EN32K;
  constexpr uint16_t kRunning = kCrystal | OSC32KCTRL_XOSC32K_ENABLE;
  // A bootloader's crystal, running as needed (always on, to the clocks), is kept: starting it
  // again would cost its whole start-up time.
  if ((OSC32KCTRL.XOSC32K & (kRunning | OSC32KCTRL_XOSC32K_ONDEMAND)) != kRunning) {
    xosc32k_off();
    OSC32KCTRL.XOSC32K =
        kCrystal | static_cast<uint16_t>(kXosc32kStartup << OSC32KCTRL_XOSC32K_STARTUP_Pos);
    OSC32KCTRL.XOSC32K = OSC32KCTRL.XOSC32K | OSC32KCTRL_XOSC32K_ENABLE;
  }
  if (!wait_ms(kCrystalTimeoutMs,
               [] { return (OSC32KCTRL.STATUS & OSC32KCTRL_STATUS_XOSC32KRDY) != 0; })) {
    xosc32k_off();
    return false;
  }
  if (kDpllNeedsPl2 && (PM.PLCFG & PM_PLCFG_PLSEL_Msk) != PM_PLCFG_PLSEL_PL2) {
    PM.INTFLAG = PM_INTFLAG_PLRDY;
    PM.PLCFG = PM_PLCFG_PLSEL_PL2;
    while ((PM.INTFLAG & PM_INTFLAG_PLRDY) == 0) {
    }
  }
  dpll_off();  // a bootloader's DPLL: ratio and reference may change only while it is off
  OSCCTRL.DPLLCTRLB = OSCCTRL_DPLLCTRLB_REFCLK_XOSC32K;
  OSCCTRL.DPLLRATIO = kDpllLdr | (kDpllLdrFrac << OSCCTRL_DPLLRATIO_LDRFRAC_Pos);
  while ((OSCCTRL.DPLLSYNCBUSY & OSCCTRL_DPLLSYNCBUSY_DPLLRATIO) != 0) {
  }
  OSCCTRL.DPLLPRESC = 0;
  OSCCTRL.DPLLCTRLA = OSCCTRL_DPLLCTRLA_ENABLE;
  while ((OSCCTRL.DPLLSYNCBUSY & OSCCTRL_DPLLSYNCBUSY_ENABLE) != 0) {
  }
  constexpr uint8_t kLocked = OSCCTRL_DPLLSTATUS_LOCK | OSCCTRL_DPLLSTATUS_CLKRDY;
  if (!wait_ms(kDpllLockTimeoutMs, [] { return (OSCCTRL.DPLLSTATUS & kLocked) == kLocked; })) {
    dpll_off();
    xosc32k_off();
    return false;
  }
  gclk0_select(GCLK_GENCTRL_SRC_DPLL96M | GCLK_GENCTRL_GENEN |
               (kDpllGclkDiv << GCLK_GENCTRL_DIV_Pos));
  return true;
}
#endif

// CPU and generator 0 at 8 MHz, from reset (4 MHz) or from whatever a bootloader left. OSC16M
// may change frequency only while it is off, and generator 0 may run from it, so generator 0
// waits on the 32 kHz oscillator meanwhile.
void clocks_start() {
  // More wait states before a faster clock, never after: the bootloader's may be 48 MHz.
  set_wait_states(kFlashWaitStatesMax);
  gclk_channels_off();
  gclk0_select(GCLK_GENCTRL_SRC_OSCULP32K | GCLK_GENCTRL_GENEN);
  MCLK.CPUDIV = MCLK_CPUDIV_DIV1;
  // 8 MHz stays below the 12 MHz limit of performance level 0, which the chip starts in (a
  // bootloader's level is kept: any level allows 8 MHz).
  OSCCTRL.OSC16MCTRL = static_cast<uint8_t>(OSCCTRL.OSC16MCTRL & ~OSCCTRL_OSC16MCTRL_ENABLE);
  while ((OSCCTRL.STATUS & OSCCTRL_STATUS_OSC16MRDY) != 0) {
  }
  // ONDEMAND off: the oscillator runs all the time.
  OSCCTRL.OSC16MCTRL = OSCCTRL_OSC16MCTRL_FSEL_8MHZ | OSCCTRL_OSC16MCTRL_ENABLE;
  while ((OSCCTRL.STATUS & OSCCTRL_STATUS_OSC16MRDY) == 0) {
  }
  gclk0_select(GCLK_GENCTRL_SRC_OSC16M | GCLK_GENCTRL_GENEN);
#if IMPACT_CLOCK_XOSC32K
  // OSC16M stays on: it is the clock again whenever the crystal fails to start.
  g_crystal_failed = !crystal_clock_start();
#endif
  set_wait_states(kFlashWaitStates8MHz);
  watchdog_keep_alive();
  // On at reset, but the pins and the firmware's millisecond timer depend on them.
  MCLK.APBAMASK |= MCLK_APBAMASK_PORT;
  MCLK.APBCMASK |= board::MCLK_APBCMASK_TC0;
}

// Nothing a bootloader left running may interrupt before the firmware has set it up: SysTick
// stopped, every line off and nothing pending.
void interrupts_quiet() {
  SYSTICK.CSR = 0;
  NVIC.ICER = kAllIrqLines;
  NVIC.ICPR = kAllIrqLines;
  SCB.ICSR = SCB_ICSR_PENDSTCLR | SCB_ICSR_PENDSVCLR;
}

#if IMPACT_EARLY_FAULT_TEST
// Test build only: the first start after power-on faults before setup(), the start after the
// reset goes on. The mark lies just past .bss, which nothing clears, deep in the stack's room,
// which the start-up code's shallow stack does not reach.
void early_fault_once() {
  constexpr uint32_t kFaulted = 0xFA017ED0u;
  volatile uint32_t* mark = __bss_end;
  if (*mark != kFaulted) {
    *mark = kFaulted;
    asm volatile("udf #0" ::: "memory");
  }
}
#endif

}  // namespace

// The stack pointer first, from the image's own vector table: a bootloader may jump here with
// its own stack in force, anywhere in RAM. Nothing in this function may use the stack before
// the load, hence bare instructions.
extern "C" __attribute__((naked, noreturn)) void Reset_Handler() {
  asm volatile(
      "ldr r0, =__vectors\n"
      "ldr r0, [r0]\n"
      "msr msp, r0\n"
      "bl image_start\n"
      ".ltorg\n");
}

extern "C" [[noreturn]] __attribute__((used)) void image_start() {
  // A bootloader may jump here with interrupts on and its own table in force.
  asm volatile("cpsid i" ::: "memory");
  chip::SCB.VTOR = reinterpret_cast<uint32_t>(&__vectors);
  interrupts_quiet();
  const bool keep_alive = watchdog_take_over();
  for (uint32_t *src = __data_load, *dst = __data_start; dst < __data_end;) {
    *dst++ = *src++;
  }
  for (uint32_t* p = __bss_start; p < __bss_end;) {
    *p++ = 0;
  }
  g_watchdog_kept_alive = keep_alive;
  watchdog_keep_alive();

  clocks_start();
  chip::systick_start();
  asm volatile("cpsie i" ::: "memory");
#if IMPACT_EARLY_FAULT_TEST
  early_fault_once();
#endif

  for (void (**f)() = __preinit_array_start; f < __preinit_array_end; ++f) {
    (*f)();
  }
  for (void (**f)() = __init_array_start; f < __init_array_end; ++f) {
    (*f)();
  }

  watchdog_keep_alive();
  // 1 ms, counted in cycles on the running SysTick (a millis() edge would give 1 to 2 ms).
  chip::wait_countdown([] { return chip::SYSTICK.CVR + 0u; }, chip::SYSTICK.RVR + 1u,
                       chip::kCpuHz / 1000);

  setup();
  if (g_crystal_failed) {
    Serial1.println("Cristal de 32 kHz no arranca: reloj interno");
  }
  for (;;) {
    loop();
  }
}
