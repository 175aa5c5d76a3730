// The chip emulator: exception entry and return on a small hand-assembled program, mistakes
// that stop the run, and the chip image itself booting, talking and committing flash.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board_host/board.h"
#include "chip_emu/chip.h"
#include "impact/frames.h"

namespace {

using board_host::Board;
using board_host::ms;
using chip_emu::Emulator;
namespace frames = impact::frames;

// The board with the emulator as its CPU; the board forgets everything at the end.
struct EmulatedBoard {
  Board& board = Board::instance();
  Emulator emu{board};
  EmulatedBoard() {
    board.reset_simulation();
    board.set_cpu(&emu);
  }
  ~EmulatedBoard() { board.reset_simulation(); }
};

// ---- hand-assembled programs: a vector table at 0, code from 0x100

struct Program {
  std::vector<uint8_t> flash = std::vector<uint8_t>(0x200, 0xFF);
  void word(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      flash[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
  void code(uint32_t at, std::initializer_list<uint16_t> halfwords) {
    for (uint16_t h : halfwords) {
      flash[at++] = static_cast<uint8_t>(h);
      flash[at++] = static_cast<uint8_t>(h >> 8);
    }
  }
};

constexpr uint32_t kCounter = 0x20000100;  // SysTick handler's count
constexpr uint32_t kBroken = 0x20000104;   // written when the main loop saw a clobbered register

// Main loop keeps r0..r3 = 10..13 and compares them over and over; SysTick every 100 cycles
// counts in RAM and leaves r0..r3 and the flags changed. Any register or flag not restored by
// the exception return sends the loop to the marker store.
Program preservation_program() {
  Program p;
  p.word(0x00, 0x20004000);
  p.word(0x04, 0x101);
  p.word(0x3C, 0x181);                                                    // SysTick
  p.code(0x100, {0x480F, 0x2163, 0x6041, 0x2100, 0x6081, 0x2107, 0x6001,  // RVR 99, CVR, CSR 7
                 0x200A, 0x210B, 0x220C, 0x230D,                          // r0..r3 = 10..13
                 0x3501, 0x280A, 0xD107, 0x290B, 0xD105, 0x2A0C, 0xD103,  // loop: compare
                 0x2B0D, 0xD101, 0xE7F5, 0xBF00,                          //   ... b loop
                 0x4F05, 0x603F, 0xE7FE});                                // broken: mark
  p.word(0x140, 0xE000E010);
  p.word(0x144, kBroken);
  p.code(0x180, {0x4803, 0x6801, 0x3101, 0x6001, 0x2200, 0x2301, 0x4770, 0xBF00});
  p.word(0x190, kCounter);
  return p;
}

TEST(ChipCore, InterruptedCodeKeepsItsRegistersAndFlagsAtTheResetClock) {
  EmulatedBoard b;
  b.emu.load_raw(preservation_program().flash);
  b.board.power_on();
  // The chip starts at 4 MHz: a period of 100 CPU cycles is 25 us, 40 per millisecond.
  b.board.run_until(ms(50));
  ASSERT_FALSE(b.emu.failed()) << b.emu.failure();
  EXPECT_EQ(b.emu.read_word(kBroken), 0xDEADBEEFu) << "a register or flag was clobbered";
  const uint32_t ticks = b.emu.read_word(kCounter) - 0xDEADBEEFu;
  EXPECT_GE(ticks, 1999u);
  EXPECT_LE(ticks, 2000u);
  const chip_emu::Stats s = b.emu.stats();
  EXPECT_EQ(s.cpu_hz, 4000000u);
  EXPECT_NEAR(static_cast<double>(s.cpu_cycles), 4000000 * 0.05, 4000000 * 0.05 * 0.001);
}

// SysTick free-running on the CPU clock; its counter is read before and after 1000 turns of
// "subs; bne" (1 cycle, and 2 for the branch taken: 3 per turn on a Cortex-M0+).
TEST(ChipCore, CyclesOfALoopMatchTheProcessorTimings) {
  Program p;
  p.word(0x00, 0x20004000);
  p.word(0x04, 0x101);
  p.code(0x100, {0x480F, 0x4910, 0x6041, 0x6081, 0x2105, 0x6001,  // RVR, CVR, CSR = 5
                 0x6882, 0x4B0E,                                  // start = CVR; r3 = 1000
                 0x3B01, 0xD1FD,                                  // subs r3, #1; bne
                 0x6884, 0x1B12, 0x4D0C, 0x602A, 0xE7FE});        // store start - CVR
  p.word(0x140, 0xE000E010);
  p.word(0x144, 0x00FFFFFF);
  p.word(0x148, 1000);
  p.word(0x14C, kCounter);
  EmulatedBoard b;
  b.emu.load_raw(p.flash);
  b.board.power_on();
  b.board.run_until(ms(5));
  ASSERT_FALSE(b.emu.failed()) << b.emu.failure();
  // Cycles are charged per block of code, with the bus wait of the counter's reads: a few
  // cycles more than the loop's 3000 - 1.
  const uint32_t elapsed = b.emu.read_word(kCounter);
  EXPECT_GE(elapsed, 2999u);
  EXPECT_LE(elapsed, 3015u);
}

// ldr r0, =address; ldr r1, =value; <op>; b .
Program access_program(uint16_t op, uint32_t address, uint32_t value) {
  Program p;
  p.word(0x00, 0x20004000);
  p.word(0x04, 0x101);
  p.code(0x100, {0x4802, 0x4903, op, 0xE7FE, 0xBF00, 0xBF00});
  p.word(0x10C, address);
  p.word(0x110, value);
  return p;
}

TEST(ChipCore, MistakesStopTheRunNamingTheAccess) {
  constexpr uint16_t kStr = 0x6001, kStrh = 0x8001, kStrb = 0x7001, kLdr = 0x6801, kUdf = 0xDE00;
  struct Case {
    uint16_t op;
    uint32_t address;
    uint32_t value;
    const char* message;
  } cases[] = {
      {kLdr, 0x40003000, 0, "no model claims"},
      {kLdr, 0x40000C00, 0, "read of no register of OSCCTRL"},
      {kStrb, 0x42002030, 2, "write to an address no model holds (1 bytes at 0x42002030)"},
      {kStrb, 0x42000400, 2, "wrong-width write to SERCOM1.CTRLA"},
      {kStr, 0xE000E01C, 1, "read-only register SysTick.SYST_CALIB"},
      {kStr, 0x42000404, 1u << 31, "reserved bits 0x80000000 to SERCOM1.CTRLB"},
      {kStrb, 0x0001F000, 0, "8-bit write to the flash page buffer"},
      {kStrh, 0x0001F001, 0, "unaligned write to the flash page buffer"},
      {kStr, 0x43000424, 0xA6, "SERCOM5.ADDR written while the master is disabled"},
      {kStrb, 0x40001C01, 0x0C,
       "write of a reserved value 0x0000000c to WDT (1 bytes at 0x40001c01)"},
      {kUdf, 0, 0, "HardFault: undefined instruction"},
  };
  for (const Case& c : cases) {
    EmulatedBoard b;
    b.emu.load_raw(access_program(c.op, c.address, c.value).flash);
    b.board.power_on();
    b.board.run_until(ms(1));
    ASSERT_TRUE(b.emu.failed()) << c.message;
    EXPECT_NE(b.emu.failure().find(c.message), std::string::npos) << b.emu.failure();
    EXPECT_NE(b.emu.failure().find("from pc 0x0000010"), std::string::npos) << b.emu.failure();
  }
}

// ---- the chip image

#ifdef IMPACT_SAML21_ELF
const char* const kImage = IMPACT_SAML21_ELF;
#else
const char* const kImage = "";
#endif

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

class ChipImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (read_file(kImage).empty()) {
      GTEST_SKIP() << "no chip image (configure with IMPACT_SAML21_BUILD_DIR)";
    }
  }
  static void load(Emulator& emu, const std::string& path = kImage) {
    std::string error;
    ASSERT_TRUE(emu.load(path, &error)) << error;
  }
};

// Answers as an ADXL345 would to the register traffic, with no motion: DEVID reads 0xE5, the
// registers written read back as written, the others 0; writes are remembered by register.
class QuietAccelerometer : public board_host::I2cDevice {
 public:
  bool i2c_start(bool read) override {
    first_ = !read;
    return true;
  }
  bool i2c_write(uint8_t byte) override {
    if (first_) {
      reg_ = byte;
      first_ = false;
    } else {
      written.push_back({reg_, byte});
      regs_[reg_++] = byte;
    }
    return true;
  }
  // What was written reads back (the start sequence checks it); DEVID reads 0xE5.
  int i2c_read() override { return reg_ == 0 ? (++reg_, 0xE5) : regs_[reg_++]; }
  void i2c_stop() override {}
  std::vector<std::pair<uint8_t, uint8_t>> written;

