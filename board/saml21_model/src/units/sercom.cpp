/*
 * Models two SERCOMs at register level: one as a USART on the board's serial line, one as an I2C
 * master on its bus. Sercom serves the registers both modes share and passes the rest to
 * mode_read() and mode_write() of the mode; events set INTFLAG bits and update_irq() turns them
 * into an interrupt. Serial bytes arrive through rx_byte() and leave through tx_next(), while the
 * I2C master steps through a transfer with one kernel event at a time. Set-up mistakes are
 * reported with rule(), so clock, BAUD and the USART's pins have to be right before ENABLE, and
 * the I2C pins before ADDR is written.
 */
#include "saml21_model/units/sercom.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <utility>

#include <algorithm>

#include <string>

#include "board/chip_registers.h"
#include "saml21_model/i2c_bus.h"
#include "saml21_model/kernel.h"
#include "saml21_model/units/gclk.h"
#include "saml21_model/units/port.h"

namespace board_host {

namespace {

namespace chip_map = board::chip_map;

// Register offsets of a SERCOM block, the same in its USART and I2C master modes (RXPL only in
// the USART, ADDR only in the I2C master).
using Usart = chip::SercomUsart;
constexpr uint16_t kCtrla = offsetof(Usart, CTRLA);
constexpr uint16_t kCtrlb = offsetof(Usart, CTRLB);
constexpr uint16_t kBaud = offsetof(Usart, BAUD);
constexpr uint16_t kRxpl = offsetof(Usart, RXPL);
constexpr uint16_t kIntenclr = offsetof(Usart, INTENCLR);
constexpr uint16_t kIntenset = offsetof(Usart, INTENSET);
constexpr uint16_t kIntflag = offsetof(Usart, INTFLAG);
constexpr uint16_t kStatus = offsetof(Usart, STATUS);
constexpr uint16_t kSyncbusy = offsetof(Usart, SYNCBUSY);
constexpr uint16_t kAddr = offsetof(chip::SercomI2cm, ADDR);
constexpr uint16_t kData = offsetof(Usart, DATA);
constexpr uint16_t kDbgctrl = offsetof(Usart, DBGCTRL);
static_assert(offsetof(chip::SercomI2cm, DATA) == kData &&
                  offsetof(chip::SercomI2cm, BAUD) == kBaud,
              "one offset for both modes");

constexpr Cycles kSercomSync = 24;  // a few cycles of the core clock and the bus
constexpr uint32_t kLineBaud = 38400;
constexpr double kBaudTolerance = 0.02;  // recommended total error of the receiver
// SCL rise time on the board's bus: an assumption about its pull-ups and load, the same one
// the I2C driver's BAUD value is computed from.
constexpr double kSclRiseSeconds = 300e-9;
// The fastest SCL the bus allows: the ADXL345's fast mode.
constexpr double kBusMaxSclHz = 400000;
// The board's serial line is on PA18 and PA19: the transmitter reaches it only from pad 2
// (TXPO = 1), the receiver hears it only on pad 3.
constexpr unsigned kLineTxPad = 2;
constexpr unsigned kLineRxPad = 3;

// One pad of a SERCOM: the PA line, the function that line must be on, numbered from 0 for A as
// Port::function() returns it, and the name used in messages. The arrays below are indexed by pad
// number.
struct PadPin {
  uint8_t pa;
  uint8_t function;
  const char* name;
};
// The pads of each SERCOM on this board's pins (facts: PA16..PA19 on C for SERCOM1, PA22/PA23
// on D for SERCOM5).
const PadPin kUsartPads[4] = {{16, 2, "PA16"}, {17, 2, "PA17"}, {18, 2, "PA18"}, {19, 2, "PA19"}};
const PadPin kI2cPads[2] = {{22, 3, "PA22"}, {23, 3, "PA23"}};
// Sixteen letters cover every value of the four-bit function field.
const char kFunctionLetter[] = "ABCDEFGHIJKLMNOP";

// What is wrong with pad `p` for `role`, or nothing when its pin carries the SERCOM.
std::string pad_fault(const Port& port, const char* sercom, const PadPin& p, const char* role) {
  // A line that is not multiplexed gives -1, which matches no pad and gets its own wording. PA18
  // on function 3 is reported as on function D instead of function C.
  const int fn = port.function(p.pa);
  if (fn == p.function) {
    return std::string();
  }
  const std::string is = fn < 0 ? std::string("not multiplexed (PINCFG.PMUXEN = 0)")
                                : std::string("on function ") + kFunctionLetter[fn];
  return std::string(sercom) + " drives " + role + " on " + p.name + ", which is " + is +
         " instead of function " + kFunctionLetter[p.function];
}

}  // namespace

// ---- both modes

Sercom::Sercom(chip_map::Id id, const RegInfo* regs, unsigned count, Port& port, Gclk& gclk)
    : TableUnit(chip_map::block(id).name, chip_map::base(id), chip_map::span(id), regs, count),
      port_(port),
      gclk_(gclk),
      id_(id) {}

// The part of a reset common to both modes; each mode's reset() calls it and then clears its own
// state.
void Sercom::reset_shared() {
  ctrla_ = ctrlb_ = baud_ = 0;
  inten_ = intflag_ = 0;
  status_ = 0;
  busy_until_ = 0;
}

uint32_t Sercom::reg_read(const RegInfo& r) {
  switch (r.offset) {
    case kCtrla:
      return ctrla_;
    case kCtrlb:
      return ctrlb_;
    case kBaud:
      return baud_;
    case kIntenclr:
    case kIntenset:
      // Both addresses read back the same mask; they differ only in what a write does.
      return inten_;
    case kIntflag:
      return intflag_;
    case kStatus:
      return status_;
    default:
      return mode_read(r, access_time());
  }
}

void Sercom::reg_write(const RegInfo& r, uint32_t v) {
  const Cycles now = access_time();
  switch (r.offset) {
    case kIntenclr:
      // Clearing an enable bit cannot raise the interrupt, so update_irq() is not needed. The same
      // holds for INTFLAG below, where writing a one clears the flag.
      inten_ = static_cast<uint8_t>(inten_ & ~v);
      return;
    case kIntenset:
      inten_ = static_cast<uint8_t>(inten_ | v);
      update_irq();  // a flag already set raises the line at once
      return;
    case kIntflag:
      intflag_ = static_cast<uint8_t>(intflag_ & ~v);
      return;
    case kCtrla:
      if ((v & 1u) != 0) {  // SWRST
        // reset() sets busy_until_ to 0, so the busy time has to be set after it. The other bits
        // written along with SWRST are ignored.
        reset();
        busy_until_ = now + kSercomSync;
        return;
      }
      break;
    default:
      break;
  }
  mode_write(r, v, now);
}

// Called after anything that may set a flag. The kernel is alerted even when the level is low.
void Sercom::update_irq() {
  if (irq_level()) {
    pend_irq();
  }
  kernel().set_attention();  // the CPU looks between two instructions
}

namespace {

// ---- USART
const RegInfo kUsartRegs[] = {
    {kCtrla, 4, "CTRLA", 0x7FF3E19F, 0x7FF3E19C},
    {kCtrlb, 4, "CTRLB", 0x00032747, 0x00002747},
    {kBaud, 2, "BAUD", 0xFFFF, 0xFFFF},
    {kRxpl, 1, "RXPL", 0xFF, 0xFF},
    {kIntenclr, 1, "INTENCLR", 0xBF, 0},
    {kIntenset, 1, "INTENSET", 0xBF, 0},
    {kIntflag, 1, "INTFLAG", 0xBA, 0},
    {kStatus, 2, "STATUS", 0x3F, 0},
    {kSyncbusy, 4, "SYNCBUSY", 0, 0},
    {kData, 2, "DATA", 0x1FF, 0},
    {kDbgctrl, 1, "DBGCTRL", 0x01, 0},
};
constexpr unsigned kUsartChannel = chip_map::channel(chip_map::SERCOM1);
constexpr uint8_t kDre = chip::USART_INT_DRE;
constexpr uint8_t kTxc = 0x02;  // INTFLAG.TXC
constexpr uint8_t kRxc = chip::USART_INT_RXC;
constexpr uint8_t kError = chip::USART_INT_ERROR;
constexpr uint16_t kFerr = chip::USART_STATUS_FERR;
constexpr uint16_t kBufovf = chip::USART_STATUS_BUFOVF;
constexpr uint32_t kTxen = chip::USART_CTRLB_TXEN;
constexpr uint32_t kRxen = chip::USART_CTRLB_RXEN;

}  // namespace

// The 11 is the number of rows in kUsartRegs and has to change with the table.
SercomUsart::SercomUsart(UartLine& line, Port& port, Gclk& gclk)
    : Sercom(chip_map::SERCOM1, kUsartRegs, 11, port, gclk), line_(line) {}

// Drops the byte waiting to be sent and those not yet read, then resets the device side of the
// line, so nothing from before the reset turns up afterwards.
void SercomUsart::reset() {
  reset_shared();
  buffered_ = false;
  rx_.clear();
  line_.reset_device_side();
}

double SercomUsart::baud() const {
  const uint32_t ref = gclk_.channel_hz(kUsartChannel);
  if (!enabled() || ref == 0) {
    return 0;
  }
  // BAUD is a fraction of 65536 taken off the reference divided by 16. At 8 MHz a BAUD of 60503
  // gives 500000 * 5033 / 65536, about 38399 baud.
  return ref / 16.0 * (1.0 - baud_ / 65536.0);
}

// Works on the stored CTRLA and CTRLB, so mode_write() stores the new CTRLA first. The first
// mistake found ends the check, and the clock is tested before check_rate() computes with it.
bool SercomUsart::check_enable() {
  if (((ctrla_ >> 2) & 7u) != 1) {
    rule("SERCOM1 enabled as a USART with CTRLA.MODE = " + std::to_string((ctrla_ >> 2) & 7u) +
             " (1: USART with internal clock)",
         kCtrla);
    return false;
  }
  const uint32_t ref = gclk_.channel_hz(kUsartChannel);
  if (ref == 0) {
    rule(
        "SERCOM1 enabled without its generic clock (GCLK.PCHCTRL[19].CHEN is 0 or its "
        "generator is off)",
        kCtrla);
    return false;
  }
  // CTRLA.SAMPR, CTRLA.FORM, CTRLB.CHSIZE and CTRLB.SBMODE must all be 0, because the line carries
  // only 8N1 frames and the rate formula assumes 16x arithmetic sampling.
  if (((ctrla_ >> 13) & 7u) != 0 || ((ctrla_ >> 24) & 0xFu) != 0 || (ctrlb_ & 7u) != 0 ||
      (ctrlb_ & (1u << 6)) != 0) {
    rule(
        "SERCOM1 frame or sampling differs from the line's 8N1 with 16x arithmetic "
        "sampling (CTRLA.SAMPR, CTRLA.FORM, CTRLB.CHSIZE, CTRLB.SBMODE)",
        kCtrla);
    return false;
  }
  if ((ctrla_ & (1u << 30)) == 0) {
    rule(
        "SERCOM1 sends the most significant bit first (CTRLA.DORD = 0); the line "
        "sends the least significant first",
        kCtrla);
    return false;
  }
  return check_pads() && check_rate();
}

// A pad that CTRLA names and the pin carries, but that is not where the board's line is: the
// chip runs on, deaf or sending into the void, so the mistake is named here.
bool SercomUsart::line_pad_ok(const char* role, const char* field, unsigned value, unsigned pad,
                              unsigned line_pad) {
  // pad is an index into kUsartPads; the callers pass 0 or 2 for TX and a two-bit field for RX, so
  // it stays below 4.
  if (pad == line_pad) {
    return true;
  }
  char b[240];
  snprintf(b, sizeof b,
           "SERCOM1 %s pad %u (%s, CTRLA.%s = %u), which is multiplexed to it but is not the "
           "serial line's %s: the board's line is on pad %u (%s)",
           role, pad, kUsartPads[pad].name, field, value, line_pad == kLineRxPad ? "RX" : "TX",
           line_pad, kUsartPads[line_pad].name);
  rule(b, kCtrla);
  return false;
}

// Checks only the directions that are switched on, so a set-up that just sends needs no RX pin.
// For each one the pin's multiplexing is tested first, then whether the pad is the one the line is
// on.
bool SercomUsart::check_pads() {
  const unsigned txpo = (ctrla_ >> 16) & 3u;
  const unsigned rxpo = (ctrla_ >> 20) & 3u;
  if ((ctrlb_ & kTxen) != 0) {
    if (txpo == 3) {
      rule("SERCOM1 CTRLA.TXPO = 3 is reserved", kCtrla);
      return false;
    }
    // TXPO is not a pad number: 1 means pad 2, while 0 and 2 both mean pad 0. RXPO below is the
    // pad number itself.
    const unsigned tx_pad = txpo == 1 ? 2 : 0;
    const std::string fault = pad_fault(port_, name(), kUsartPads[tx_pad], "TX");
    if (!fault.empty()) {
      rule(fault, kCtrla);
      return false;
    }
    if (!line_pad_ok("drives TX on", "TXPO", txpo, tx_pad, kLineTxPad)) {
      return false;
    }
  }
  if ((ctrlb_ & kRxen) == 0) {
    return true;
  }
  const std::string fault = pad_fault(port_, name(), kUsartPads[rxpo], "RX");
  if (!fault.empty()) {
    rule(fault, kCtrla);
    return false;
  }
  return line_pad_ok("listens for RX on", "RXPO", rxpo, rxpo, kLineRxPad);
}

bool SercomUsart::check_rate() {
  const uint32_t ref = gclk_.channel_hz(kUsartChannel);
  const double rate = ref / 16.0 * (1.0 - baud_ / 65536.0);
  // Two percent of 38400 is 768, so rates from 37632 to 39168 baud pass.
  if (fabs(rate - kLineBaud) > kBaudTolerance * kLineBaud) {
    char b[200];
    snprintf(b, sizeof b,
             "SERCOM1 runs at %.0f baud (BAUD = %u, reference %u Hz), %.1f %% off the line's "
             "%u baud",
             rate, baud_, ref, 100.0 * (rate - kLineBaud) / kLineBaud, kLineBaud);
    rule(b, kBaud);
    return false;
  }
  return true;
}

// With no powered_ callback set the device counts as powered.
bool SercomUsart::rx_ready() const {
  // A receiver listening to another pad hears an idle pin, not the line.
  return (!powered_ || powered_()) && enabled() && (ctrlb_ & kRxen) != 0 &&
         ((ctrla_ >> 20) & 3u) == kLineRxPad;
}

void SercomUsart::rx_byte(const board_host::SerialByte& s) {
  // The receiver holds two unread bytes. A third is dropped and the two stored ones stay, with
  // BUFOVF and the error flag telling the driver. RXC is set in either case, since there is
  // something to read.
  if (rx_.size() >= 2) {
    status_ |= kBufovf;  // the byte before was not read in time
    intflag_ |= kError;
  } else {
    rx_.push_back(s.byte);
  }
  if (s.framing_error) {
    status_ |= kFerr;
    intflag_ |= kError;
  }
  intflag_ |= kRxc;
  update_irq();
}

// The line takes the next byte when it is idle or at the end of the one on it.
int SercomUsart::tx_next() {
  // An empty buffer means the last byte has left: TXC is set and -1 tells the line there is
  // nothing more. Otherwise the byte moves on and DRE is set, so the driver can fill the buffer
  // while that byte is still being sent.
  if (!buffered_) {
    intflag_ |= kTxc;
    update_irq();
    return -1;
  }
  buffered_ = false;
  intflag_ |= kDre;
  update_irq();
  return buffer_;
}

uint32_t SercomUsart::mode_read(const RegInfo& r, Cycles now) {
  switch (r.offset) {
    case kSyncbusy:
      if (now < busy_until_) {
        // Gives the kernel the time until which the busy answer holds.
        kernel().stable_until(busy_until_);
        return 0x07;  // SWRST, ENABLE, CTRLB: whichever was written
      }
      return 0;
    case kData: {
      if (rx_.empty()) {
        return 0;
      }
      const uint8_t b = rx_.front();
      rx_.pop_front();
      // RXC stays set while a second byte is waiting, so the driver can read until it clears.
      if (rx_.empty()) {
        intflag_ &= static_cast<uint8_t>(~kRxc);
      }
      // This read took a byte out of the buffer, which is reported to the kernel; a read of the
      // empty buffer changes nothing and returns 0.
      kernel().effect();
      return b;
    }
    default:
      return 0;
  }
}

void SercomUsart::mode_write(const RegInfo& r, uint32_t v, Cycles now) {
  switch (r.offset) {
    case kCtrla:
      if ((v & 2u) != 0 && !enabled()) {
        // Stored before the check because check_enable() and the functions it calls read ctrla_,
        // not v.
        ctrla_ = v;
        if (!check_enable()) {
          return;
        }
        // The transmit buffer is empty at enable, so DRE is set at once and an interrupt driver
        // gets its first request without having sent anything.
        if ((ctrlb_ & kTxen) != 0) {
          intflag_ |= kDre;
        }
      }
      ctrla_ = v;
      busy_until_ = now + kSercomSync;
      update_irq();
      break;
    case kCtrlb:
      // check_pads() reads ctrlb_, so the new value has to be in place before the call.
      ctrlb_ = v;
      busy_until_ = now + kSercomSync;
      if (enabled()) {
        check_pads();  // TXEN or RXEN set after ENABLE
      }
      break;
    case kBaud:
      baud_ = static_cast<uint16_t>(v);
      break;
    case kStatus:
      status_ = static_cast<uint16_t>(status_ & ~v);
      break;
    case kData:
      if (!enabled() || (ctrlb_ & kTxen) == 0) {
        rule("SERCOM1.DATA written while the transmitter is off", kData);
        return;
      }
      // DRE clear means the buffer still holds a byte that the line has not taken.
      if ((intflag_ & kDre) == 0) {
        rule("SERCOM1.DATA written while INTFLAG.DRE is clear: the byte would be lost", kData);
        return;
      }
      // Flags and buffer are set before kick(), since an idle line takes the byte at once and
      // tx_next() then sets DRE again. Clearing the flags afterwards would lose that DRE and stall
      // the driver.
      intflag_ &= static_cast<uint8_t>(~(kTxc | kDre));
      buffered_ = true;
      buffer_ = static_cast<uint8_t>(v);
      line_.kick();  // an idle line takes it into the shift register at once
      update_irq();
      break;
    default:
      break;
  }
}

// ---- I2C master

namespace {

// The last column holds the bits locked while the unit is enabled. BAUD is locked whole, while the
// command and acknowledge bits of CTRLB stay open because a driver writes them in the middle of a
// transfer.
const RegInfo kI2cRegs[] = {
    {kCtrla, 4, "CTRLA", 0x7BF1009F, 0x7BF1009C},
    {kCtrlb, 4, "CTRLB", 0x00070300, 0x00000300},
    {kBaud, 4, "BAUD", 0xFFFFFFFF, 0xFFFFFFFF},
    {kIntenclr, 1, "INTENCLR", 0x83, 0},
    {kIntenset, 1, "INTENSET", 0x83, 0},
    {kIntflag, 1, "INTFLAG", 0x83, 0},
    {kStatus, 2, "STATUS", 0x73, 0},
    {kSyncbusy, 4, "SYNCBUSY", 0, 0},
    {kAddr, 4, "ADDR", 0x000007FF, 0},
    {kData, 1, "DATA", 0xFF, 0},
    {kDbgctrl, 1, "DBGCTRL", 0x01, 0},
};
constexpr unsigned kI2cChannel = chip_map::channel(chip_map::SERCOM5);
constexpr uint8_t kMb = chip::I2CM_INT_MB;
constexpr uint8_t kSb = chip::I2CM_INT_SB;
constexpr uint16_t kBusErr = chip::I2CM_STATUS_BUSERR;
constexpr uint16_t kRxNack = chip::I2CM_STATUS_RXNACK;
constexpr uint16_t kBusStateMask = chip::I2CM_STATUS_BUSSTATE_Msk;
constexpr uint16_t kIdle = chip::I2CM_STATUS_BUSSTATE_IDLE;
constexpr uint16_t kOwner = 2u << 4;  // BUSSTATE OWNER
constexpr uint32_t kSmen = chip::I2CM_CTRLB_SMEN;
constexpr uint32_t kAckAct = chip::I2CM_CTRLB_ACKACT;

}  // namespace

// As for the USART, 11 is the number of rows in the register table.
SercomI2cm::SercomI2cm(I2cBus& bus, Port& port, Gclk& gclk)
    : Sercom(chip_map::SERCOM5, kI2cRegs, 11, port, gclk), bus_(bus) {}

// The pending event is cancelled first, or its callback would act on the cleared state. The bus is
// abandoned while owner_ still tells that a transfer was under way.
void SercomI2cm::reset() {
  if (event_ != 0) {
    kernel().cancel(event_);
    event_ = 0;
  }
  if (owner_) {
    bus_.abandon();
  }
  reset_shared();
  addr_ = 0;
  data_ = 0;
  sysop_until_ = 0;
  reading_ = owner_ = acked_ = hung_ = unacked_ = false;
  bus_free_ = 0;
}

// The low byte of BAUD is the high time and the next byte the low time; a low time of 0 means the
// same as the high time. At 8 MHz a BAUD of 4 gives 18 clocks, 2.25 us, plus 0.3 us of rise time:
// 2.55 us or about 392 kHz. The generic clock has to be running, as its rate is the divisor.
double SercomI2cm::scl_period() const {
  const double f = gclk_.channel_hz(kI2cChannel);
  const uint32_t high = baud_ & 0xFF;
  const uint32_t low = ((baud_ >> 8) & 0xFF) != 0 ? (baud_ >> 8) & 0xFF : high;
  return (10.0 + high + low) / f + kSclRiseSeconds;
}

// Rounded to whole CPU cycles: 2.55 us at 8 MHz is 20.4, so 20 cycles.
Cycles SercomI2cm::bit_time() const {
  return static_cast<Cycles>(llround(scl_period() * kCpuHz));
}

double SercomI2cm::scl_hz() const {
  return enabled() && gclk_.channel_hz(kI2cChannel) != 0 ? 1.0 / scl_period() : 0;
}

// A disabled master gives 0 Hz and passes, so the check means something only once ENABLE is stored
// in ctrla_.
bool SercomI2cm::check_rate() {
  const double hz = scl_hz();
  if (hz <= kBusMaxSclHz) {
    return true;
  }
  char b[200];
  snprintf(b, sizeof b,
           "SERCOM5 drives SCL at %.0f Hz (BAUD = 0x%08x, reference %u Hz), above the bus's "
           "%.0f Hz (the ADXL345's fast mode)",
           hz, baud_, gclk_.channel_hz(kI2cChannel), kBusMaxSclHz);
  rule(b, kBaud);
  return false;
}

// Called when ADDR is written, not at ENABLE, so the driver may multiplex the pins after switching
// the master on.
bool SercomI2cm::check_pads() {
  static const char* const kRoles[2] = {"SDA", "SCL"};  // pads 0 and 1
  for (unsigned pad = 0; pad < 2; ++pad) {
    const std::string fault = pad_fault(port_, name(), kI2cPads[pad], kRoles[pad]);
    if (!fault.empty()) {
      rule(fault, kAddr);
      return false;
    }
  }
  return true;
}

// The master has at most one step pending, and a new step replaces it.
void SercomI2cm::after(Cycles delay, std::function<void()> fn) {
  if (event_ != 0) {
    kernel().cancel(event_);
    event_ = 0;
  }
  if (hung_) {
    return;  // SCL is held low: nothing on this bus completes any more
  }
  event_ = kernel().schedule(access_time() + delay, [this, fn = std::move(fn)] {
    // Cleared before fn runs, because fn may call after() for the next step and store a new
    // handle. Interrupts are updated after fn, so the steps themselves only have to set flags.
    event_ = 0;
    fn();
    kernel().effect();
    update_irq();
  });
}

// Begins a transfer: bit 0 of ADDR is the direction and bits 1 to 7 are the address. The flags of
// the previous transfer are cleared and the master owns the bus from here, even while it still
// waits to send START.
void SercomI2cm::start_address(uint32_t addr) {
  addr_ = addr;
  reading_ = (addr & 1u) != 0;
  acked_ = false;
  intflag_ &= static_cast<uint8_t>(~(kMb | kSb));
  status_ = static_cast<uint16_t>((status_ & ~(kBusStateMask | kRxNack | kBusErr)) | kOwner);
  owner_ = true;
  // After a STOP the bus has to stay free for one bit time, so an address written too early is
  // delayed by what is left of it.
  const Cycles wait = bus_free_ > access_time() ? bus_free_ - access_time() : 0;
  after(wait, [this] {
    // Set before the nested after(), which then schedules nothing on a hung bus: neither MB nor SB
    // is ever set and the driver has to find its own way out by timeout.
    hung_ = bus_.start(static_cast<uint8_t>((addr_ >> 1) & 0x7F), reading_, 8);
    // START, seven address bits, R/W and the acknowledge.
    after(10 * bit_time(), [this] {
      acked_ = bus_.address();
      // A missing acknowledge sets MB for reads as well as writes, with RXNACK telling the reason.
      // An acknowledged write sets MB alone to ask for data, and an acknowledged read sets no flag
      // until the first byte is in.
      if (!acked_) {
        status_ |= kRxNack;
        intflag_ |= kMb;
      } else if (!reading_) {
        intflag_ |= kMb;
      } else {
        read_byte_after(0);
      }
    });
  });
}

// delay is the time before the first data bit: 0 straight after the address, or one bit time when
// an acknowledge has to go out first.
void SercomI2cm::read_byte_after(Cycles delay) {
  after(delay, [this] {
    const int b = bus_.read();
    after(8 * bit_time(), [this, b] {
      // A negative value from the bus is an error, not a byte. It ends the read with MB and the
      // error bit, and SB stays clear.
      if (b < 0) {
        status_ |= kBusErr;
        intflag_ |= kMb | 0x80;
        return;
      }
      data_ = static_cast<uint8_t>(b);
      bus_.received(data_);
      // The ninth clock is still owed; acknowledge() sends it once the driver has decided.
      unacked_ = true;
      intflag_ |= kSb;
    });
  });
}

// The ninth clock of a byte read: ACK (go on) or NACK (the last byte), as CTRLB.ACKACT says.
void SercomI2cm::acknowledge(bool ack) {
  // Each byte gets one answer only. If reading DATA in smart mode has already sent it, the STOP
  // command that follows does not send a second one.
  if (unacked_) {
    unacked_ = false;
    bus_.acknowledge(ack);
  }
}

// Ends the transfer at once, whatever step was pending. bus_free_ then holds back the next START
// by one bit time.
void SercomI2cm::stop() {
  if (event_ != 0) {
    kernel().cancel(event_);
    event_ = 0;
  }
  owner_ = false;
  intflag_ &= static_cast<uint8_t>(~(kMb | kSb));
  status_ = static_cast<uint16_t>((status_ & ~kBusStateMask) | kIdle);
  bus_free_ = access_time() + bit_time();
  bus_.stop();
}

// mode_write() stores CTRLB before calling this, so an ACKACT written together with the command
// already applies.
void SercomI2cm::bus_command(unsigned cmd) {
  if ((intflag_ & (kMb | kSb)) == 0) {
    rule("SERCOM5 command " + std::to_string(cmd) +
             " while neither INTFLAG.MB nor INTFLAG.SB is set: the master ignores it",
         kCtrlb);
    return;
  }
  sysop_until_ = access_time() + kSercomSync;
  // Goes before the command, so that a byte just read gets its NACK ahead of the STOP.
  acknowledge((ctrlb_ & kAckAct) == 0);
  if (cmd == 3) {
    stop();
  } else if (cmd == 2) {
    intflag_ &= static_cast<uint8_t>(~kSb);
    // Reading goes on only after an ACK. The delay of one bit time is the ninth clock of the byte
    // before.
    if ((ctrlb_ & kAckAct) == 0 && reading_ && acked_) {
      read_byte_after(bit_time());
    }
  } else {
    rule("SERCOM5 repeated START (CTRLB.CMD = 1) is not modelled", kCtrlb);
  }
}

uint32_t SercomI2cm::mode_read(const RegInfo& r, Cycles now) {
  switch (r.offset) {
    case kSyncbusy: {
      const Cycles until = std::max(busy_until_, sysop_until_);
      if (now < until) {
        kernel().stable_until(until);
      }
      return (now < busy_until_ ? 0x03u : 0u) | (now < sysop_until_ ? 0x04u : 0u);
    }
    case kAddr:
      return addr_;
    case kData: {
      const uint8_t b = data_;
      // Only the first read of a byte has an effect; reading DATA again returns the same value and
      // starts nothing.
      if ((intflag_ & kSb) != 0 && owner_) {
        intflag_ &= static_cast<uint8_t>(~kSb);
        kernel().effect();
        // Smart mode: reading DATA sends the acknowledge and goes on reading.
        if ((ctrlb_ & kSmen) != 0) {
          // ACKACT has to be set before the last byte is read: the read then sends NACK and
          // fetches no further byte. With ACKACT clear it sends ACK and the next byte is already
          // on its way.
          acknowledge((ctrlb_ & kAckAct) == 0);
          if ((ctrlb_ & kAckAct) == 0) {
            read_byte_after(bit_time());
          }
        }
      }
      return b;
    }
    default:
      return 0;
  }
}

void SercomI2cm::mode_write(const RegInfo& r, uint32_t v, Cycles now) {
  switch (r.offset) {
    case kCtrla:
      if ((v & 2u) != 0 && !enabled()) {
        if (((v >> 2) & 7u) != 5) {
          rule("SERCOM5 enabled with CTRLA.MODE = " + std::to_string((v >> 2) & 7u) +
                   " (5: I2C master)",
               kCtrla);
          return;
        }
        if (((v >> 24) & 3u) != 0) {
          rule("SERCOM5 CTRLA.SPEED other than standard/fast mode: not modelled", kCtrla);
          return;
        }
        if (gclk_.channel_hz(kI2cChannel) == 0) {
          rule(
              "SERCOM5 enabled without its generic clock (GCLK.PCHCTRL[24].CHEN is 0 "
              "or its generator is off)",
              kCtrla);
          return;
        }
        // Enabling forgets the bus state, so the driver has to write IDLE to STATUS.BUSSTATE
        // before ADDR is accepted.
        status_ = static_cast<uint16_t>(status_ & ~kBusStateMask);  // UNKNOWN
        // Stored early because check_rate() gets its rate from scl_hz(), which gives 0 until
        // enabled() is true.
        ctrla_ = v;
        if (!check_rate()) {
          return;
        }
      }
      ctrla_ = v;
      busy_until_ = now + kSercomSync;
      break;
    case kCtrlb: {
      const unsigned cmd = (v >> 16) & 3u;
      // The command bits are acted on once and not stored, so they read back as 0.
      ctrlb_ = v & ~(3u << 16);
      if (cmd != 0) {
        bus_command(cmd);
      }
      break;
    }
    case kBaud:
      baud_ = v;
      break;
    case kStatus:
      // A nonzero BUSSTATE replaces the bus state with the value written, which is how a driver
      // moves it from UNKNOWN to IDLE. The status bits in 0x43 are cleared by writing ones.
      if ((v & kBusStateMask) != 0) {
        if (owner_) {
          rule("SERCOM5 STATUS.BUSSTATE forced while the master owns the bus", kStatus);
          return;
        }
        status_ = static_cast<uint16_t>((status_ & ~kBusStateMask) | (v & kBusStateMask));
        sysop_until_ = now + kSercomSync;
      }
      status_ = static_cast<uint16_t>(status_ & ~(v & 0x43));
      break;
    case kAddr:
      if (!enabled()) {
        rule("SERCOM5.ADDR written while the master is disabled", kAddr);
        return;
      }
      if ((status_ & kBusStateMask) == 0) {
        rule(
            "SERCOM5.ADDR written while STATUS.BUSSTATE is UNKNOWN: the master waits "
            "for an idle bus forever",
            kAddr);
        return;
      }
      // The rate is checked again here because the generic clock may have been changed since
      // ENABLE.
      if (!check_pads() || !check_rate()) {
        return;
      }
      sysop_until_ = now + kSercomSync;
      start_address(v);
      break;
    case kData:
      // MB alone is not enough, since it is also set when the address was not acknowledged.
      // Direction, ownership and the address acknowledge must fit as well.
      if ((intflag_ & kMb) == 0 || reading_ || !owner_ || !acked_) {
        rule(
            "SERCOM5.DATA written with no write transfer waiting for it (INTFLAG.MB "
            "clear, or the address not acknowledged)",
            kData);
        return;
      }
      intflag_ &= static_cast<uint8_t>(~kMb);
      data_ = static_cast<uint8_t>(v);
      // Eight data bits and the acknowledge: 180 cycles when a bit takes 20. MB is set whether or
      // not the byte was acknowledged, so the driver has to look at RXNACK before it sends the
      // next one.
      after(9 * bit_time(), [this] {
        const bool ack = bus_.write(data_);
        status_ = ack ? static_cast<uint16_t>(status_ & ~kRxNack)
                      : static_cast<uint16_t>(status_ | kRxNack);
        intflag_ |= kMb;
      });
      break;
    default:
      break;
  }
}

}  // namespace board_host
