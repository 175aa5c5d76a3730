// Pins, millisecond time, the interrupt lock and flash access on the SAML21E17B.
#include "board/board.h"

#include <stdint.h>

#include "board/flash.h"
#include "board/interrupt_lock.h"
#include "board/pins.h"
#include "chip.h"

namespace {

using chip::kNoPin;
using chip::pa_of;

volatile uint32_t g_millis = 0;

}  // namespace

void pinMode(uint32_t pin, uint32_t mode) {
  using namespace chip;
  const uint8_t pa = pa_of(pin);
  if (pa == kNoPin || (PORT.PINCFG[pa] & PORT_PINCFG_PMUXEN) != 0) {
    return;  // unknown, or muxed to a peripheral
  }
  const uint32_t bit = 1u << pa;
  switch (mode) {
    case OUTPUT:
      // OUT untouched: re-applying the mode every pass must not change the level. INEN keeps
      // digitalRead meaningful on outputs.
      PORT.PINCFG[pa] = PORT_PINCFG_INEN;
      PORT.DIRSET = bit;
      break;
    case INPUT_PULLUP:
    case INPUT_PULLDOWN:
      // On an input with PULLEN, OUT chooses the direction of the pull.
      PORT.DIRCLR = bit;
      if (mode == INPUT_PULLUP) {
        PORT.OUTSET = bit;
      } else {
        PORT.OUTCLR = bit;
      }
      PORT.PINCFG[pa] = PORT_PINCFG_INEN | PORT_PINCFG_PULLEN;
      break;
    default:
      break;
  }
}

void digitalWrite(uint32_t pin, uint32_t level) {
  const uint8_t pa = pa_of(pin);
  if (pa == kNoPin) {
    return;
  }
  if (level != LOW) {
    chip::PORT.OUTSET = 1u << pa;
  } else {
    chip::PORT.OUTCLR = 1u << pa;
  }
}

int digitalRead(uint32_t pin) {
  const uint8_t pa = pa_of(pin);
  if (pa == kNoPin) {
    return 0;
  }
  return (chip::PORT.IN >> pa) & 1u;
}

uint32_t millis() {
  return g_millis;
}

extern "C" void SysTick_Handler() {
  g_millis = g_millis + 1;
}

namespace chip {

void systick_start() {
  SCB.SHPR3 =
      (SCB.SHPR3 & ~(0xFFu << SHPR3_SYSTICK_Pos)) | ((kSysTickPriority << 6) << SHPR3_SYSTICK_Pos);
  SYSTICK.RVR = kCpuHz / 1000 - 1;
  SYSTICK.CVR = 0;
  SYSTICK.CSR = SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE;
}

}  // namespace chip

InterruptLock::InterruptLock() {
  unsigned primask;
  asm volatile("mrs %0, primask" : "=r"(primask));
  asm volatile("cpsid i" ::: "memory");
  saved_ = primask;
}

InterruptLock::~InterruptLock() {
  asm volatile("msr primask, %0" ::"r"(saved_) : "memory");
}

namespace board {

uint32_t flash_address(const volatile void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

void flash_store_word(const volatile void* p, uint32_t word) {
  *static_cast<volatile uint32_t*>(const_cast<volatile void*>(p)) = word;
}

}  // namespace board

// The device never exits: static destructors need not be registered.
extern "C" int atexit(void (*)()) {
  return 0;
}
extern "C" [[noreturn]] void __cxa_pure_virtual() {
  for (;;) {
  }
}