 private:
  bool first_ = false;
  uint8_t reg_ = 0;
  uint8_t regs_[256] = {};
};

TEST_F(ChipImage, BootsAtEightMegahertzAndPrintsTheBanner) {
  EmulatedBoard b;
  load(b.emu);
  b.board.power_on();
  b.board.run_until(ms(1500));
  ASSERT_FALSE(b.emu.failed()) << b.emu.failure();
  const std::string text = b.board.serial_text();
  EXPECT_NE(text.find("Sensor de impactos"), std::string::npos) << text;
  EXPECT_NE(text.find("Acelerometro no responde"), std::string::npos) << text;
  const chip_emu::Stats s = b.emu.stats();
  EXPECT_EQ(s.cpu_hz, 8000000u);
  EXPECT_NEAR(s.uart_baud, 38400, 10);
  // The millisecond tick. The first start on blank flash saves the factory configuration, and
  // the CPU stalls through its 44 erases and page writes (the second copy's, then the
  // primary's): the ticks due meanwhile are lost.
  EXPECT_NEAR(static_cast<double>(s.tc0_runs), 1500 - 100, 20);
  EXPECT_GT(s.stack_bytes, 0u);
  EXPECT_LT(s.stack_bytes, s.stack_room);
  EXPECT_FALSE(b.board.pin_edges().empty());  // the status LED
}

TEST_F(ChipImage, ConfiguresTheAccelerometerOverTheSercomBus) {
  EmulatedBoard b;
  load(b.emu);
  QuietAccelerometer adxl;
  b.board.attach_i2c(0x53, &adxl);
  b.board.power_on();
  b.board.run_until(ms(1000));
  ASSERT_FALSE(b.emu.failed()) << b.emu.failure();
  EXPECT_EQ(b.board.serial_text().find("Acelerometro no responde"), std::string::npos);
  bool power_ctl = false;
  for (const auto& w : adxl.written) {
    power_ctl = power_ctl || w.first == 0x2D;
  }
  EXPECT_TRUE(power_ctl) << "POWER_CTL was never written";
}

TEST_F(ChipImage, HungBusEndsInAWatchdogRestartWithRamKept) {
  EmulatedBoard b;
  load(b.emu);
  QuietAccelerometer adxl;
  b.board.attach_i2c(0x53, &adxl);
  std::vector<board_host::ResetCause> causes;
  b.board.on_reset([&](board_host::ResetCause c) { causes.push_back(c); });
  b.board.hang_i2c_at(ms(1000));
  b.board.power_on();
  b.board.run_until(ms(4000));
  ASSERT_FALSE(b.emu.failed()) << b.emu.failure();
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[1], board_host::ResetCause::Watchdog);
  const std::string text = b.board.serial_text();
  EXPECT_NE(text.find("Sensor de impactos", text.find("Sensor de impactos") + 1),
            std::string::npos);
}

