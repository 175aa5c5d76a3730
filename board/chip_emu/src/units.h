// The peripheral units of the emulated chip. Each holds its own state, reacts to its registers
// and schedules its own events; the memory map reaches it by its block address.
#pragma once

#include <deque>
#include <vector>

#include "impl.h"

namespace chip_emu {

// MCLK mask registers, by bridge.
enum Bridge : unsigned { kApbA = 0, kApbB = 1, kApbC = 2, kApbD = 3 };

// A unit behind an APB bridge: its registers exist only with its bus clock on.
class ApbUnit : public Unit {
 public:
  // `bridge` and `bit` name the unit's bit in the MCLK mask registers; TC0, for instance, is bit 8
  // of bridge C.
  ApbUnit(Impl& chip, const char* name, uint32_t base, const RegInfo* regs, unsigned count,
          Bridge bridge, unsigned bit)
      : Unit(chip, name, base, regs, count), bridge_(bridge), bit_(bit) {}

 protected:
  // Asked of the chip at each call and not cached, so a write to a mask register takes effect at
  // the next access.
  bool bus_clock_on() const override { return chip_.apb_on(bridge_, bit_); }
  // Fails unless generic clock channel `channel` runs; `what` names the user.
  bool need_channel(unsigned channel);

 private:
  Bridge bridge_;
  unsigned bit_;
};

class Pm : public ApbUnit {
 public:
  explicit Pm(Impl& chip);
  // Performance level 0, as after power-up.
  void reset() override { plcfg_ = 0; }

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  uint8_t plcfg_ = 0;
};

// A block the image has no business with: any access to it fails.
class Unmodelled : public Unit {
 public:
  // With an empty table no register is declared, so the access is refused before the two stubs
  // below matter.
  Unmodelled(Impl& chip, const char* name, uint32_t base) : Unit(chip, name, base, nullptr, 0) {}
  void reset() override {}

