// PORT group A, on its APB address and on the single-cycle IOBUS alias.
#include "units.h"

namespace chip_emu {

namespace {
constexpr uint8_t kPmuxen = 0x01;
constexpr uint8_t kInen = 0x02;
constexpr uint8_t kPullen = 0x04;
}  // namespace

Port::Port(Impl& chip) : ApbUnit(chip, "PORT", 0x40002800, nullptr, 0, kApbA, 10) {
  static const char* const kNames[12] = {"DIR", "DIRCLR", "DIRSET",   "DIRTGL",
                                         "OUT", "OUTCLR", "OUTSET",   "OUTTGL",
                                         "IN",  "CTRL",   "WRCONFIG", "EVCTRL"};
  for (unsigned i = 0; i < 12; ++i) {
    // IN (index 8) takes no written bits, and EVCTRL (index 11) takes those of its mask; the other
    // ten are fully writable.
    const uint32_t writable = i == 8 ? 0 : i == 11 ? 0x9F9F9F9F : 0xFFFFFFFF;
    table_.push_back({static_cast<uint16_t>(4 * i), 4, kNames[i], writable, 0});
  }
  // The table holds bare c_str() pointers, so the strings need static storage and must stay in
  // place; 16 PMUX and 32 PINCFG names fill the 48 slots.
  static std::string names[48];
  for (unsigned n = 0; n < 16; ++n) {
    names[n] = "PMUX" + std::to_string(n);
    table_.push_back({static_cast<uint16_t>(0x30 + n), 1, names[n].c_str(), 0xFF, 0});
  }
  for (unsigned n = 0; n < 32; ++n) {
    names[16 + n] = "PINCFG" + std::to_string(n);
    table_.push_back({static_cast<uint16_t>(0x40 + n), 1, names[16 + n].c_str(), 0x47, 0});
  }
  set_table(table_.data(), static_cast<unsigned>(table_.size()));
  // -1 means nothing outside drives the pin. This is set here and not in reset(), so a level given
  // by drive() outlasts a chip reset.
  for (int& d : driven_) {
    d = -1;
  }
}

bool Port::bus_clock_on() const {
  return ApbUnit::bus_clock_on();
}

void Port::reset() {
  dir_ = out_ = 0;
  std::fill(pmux_, pmux_ + 16, 0);
  std::fill(pincfg_, pincfg_ + 32, 0);
  // The edges of this reset are reported while was_output_ still knows the old outputs: a pin that
  // was driven high is seen to fall. Clearing was_output_ first would hide that edge, as dir_ is 0
  // by now.
  update();
  was_output_ = 0;
}

int Port::function(uint32_t pa) const {
  if (pa >= 32 || (pincfg_[pa] & kPmuxen) == 0) {
    return -1;
  }
  // Two pins share a PMUX byte, the even one in the low nibble. With pmux_[4] = 0x32, PA8 gives 2
  // and PA9 gives 3.
  return (pa % 2 == 0) ? (pmux_[pa / 2] & 0xF) : (pmux_[pa / 2] >> 4);
}

int Port::level(uint32_t pa) const {
  if (pa >= 32) {
    return 0;
  }
  // The order decides who wins: the port's own output, then an outside driver, then the pull. A
  // pin handed to a peripheral skips the first step, whatever DIR says.
  if (((dir_ >> pa) & 1u) != 0 && (pincfg_[pa] & kPmuxen) == 0) {
    return static_cast<int>((out_ >> pa) & 1u);
  }
  if (driven_[pa] >= 0) {
    return driven_[pa];
  }
  if ((pincfg_[pa] & kPullen) != 0) {
    return static_cast<int>((out_ >> pa) & 1u);  // OUT selects pull-up or pull-down
  }
  return 0;
}

void Port::drive(uint32_t pa, int level_in) {
  if (pa < 32) {
    driven_[pa] = level_in;
    update();
  }
}

void Port::update() {
  uint32_t levels = 0;
  for (uint32_t pa = 0; pa < 32; ++pa) {
    levels |= static_cast<uint32_t>(level(pa)) << pa;
  }
  const uint32_t outputs = dir_;
  // Edges are reported for pins that are outputs or have been since the last reset, so the change
  // caused by releasing an output still counts. Pure inputs stay silent.
  const uint32_t changed = (levels ^ levels_) & (outputs | was_output_);
  // The new state is stored before the callbacks run, so a callback that leads back here does not
  // report the same edge again.
  levels_ = levels;
  was_output_ |= outputs;
  if (changed == 0) {
    return;
  }
  for (uint32_t pa = 0; pa < 32; ++pa) {
    if (((changed >> pa) & 1u) != 0) {
      const PinEdge e{chip_.time(), pa, static_cast<int>((levels >> pa) & 1u)};
      for (auto& fn : chip_.edge_fns) {
        fn(e);
      }
    }
  }
}

uint32_t Port::read(const RegInfo& r) {
  if (r.offset >= 0x40) {
    return pincfg_[r.offset - 0x40];
  }
  if (r.offset >= 0x30) {
    return pmux_[r.offset - 0x30];
  }
  switch (r.offset) {
    case 0x00:
    case 0x04:
    case 0x08:
    case 0x0C:
      return dir_;
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1C:
      return out_;
    case 0x20: {
      uint32_t in = 0;
      for (uint32_t pa = 0; pa < 32; ++pa) {
        // A pin whose input buffer is off reads 0, even when it is driven high.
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

void Port::write(const RegInfo& r, uint32_t v) {
  if (r.offset >= 0x40) {
    pincfg_[r.offset - 0x40] = static_cast<uint8_t>(v);
  } else if (r.offset >= 0x30) {
    pmux_[r.offset - 0x30] = static_cast<uint8_t>(v);
  } else {
    switch (r.offset) {
      case 0x00:
        dir_ = v;
        break;
      case 0x04:
        dir_ &= ~v;
        break;
      case 0x08:
        dir_ |= v;
        break;
      case 0x0C:
        dir_ ^= v;
        break;
      case 0x10:
        out_ = v;
        break;
      case 0x14:
        out_ &= ~v;
        break;
      case 0x18:
        out_ |= v;
        break;
      case 0x1C:
        out_ ^= v;
        break;
      case 0x28: {  // WRCONFIG: PINCFG and PMUX of several pins at once
        // Bit 31 picks the upper 16 pins. Example: 0x52010300 names PA8 and PA9, bit 30 sets their
        // PINCFG to 0x01, and bit 28 sets function 2 for both, which makes pmux_[4] 0x22.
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
            const uint8_t fn = static_cast<uint8_t>((v >> 24) & 0xF);
            uint8_t& m = pmux_[pa / 2];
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
  // Any register write may move a pin, through direction, level, pull or multiplexing, so the
  // levels are worked out again after each.
  update();
}

}  // namespace chip_emu
