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

// Everything without a handler of its own stops here; the watchdog then restarts the chip.
extern "C" void Default_Handler() {
  for (;;) {
  }
}

extern "C" [[noreturn]] void Reset_Handler();

#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
extern "C" {
void NMI_Handler() WEAK_DEFAULT;
void HardFault_Handler() WEAK_DEFAULT;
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

// CPU and generator 0 from 4 MHz to 8 MHz. OSC16M may change frequency only while it is off,
// and generator 0 runs from it, so generator 0 waits on the 32 kHz oscillator meanwhile.
void clocks_start() {
  using namespace chip;
  // More wait states before a faster clock, never after.
  NVMCTRL.CTRLB = (NVMCTRL.CTRLB & ~NVMCTRL_CTRLB_RWS_Msk) |
                  (kFlashWaitStates8MHz << board::NVMCTRL_CTRLB_RWS_Pos);
  // 8 MHz stays below the 12 MHz limit of performance level 0, which the chip starts in.
  GCLK.GENCTRL[0] = GCLK_GENCTRL_SRC_OSCULP32K | GCLK_GENCTRL_GENEN;
  while ((GCLK.SYNCBUSY & GCLK_SYNCBUSY_GENCTRL0) != 0) {
  }
  OSCCTRL.OSC16MCTRL = static_cast<uint8_t>(OSCCTRL.OSC16MCTRL & ~OSCCTRL_OSC16MCTRL_ENABLE);
  while ((OSCCTRL.STATUS & OSCCTRL_STATUS_OSC16MRDY) != 0) {
  }
  // ONDEMAND off: the oscillator runs all the time.
  OSCCTRL.OSC16MCTRL = OSCCTRL_OSC16MCTRL_FSEL_8MHZ | OSCCTRL_OSC16MCTRL_ENABLE;
  while ((OSCCTRL.STATUS & OSCCTRL_STATUS_OSC16MRDY) == 0) {
  }
  GCLK.GENCTRL[0] = GCLK_GENCTRL_SRC_OSC16M | GCLK_GENCTRL_GENEN;
  while ((GCLK.SYNCBUSY & GCLK_SYNCBUSY_GENCTRL0) != 0) {
  }
  MCLK.CPUDIV = MCLK_CPUDIV_DIV1;
  // On at reset, but the pins and the firmware's millisecond timer depend on them.
  MCLK.APBAMASK |= MCLK_APBAMASK_PORT;
  MCLK.APBCMASK |= board::MCLK_APBCMASK_TC0;
}

}  // namespace

extern "C" [[noreturn]] void Reset_Handler() {
  for (uint32_t *src = __data_load, *dst = __data_start; dst < __data_end;) {
    *dst++ = *src++;
  }
  for (uint32_t* p = __bss_start; p < __bss_end;) {
    *p++ = 0;
  }
  // A bootloader may have left its own table in force.
  chip::SCB.VTOR = reinterpret_cast<uint32_t>(&__vectors);

  clocks_start();
  chip::systick_start();
  asm volatile("cpsie i" ::: "memory");  // a bootloader may jump here with them masked

  for (void (**f)() = __preinit_array_start; f < __preinit_array_end; ++f) {
    (*f)();
  }
  for (void (**f)() = __init_array_start; f < __init_array_end; ++f) {
    (*f)();
  }

  // 1 ms, counted in cycles on the running SysTick (a millis() edge would give 1 to 2 ms).
  chip::wait_countdown([] { return chip::SYSTICK.CVR + 0u; }, chip::SYSTICK.RVR + 1u,
                       chip::kCpuHz / 1000);

  setup();
  for (;;) {
    loop();
  }
}