TEST_F(ChipImage, AWriteRequestCommitsToTheStorageArea) {
  EmulatedBoard b;
  load(b.emu);
  uint32_t ops = 0;
  b.board.on_flash_op([&](bool, uint32_t) { ++ops; });
  b.board.power_on();
  b.board.run_until(ms(500));
  const std::vector<uint8_t> request = frames::write_request(0, 3, {45});
  b.board.serial_send(request.data(), request.size());
  b.board.run_until(ms(1500));
  ASSERT_FALSE(b.emu.failed()) << b.emu.failure();
  EXPECT_EQ(b.board.flash_area()[3], 45);
  EXPECT_GT(ops, 0u);
  EXPECT_EQ(b.emu.read_word(b.emu.symbol("eeprom_flash_area")) & 0xFF000000u, 45u << 24)
      << "the image reads the committed byte from its flash";
  frames::StreamParser parser;
  parser.feed(b.board.serial_text());
  bool answered = false;
  while (auto ev = parser.pop_event()) {
    answered = answered || (ev->kind == frames::StreamParser::Event::kResponse &&
                            ev->response.command == frames::kWrite && ev->response.result == 1);
  }
  EXPECT_TRUE(answered);
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST_F(ChipImage, AStorageAreaOffItsRowBoundaryIsRefused) {
  // The section header of .eeprom_area moved by half a row, as a linker script aligning it to
  // 128 bytes would place it.
  std::vector<uint8_t> elf = read_file(kImage);
  const uint32_t shoff = le32(elf, 32);
  const unsigned shentsize = elf[46] | (elf[47] << 8);
  const unsigned shnum = elf[48] | (elf[49] << 8);
  const unsigned shstrndx = elf[50] | (elf[51] << 8);
  const uint32_t names = le32(elf, shoff + shstrndx * shentsize + 16);
  bool moved = false;
  for (unsigned i = 0; i < shnum && !moved; ++i) {
    const size_t sh = shoff + size_t{i} * shentsize;
    if (std::string(reinterpret_cast<const char*>(&elf[names + le32(elf, sh)])) == ".eeprom_area") {
      const uint32_t address = le32(elf, sh + 12) + 0x80;
      for (int k = 0; k < 4; ++k) {
        elf[sh + 12 + k] = static_cast<uint8_t>(address >> (8 * k));
      }
      moved = true;
    }
  }
  ASSERT_TRUE(moved);
  const std::string path = ::testing::TempDir() + "moved-area.elf";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(elf.data()), static_cast<std::streamsize>(elf.size()));
  Emulator emu(Board::instance());
  std::string error;
  EXPECT_FALSE(emu.load(path, &error));
  EXPECT_NE(error.find("does not start on a 256-byte row boundary"), std::string::npos) << error;
}

