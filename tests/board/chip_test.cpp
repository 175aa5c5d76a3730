// The chip's units driven by address from outside the PC board's CPU, as an emulated core
// drives them: time by the cycles it ran, interrupts by query, mistakes by report.
#include <gtest/gtest.h>

#include <stddef.h>

#include <optional>
#include <vector>

#include "board/chip_registers.h"
#include "board/registers.h"
#include "saml21_model/chip.h"

namespace {

using board_host::Chip;
using board_host::Cycles;
using board_host::Mistake;
using board_host::MistakeReport;
using board_host::ms;

constexpr uint32_t kTc0 = board_host::Tc0::kBase;
constexpr uint32_t kWdt = board_host::Wdt::kBase;
constexpr uint32_t kGclk = board_host::Gclk::kBase;
constexpr uint32_t kNvic = board_host::NvicUnit::kBase;
constexpr uint32_t kMclk = board_host::Mclk::kBase;
constexpr uint32_t kOscctrl = board::chip_map::base(board::chip_map::OSCCTRL);
constexpr unsigned kLine = board::chip_map::irq(board::chip_map::SERCOM1);
constexpr uint32_t kTc0Channel =
    kGclk + offsetof(board::Gclk, PCHCTRL) + 4 * board::GCLK_PCHCTRL_ID_TC0;

class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chip.oscctrl.run_osc16m_at_8mhz();  // as the chip code's start-up leaves it
    chip.kernel.set_limit(board_host::kNever);
    chip.kernel.set_mistake_handler([this](const MistakeReport& m) { mistakes.push_back(m); });
  }
  void write(uint32_t address, uint32_t value, unsigned size) {
    chip.kernel.write(address, value, size);
  }
  uint32_t read(uint32_t address, unsigned size) { return chip.kernel.read(address, size); }
  // The millisecond tick as the firmware sets it up.
  void start_tick() {
    write(kTc0Channel, board::GCLK_PCHCTRL_CHEN, 4);
    chip.kernel.advance(100);  // the channel's enable settles
    write(kTc0 + offsetof(board::TcCount16, WAVE), board::TC_WAVE_WAVEGEN_MFRQ, 1);
    write(kTc0 + offsetof(board::TcCount16, CC), 7999, 2);
    write(kTc0 + offsetof(board::TcCount16, INTENSET), board::TC_INT_MC0, 1);
    write(kNvic + offsetof(board::Nvic, ISER), 1u << board::TC0_IRQn, 4);
    write(kTc0 + offsetof(board::TcCount16, CTRLA), board::TC_CTRLA_ENABLE, 4);
  }

  Chip chip{false};
  std::vector<MistakeReport> mistakes;
};

TEST_F(ChipTest, TickDrivenByCyclesPendsItsLineUntilTheFlagIsCleared) {
  start_tick();
  auto& irq = chip.kernel.interrupts();
  chip.kernel.advance(ms(1) - 1);
  EXPECT_EQ(irq.highest(board_host::kThreadPriority), -1);
  chip.kernel.advance(1);
  ASSERT_EQ(irq.highest(board_host::kThreadPriority), static_cast<int>(board::TC0_IRQn));
  // Taken by the CPU; the flag still set pends the line again after the handler.
  chip.kernel.acknowledge(board::TC0_IRQn);
  chip.kernel.reassert(board::TC0_IRQn);
  EXPECT_EQ(irq.highest(board_host::kThreadPriority), static_cast<int>(board::TC0_IRQn));
  chip.kernel.acknowledge(board::TC0_IRQn);
  write(kTc0 + offsetof(board::TcCount16, INTFLAG), board::TC_INT_MC0 | 1u, 1);  // and OVF
  chip.kernel.reassert(board::TC0_IRQn);
  EXPECT_EQ(irq.highest(board_host::kThreadPriority), -1);
  // Masked by priority: a handler of the same level runs.
  chip.kernel.advance(ms(1));
  EXPECT_EQ(irq.highest(irq.priority_of(board::TC0_IRQn)), -1);
  EXPECT_TRUE(mistakes.empty());
}

