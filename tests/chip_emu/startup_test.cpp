// The chip's start-up on the emulator: each clock option, a crystal that never starts, a start
// from what a bootloader leaves behind, and a fault before the watchdog runs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "board_host/board.h"
#include "chip_emu/chip.h"

namespace {

using board_host::Cycles;
using chip_emu::Emulator;

constexpr Cycles kMs = board_host::ms(1);

#ifdef IMPACT_SAML21_VARIANTS
const std::string kVariants = IMPACT_SAML21_VARIANTS;
#else
const std::string kVariants;
#endif

const char kBanner[] =
    "************************************************************\r\n"
    "\t\tSensor de impactos\r\n"
    "\tHw 1\tFw 1.0\r\n"
    "************************************************************\r\n";
const char kCrystalWarning[] = "Cristal de 32 kHz no arranca: reloj interno\r\n";

std::string image(const std::string& variant) {
  return kVariants + "/" + variant + "/impacto.elf";
}

// A run of one image: what it printed and drove, with times from its first byte on the line.
struct Outcome {
  std::string text;
  Cycles first_byte = 0;
  std::vector<board_host::PinEdge> edges;  // after the first byte, relative to it
  chip_emu::Stats stats;
  uint32_t restarts = 0;
  board_host::ResetCause cause = board_host::ResetCause::PowerOn;
  std::string failure;
};

struct Board {
  std::string variant;
  Cycles crystal_start = kMs * 250;
  std::string bootloader{};  // a stand-in of variants/, run first from address 0
  bool deliver_faults = false;
};

Outcome start(const Board& s, Cycles until) {
  Outcome r;
  board_host::Board& board = board_host::Board::instance();
  board.reset_simulation();
  Emulator emu(board);
  board.set_cpu(&emu);
  std::string error;
  if (!emu.load(image(s.variant), &error) ||
      (!s.bootloader.empty() &&
       !emu.load_bootloader(kVariants + "/" + s.bootloader + ".elf", &error))) {
    r.failure = error;
    board.reset_simulation();
    return r;
  }
  emu.set_crystal_start(s.crystal_start);
  emu.deliver_faults(s.deliver_faults);
  board.power_on();
  board.run_until(until);
  r.failure = emu.failure();
  r.text = board.serial_text();
  r.stats = emu.stats();
  r.restarts = board.restarts();
  r.cause = board.last_reset_cause();
  const auto& bytes = board.serial_output();
  if (!bytes.empty()) {
    r.first_byte = bytes.front().time;
    for (board_host::PinEdge e : board.pin_edges()) {
      if (e.time >= r.first_byte) {
        e.time -= r.first_byte;
        r.edges.push_back(e);
      }
    }
  }
  board.reset_simulation();
  return r;
}

class ChipStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kVariants.empty() || !std::ifstream(image("osc16m")).good()) {
      GTEST_SKIP() << "no chip images (configure with IMPACT_SAML21_BUILD_DIR)";
    }
  }
};

// Each clock option runs the CPU at 8 MHz and the line at 38400 baud; the crystal option waits
// for the crystal, or gives up on it, falls back to OSC16M and says so after the banner.
TEST_F(ChipStartup, EachClockOptionStartsAndTheCrystalOneFallsBack) {
  struct Case {
    const char* variant;
    Cycles crystal_start;
    bool warning;
    Cycles banner_after;  // the earliest the first byte may come
    Cycles banner_before;
  } cases[] = {
      {"osc16m", kMs * 250, false, 0, kMs * 30},
      // Crystal at 250 ms, 125 ms of XOSC32K start-up count, then the DPLL's lock.
      {"xosc32k", kMs * 250, false, kMs * 375, kMs * 400},
      // A crystal slower than usual but inside the 2 s bound.
      {"xosc32k", kMs * 1500, false, kMs * 1625, kMs * 1650},
      {"xosc32k", board_host::kNever, true, kMs * 2000, kMs * 2030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        std::string(c.variant) + ", crystal at " +
        (c.crystal_start == board_host::kNever ? "never" : std::to_string(c.crystal_start / kMs)));
    const Outcome r = start({c.variant, c.crystal_start}, c.banner_before + 1500 * kMs);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(r.text.substr(0, sizeof kBanner - 1), kBanner);
    EXPECT_EQ(r.text.find(kCrystalWarning) != std::string::npos, c.warning) << r.text;
    EXPECT_GE(r.first_byte, c.banner_after);
    EXPECT_LT(r.first_byte, c.banner_before);
    EXPECT_EQ(r.stats.cpu_hz, 8000000u);
    EXPECT_NEAR(r.stats.uart_baud, 38400, 10);
    EXPECT_EQ(r.restarts, 1u);
  }
}