// Copies of the image with one thing broken on purpose: each stops the run with a message that
// points at it.
TEST_F(ChipImage, DamagedImagesFailNamingTheirMistake) {
  struct Damage {
    const char* what;
    std::vector<uint8_t> from, to;  // a byte sequence found once in the image, and its change
    const char* message;
  } damages[] = {
      // Byte patterns of the image as built with link-time optimisation, where Uart::begin and
      // Wire::begin are inlined into setup().
      // SERCOM1.BAUD 60503 (38400 baud), a literal, becomes 55470: twice the bit rate.
      {"UART BAUD", {0x57, 0xEC, 0xFF, 0xFF}, {0xAE, 0xD8, 0xFF, 0xFF}, "off the line's 38400"},
      // PMUX[9] = 0x22 (PA18/PA19 on function C), "movs r0, #0x22", becomes 0x33 (function D).
      {"SERCOM1 pad multiplexing",
       {0x22, 0x20, 0xAA, 0x49},
       {0x33, 0x20, 0xAA, 0x49},
       "SERCOM1 drives TX on PA18, which is on function D instead of function C"},
      // The I2C master's core clock channel (24, GCLK + 0xE0: "adds r1, #0xE0") written as
      // channel 23.
      {"GCLK channel",
       {0xE0, 0x31, 0x0B, 0x60},
       {0xDC, 0x31, 0x0B, 0x60},
       "SERCOM5 enabled without its generic clock (GCLK.PCHCTRL[24]"},
  };
  const std::vector<uint8_t> image = read_file(kImage);
  for (const Damage& d : damages) {
    std::vector<uint8_t> copy = image;
    auto at = std::search(copy.begin(), copy.end(), d.from.begin(), d.from.end());
    ASSERT_NE(at, copy.end()) << d.what;
    ASSERT_EQ(std::search(at + 1, copy.end(), d.from.begin(), d.from.end()), copy.end())
        << d.what << ": the pattern is not unique";
    std::copy(d.to.begin(), d.to.end(), at);
    const std::string path = ::testing::TempDir() + "damaged.elf";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(copy.data()),
               static_cast<std::streamsize>(copy.size()));
    EmulatedBoard b;
    load(b.emu, path);
    b.board.power_on();
    b.board.run_until(ms(1000));
    ASSERT_TRUE(b.emu.failed()) << d.what;
    EXPECT_NE(b.emu.failure().find(d.message), std::string::npos)
        << d.what << ": " << b.emu.failure();
  }
}

}  // namespace