// SERCOM1's line has two units when the PC firmware's serial service is attached as well: the
// line stays high while either is, whichever was attached last.
TEST_F(ChipTest, ALineSharedByTwoUnitsPendsAgainWhileEitherIsHigh) {
  struct Service final : board_host::Unit {
    Service() : Unit("serial service", 0, 0) {}
    void reset() override {}
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t, uint32_t, unsigned) override {}
    int irq_line() const override { return static_cast<int>(kLine); }
    bool irq_level() const override { return high; }
    bool high = false;
  } service;
  chip.kernel.attach(service);
  auto& irq = chip.kernel.interrupts();
  write(kNvic + offsetof(board::Nvic, ISER), 1u << kLine, 4);
  auto pends_again = [&] {
    chip.kernel.acknowledge(kLine);
    chip.kernel.reassert(static_cast<int>(kLine));
    return irq.highest(board_host::kThreadPriority) == static_cast<int>(kLine);
  };
  const uint32_t sercom1 = board::chip_map::base(board::chip_map::SERCOM1);
  write(sercom1 + offsetof(chip::SercomUsart, INTENSET), chip::USART_INT_RXC, 1);
  chip.usart.rx_byte({0, 'x', false});  // RXC: SERCOM1 high, the service low
  EXPECT_TRUE(pends_again());
  read(sercom1 + offsetof(chip::SercomUsart, DATA), 2);  // RXC clears
  EXPECT_FALSE(pends_again());
  service.high = true;
  EXPECT_TRUE(pends_again());
  EXPECT_TRUE(mistakes.empty());
  chip.kernel.detach(service);
}

// An emulated core held by a flash erase jumps the clock over several wraps, and the unit runs
// late: the wraps passed make one tick, and the counter keeps its phase (the tick after the
// stall comes when it would have, not a whole period after the stall's end).
TEST_F(ChipTest, TickRunLateAfterALeapKeepsItsPhase) {
  start_tick();
  auto& irq = chip.kernel.interrupts();
  const Cycles start = chip.kernel.now();
  chip.kernel.jump_to(start + ms(3) + ms(1) / 2);
  chip.kernel.run_due();
  ASSERT_EQ(irq.highest(board_host::kThreadPriority), static_cast<int>(board::TC0_IRQn));
  chip.kernel.acknowledge(board::TC0_IRQn);
  write(kTc0 + offsetof(board::TcCount16, INTFLAG), board::TC_INT_MC0 | 1u, 1);
  chip.kernel.reassert(board::TC0_IRQn);
  chip.kernel.advance(start + ms(4) - 1 - chip.kernel.now());
  EXPECT_EQ(irq.highest(board_host::kThreadPriority), -1);
  chip.kernel.advance(1);
  EXPECT_EQ(irq.highest(board_host::kThreadPriority), static_cast<int>(board::TC0_IRQn));
  EXPECT_TRUE(mistakes.empty());
}

// TC0 as the chip has it: the 8-bit layout and wrap, the CTRLB commands, COUNT through
// READSYNC, and counting at its channel's rate.
TEST_F(ChipTest, CounterModesCommandsAndRate) {
  const uint32_t ctrla = kTc0 + offsetof(board::TcCount16, CTRLA);
  const uint32_t ctrlbset = kTc0 + offsetof(board::TcCount16, CTRLBSET);
  const uint32_t count = kTc0 + offsetof(board::TcCount16, COUNT);
  const uint32_t cc0 = kTc0 + offsetof(board::TcCount16, CC);
  const uint32_t status = kTc0 + offsetof(board::TcCount16, STATUS);
  const uint32_t intflag = kTc0 + offsetof(board::TcCount16, INTFLAG);
  auto& irq = chip.kernel.interrupts();
  auto settle = [&] { chip.kernel.advance(100); };
  auto wraps_after = [&](Cycles t) {
    write(intflag, board::TC_INT_MC0 | 1u, 1);
    chip.kernel.advance(t - 1);
    const bool early = (read(intflag, 1) & board::TC_INT_MC0) != 0;
    chip.kernel.advance(1);
    return !early && (read(intflag, 1) & board::TC_INT_MC0) != 0;
  };
  write(kTc0Channel, board::GCLK_PCHCTRL_CHEN, 4);
  settle();
  EXPECT_EQ(read(status, 1), 1u) << "STOP after reset";

  // 8-bit: CC0 is one byte at 0x1C, and TOP; a 16-bit write there is a mistake.
  write(ctrla, 1u << 2, 4);  // MODE = COUNT8
  settle();
  write(kTc0 + offsetof(board::TcCount16, WAVE), board::TC_WAVE_WAVEGEN_MFRQ, 1);
  write(cc0, 199, 2);
  ASSERT_EQ(mistakes.size(), 1u);
  EXPECT_EQ(mistakes[0].kind, Mistake::kWrongWidth);
  mistakes.clear();
  write(cc0, 199, 1);
  write(ctrla, (1u << 2) | board::TC_CTRLA_ENABLE, 4);
  EXPECT_TRUE(wraps_after(200));
  EXPECT_EQ(read(status, 1), 0u);

  // READSYNC brings COUNT over: it reads the count at the command, once SYNCBUSY.COUNT clears.
  chip.kernel.advance(50);
  write(ctrlbset, 4u << 5, 1);
  settle();
  EXPECT_EQ(read(count, 1), 50u);
  // STOP holds the counter; RETRIGGER starts it again from 0.
  write(ctrlbset, 2u << 5, 1);
  settle();
  EXPECT_EQ(read(status, 1), 1u);
  write(intflag, board::TC_INT_MC0 | 1u, 1);
  chip.kernel.advance(1000);
  EXPECT_EQ(read(intflag, 1), 0u) << "stopped";
  write(ctrlbset, 1u << 5, 1);
  EXPECT_TRUE(wraps_after(200));

  // OSC16M back at 4 MHz (off, then on at FSEL 0): generator 0, TC0's channel and the counter
  // follow it, and the same TOP takes twice as long.
  constexpr uint32_t kOsc16mctrl = kOscctrl + offsetof(chip::Oscctrl, OSC16MCTRL);
  write(kOsc16mctrl, 0, 1);
  write(kOsc16mctrl, chip::OSCCTRL_OSC16MCTRL_ENABLE, 1);
  chip.kernel.advance(100);  // its start-up
  EXPECT_EQ(chip.mclk.cpu_hz(), 4000000u);
  write(ctrlbset, 1u << 5, 1);
  EXPECT_TRUE(wraps_after(400));
  EXPECT_TRUE(mistakes.empty());
  (void)irq;
}

