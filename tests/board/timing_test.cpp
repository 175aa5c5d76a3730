// TC0 tick period, interrupt priorities and the interrupt lock, watchdog restarts.
#include "board/board.h"
#include "board/interrupt_lock.h"
#include "board/registers.h"
#include "board_fixture.h"
#include "board_host/image_cycles.h"

namespace board_test {
namespace {

TEST_F(BoardTest, Tc0RaisesMc0Every8001CyclesWithCc0At8000) {
  boot();
  b.run_for(ms(5));
  const uint32_t t0 = sym<uint32_t>("ticks");
  const Cycles start = b.now();
  b.run_until(start + 1000 * 8001);
  // 8000-cycle periods would give 1001 ticks here, 8002-cycle ones 999.
  EXPECT_EQ(sym<uint32_t>("ticks") - t0, 1000u);
  b.run_until(start + 3000 * 8001);
  EXPECT_EQ(sym<uint32_t>("ticks") - t0, 3000u);
}

TEST_F(BoardTest, TickWaitsForTheInterruptLockAndRunsOnceOnRelease) {
  boot();
  b.run_for(ms(5));
  uint32_t inside = 0;
  uint32_t before = 0;
  uint32_t after = 0;
  b.run_in_device([&] {
    auto& ticks = sym<volatile uint32_t>("ticks");
    {
      InterruptLock lock;
      before = ticks;
      const uint32_t m0 = millis();
      while (millis() - m0 < 3) {
      }
      inside = ticks;
    }
    after = ticks;
  });
  EXPECT_EQ(inside, before);
  EXPECT_EQ(after, before + 1);  // the flag stays set: one tick, not three
}

TEST_F(BoardTest, PendingLinesRunByPriorityAndPreemptOnlyDownwards) {
  boot(kSlowWarning);
  b.run_for(ms(5));
  sym<uint32_t>("order_len") = 0;
  b.run_in_device([] {
    InterruptLock lock;
    NVIC.ISPR = (1u << board::WDT_IRQn) | (1u << board::TC0_IRQn);
  });
  // TC0 (priority 1) before the early warning (priority 3), which then runs for 3 ms and is
  // itself interrupted by the ticks.
  EXPECT_EQ(std::string(sym<char[16]>("order"), 2), "TW");
  EXPECT_GE(sym<uint32_t>("ticks_inside_warning"), 2u);
  // Only the two priority bits of each byte exist.
  EXPECT_EQ(NVIC.IPR[board::TC0_IRQn / 4] >> 8 & 0xFF, 0x40u);
  EXPECT_EQ(NVIC.IPR[board::WDT_IRQn / 4] >> 8 & 0xFF, 0xC0u);
}

TEST_F(BoardTest, StoppedKicksRestartTheDeviceFromResetValues) {
  boot(kNoKick);
  sym<uint32_t>("boot_marker") = 1234;
  b.run_for(ms(100));
  Cycles last_kick = 0;
  for (const auto& w : b.reg_writes()) {
    if (w.address == reinterpret_cast<uintptr_t>(&WDT.CLEAR)) {
      last_kick = w.time;
    }
  }
  ASSERT_GT(last_kick, 0u);
  Cycles restarted_at = 0;
  b.on_reset([&](board_host::ResetCause) { restarted_at = b.now(); });
  b.run_for(ms(2500));
  EXPECT_EQ(b.restarts(), 2u);
  EXPECT_EQ(b.last_reset_cause(), board_host::ResetCause::Watchdog);
  // At the first call boundary after the 2 s ran out: within the longest single charge of
  // this firmware's pass, a pin configuration.
  EXPECT_GE(restarted_at, last_kick + ms(2000));
  EXPECT_LE(restarted_at, last_kick + ms(2000) + board_host::image_cycles("pinMode"));
  EXPECT_EQ(sym<uint32_t>("boot_marker"), 7u);
  EXPECT_EQ(b.serial_text(), "boot\r\nboot\r\n");
  // The early warning came half-way, at 1 s.
  EXPECT_EQ(sym<uint32_t>("early_warnings"), 0u);  // the new start has not reached it yet
}

TEST_F(BoardTest, KicksKeepTheDeviceRunningAndAWrongKeyResetsAtOnce) {
  boot();
  b.run_for(ms(5000));
  EXPECT_EQ(b.restarts(), 1u);
  Cycles written = 0;
  Cycles restarted = 0;
  b.on_reset([&](board_host::ResetCause) { restarted = b.now(); });
  b.run_in_device([&] {
    written = b.now();
    WDT.CLEAR = 0x5A;
  });
  b.run_for(ms(1));
  EXPECT_EQ(b.restarts(), 2u);
  EXPECT_LT(restarted - written, us(10));
}

TEST_F(BoardTest, ForcedBitsReadAsIfTheHardwareHadSetThem) {
  b.force_reg(&WDT.CTRLA, board::WDT_CTRLA_ALWAYSON);
  boot();
  b.run_for(ms(10));
  // ALWAYSON: the test firmware leaves the watchdog alone; it runs with the reset period.
  EXPECT_EQ(WDT.CONFIG, 0xBBu);
  b.clear_reg_writes();
  b.force_reg(&WDT.SYNCBUSY, board::WDT_SYNCBUSY_CLEAR);
  b.run_for(ms(100));
  for (const auto& w : b.reg_writes()) {
    EXPECT_NE(w.address, reinterpret_cast<uintptr_t>(&WDT.CLEAR));
  }
  // Held busy, no kick gets through: the 16 s period runs out.
  b.run_for(ms(16000));
  EXPECT_EQ(b.restarts(), 2u);
  b.release_reg(&WDT.SYNCBUSY);
  b.run_for(ms(20000));
  EXPECT_EQ(b.restarts(), 2u);
}

}  // namespace
}  // namespace board_test