 private:
  uint32_t read(const RegInfo&) override { return 0; }
  void write(const RegInfo&, uint32_t) override {}
};

class Mclk : public ApbUnit {
 public:
  explicit Mclk(Impl& chip);
  void reset() override;
  // No range check: `bridge` must be one of the Bridge values.
  uint32_t mask(unsigned bridge) const { return apb_[bridge]; }
  // The divider itself, a power of two from 1 to 128; write() refuses anything else.
  unsigned cpudiv() const { return cpudiv_; }

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  uint32_t ahb_ = 0;
  uint32_t apb_[5] = {};
  uint8_t cpudiv_ = 1;
};

class Oscctrl : public ApbUnit {
 public:
  explicit Oscctrl(Impl& chip);
  void reset() override;
  // Worked out from the control byte and the time, so the oscillator becomes ready without an
  // event.
  uint32_t osc16m_hz() const;  // 0 while off or not ready

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  // OSC16M's registers followed by the DPLL's. The base class gets its address, so it must not
  // grow once set_table() has been called.
  std::vector<RegInfo> table_;
  // Bit 1 is the enable and bits 3:2 choose the frequency.
  uint8_t osc16mctrl_ = 0x82;
  // Time from which the oscillator counts as running; 0 means at once.
  Cycles ready_at_ = 0;
};

class Gclk : public ApbUnit {
 public:
  explicit Gclk(Impl& chip);
  void reset() override;
  uint32_t generator_hz(unsigned gen) const;
  // 0 when the channel is off, its generator is off or the source does not run, so a user needs
  // one test for all three.
  uint32_t channel_hz(unsigned channel) const;
  // The enable bit alone, which says nothing about whether a clock arrives; channel_hz() tells
  // that.
  bool channel_on(unsigned channel) const { return pchctrl_[channel] & 0x40; }
  unsigned channel_generator(unsigned channel) const { return pchctrl_[channel] & 0xF; }

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  std::vector<RegInfo> table_;
  uint32_t genctrl_[9] = {};
  uint32_t pchctrl_[36] = {};
  // When a change of CHEN becomes visible to a read.
  Cycles chen_at_[36] = {};
  // End of each generator's SYNCBUSY bit. The new setting itself applies from the write on.
  Cycles gen_busy_until_[9] = {};
};

class Nvmctrl : public ApbUnit {
 public:
  explicit Nvmctrl(Impl& chip);
  void reset() override;
  // Takes a CPU write into flash space. False means it was refused and the failure has been
  // reported.
  bool page_buffer_write(uint32_t address, unsigned size, uint32_t value);
  // Bits 4:1 of CTRLB; the chip keeps a copy that must change together with them.
  uint32_t rws() const { return (ctrlb_ >> 1) & 0xF; }

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  void command(uint8_t cmd);
  void finish();
  // Bit 7 is manual write: a filled buffer waits for the page write command.
  uint32_t ctrlb_ = 0x80;
  // In halfwords, as the register counts: the byte address is twice this.
  uint32_t addr_ = 0;
  uint8_t inten_ = 0;
  // Bit 0 is READY. It is down exactly while a command runs, and both command() and
  // page_buffer_write() test it.
  uint8_t intflag_ = 1;
  uint16_t status_ = 0;
  Cycles busy_until_ = 0;
  Chip::EventId done_ = 0;
  uint8_t running_ = 0;  // command in progress
  // Start address of the row or page that the running command will change, fixed when the command
  // is given.
  uint32_t row_or_page_ = 0;
  // Bytes not written stay 0xFF, which leaves the flash under them as it is when the page is
  // programmed.
  std::array<uint8_t, kPageSize> buffer_{};
  std::array<bool, kPageSize> loaded_{};
};

class Wdt : public ApbUnit {
 public:
  explicit Wdt(Impl& chip);
  void reset() override;

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override { return (ctrla_ & 0x02) != 0; }
  void restart_period();
  uint8_t ctrla_ = 0;
  uint8_t config_ = 0xBB;
  uint8_t ewctrl_ = 0x0B;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  Cycles busy_until_[5] = {};  // by SYNCBUSY bit
  // The two events are set and cancelled together in restart_period(); each clears its own id when
  // it fires.
  Chip::EventId timeout_ = 0;
  Chip::EventId warning_ = 0;
};

class Tc0 : public ApbUnit {
 public:
  explicit Tc0(Impl& chip);
  void reset() override;
  // To be called when the clock may have changed, as the scheduled compare was computed from the
  // old rate.
  void clock_changed();

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override { return (ctrla_ & 0x02) != 0; }
  void start();
  void compare();
  void update_irq();
  // Ticks from one compare to the next, or kNever without a clock.
  Cycles period() const;
  uint32_t ctrla_ = 0;
  uint8_t ctrlb_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  uint8_t wave_ = 0;
  // CC0 is the top value that sets the period; CC1 is kept for reading back.
  uint16_t cc_[2] = {};
  Cycles busy_until_[8] = {};
  // When the count was last 0. COUNT is derived from it, so nothing runs per count. It lies ahead
  // of now while an enable synchronises.
  Cycles period_start_ = 0;
  Chip::EventId compare_event_ = 0;
};

class Port : public ApbUnit {
 public:
  explicit Port(Impl& chip);
  void reset() override;
  // Sets the level that something outside the chip puts on the pin; a negative level lets go of
  // it.
  void drive(uint32_t pa, int level);
  int level(uint32_t pa) const;
  // The peripheral function a pin is multiplexed to (0 = A ...), or -1 while it is a plain pin.
  int function(uint32_t pa) const;

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  // The clock gate is the same as for the other APB units.
  bool bus_clock_on() const override;
  void update();
  std::vector<RegInfo> table_;
  uint32_t dir_ = 0;
  uint32_t out_ = 0;
  uint8_t pmux_[16] = {};
  uint8_t pincfg_[32] = {};
  int driven_[32];
  // Levels at the last update(), against which edges are found.
  uint32_t levels_ = 0;
  // Pins that have been outputs since the last reset; bits are added by update() and cleared by
  // reset().
  uint32_t was_output_ = 0;
};

// SERCOM pins of this board: pad -> PA line and peripheral function.
struct PadPin {
  uint8_t pa;
  uint8_t function;
  const char* name;
};

class SercomUsart : public ApbUnit {
 public:
  explicit SercomUsart(Impl& chip);
  void reset() override;
  void line_byte(uint8_t byte, Cycles end);  // a byte from the PC whose stop bit ends now
  double baud() const;

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override { return (ctrla_ & 0x02) != 0; }
  bool check_enable();
  bool check_pad(unsigned pad, const char* role);
  void start_shift(uint8_t byte);
  void shift_done();
  void update_irq();
  uint32_t ctrla_ = 0;
  uint32_t ctrlb_ = 0;
  uint16_t baud_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  uint16_t status_ = 0;
  Cycles busy_until_ = 0;
  bool shifting_ = false;
  bool buffered_ = false;
  uint8_t buffer_ = 0;
  uint8_t shift_ = 0;
  std::deque<uint8_t> rx_;
  Chip::EventId shift_event_ = 0;
  uint64_t bit_thirds_ = 0;  // of a tick
  uint64_t line_free_thirds_ = 0;
};

class SercomI2cm : public ApbUnit {
 public:
  explicit SercomI2cm(Impl& chip);
  void reset() override;

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override { return (ctrla_ & 0x02) != 0; }
  Cycles bit_time() const;
  void bus_command(unsigned cmd);
  void start_address(uint32_t addr);
  void read_byte_later(Cycles delay);
  void after(Cycles delay, std::function<void()> fn);
  void stop();
  void update_irq();
  bool check_pads();
  uint32_t ctrla_ = 0;
  uint32_t ctrlb_ = 0;
  uint32_t baud_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  uint16_t status_ = 0;
  uint32_t addr_ = 0;
  uint8_t data_ = 0;
  Cycles sysop_until_ = 0;
  Cycles busy_until_ = 0;  // SWRST, ENABLE
  bool reading_ = false;
  bool owner_ = false;
  I2cDevice* device_ = nullptr;
  Chip::EventId event_ = 0;
  Cycles bus_free_ = 0;
};

class SysTick : public Unit {
 public:
  explicit SysTick(Impl& chip);
  void reset() override;
  void clock_changed();

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  void restart();
  void wrap();
  uint32_t csr_ = 0;
  uint32_t rvr_ = 0;
  Cycles anchor_ = 0;  // time the counter was last loaded
  // Length of one full count in ticks, at the CPU clock of the last restart.
  Cycles period_ = 0;
  // Not 0 while the counter runs; clock_changed() and a read of the current value rely on this.
  Chip::EventId event_ = 0;
};

class Scb : public Unit {
 public:
  explicit Scb(Impl& chip);
  void reset() override;
  // Public, since the priorities of the system exceptions are needed where the next exception is
  // chosen.
  uint32_t shpr2 = 0;
  uint32_t shpr3 = 0;

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  uint32_t scr_ = 0;
};

class Nvic : public Unit {
 public:
  explicit Nvic(Impl& chip);
  void reset() override;
  uint32_t enabled = 0;
  // Four lines to a word, one byte each, of which the top two bits are kept.
  uint32_t ipr[8] = {};

 private:
  uint32_t read(const RegInfo& r) override;
  void write(const RegInfo& r, uint32_t v) override;
  std::vector<RegInfo> table_;
};

}  // namespace chip_emu
