// Serial1 on SERCOM1: TX on PA18 (PAD2), RX on PA19 (PAD3), both function C. The interrupt
// fills the receive ring and drains the transmit ring; the print layer lives in board/common.
#include <stdint.h>

#include "board/board.h"
#include "chip.h"

namespace {

chip::SercomUsart& usart() {
  return chip::SERCOM1;
}

bool g_enabled = false;

constexpr uint32_t kGclkHz = chip::kCpuHz;  // generator 0

// BAUD = 65536 * (1 - 16 * baud / f_ref), rounded; 65536 * 16 / 8 MHz reduces to 2048 / 15625.
static_assert(kGclkHz == 8000000, "the reduced fraction below assumes an 8 MHz reference");
uint16_t baud_register(uint32_t baud) {
  const uint32_t sub = (baud * 2048u + 15625u / 2) / 15625u;
  return static_cast<uint16_t>(65536u - sub);
}

// One step of the transmitter: the next queued byte into DATA, or DRE off when none is left.
void tx_step() {
  chip::SercomUsart& u = usart();
  const int b = Serial1.tx.pop();
  if (b < 0) {
    u.INTENCLR = chip::USART_INT_DRE;
  } else {
    u.DATA = static_cast<uint16_t>(b);
  }
}

}  // namespace

Uart Serial1;

void Uart::begin(uint32_t baud) {
  using namespace chip;
  SercomUsart& u = usart();
  MCLK.APBCMASK |= MCLK_APBCMASK_SERCOM1;
  GCLK.PCHCTRL[GCLK_PCHCTRL_ID_SERCOM1_CORE] = board::GCLK_PCHCTRL_CHEN;  // generator 0
  while ((GCLK.PCHCTRL[GCLK_PCHCTRL_ID_SERCOM1_CORE] & board::GCLK_PCHCTRL_CHEN) == 0) {
  }

  u.CTRLA = SERCOM_CTRLA_SWRST;
  while ((u.SYNCBUSY & SERCOM_SYNCBUSY_SWRST) != 0) {
  }
  rx.clear();
  tx.clear();
  u.CTRLA = USART_CTRLA_PA18_PA19;
  u.CTRLB = USART_CTRLB_TXEN | USART_CTRLB_RXEN;
  while ((u.SYNCBUSY & USART_SYNCBUSY_CTRLB) != 0) {
  }
  u.BAUD = baud_register(baud);
  u.INTENSET = USART_INT_RXC;

  // PA18 even, PA19 odd: both halves of PMUX[9]. No pull: a SERCOM pin could only get a
  // pull-down, which would hold an unconnected RX line in a break.
  PORT.PMUX[18 / 2] = PORT_PMUX_C | (PORT_PMUX_C << 4);
  PORT.PINCFG[18] = PORT_PINCFG_PMUXEN;
  PORT.PINCFG[19] = PORT_PINCFG_PMUXEN;

  board::nvic_set_priority(NVIC, SERCOM1_IRQn, kSercomPriority);
  nvic_enable(SERCOM1_IRQn);
  u.CTRLA = USART_CTRLA_PA18_PA19 | SERCOM_CTRLA_ENABLE;
  while ((u.SYNCBUSY & SERCOM_SYNCBUSY_ENABLE) != 0) {
  }
  g_enabled = true;
}

size_t Uart::write(uint8_t byte) {
  if (!g_enabled) {
    return 1;  // nothing would ever drain the ring
  }
  while (!tx.push(byte)) {
    // With the interrupt held off (lock or handler) the ring would never drain: feed the
    // transmitter from here.
    if (chip::interrupts_blocked() && (usart().INTFLAG & chip::USART_INT_DRE) != 0) {
      tx_step();
    }
  }
  usart().INTENSET = chip::USART_INT_DRE;
  return 1;
}

extern "C" void SERCOM1_Handler() {
  using namespace chip;
  SercomUsart& u = usart();
  const uint8_t flags = u.INTFLAG;
  if ((flags & USART_INT_RXC) != 0) {
    const uint16_t status = u.STATUS;
    const uint8_t b = static_cast<uint8_t>(u.DATA);
    const uint16_t errors = status & (USART_STATUS_PERR | USART_STATUS_FERR | USART_STATUS_BUFOVF);
    if (errors != 0) {
      u.STATUS = errors;
    }
    // Kept even with a framing or parity error: the frame check rejects a damaged frame,
    // and the PC board hands the firmware the same bytes. After an overrun the byte itself
    // is good, only an earlier one was lost.
    Serial1.rx.push(b);  // lost when the ring is full
  }
  if ((flags & USART_INT_ERROR) != 0) {
    u.INTFLAG = USART_INT_ERROR;
  }
  if ((flags & USART_INT_DRE) != 0 && (u.INTENSET & USART_INT_DRE) != 0) {
    tx_step();
  }
}
