// The Cortex-M0+ core's own SysTick and SCB. They belong to the CPU that executes the chip's
// instructions (the chip emulator's core), which gives them its exception state and clock
// through CoreState; the board's NVIC is core/nvic.h.
#pragma once

#include <stdint.h>

#include "saml21_model/table_unit.h"

namespace board_host {

// What SysTick and SCB see of the CPU that has them.
class CoreState {
 public:
  static constexpr unsigned kPendSv = 14;  // exception numbers
  static constexpr unsigned kSysTick = 15;

  virtual unsigned active_exception() const = 0;  // 0 in thread mode
  virtual bool system_pending(unsigned exc) const = 0;
  virtual void set_system_pending(unsigned exc, bool pending) = 0;
  virtual uint32_t vtor() const = 0;
  virtual void set_vtor(uint32_t v) = 0;
  virtual void request_system_reset() = 0;
  // `cycles` of the CPU clock in kernel time, rounded up (kNever while the clock stands).
  virtual Cycles cycles_to_ticks(uint64_t cycles) const = 0;

 protected:
  ~CoreState() = default;
};

// SysTick on the CPU clock; the external reference clock is not modelled.
class SysTick final : public TableUnit {
 public:
  explicit SysTick(CoreState& core);
  void reset() override;
  void clock_changed();  // the CPU clock may have moved: the count goes on at the new rate

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  void restart();
  void wrap();
  CoreState& core_;
  uint32_t csr_ = 0;
  uint32_t rvr_ = 0;
  Cycles anchor_ = 0;  // time the counter was last loaded
  Cycles period_ = 0;
  uint64_t event_ = 0;
};

class Scb final : public TableUnit {
 public:
  explicit Scb(CoreState& core);
  void reset() override;
  uint32_t shpr2 = 0;  // the system handlers' priorities, for the CPU's exception model
  uint32_t shpr3 = 0;

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  CoreState& core_;
  uint32_t scr_ = 0;
};

}  // namespace board_host
