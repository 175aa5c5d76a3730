/*
 * Keeps the registers of the chip's 32 PA lines and joins them to the board's pins. A register
 * write changes the stored direction, output, pull or function, then update() carries the result
 * to Pins for the lines that are wired to a board pin and not handed to a peripheral. Reading IN
 * goes the other way, through level(). Writes that can change a pin's function also call mux_fn_,
 * and function() tells a peripheral model which function a line is on.
 */
#include "saml21_model/units/port.h"

#include <stddef.h>

#include <algorithm>
#include <string>

#include "board/board.h"
#include "board/chip_map.h"
#include "board/chip_registers.h"
#include "saml21_model/pins.h"
#include "wiring.h"  // board/saml21: the board pins of the PA lines

namespace board_host {

namespace {

// Register offsets of the PORT group.
using Regs = chip::Port;
constexpr uint16_t kDir = offsetof(Regs, DIR);
constexpr uint16_t kDirclr = offsetof(Regs, DIRCLR);
constexpr uint16_t kDirset = offsetof(Regs, DIRSET);
constexpr uint16_t kDirtgl = offsetof(Regs, DIRTGL);
constexpr uint16_t kOut = offsetof(Regs, OUT);
constexpr uint16_t kOutclr = offsetof(Regs, OUTCLR);
constexpr uint16_t kOutset = offsetof(Regs, OUTSET);
constexpr uint16_t kOuttgl = offsetof(Regs, OUTTGL);
constexpr uint16_t kIn = offsetof(Regs, IN);
constexpr uint16_t kWrconfig = offsetof(Regs, WRCONFIG);
constexpr uint16_t kPmux = offsetof(Regs, PMUX);      // 16 bytes
constexpr uint16_t kPincfg = offsetof(Regs, PINCFG);  // 32 bytes
constexpr uint8_t kPmuxen = chip::PORT_PINCFG_PMUXEN;
constexpr uint8_t kInen = chip::PORT_PINCFG_INEN;
constexpr uint8_t kPullen = chip::PORT_PINCFG_PULLEN;
constexpr int kNoPin = -1;
constexpr uint32_t kPlainInput = 0;  // no pull: the pin mode of a board after reset

// A PA line that is not in the wiring table gives kNoPin, and level() then works from the
// registers alone.
int board_pin(uint32_t pa) {
  for (const board_wiring::PinMap& w : board_wiring::kPins) {
    if (w.pa == pa) {
      return w.board;
    }
  }
  return kNoPin;
}

}  // namespace

// The base class starts with an empty table because the real one is built below in table_, a
// member that does not exist yet when the base is constructed.
Port::Port(Pins& pins)
    : TableUnit(board::chip_map::block(board::chip_map::PORT).name,
                board::chip_map::base(board::chip_map::PORT),
                board::chip_map::span(board::chip_map::PORT), nullptr, 0),
      pins_(pins) {
  static const char* const kNames[12] = {"DIR", "DIRCLR", "DIRSET",   "DIRTGL",
                                         "OUT", "OUTCLR", "OUTSET",   "OUTTGL",
                                         "IN",  "CTRL",   "WRCONFIG", "EVCTRL"};
  for (unsigned i = 0; i < 12; ++i) {
    // Entry 8 is IN, which is read only, and entry 11 is EVCTRL with its own mask; the other
    // registers take all 32 bits.
    const uint32_t writable = i == 8 ? 0 : i == 11 ? 0x9F9F9F9F : 0xFFFFFFFF;
    table_.push_back({static_cast<uint16_t>(4 * i), 4, kNames[i], writable, 0});
  }
  // The table keeps bare pointers to these names, so the strings are static and sit in an array of
  // fixed size that never moves them.
  static std::string names[48];
  for (unsigned n = 0; n < 16; ++n) {
    names[n] = "PMUX" + std::to_string(n);
    table_.push_back({static_cast<uint16_t>(kPmux + n), 1, names[n].c_str(), 0xFF, 0});
  }
  for (unsigned n = 0; n < 32; ++n) {
    names[16 + n] = "PINCFG" + std::to_string(n);
    table_.push_back({static_cast<uint16_t>(kPincfg + n), 1, names[16 + n].c_str(), 0x47, 0});
  }
  // Comes last, since push_back may move the table's storage and leave an earlier pointer
  // dangling.
  set_table(table_.data(), static_cast<unsigned>(table_.size()));
}

// Every line becomes an input with no pull and no peripheral. Pins is not touched here; update()
// does that on the next write.
void Port::reset() {
  dir_ = out_ = 0;
  std::fill(pmux_, pmux_ + 16, 0);
  std::fill(pincfg_, pincfg_ + 32, 0);
}

// Two lines share a PMUX byte, the even one in the low half. PA18 and PA19 use pmux_[9], so 0x22
// there puts both on function 2, which is C. The result is -1 when PMUXEN is clear or the line
// does not exist.
int Port::function(uint32_t pa) const {
  if (pa >= 32 || (pincfg_[pa] & kPmuxen) == 0) {
    return -1;
  }
  return (pa % 2 == 0) ? (pmux_[pa / 2] & 0xF) : (pmux_[pa / 2] >> 4);
}

// A wired line takes its level from Pins. For the others an output reads back OUT, a pulled input
// reads the direction of its pull, which OUT also holds, and a floating input reads 0. pa has to
// be below 32 because it is used as a shift.
int Port::level(uint32_t pa) const {
  const int pin = board_pin(pa);
  if (pin != kNoPin) {
    return pins_.level(static_cast<uint32_t>(pin));
  }
  if (((dir_ >> pa) & 1u) != 0) {
    return static_cast<int>((out_ >> pa) & 1u);
  }
  return (pincfg_[pa] & kPullen) != 0 ? static_cast<int>((out_ >> pa) & 1u) : 0;
}

void Port::update() {
  Pins& pins = pins_;
  for (const board_wiring::PinMap& w : board_wiring::kPins) {
    if ((pincfg_[w.pa] & kPmuxen) != 0) {
      continue;  // the SERCOM has the pin
    }
    const bool output = ((dir_ >> w.pa) & 1u) != 0;
    const uint32_t out = (out_ >> w.pa) & 1u;
    const bool pull = (pincfg_[w.pa] & kPullen) != 0;
    const uint32_t mode = output ? OUTPUT
                          : pull ? (out != 0 ? INPUT_PULLUP : INPUT_PULLDOWN)
                                 : kPlainInput;
    // The mode is passed on only when it changes, so writes that concern other lines do not set it
    // again. It goes before the level, so the pin is an output by the time it is driven.
    if (pins.mode(w.board) != mode) {
      pins.set_mode(w.board, mode);
    }
    if (output) {
      pins.set_level(w.board, out);
    }
  }
}

uint32_t Port::reg_read(const RegInfo& r) {
  // The ranges are tested from the highest offset down, so the PMUX test needs no upper limit.
  // reg_write() relies on the same order.
  if (r.offset >= kPincfg) {
    return pincfg_[r.offset - kPincfg];
  }
  if (r.offset >= kPmux) {
    return pmux_[r.offset - kPmux];
  }
  switch (r.offset) {
    case kDir:
    case kDirclr:
    case kDirset:
    case kDirtgl:
      return dir_;
    case kOut:
    case kOutclr:
    case kOutset:
    case kOuttgl:
      return out_;
    case kIn: {
      uint32_t in = 0;
      for (uint32_t pa = 0; pa < 32; ++pa) {
        // A line without INEN reads as 0 whatever its level.
        if ((pincfg_[pa] & kInen) != 0) {
          in |= static_cast<uint32_t>(level(pa)) << pa;
        }
      }
      return in;
    }
    default:
      return 0;
  }
}

void Port::reg_write(const RegInfo& r, uint32_t v) {
  if (r.offset >= kPincfg) {
    pincfg_[r.offset - kPincfg] = static_cast<uint8_t>(v);
  } else if (r.offset >= kPmux) {
    pmux_[r.offset - kPmux] = static_cast<uint8_t>(v);
  } else {
    switch (r.offset) {
      case kDir:
        dir_ = v;
        break;
      case kDirclr:
        dir_ &= ~v;
        break;
      case kDirset:
        dir_ |= v;
        break;
      case kDirtgl:
        dir_ ^= v;
        break;
      case kOut:
        out_ = v;
        break;
      case kOutclr:
        out_ &= ~v;
        break;
      case kOutset:
        out_ |= v;
        break;
      case kOuttgl:
        out_ ^= v;
        break;
      case kWrconfig: {  // WRCONFIG: PINCFG and PMUX of several pins at once
        // Bit 31 picks the upper 16 lines, bit 30 allows PINCFG and bit 28 allows PMUX. For
        // example 0xD201000C selects PA18 and PA19, writes 0x01 to both PINCFG bytes and leaves
        // pmux_[9] at 0x22.
        const uint32_t first = (v >> 31) != 0 ? 16 : 0;
        for (uint32_t i = 0; i < 16; ++i) {
          if (((v >> i) & 1u) == 0) {
            continue;
          }
          const uint32_t pa = first + i;
          if ((v & (1u << 30)) != 0) {
            pincfg_[pa] = static_cast<uint8_t>((v >> 16) & 0x47);
          }
          if ((v & (1u << 28)) != 0) {
            const auto fn = static_cast<uint8_t>((v >> 24) & 0xF);
            uint8_t& m = pmux_[pa / 2];
            // Only this line's half of the byte is replaced, as the other half belongs to its
            // neighbour.
            m = pa % 2 == 0 ? static_cast<uint8_t>((m & 0xF0) | fn)
                            : static_cast<uint8_t>((m & 0x0F) | (fn << 4));
          }
        }
        break;
      }
      default:
        break;
    }
  }
  // Runs before mux_fn_, so the callback finds the pins already matching the registers.
  update();
  if (r.offset >= kPmux || r.offset == kWrconfig) {
    if (mux_fn_) {
      mux_fn_();
    }
  }
}

}  // namespace board_host
