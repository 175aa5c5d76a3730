// The chip's clock sources and who listens to them. OSCULP32K always runs; OSC16M (in OSCCTRL)
// starts at 4 MHz; XOSC32K (in OSC32KCTRL) runs the board's 32.768 kHz crystal; FDPLL96M (in
// OSCCTRL too) multiplies XOSC32K or a generic clock channel. GCLK's generators take their
// rates from here, the peripheral channels from the generators, the CPU from generator 0
// through MCLK. The FDPLL96M and XOSC32K registers are not in the fact sheet: offsets and bits
// follow the data sheet's register summaries as remembered, the same values the chip code uses,
// both unconfirmed.
#pragma once

#include <stdint.h>

#include <functional>
#include <utility>
#include <vector>

#include "saml21_model/table_unit.h"

namespace board_host {

class Gclk;

// Who must know when a clock may have moved (a write to an oscillator, a generator, a channel
// or the CPU divider): the counters that run from a channel and the CPU that runs from
// generator 0. Each listener runs in the order it came.
class ClockTree {
 public:
  using Listener = std::function<void()>;
  unsigned listen(Listener fn) {
    listeners_.emplace_back(next_, std::move(fn));
    return next_++;
  }
  void forget(unsigned handle);
  void changed() const {
    for (const auto& l : listeners_) {
      l.second();
    }
  }

 private:
  std::vector<std::pair<unsigned, Listener>> listeners_;
  unsigned next_ = 1;
};

constexpr uint32_t kOsculp32kHz = 32768;
constexpr uint32_t kCrystalHz = 32768;

// XOSC32K. The crystal itself is the board's: it starts crystal_start() after ENABLE (never
// with kNever), then XOSC32KRDY waits the STARTUP count.
class Osc32kctrl final : public TableUnit {
 public:
  // A crystal's start on the board, from ENABLE to its first cycle.
  static constexpr Cycles kCrystalStart = kCpuHz / 4;

  explicit Osc32kctrl(ClockTree& clocks);
  void reset() override;
  void clear() override;        // also the board's crystal back to kCrystalStart
  uint32_t xosc32k_hz() const;  // at the 32 kHz output (EN32K); 0 while not ready
  void set_crystal_start(Cycles delay) { crystal_start_ = delay; }

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override;
  ClockTree& clocks_;
  uint16_t xosc32k_ = 0x0080;
  Cycles ready_at_ = kNever;
  Cycles crystal_start_ = kCrystalStart;
};

// OSC16M and FDPLL96M.
class Oscctrl final : public TableUnit {
 public:
  Oscctrl(ClockTree& clocks, const Osc32kctrl& osc32k, const Gclk& gclk);
  void reset() override;
  uint32_t osc16m_hz() const;  // 0 while off or starting
  uint32_t dpll_hz() const;    // 0 while off or not locked
  // OSC16M at 8 MHz and running, as the chip code's start-up leaves it: the PC board's
  // firmware does not program the oscillators, its board does this at each start.
  void run_osc16m_at_8mhz();

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  void dpll_write(const RegInfo& r, uint32_t v);
  uint32_t dpll_reference_hz() const;
  bool dpll_enabled() const;
  ClockTree& clocks_;
  const Osc32kctrl& osc32k_;
  const Gclk& gclk_;
  uint8_t osc16mctrl_ = 0x82;
  Cycles osc16m_ready_at_ = 0;
  uint8_t dpll_ctrla_ = 0x80;
  uint32_t dpll_ratio_ = 0;
  uint32_t dpll_ctrlb_ = 0;
  uint8_t dpll_presc_ = 0;
  Cycles dpll_locked_at_ = kNever;
  Cycles dpll_sync_until_ = 0;
};

// PM: the performance level, reached at once.
class Pm final : public TableUnit {
 public:
  Pm();
  void reset() override { plcfg_ = 0; }

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  uint8_t plcfg_ = 0;
};

}  // namespace board_host
