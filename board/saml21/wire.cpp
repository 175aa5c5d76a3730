// Wire's bus layer on SERCOM5 (APBD bridge): I2C master, SDA on PA22 (PAD0), SCL on PA23
// (PAD1), both function D, smart mode. The caller starts a transaction and waits; the SERCOM5
// interrupt carries it byte by byte. The buffers and Wire's API live in board/common.
#include <stdint.h>

#include "board/board.h"
#include "chip.h"

namespace {

chip::SercomI2cm& i2cm() {
  return chip::SERCOM5;
}

// The transaction in progress. Written by the caller before the interrupts are enabled and by
// the handler afterwards, never by both at once.
struct Transfer {
  uint8_t* data;
  uint8_t length;
  volatile uint8_t done_count;  // bytes moved so far
  volatile uint8_t result;      // write: 0, 2 or 3
  volatile bool busy;
  bool read;
};
Transfer g_xfer = {};

void sync_sysop() {
  while ((i2cm().SYNCBUSY & chip::I2CM_SYNCBUSY_SYSOP) != 0) {
  }
}

void command(uint32_t ctrlb_bits) {
  i2cm().CTRLB = chip::I2CM_CTRLB_SMEN | ctrlb_bits;
  sync_sysop();
}

void finish(uint8_t result) {
  command(chip::I2CM_CTRLB_CMD_STOP);  // the stop goes out in every case
  g_xfer.result = result;
  i2cm().INTENCLR = chip::I2CM_INT_MB | chip::I2CM_INT_SB;
  g_xfer.busy = false;
}

// One bus event (MB or SB set). Commands are only accepted while one of them is.
void step() {
  using namespace chip;
  SercomI2cm& m = i2cm();
  const uint8_t flags = m.INTFLAG;
  const uint16_t status = m.STATUS;
  Transfer& x = g_xfer;
  if (!x.busy || (flags & (I2CM_INT_MB | I2CM_INT_SB)) == 0) {
    return;
  }
  const bool bus_fault = (status & (I2CM_STATUS_BUSERR | I2CM_STATUS_ARBLOST)) != 0;
  if (!x.read) {
    // MB after the address and after every data byte.
    if (bus_fault || (status & I2CM_STATUS_RXNACK) != 0) {
      finish(x.done_count == 0 ? 2 : 3);  // a fault counts as not acknowledged
    } else if (x.done_count < x.length) {
      m.DATA = x.data[x.done_count];
      x.done_count = static_cast<uint8_t>(x.done_count + 1);
    } else {
      finish(0);
    }
    return;
  }
  // Read: MB here means the address was not acknowledged (or the bus failed).
  if ((flags & I2CM_INT_MB) != 0 || bus_fault) {
    x.done_count = 0;
    finish(0);
    return;
  }
  if (x.done_count + 1 >= x.length) {
    // Last byte: NACK and stop first, then take the byte. A read of none still clocks one in
    // once addressed; it is dropped.
    command(I2CM_CTRLB_ACKACT | I2CM_CTRLB_CMD_STOP);
    const uint8_t last = m.DATA;
    if (x.done_count < x.length) {
      x.data[x.done_count] = last;
      x.done_count = static_cast<uint8_t>(x.done_count + 1);
    }
    m.INTENCLR = I2CM_INT_MB | I2CM_INT_SB;
    x.busy = false;
  } else {
    // Smart mode: reading DATA acknowledges and clocks in the next byte.
    x.data[x.done_count] = m.DATA;
    x.done_count = static_cast<uint8_t>(x.done_count + 1);
  }
}

// Starts a transaction and waits for its end. No time limit: a stalled bus stalls the main
// cycle, and the watchdog restarts the chip.
void run(uint8_t address_byte, uint8_t* data, uint8_t length, bool read) {
  using namespace chip;
  SercomI2cm& m = i2cm();
  // After a bus fault the state is unknown and the master would wait for an idle bus forever.
  if ((m.STATUS & I2CM_STATUS_BUSSTATE_Msk) == 0) {
    m.STATUS = I2CM_STATUS_BUSSTATE_IDLE;
    sync_sysop();
  }
  g_xfer.data = data;
  g_xfer.length = length;
  g_xfer.done_count = 0;
  g_xfer.result = 0;
  g_xfer.read = read;
  g_xfer.busy = true;
  command(0);  // ACKACT = 0: acknowledge received bytes
  m.ADDR = address_byte;
  sync_sysop();
  asm volatile("" ::: "memory");  // the transfer is in memory before the handler may run
  m.INTENSET = I2CM_INT_MB | I2CM_INT_SB;
  while (g_xfer.busy) {
    if (interrupts_blocked()) {
      step();  // the handler cannot run: serve the bus from here
    }
  }
  asm volatile("" ::: "memory");  // and the caller sees the bytes it stored
}

}  // namespace

TwoWire Wire;

void TwoWire::bus_begin() {
  using namespace chip;
  SercomI2cm& m = i2cm();
  MCLK.APBDMASK |= MCLK_APBDMASK_SERCOM5;
  // Only the core clock: the slow clock (channel 23) serves SMBus time-outs, which stay off.
  GCLK.PCHCTRL[GCLK_PCHCTRL_ID_SERCOM5_CORE] = board::GCLK_PCHCTRL_CHEN;  // generator 0
  while ((GCLK.PCHCTRL[GCLK_PCHCTRL_ID_SERCOM5_CORE] & board::GCLK_PCHCTRL_CHEN) == 0) {
  }
  // PA22 even, PA23 odd: both halves of PMUX[11]. The bus needs the board's pull-ups; a SERCOM
  // pin has none of its own.
  PORT.PMUX[22 / 2] = PORT_PMUX_D | (PORT_PMUX_D << 4);
  PORT.PINCFG[22] = PORT_PINCFG_PMUXEN;
  PORT.PINCFG[23] = PORT_PINCFG_PMUXEN;

  m.CTRLA = SERCOM_CTRLA_SWRST;
  while ((m.SYNCBUSY & SERCOM_SYNCBUSY_SWRST) != 0) {
  }
  m.CTRLA = I2CM_CTRLA_MASTER;
  m.CTRLB = I2CM_CTRLB_SMEN;
  m.BAUD = kI2cBaud100kHz;
  m.CTRLA = I2CM_CTRLA_MASTER | SERCOM_CTRLA_ENABLE;
  while ((m.SYNCBUSY & SERCOM_SYNCBUSY_ENABLE) != 0) {
  }
  // The bus state starts unknown; nothing would be sent until it reads idle.
  m.STATUS = I2CM_STATUS_BUSSTATE_IDLE;
  sync_sysop();

  board::nvic_set_priority(NVIC, SERCOM5_IRQn, kSercomPriority);
  nvic_enable(SERCOM5_IRQn);
}

uint8_t TwoWire::bus_write(uint8_t address, const uint8_t* data, uint8_t length) {
  // The handler only reads through this pointer on a write.
  run(static_cast<uint8_t>(address << 1), const_cast<uint8_t*>(data), length, false);
  return g_xfer.result;
}

uint8_t TwoWire::bus_read(uint8_t address, uint8_t* data, uint8_t count) {
  run(static_cast<uint8_t>((address << 1) | 1u), data, count, true);
  return g_xfer.done_count;
}

extern "C" void SERCOM5_Handler() {
  step();
}