// The clock tree as the chip's registers build it: the crystal feeds the DPLL, the DPLL a
// generator, the generator TC0's channel; MCLK's masks decide each block's bus clock.
TEST_F(ChipTest, ClocksRunFromOscillatorThroughGeneratorToChannel) {
  namespace map = board::chip_map;
  const uint32_t osc32k = map::base(map::OSC32KCTRL);
  const uint32_t osc = map::base(map::OSCCTRL);
  EXPECT_EQ(chip.mclk.cpu_hz(), 8000000u);  // OSC16M at 8 MHz on generator 0
  write(osc32k + offsetof(chip::Osc32kctrl, XOSC32K),
        chip::OSC32KCTRL_XOSC32K_ENABLE | chip::OSC32KCTRL_XOSC32K_XTALEN |
            chip::OSC32KCTRL_XOSC32K_EN32K | (1u << chip::OSC32KCTRL_XOSC32K_STARTUP_Pos),
        2);
  chip.kernel.advance(ms(250 + 125) - 1);  // the crystal's start, then 4096 of its cycles
  EXPECT_EQ(chip.osc32kctrl.xosc32k_hz(), 0u);
  chip.kernel.advance(1);
  EXPECT_EQ(chip.osc32kctrl.xosc32k_hz(), 32768u);
  // 32.768 kHz x (1952 + 1 + 2/16) = 64 MHz, locked after its lock time.
  write(osc + offsetof(chip::Oscctrl, DPLLCTRLB), chip::OSCCTRL_DPLLCTRLB_REFCLK_XOSC32K, 4);
  write(osc + offsetof(chip::Oscctrl, DPLLRATIO), 1952u | (2u << 16), 4);
  write(osc + offsetof(chip::Oscctrl, DPLLCTRLA), chip::OSCCTRL_DPLLCTRLA_ENABLE, 1);
  EXPECT_EQ(chip.oscctrl.dpll_hz(), 0u);
  chip.kernel.advance(ms(2));
  EXPECT_EQ(chip.oscctrl.dpll_hz(), 64000000u);
  // Generator 1 divides it by 8; TC0's channel moves to it (off first, as the chip requires).
  write(kGclk + offsetof(board::Gclk, GENCTRL) + 4,
        chip::GCLK_GENCTRL_SRC_DPLL96M | chip::GCLK_GENCTRL_GENEN |
            (8u << chip::GCLK_GENCTRL_DIV_Pos),
        4);
  EXPECT_EQ(chip.gclk.generator_hz(1), 8000000u);
  write(kTc0Channel, 1u, 4);
  chip.kernel.advance(100);
  EXPECT_EQ(chip.gclk.channel_hz(board::GCLK_PCHCTRL_ID_TC0), 0u) << "channel off";
  write(kTc0Channel, board::GCLK_PCHCTRL_CHEN | 1u, 4);
  chip.kernel.advance(100);
  EXPECT_EQ(chip.gclk.channel_hz(board::GCLK_PCHCTRL_ID_TC0), 8000000u);
  // TC0's bus clock off: only its own block loses it.
  write(kMclk + offsetof(board::Mclk, APBCMASK), 0x7FFFu & ~board::MCLK_APBCMASK_TC0, 4);
  EXPECT_FALSE(chip.mclk.bus_clock_on(map::TC0));
  EXPECT_TRUE(chip.mclk.bus_clock_on(map::SERCOM1));
  EXPECT_TRUE(chip.mclk.bus_clock_on(map::WDT));
  EXPECT_TRUE(chip.mclk.bus_clock_on(map::NVIC));  // the core's blocks run with the CPU
  EXPECT_TRUE(mistakes.empty());
}

