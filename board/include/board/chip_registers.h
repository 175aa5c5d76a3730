// Register blocks of the SAML21E17B beyond the firmware's own (board/registers.h), by their
// datasheet names, with their bits: one layout for the chip code's drivers, the peripheral
// models and the emulator. The drivers reach each block through a symbol the linker places at
// the address of board/chip_map.h; the models name their registers' offsets by these fields.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/reg.h"
#include "board/registers.h"

namespace chip {

using board::Reg;

// ---- PORT, group A (the E package has no other group)
struct Port {
  Reg<uint32_t> DIR;  // 0x00
  Reg<uint32_t> DIRCLR;
  Reg<uint32_t> DIRSET;
  Reg<uint32_t> DIRTGL;
  Reg<uint32_t> OUT;  // 0x10
  Reg<uint32_t> OUTCLR;
  Reg<uint32_t> OUTSET;
  Reg<uint32_t> OUTTGL;
  Reg<uint32_t> IN;  // 0x20
  Reg<uint32_t> CTRL;
  Reg<uint32_t> WRCONFIG;
  Reg<uint32_t> EVCTRL;
  Reg<uint8_t> PMUX[16];    // 0x30: PMUXE b3:0 even pin, PMUXO b7:4 odd pin
  Reg<uint8_t> PINCFG[32];  // 0x40
};
constexpr uint8_t PORT_PINCFG_PMUXEN = 1u << 0;
constexpr uint8_t PORT_PINCFG_INEN = 1u << 1;
constexpr uint8_t PORT_PINCFG_PULLEN = 1u << 2;
constexpr uint8_t PORT_PMUX_C = 2;
constexpr uint8_t PORT_PMUX_D = 3;

// ---- OSCCTRL: OSC16M, and FDPLL96M for the crystal-locked clock
struct Oscctrl {
  uint8_t reserved00[0x0C];
  Reg<uint32_t> STATUS;  // 0x0C
  uint8_t reserved10[4];
  Reg<uint8_t> OSC16MCTRL;  // 0x14
  uint8_t reserved15[0x13];
  Reg<uint8_t> DPLLCTRLA;  // 0x28
  uint8_t reserved29[3];
  Reg<uint32_t> DPLLRATIO;  // 0x2C
  Reg<uint32_t> DPLLCTRLB;  // 0x30
  Reg<uint8_t> DPLLPRESC;   // 0x34
  uint8_t reserved35[3];
  Reg<uint8_t> DPLLSYNCBUSY;  // 0x38
  uint8_t reserved39[3];
  Reg<uint8_t> DPLLSTATUS;  // 0x3C
};
constexpr uint32_t OSCCTRL_STATUS_OSC16MRDY = 1u << 4;
constexpr uint8_t OSCCTRL_OSC16MCTRL_ENABLE = 1u << 1;
constexpr uint8_t OSCCTRL_OSC16MCTRL_FSEL_8MHZ = 1u << 2;  // FSEL b3:2 = 1
// The FDPLL96M registers are not in the fact sheet: offsets and bits below are from the data
// sheet's OSCCTRL summary as remembered, unconfirmed (check them on the first board).
constexpr uint8_t OSCCTRL_DPLLCTRLA_ENABLE = 1u << 1;  // ONDEMAND (b7) left 0: always on
constexpr uint32_t OSCCTRL_DPLLRATIO_LDRFRAC_Pos = 16;
constexpr uint32_t OSCCTRL_DPLLCTRLB_REFCLK_XOSC32K = 0u << 4;  // REFCLK b5:4
constexpr uint8_t OSCCTRL_DPLLSYNCBUSY_ENABLE = 1u << 1;
constexpr uint8_t OSCCTRL_DPLLSYNCBUSY_DPLLRATIO = 1u << 2;
constexpr uint8_t OSCCTRL_DPLLSTATUS_LOCK = 1u << 0;
constexpr uint8_t OSCCTRL_DPLLSTATUS_CLKRDY = 1u << 1;

// ---- OSC32KCTRL: the 32.768 kHz crystal oscillator. Not in the fact sheet either: offsets
// and bits as remembered from the data sheet, unconfirmed.
struct Osc32kctrl {
  uint8_t reserved00[0x0C];
  Reg<uint32_t> STATUS;  // 0x0C
  uint8_t reserved10[4];
  Reg<uint16_t> XOSC32K;  // 0x14
};
constexpr uint32_t OSC32KCTRL_STATUS_XOSC32KRDY = 1u << 0;
constexpr uint16_t OSC32KCTRL_XOSC32K_ENABLE = 1u << 1;
constexpr uint16_t OSC32KCTRL_XOSC32K_XTALEN = 1u << 2;    // a crystal, not an external clock
constexpr uint16_t OSC32KCTRL_XOSC32K_EN32K = 1u << 3;     // the 32 kHz output to the clocks
constexpr uint16_t OSC32KCTRL_XOSC32K_ONDEMAND = 1u << 7;  // left 0: always on
constexpr uint16_t OSC32KCTRL_XOSC32K_STARTUP_Pos = 8;

// ---- PM: the performance level
struct Pm {
  uint8_t reserved00[2];
  Reg<uint8_t> PLCFG;  // 0x02
  uint8_t reserved03[3];
  Reg<uint8_t> INTFLAG;  // 0x06
};
constexpr uint8_t PM_PLCFG_PLSEL_Msk = 0x03;
constexpr uint8_t PM_PLCFG_PLSEL_PL2 = 2;
constexpr uint8_t PM_INTFLAG_PLRDY = 1u << 0;

// ---- GCLK and MCLK bits beyond those the firmware needs
constexpr uint32_t GCLK_GENCTRL_SRC_OSCULP32K = 3;
constexpr uint32_t GCLK_GENCTRL_SRC_OSC16M = 6;
// Not in the fact sheet's list (which gives 3, 4, 6 and 7): the next source after DFLL48M, as
// remembered from the data sheet, unconfirmed.
constexpr uint32_t GCLK_GENCTRL_SRC_DPLL96M = 8;
constexpr uint32_t GCLK_GENCTRL_GENEN = 1u << 8;
constexpr uint32_t GCLK_GENCTRL_DIV_Pos = 16;
constexpr unsigned kGclkChannels = 36;
constexpr uint32_t GCLK_PCHCTRL_WRTLOCK = 1u << 7;
constexpr uint32_t GCLK_SYNCBUSY_GENCTRL0 = 1u << 2;
constexpr unsigned GCLK_PCHCTRL_ID_SERCOM1_CORE =
    board::chip_map::channel(board::chip_map::SERCOM1);
constexpr unsigned GCLK_PCHCTRL_ID_SERCOM5_CORE =
    board::chip_map::channel(board::chip_map::SERCOM5);
constexpr uint32_t MCLK_APBAMASK_PORT = board::chip_map::bus_mask(board::chip_map::PORT);
constexpr uint32_t MCLK_APBCMASK_SERCOM1 = board::chip_map::bus_mask(board::chip_map::SERCOM1);
constexpr uint32_t MCLK_APBDMASK_SERCOM5 = board::chip_map::bus_mask(board::chip_map::SERCOM5);
constexpr uint8_t MCLK_CPUDIV_DIV1 = 0x01;

constexpr uint32_t NVMCTRL_CTRLB_RWS_Msk = 0xFu << board::NVMCTRL_CTRLB_RWS_Pos;

// ---- SERCOM common bits
constexpr uint32_t SERCOM_CTRLA_SWRST = 1u << 0;
constexpr uint32_t SERCOM_CTRLA_ENABLE = 1u << 1;
constexpr uint32_t SERCOM_SYNCBUSY_SWRST = 1u << 0;
constexpr uint32_t SERCOM_SYNCBUSY_ENABLE = 1u << 1;

// ---- SERCOM as USART
struct SercomUsart {
  Reg<uint32_t> CTRLA;  // 0x00
  Reg<uint32_t> CTRLB;  // 0x04
  uint8_t reserved08[4];
  Reg<uint16_t> BAUD;  // 0x0C
  Reg<uint8_t> RXPL;   // 0x0E
  uint8_t reserved0f[5];
  Reg<uint8_t> INTENCLR;  // 0x14
  uint8_t reserved15;
  Reg<uint8_t> INTENSET;  // 0x16
  uint8_t reserved17;
  Reg<uint8_t> INTFLAG;  // 0x18
  uint8_t reserved19;
  Reg<uint16_t> STATUS;    // 0x1A
  Reg<uint32_t> SYNCBUSY;  // 0x1C
  uint8_t reserved20[8];
  Reg<uint16_t> DATA;  // 0x28
  uint8_t reserved2a[6];
  Reg<uint8_t> DBGCTRL;  // 0x30
};
constexpr uint32_t USART_CTRLB_TXEN = 1u << 16;
constexpr uint32_t USART_CTRLB_RXEN = 1u << 17;  // CHSIZE = 0: 8 bits, SBMODE = 0: 1 stop
constexpr uint32_t USART_SYNCBUSY_CTRLB = 1u << 2;
constexpr uint8_t USART_INT_DRE = 1u << 0;
constexpr uint8_t USART_INT_RXC = 1u << 2;
constexpr uint8_t USART_INT_ERROR = 1u << 7;
constexpr uint16_t USART_STATUS_PERR = 1u << 0;
constexpr uint16_t USART_STATUS_FERR = 1u << 1;
constexpr uint16_t USART_STATUS_BUFOVF = 1u << 2;

// ---- SERCOM as I2C master
struct SercomI2cm {
  Reg<uint32_t> CTRLA;  // 0x00
  Reg<uint32_t> CTRLB;  // 0x04
  uint8_t reserved08[4];
  Reg<uint32_t> BAUD;  // 0x0C
  uint8_t reserved10[4];
  Reg<uint8_t> INTENCLR;  // 0x14
  uint8_t reserved15;
  Reg<uint8_t> INTENSET;  // 0x16
  uint8_t reserved17;
  Reg<uint8_t> INTFLAG;  // 0x18
  uint8_t reserved19;
  Reg<uint16_t> STATUS;    // 0x1A
  Reg<uint32_t> SYNCBUSY;  // 0x1C
  uint8_t reserved20[4];
  Reg<uint32_t> ADDR;  // 0x24
  Reg<uint8_t> DATA;   // 0x28
  uint8_t reserved29[7];
  Reg<uint8_t> DBGCTRL;  // 0x30
};
constexpr uint32_t I2CM_CTRLB_SMEN = 1u << 8;
constexpr uint32_t I2CM_CTRLB_CMD_STOP = 3u << 16;
constexpr uint32_t I2CM_CTRLB_ACKACT = 1u << 18;
constexpr uint32_t I2CM_SYNCBUSY_SYSOP = 1u << 2;
constexpr uint8_t I2CM_INT_MB = 1u << 0;
constexpr uint8_t I2CM_INT_SB = 1u << 1;
constexpr uint16_t I2CM_STATUS_BUSERR = 1u << 0;
constexpr uint16_t I2CM_STATUS_ARBLOST = 1u << 1;
constexpr uint16_t I2CM_STATUS_RXNACK = 1u << 2;
constexpr uint16_t I2CM_STATUS_BUSSTATE_Msk = 3u << 4;
constexpr uint16_t I2CM_STATUS_BUSSTATE_IDLE = 1u << 4;

// ---- Cortex-M0+ system timer and control block
struct SysTickRegs {
  Reg<uint32_t> CSR;  // 0x00
  Reg<uint32_t> RVR;
  Reg<uint32_t> CVR;
  Reg<uint32_t> CALIB;
};
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0;
constexpr uint32_t SYST_CSR_TICKINT = 1u << 1;
constexpr uint32_t SYST_CSR_CLKSOURCE = 1u << 2;  // CPU clock

struct Scb {
  Reg<uint32_t> CPUID;  // 0x00
  Reg<uint32_t> ICSR;
  Reg<uint32_t> VTOR;
  Reg<uint32_t> AIRCR;
  Reg<uint32_t> SCR;
  Reg<uint32_t> CCR;
  uint32_t reserved18;
  Reg<uint32_t> SHPR2;  // 0x1C
  Reg<uint32_t> SHPR3;  // 0x20: SysTick priority in b31:30, PendSV in b23:22
};
constexpr unsigned SHPR3_SYSTICK_Pos = 24;
// ARMv6-M architecture (not in the fact sheet's bit list): the key that makes a write count,
// and the system reset request.
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t SCB_ICSR_PENDSTCLR = 1u << 25;
constexpr uint32_t SCB_ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t SYST_CSR_COUNTFLAG = 1u << 16;

static_assert(offsetof(Port, OUT) == 0x10, "PORT OUT");
static_assert(offsetof(Port, IN) == 0x20, "PORT IN");
static_assert(offsetof(Port, PMUX) == 0x30, "PORT PMUX");
static_assert(offsetof(Port, PINCFG) == 0x40, "PORT PINCFG");
static_assert(offsetof(Oscctrl, STATUS) == 0x0C, "OSCCTRL STATUS");
static_assert(offsetof(Oscctrl, OSC16MCTRL) == 0x14, "OSCCTRL OSC16MCTRL");
static_assert(offsetof(Oscctrl, DPLLCTRLA) == 0x28, "OSCCTRL DPLLCTRLA");
static_assert(offsetof(Oscctrl, DPLLRATIO) == 0x2C, "OSCCTRL DPLLRATIO");
static_assert(offsetof(Oscctrl, DPLLCTRLB) == 0x30, "OSCCTRL DPLLCTRLB");
static_assert(offsetof(Oscctrl, DPLLSYNCBUSY) == 0x38, "OSCCTRL DPLLSYNCBUSY");
static_assert(offsetof(Oscctrl, DPLLSTATUS) == 0x3C, "OSCCTRL DPLLSTATUS");
static_assert(offsetof(Osc32kctrl, STATUS) == 0x0C, "OSC32KCTRL STATUS");
static_assert(offsetof(Osc32kctrl, XOSC32K) == 0x14, "OSC32KCTRL XOSC32K");
static_assert(offsetof(Pm, PLCFG) == 0x02, "PM PLCFG");
static_assert(offsetof(Pm, INTFLAG) == 0x06, "PM INTFLAG");
static_assert(offsetof(SercomUsart, BAUD) == 0x0C, "USART BAUD");
static_assert(offsetof(SercomUsart, INTENCLR) == 0x14, "USART INTENCLR");
static_assert(offsetof(SercomUsart, INTENSET) == 0x16, "USART INTENSET");
static_assert(offsetof(SercomUsart, INTFLAG) == 0x18, "USART INTFLAG");
static_assert(offsetof(SercomUsart, STATUS) == 0x1A, "USART STATUS");
static_assert(offsetof(SercomUsart, SYNCBUSY) == 0x1C, "USART SYNCBUSY");
static_assert(offsetof(SercomUsart, DATA) == 0x28, "USART DATA");
static_assert(offsetof(SercomUsart, DBGCTRL) == 0x30, "USART DBGCTRL");
static_assert(offsetof(SercomI2cm, BAUD) == 0x0C, "I2CM BAUD");
static_assert(offsetof(SercomI2cm, INTFLAG) == 0x18, "I2CM INTFLAG");
static_assert(offsetof(SercomI2cm, STATUS) == 0x1A, "I2CM STATUS");
static_assert(offsetof(SercomI2cm, SYNCBUSY) == 0x1C, "I2CM SYNCBUSY");
static_assert(offsetof(SercomI2cm, ADDR) == 0x24, "I2CM ADDR");
static_assert(offsetof(SercomI2cm, DATA) == 0x28, "I2CM DATA");
static_assert(offsetof(SercomI2cm, DBGCTRL) == 0x30, "I2CM DBGCTRL");
static_assert(sizeof(Port) <= board::chip_map::span(board::chip_map::PORT), "PORT span");
static_assert(offsetof(Scb, VTOR) == 0x08, "SCB VTOR");
static_assert(offsetof(Scb, SHPR3) == 0x20, "SCB SHPR3");

}  // namespace chip
