// The chip code's own choices (clock, baud settings, priorities) and the register blocks it
// programs beyond the firmware's, as symbols that impacto.ld places at each peripheral's
// address. The layouts and bits are board/chip_registers.h, shared with the models.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/chip_registers.h"

namespace chip {

constexpr uint32_t kCpuHz = 8000000;

// STARTUP = 1: 4096 crystal cycles (125 ms) of settling before XOSC32KRDY.
constexpr uint16_t kXosc32kStartup = 1;

// Read wait states at 8 MHz in PL0. Only the low-power app note's rule (0 WS below 7.5 MHz)
// was found, not the data sheet's full table; one wait state is safe up to the PL0 limit of
// 12 MHz and costs only speed.
constexpr uint32_t kFlashWaitStates8MHz = 1;

// Whatever clock a bootloader left running: the largest value of the 4-bit field. The data
// sheet's table for 48 MHz was not found; no clock of this chip needs more.
constexpr uint32_t kFlashWaitStatesMax = 15;

// MODE = 1 (internal clock), TXPO = 1 (TX on PAD2), RXPO = 3 (RX on PAD3), DORD = 1 (LSB
// first), 16x arithmetic sampling, no parity.
constexpr uint32_t USART_CTRLA_PA18_PA19 = 0x40310004;

// MODE = 5 (I2C master), SDAHOLD = 2 (about 450 ns), standard speed, no time-outs.
constexpr uint32_t I2CM_CTRLA_MASTER = 0x00200014;

// SCL of 100 kHz at 8 MHz with BAUDLOW = 0: BAUD = (8 MHz / 100 kHz - 10 - 8 MHz * t_rise) / 2
// with t_rise = 300 ns gives 33.8, so 34 (about 99.5 kHz). The rise time is an assumption about
// the board's pull-ups and the bus load, not a measured value.
constexpr uint32_t kI2cBaud100kHz = 34;

// Interrupt lines and priorities (0 highest .. 3 lowest). TC0 (1) and the watchdog (3) are set
// by the firmware itself.
constexpr unsigned kIrqLines = board::chip_map::kIrqLines;
constexpr uint32_t kAllIrqLines = (1u << kIrqLines) - 1;
constexpr unsigned SERCOM1_IRQn = board::chip_map::irq(board::chip_map::SERCOM1);
constexpr unsigned SERCOM5_IRQn = board::chip_map::irq(board::chip_map::SERCOM5);
constexpr unsigned kSysTickPriority = 2;
constexpr unsigned kSercomPriority = 3;

inline void nvic_enable(unsigned irq) {
  NVIC.ISER = 1u << irq;
}

// True while an interrupt of the serial ports cannot run: interrupts masked, or already in a
// handler (every handler in use has a priority at least as high as theirs).
inline bool interrupts_blocked() {
  uint32_t primask;
  uint32_t ipsr;
  asm volatile("mrs %0, primask" : "=r"(primask));
  asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  return (primask & 1u) != 0 || ipsr != 0;
}

// C linkage keeps the symbol names plain for the linker script.
extern "C" {
extern Port PORT;
extern Oscctrl OSCCTRL;
extern Osc32kctrl OSC32KCTRL;
extern Pm PM;
extern SercomUsart SERCOM1;
extern SercomI2cm SERCOM5;
extern SysTickRegs SYSTICK;
extern Scb SCB;
}

}  // namespace chip