TEST_F(ChipTest, WatchdogTimeOutRequestsAReset) {
  write(kWdt + offsetof(board::Wdt, CONFIG), 0x00, 1);  // 8 cycles of 1.024 kHz
  write(kWdt + offsetof(board::Wdt, CTRLA), board::WDT_CTRLA_ENABLE, 1);
  chip.kernel.advance(ms(7));
  EXPECT_EQ(chip.kernel.reset_request(), board_host::ResetRequest::kNone);
  chip.kernel.advance(ms(1));
  EXPECT_EQ(chip.kernel.reset_request(), board_host::ResetRequest::kWatchdog);
}

// Window mode: a clear inside the closed window (WINDOW) resets the chip, one in the open window
// (PER) starts both again; without a clear the time-out comes after both, the early warning as
// the window opens.
TEST_F(ChipTest, WatchdogWindowModeResetsOnAClearWhileClosed) {
  const uint32_t config = kWdt + offsetof(board::Wdt, CONFIG);
  const uint32_t ctrla = kWdt + offsetof(board::Wdt, CTRLA);
  const uint32_t clear = kWdt + offsetof(board::Wdt, CLEAR);
  const uint32_t intflag = kWdt + offsetof(board::Wdt, INTFLAG);
  const Cycles closed = ms(1000) / 8;  // WINDOW 4: 128 cycles of 1.024 kHz
  const Cycles open = ms(1000) / 4;    // PER 5: 256 cycles
  struct Case {
    Cycles clear_at;  // from the enable; kNever: no clear
    bool reset_at_clear;
  } cases[] = {{closed - 100, true}, {closed + 100, false}, {board_host::kNever, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clear_at);
    chip.kernel.clear_reset_request();
    chip.kernel.reset_units();
    write(config, 0x45, 1);
    write(ctrla, board::WDT_CTRLA_ENABLE | board::WDT_CTRLA_WEN, 1);
    const Cycles enabled = chip.kernel.now();
    Cycles restart = enabled;
    if (c.clear_at != board_host::kNever) {
      chip.kernel.advance(c.clear_at);
      write(clear, board::WDT_CLEAR_KEY, 1);
      if (c.reset_at_clear) {
        EXPECT_EQ(chip.kernel.reset_request(), board_host::ResetRequest::kWatchdog);
        continue;
      }
      restart = chip.kernel.now();
      write(intflag, board::WDT_INT_EW, 1);  // the early warning of the first window
    }
    EXPECT_EQ(chip.kernel.reset_request(), board_host::ResetRequest::kNone);
    chip.kernel.advance(restart + closed - 1 - chip.kernel.now());
    EXPECT_EQ(read(intflag, 1), 0u);
    chip.kernel.advance(1);
    EXPECT_EQ(read(intflag, 1), board::WDT_INT_EW);
    chip.kernel.advance(open - 1);
    EXPECT_EQ(chip.kernel.reset_request(), board_host::ResetRequest::kNone);
    chip.kernel.advance(1);
    EXPECT_EQ(chip.kernel.reset_request(), board_host::ResetRequest::kWatchdog);
  }
  EXPECT_TRUE(mistakes.empty());
}