// The image above a stand-in bootloader (variants/BOOTLOADER.elf; none: the flash below it
// erased) against the same code started from reset, for each clock option: it prints and drives
// exactly the same, from its first byte on. `first_byte_after`: the earliest its first byte may
// come, for each clock option.
// The LEDs change at the end of the main-loop pass after the tick's step. Where a step falls
// within a few hundred cycles of a pass's end, as after the bootloader that locks the
// watchdog on with the crystal option, it may land in either pass, and the pass that prints
// the accelerometer's message lasts some 3 ms: an edge is the same within one such pass.
constexpr double kEdgeTolerance = 4.0 * kMs;

void expect_as_from_reset(const std::string& bootloader, const Cycles (&first_byte_after)[2]) {
  const char* const cold_variants[] = {"osc16m", "xosc32k"};
  const char* const handed_over[] = {"boot", "boot-xosc32k"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(std::string(handed_over[k]) + " after " +
                 (bootloader.empty() ? "no bootloader" : bootloader));
    const Outcome cold = start({cold_variants[k]}, 2000 * kMs);
    const Outcome over = start({handed_over[k], kMs * 250, bootloader}, 2000 * kMs);
    ASSERT_TRUE(cold.failure.empty()) << cold.failure;
    ASSERT_TRUE(over.failure.empty()) << over.failure;
    if (over.restarts != 1) {
      ADD_FAILURE() << "a reset loop: " << over.restarts << " starts in 2 s, the last after a "
                    << (over.cause == board_host::ResetCause::Watchdog ? "watchdog time-out"
                                                                       : "system reset")
                    << "; printed: \"" << over.text << "\"";
      continue;
    }
    EXPECT_GT(over.first_byte, first_byte_after[k]);
    const size_t n = std::min(cold.text.size(), over.text.size());
    EXPECT_GT(n, sizeof kBanner);
    EXPECT_EQ(over.text.substr(0, n), cold.text.substr(0, n));
    const Cycles common = 2000 * kMs - std::max(cold.first_byte, over.first_byte);
    std::vector<board_host::PinEdge> a, b;
    for (const auto& e : cold.edges) {
      if (e.time < common) {
        a.push_back(e);
      }
    }
    for (const auto& e : over.edges) {
      if (e.time < common) {
        b.push_back(e);
      }
    }
    ASSERT_EQ(a.size(), b.size());
    EXPECT_FALSE(a.empty());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].pin, b[i].pin) << "edge " << i;
      EXPECT_EQ(a[i].level, b[i].level) << "edge " << i;
      EXPECT_NEAR(static_cast<double>(a[i].time), static_cast<double>(b[i].time), kEdgeTolerance)
          << "edge " << i;
    }
  }
}

// After a bootloader that leaves the CPU at 48 MHz with 3 wait states in PL2, channels on
// another generator, SysTick running and interrupt lines enabled and pending behind a masked
// PRIMASK. Its own crystal start comes first.
TEST_F(ChipStartup, AfterABootloaderTheImageBehavesAsFromReset) {
  expect_as_from_reset("handover_bootloader", {250 * kMs, 250 * kMs});
}

// The same bootloader leaving the watchdog running at 7.8 ms, shorter than either start-up; or
// one on the internal clock that locks it on (ALWAYSON) at 250 ms, shorter than the crystal's
// start that the crystal image then makes itself. Either would reset the chip before setup().
TEST_F(ChipStartup, AfterABootloaderThatLeftTheWatchdogRunningTheImageBehavesAsFromReset) {
  expect_as_from_reset("handover_bootloader_wdt", {250 * kMs, 250 * kMs});
  expect_as_from_reset("handover_bootloader_alwayson", {0, 375 * kMs});
}

// The same bootloader jumping with its own stack pointer low in RAM, over the image's .data and
// .bss: the image takes its own from its vector table.
TEST_F(ChipStartup, AfterABootloaderThatKeptItsStackTheImageBehavesAsFromReset) {
  expect_as_from_reset("handover_bootloader_stack", {250 * kMs, 250 * kMs});
}

// Loaded alone, the image built above a bootloader starts as one would start it: through its
// own vector table at its link address.
TEST_F(ChipStartup, AnImageAboveABootloaderLoadedAloneStartsThroughItsOwnTable) {
  expect_as_from_reset("", {0, 375 * kMs});
}

// A fault before setup() restarts the chip through the system reset, with no watchdog yet to do
// it; the second start goes on to the banner.
TEST_F(ChipStartup, AFaultBeforeTheWatchdogRestartsTheChip) {
  Board s{"early-fault"};
  s.deliver_faults = true;
  const Outcome r = start(s, 1000 * kMs);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_EQ(r.restarts, 2u);
  EXPECT_EQ(r.cause, board_host::ResetCause::System);
  EXPECT_EQ(r.text.substr(0, sizeof kBanner - 1), kBanner);
  EXPECT_EQ(r.text.find(kBanner, 1), std::string::npos) << "one banner: the fault came before it";
}

}  // namespace