TEST_F(ChipTest, MistakesAreReportedWithTheirAddress) {
  start_tick();
  chip.kernel.advance(100);  // the enable's synchronisation is over
  ASSERT_TRUE(mistakes.empty());
  struct Case {
    uint32_t address;
    bool write;
    uint32_t value;
    unsigned size;
    std::optional<Mistake> kind;  // none: a write that must pass
  };
  const uint32_t prescaler_8 = board::TC_CTRLA_ENABLE | (3u << board::TC_CTRLA_PRESCALER_Pos);
  const Case cases[] = {
      {0x40003000, false, 0, 4, Mistake::kUnclaimedAddress},  // no unit there
      {kTc0 + 0x0E, true, 1, 1, Mistake::kUnclaimedAddress},  // a reserved byte of TC0
      {kTc0 + offsetof(board::TcCount16, CTRLA), true, prescaler_8, 4, Mistake::kEnableProtected},
      // Codes 12 to 15 of PER, WINDOW and EWOFFSET are reserved, as are CTRLA's bits 0 and 3..6
      // and EWCTRL's 7:4; so is a period code written while the watchdog runs.
      {kWdt + offsetof(board::Wdt, CONFIG), true, 0x0C, 1, Mistake::kReservedField},
      {kWdt + offsetof(board::Wdt, CONFIG), true, 0xF8, 1, Mistake::kReservedField},
      {kWdt + offsetof(board::Wdt, EWCTRL), true, 0x0D, 1, Mistake::kReservedField},
      {kWdt + offsetof(board::Wdt, EWCTRL), true, 0x18, 1, Mistake::kReservedField},
      {kWdt + offsetof(board::Wdt, CTRLA), true, 0x09, 1, Mistake::kReservedField},
      {kWdt + offsetof(board::Wdt, CTRLA), true, board::WDT_CTRLA_ENABLE, 1, std::nullopt},
      {kWdt + offsetof(board::Wdt, CONFIG), true, 0x03, 1, Mistake::kEnableProtected},
      // The shared units check their tables as the chip-only ones do.
      {kTc0 + offsetof(board::TcCount16, CTRLA), true, 0, 1, Mistake::kWrongWidth},
      {kTc0 + offsetof(board::TcCount16, INTFLAG), true, 0x40, 1, Mistake::kReservedField},
      {kTc0 + offsetof(board::TcCount16, SYNCBUSY), true, 0, 4, Mistake::kReadOnly},
      {kTc0 + offsetof(board::TcCount16, CC), true, 7999, 2, std::nullopt},
      {kTc0 + offsetof(board::TcCount16, CC), true, 7999, 2, Mistake::kSyncBusy},  // CC0 busy
      {kTc0 + offsetof(board::TcCount16, COUNT), false, 0, 2, Mistake::kRule},     // no READSYNC
      {kTc0 + offsetof(board::TcCount16, CTRLBSET), true, 5u << 5, 1, Mistake::kRule},  // CMD 5
      {kMclk + offsetof(board::Mclk, APBCMASK), true, 0x100, 2, Mistake::kWrongWidth},
      {kMclk + offsetof(board::Mclk, APBCMASK), true, 0x8100, 4, Mistake::kReservedField},
      {kMclk + offsetof(board::Mclk, CPUDIV), true, 3, 1, Mistake::kRule},
      // ARMv6-M: the priority registers are word-access only.
      {kNvic + offsetof(board::Nvic, IPR) + 4 * 4 + 2, true, 0x40, 1, Mistake::kWrongWidth},
      {kNvic + offsetof(board::Nvic, IPR) + 4 * 4, true, 0xFFFFFFFF, 4, std::nullopt},
      // TC0's channel moved to generator 1 while it runs on generator 0.
      {kTc0Channel, true, board::GCLK_PCHCTRL_CHEN | 1u, 4, Mistake::kRule},
      {kTc0Channel, true, board::GCLK_PCHCTRL_CHEN, 4, std::nullopt},  // the same again: fine
      {kGclk + offsetof(board::Gclk, GENCTRL) + 4, true, 0x10F, 4, Mistake::kRule},  // SRC 15
  };
  for (const Case& c : cases) {
    mistakes.clear();
    if (c.write) {
      write(c.address, c.value, c.size);
    } else {
      EXPECT_EQ(read(c.address, c.size), 0u);
    }
    if (!c.kind) {
      ASSERT_TRUE(mistakes.empty()) << std::hex << c.address;
      continue;
    }
    ASSERT_EQ(mistakes.size(), 1u) << std::hex << c.address;
    EXPECT_EQ(mistakes[0].kind, c.kind) << std::hex << c.address;
    EXPECT_EQ(mistakes[0].address, c.address);
    EXPECT_EQ(mistakes[0].write, c.write);
  }
  // Refused writes leave the registers as they were; the counter kept its prescaler: the tick
  // still comes every millisecond.
  EXPECT_EQ(read(kWdt + offsetof(board::Wdt, CONFIG), 1), 0xBBu);
  EXPECT_EQ(read(kWdt + offsetof(board::Wdt, EWCTRL), 1), 0x0Bu);
  chip.kernel.advance(ms(1));
  EXPECT_EQ(chip.kernel.interrupts().highest(board_host::kThreadPriority),
            static_cast<int>(board::TC0_IRQn));
}

}  // namespace
