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
  explicit EmulatedBoard(chip_emu::Engine engine = chip_emu::Engine::kM0plus) {
    board.reset_simulation();
    board.set_cpu(&emu);
    emu.set_engine(engine);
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

// The program on a fresh emulated board, run to `until`; false when the run stopped on a
// mistake.
bool run_program(EmulatedBoard& b, const Program& p, board_host::Cycles until) {
  b.emu.load_raw(p.flash);
  b.board.power_on();
  b.board.run_until(until);
  return !b.emu.failed();
}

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

// SysTick free-running on the CPU clock (RVR, CVR and CSR = 5 through r0 and r1), then `body`
// from 0x10C; the literal pool at 0x140 holds SysTick's base, the reload value, then `pool`.
Program systick_program(std::initializer_list<uint16_t> body,
                        std::initializer_list<uint32_t> pool) {
  Program p;
  p.word(0x00, 0x20004000);
  p.word(0x04, 0x101);
  p.code(0x100, {0x480F, 0x4910, 0x6041, 0x6081, 0x2105, 0x6001});
  p.code(0x10C, body);
  p.word(0x140, 0xE000E010);
  p.word(0x144, 0x00FFFFFF);
  uint32_t at = 0x148;
  for (const uint32_t w : pool) {
    p.word(at, w);
    at += 4;
  }
  return p;
}

// SysTick free-running on the CPU clock; its counter is read before and after 1000 turns of
// "subs; bne" (1 cycle, and 2 for the branch taken: 3 per turn on a Cortex-M0+).
TEST(ChipCore, CyclesOfALoopMatchTheProcessorTimings) {
  const Program p = systick_program({0x6882, 0x4B0E,  // start = CVR; r3 = 1000
                                     0x3B01, 0xD1FD,  // subs r3, #1; bne
                                     0x6884, 0x1B12, 0x4D0C, 0x602A, 0xE7FE},  // start - CVR
                                    {1000, kCounter});
  // From the first read of the counter to the second: the literal load before the loop (2),
  // the loop's 1000 - 1 taken turns of 3 and the last of 2, and the second load itself (2,
  // the counter read at its end): 3003 exactly, on both engines.
  for (const auto engine : {chip_emu::Engine::kM0plus, chip_emu::Engine::kUnicorn}) {
    EmulatedBoard b(engine);
    ASSERT_TRUE(run_program(b, p, ms(5))) << b.emu.failure();
    EXPECT_EQ(b.emu.read_word(kCounter), 3003u)
        << (engine == chip_emu::Engine::kM0plus ? "our core" : "Unicorn");
  }
}

// Instruction timings of the Cortex-M0+, each body timed by two reads of SysTick's counter
// around it, on both engines: the elapsed count is the body's cycles plus the second read's 2. r6
// points into RAM, r7 at the IOBUS alias of PORT.OUTTGL, r3 at PM.PLCFG (behind the APB bridge), r5
// at the word the difference goes to.
TEST(ChipCore, EachInstructionTakesItsCortexM0PlusCycles) {
  struct Case {
    const char* what;
    std::vector<uint16_t> body;
    uint32_t cycles;
  } cases[] = {
      {"four NOPs", {0xBF00, 0xBF00, 0xBF00, 0xBF00}, 4},
      {"MOVS, ADDS, MULS, EORS", {0x2103, 0x3101, 0x4349, 0x4049}, 4},
      {"two LDR from RAM", {0x6831, 0x6871}, 4},
      {"STR, STRB, STRH to RAM", {0x6031, 0x7131, 0x8131}, 6},
      {"PUSH {r1-r3}, POP {r1-r3}", {0xB40E, 0xBC0E}, 8},
      {"B to the next instruction", {0xE7FF}, 2},
      {"BL to the next instruction", {0xF000, 0xF800}, 3},
      {"MRS r1, PRIMASK; DMB", {0xF3EF, 0x8110, 0xF3BF, 0x8F5F}, 6},
      {"CMP r1, r1; BEQ taken; BNE not taken", {0x4289, 0xD0FF, 0xD1FF}, 4},
      {"STR to PORT over the IOBUS (single-cycle)", {0x2100, 0x6039}, 2},
      {"LDRB of PM.PLCFG behind the APB bridge", {0x7819}, 4},
  };
  for (const Case& c : cases) {
    Program p;
    p.word(0x00, 0x20004000);
    p.word(0x04, 0x101);
    std::vector<uint16_t> code = {0x480B, 0x490C, 0x6041, 0x6081, 0x2105, 0x6001,  // SysTick on
                                  0x4E0A, 0x4F0B, 0x4B0B, 0x4D0C,                  // r6, r7, r3, r5
                                  0x6882};                                         // start = CVR
    code.insert(code.end(), c.body.begin(), c.body.end());
    code.insert(code.end(), {0x6884, 0x1B12, 0x602A, 0xE7FE});  // CVR; store the difference
    ASSERT_LE(code.size(), 24u);
    for (size_t i = 0; i < code.size(); ++i) {
      p.code(0x100 + 2 * static_cast<uint32_t>(i), {code[i]});
    }
    p.word(0x130, 0xE000E010);
    p.word(0x134, 0x00FFFFFF);
    p.word(0x138, 0x20000200);
    p.word(0x13C, 0x6000001C);
    p.word(0x140, 0x40000002);
    p.word(0x144, kCounter);
    for (const auto engine : {chip_emu::Engine::kM0plus, chip_emu::Engine::kUnicorn}) {
      const char* name = engine == chip_emu::Engine::kM0plus ? "our core" : "Unicorn";
      EmulatedBoard b(engine);
      b.emu.load_raw(p.flash);
      b.board.power_on();
      b.board.run_until(ms(1));
      ASSERT_FALSE(b.emu.failed()) << name << ": " << c.what << ": " << b.emu.failure();
      EXPECT_EQ(b.emu.read_word(kCounter), c.cycles + 2) << name << ": " << c.what;
    }
  }
}

// With flash wait states, each word of code costs them once when it is fetched: the processor
// fetches 32 bits at a time, so the second halfword of a word comes free after the first, also
// after a conditional branch not taken or an instruction that ends one of Unicorn's blocks, and
// a taken branch fetches its target's word again. A data load from flash costs them too. The
// program sets RWS = 2, branches to `body` at 0x108 (word-aligned, a whole number of words) and
// stops on the BKPT after it; the cycles up to the stop, less those of an empty body, are the
// body's. Both engines.
TEST(ChipCore, FlashWaitStatesAreChargedOncePerWordFetched) {
  constexpr unsigned kRws = 2;
  struct Case {
    const char* what;
    std::vector<uint16_t> body;
    uint32_t cycles;  // with no wait state
    uint32_t fetches;
  } cases[] = {
      {"four NOPs", {0xBF00, 0xBF00, 0xBF00, 0xBF00}, 4, 2},
      {"CMP r1, r1; NOP; BNE not taken; NOP", {0x4289, 0xBF00, 0xD1FE, 0xBF00}, 4, 2},
      {"CPSID i; NOP; CPSIE i; NOP", {0xB672, 0xBF00, 0xB662, 0xBF00}, 4, 2},
      {"MOVS r2, #0; LDRB r2, [r2] (a data load from flash)", {0x2200, 0x7812}, 3, 2},
      {"CMP r1, r1; NOP; BEQ over a NOP; NOP; NOP",
       {0x4289, 0xBF00, 0xD000, 0xBF00, 0xBF00, 0xBF00},
       6,
       3},
      {"three turns of SUBS; BNE back into the same word",
       {0x2303, 0x2003, 0x3B01, 0xD1FD},  // MOVS r3, #3; MOVS r0, #3; loop
       2 + 3 * 1 + 2 * 2 + 1,
       2 + 2},
  };
  for (const auto engine : {chip_emu::Engine::kM0plus, chip_emu::Engine::kUnicorn}) {
    const char* name = engine == chip_emu::Engine::kM0plus ? "our core" : "Unicorn";
    auto cycles_with = [engine](const std::vector<uint16_t>& body) {
      Program p;
      p.word(0x00, 0x20004000);
      p.word(0x04, 0x101);
      // r0 = NVMCTRL; CTRLB = MANW | RWS 2; B to the next instruction (ends the block there).
      p.code(0x100, {0x481F, 0x2184, 0x6041, 0xE7FF});
      uint32_t at = 0x108;
      for (const uint16_t h : body) {
        p.code(at, {h});
        at += 2;
      }
      p.code(at, {0xBE00});  // BKPT: the run stops here
      p.word(0x180, 0x41004000);
      EmulatedBoard b(engine);
      run_program(b, p, ms(1));
      EXPECT_NE(b.emu.failure().find("BKPT"), std::string::npos) << b.emu.failure();
      return b.emu.stats().cpu_cycles;
    };
    const uint64_t empty = cycles_with({});
    for (const Case& c : cases) {
      EXPECT_EQ(cycles_with(c.body) - empty, c.cycles + kRws * c.fetches) << name << ": " << c.what;
    }
    // RWS raised to 3 in the middle of a block (MOVS r1, #0x86; STR r1, [r0, #4]; four NOPs):
    // the store waits for the bridge (2), and the words fetched after it take 3, the BKPT's too.
    EXPECT_EQ(cycles_with({0x2186, 0x6041, 0xBF00, 0xBF00, 0xBF00, 0xBF00}) - empty,
              (1 + 2 + 2 + 4) + kRws + 3 + 3 + (3 - kRws))
        << name << ": RWS raised in a block";
  }
}

// An erase of the copy's first row in the RWW section, then a read of it: the read waits for
// the erase to end (the CPU ran on meanwhile). SysTick on the CPU clock counts the cycles from
// the command to the end of the read; the word read and the count go to RAM.
TEST(ChipCore, AReadOfTheRwwSectionWaitsForTheEraseThere) {
  const Program p = systick_program({0x4B0E, 0x490F, 0x61D9,  // NVMCTRL.ADDR = 0x200000
                                     0x490F, 0x8019,          // CTRLA = 0xA51A (RWWEEER)
                                     0x6882, 0x4C0E, 0x6824, 0x6885, 0x1B52,  // read, timed
                                     0x4E0D, 0x6032, 0x6074, 0xE7FE},         // store both
                                    {0x41004000, 0x00200000, 0xA51A, 0x00400000, kCounter});
  EmulatedBoard b;
  ASSERT_TRUE(run_program(b, p, ms(10))) << b.emu.failure();
  EXPECT_EQ(b.emu.read_word(kCounter + 4), 0xFFFFFFFFu);  // the row as erased
  // The erase's 3 ms at the reset clock's 4 MHz, and the few instructions around it.
  const uint32_t elapsed = b.emu.read_word(kCounter);
  EXPECT_GE(elapsed, 12000u);
  EXPECT_LE(elapsed, 12050u);
  EXPECT_EQ(b.board.flash_row_erases(), 1u);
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

// What ARMv6-M turns into a HardFault, on our core: the fault is stacked and the image's
// HardFault handler entered, and the run stops there naming it; with deliver_faults() the
// handler runs (it marks RAM). r0 holds the first literal, as in access_program().
TEST(ChipCore, FaultsAreTheHardFaultsOfArmv6M) {
  constexpr uint32_t kSvcReturnsBadly = 0x1C1;  // an SVC handler returning with 0xFFFFFFF1
  struct Case {
    const char* what;
    std::vector<uint16_t> code;
    uint32_t r0;
    uint32_t svc_vector;
    const char* message;  // nullptr: no fault
  } cases[] = {
      {"SVC taken from thread mode", {0xDF00}, 0, 0x1A1, nullptr},
      {"SVC with PRIMASK set", {0xB672, 0xDF00}, 0, 0x1A1, "SVC instruction at a priority"},
      {"BKPT", {0xBE00}, 0, 0x1A1, "BKPT instruction with no debugger"},
      {"Thumb-2 MOV.W", {0xF04F, 0x0001}, 0, 0x1A1, "undefined instruction"},
      {"BX into a peripheral", {0x4700}, 0x40000001, 0x1A1, "region that holds no code"},
      {"BX to an even address", {0x4700}, 0x120, 0x1A1, "Thumb bit clear"},
      {"LDR off its word", {0x6801}, 0x20000102, 0x1A1, "unaligned access"},
      {"a handler returning with the wrong EXC_RETURN",
       {0xDF00},
       0,
       kSvcReturnsBadly,
       "bad EXC_RETURN"},
  };
  for (const bool deliver : {false, true}) {
    for (const Case& c : cases) {
      Program p;
      p.word(0x00, 0x20004000);
      p.word(0x04, 0x101);
      p.word(0x0C, 0x181);
      p.word(0x2C, c.svc_vector);
      std::vector<uint16_t> code = {0x4802, 0xBF00};  // r0 = the literal at 0x10C
      code.insert(code.end(), c.code.begin(), c.code.end());
      code.push_back(0xE7FE);
      for (size_t i = 0; i < code.size(); ++i) {
        p.code(0x100 + 2 * static_cast<uint32_t>(i), {code[i]});
      }
      p.word(0x10C, c.r0);
      p.code(0x180, {0x4F01, 0x603F, 0xE7FE, 0xBF00});  // HardFault: mark, stay
      p.word(0x188, kCounter);
      p.code(0x1A0, {0x4770});                          // SVC: return
      p.code(0x1C0, {0x4801, 0x4700, 0xBF00, 0xBF00});  // SVC: return with 0xFFFFFFF1
      p.word(0x1C8, 0xFFFFFFF1);
      EmulatedBoard b;
      b.emu.load_raw(p.flash);
      b.emu.deliver_faults(deliver);
      b.board.power_on();
      b.board.run_until(ms(1));
      if (c.message == nullptr || deliver) {
        ASSERT_FALSE(b.emu.failed()) << c.what << ": " << b.emu.failure();
        EXPECT_EQ(b.emu.read_word(kCounter), c.message == nullptr ? 0xDEADBEEF : kCounter)
            << c.what << (deliver ? ": the handler runs" : ": no HardFault");
        continue;
      }
      ASSERT_TRUE(b.emu.failed()) << c.what;
      const std::string& f = b.emu.failure();
      EXPECT_NE(f.find(std::string("HardFault: ")), std::string::npos) << c.what << ": " << f;
      EXPECT_NE(f.find(c.message), std::string::npos) << c.what << ": " << f;
      EXPECT_NE(f.find(", instruction "), std::string::npos) << c.what << ": " << f;
      EXPECT_NE(f.find("in HardFault; frame stacked"), std::string::npos) << c.what << ": " << f;
      EXPECT_EQ(b.emu.read_word(kCounter), 0xDEADBEEFu) << c.what << ": stopped at its entry";
    }
  }
}

// On both engines; where Unicorn lets a misaligned access through, our core faults as ARMv6-M.
TEST(ChipCore, MistakesStopTheRunNamingTheAccess) {
  constexpr uint16_t kStr = 0x6001, kStrh = 0x8001, kStrb = 0x7001, kLdr = 0x6801, kUdf = 0xDE00;
  constexpr const char* kUnaligned = "HardFault: unaligned access";
  struct Case {
    uint16_t op;
    uint32_t address;
    uint32_t value;
    const char* message;
    const char* core_message = nullptr;  // our core's, where it differs
  } cases[] = {
      {kLdr, 0x40003000, 0, "no model claims"},
      {kLdr, 0x40000C00, 0, "read of no register of OSCCTRL"},
      {kStrb, 0x42002030, 2, "write to an address no model holds (1 bytes at 0x42002030)"},
      {kStrb, 0x42000400, 2, "wrong-width write to SERCOM1.CTRLA"},
      {kStr, 0xE000E01C, 1, "read-only register SysTick.SYST_CALIB"},
      {kStr, 0x42000404, 1u << 31, "reserved bits 0x80000000 to SERCOM1.CTRLB"},
      {kStrb, 0x0001F000, 0, "8-bit write to the flash page buffer"},
      {kStrh, 0x0001F001, 0, "unaligned write to the flash page buffer", kUnaligned},
      {kLdr, 0x20000002, 0, "", kUnaligned},
      {kStr, 0x00400600, 0, "write to flash at 0x00400600, outside the storage area"},
      // ADDR is 0 after reset: the erase would take the vector table.
      {kStrh, 0x41004000, 0xA502, "flash erase or page write outside the storage rows"},
      {kStrh, 0x41004000, 0xA51A, "by the other section's command"},
      {kStr, 0x43000424, 0xA6, "SERCOM5.ADDR written while the master is disabled"},
      {kStrb, 0x40001C01, 0x0C,
       "write of a reserved value 0x0000000c to WDT.CONFIG (1 bytes at 0x40001c01)"},
      {kUdf, 0, 0, "HardFault: undefined instruction"},
  };
  for (const auto engine : {chip_emu::Engine::kM0plus, chip_emu::Engine::kUnicorn}) {
    const bool core = engine == chip_emu::Engine::kM0plus;
    for (const Case& c : cases) {
      const char* message = core && c.core_message != nullptr ? c.core_message : c.message;
      if (*message == '\0') {
        continue;  // Unicorn executes it
      }
      EmulatedBoard b(engine);
      b.emu.load_raw(access_program(c.op, c.address, c.value).flash);
      b.board.power_on();
      b.board.run_until(ms(1));
      ASSERT_TRUE(b.emu.failed()) << message;
      EXPECT_NE(b.emu.failure().find(message), std::string::npos) << b.emu.failure();
      EXPECT_NE(b.emu.failure().find("pc 0x0000010"), std::string::npos) << b.emu.failure();
    }
  }
}

// The bus clock check holds within one run of the CPU: a block read while its clock runs, the
// clock switched off, the next access to the block stops the run.
TEST(ChipCore, AnAccessAfterItsBusClockIsSwitchedOffStopsTheRun) {
  Program p;
  p.word(0x00, 0x20004000);
  p.word(0x04, 0x101);
  // r0 = SERCOM5.CTRLA; read it; MCLK.APBDMASK = 0; read it again; b .
  p.code(0x100, {0x4803, 0x6801, 0x4A03, 0x2300, 0x6013, 0x6801, 0xE7FE, 0xBF00});
  p.word(0x110, 0x43000400);
  p.word(0x114, 0x40000420);
  for (const auto engine : {chip_emu::Engine::kM0plus, chip_emu::Engine::kUnicorn}) {
    EmulatedBoard b(engine);
    b.emu.load_raw(p.flash);
    b.board.power_on();
    b.board.run_until(ms(1));
    ASSERT_TRUE(b.emu.failed());
    EXPECT_NE(b.emu.failure().find("register at 0x43000400 read with its bus clock off "
                                   "(MCLK.APBDMASK bit 1)"),
              std::string::npos)
        << b.emu.failure();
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
  // The millisecond tick. The first start on blank flash saves the factory configuration: the
  // second copy's 22 erases and page writes run in the RWW section while the tick goes on, the
  // primary's stall the CPU, and the ticks due meanwhile are lost (some 40).
  EXPECT_NEAR(static_cast<double>(s.tc0_runs), 1500 - 12 - 40, 10);
  EXPECT_GT(s.stack_bytes, 0u);
  EXPECT_LT(s.stack_bytes, s.stack_room);
  EXPECT_FALSE(b.board.pin_edges().empty());  // the status LED
}

// The leap over polling loops changes nothing but the wall time: the same bytes, edges and
// cycles as turn by turn, with the accelerometer's interrupts and a request on the line.
TEST_F(ChipImage, LeapingOverPollingLoopsIsExactToTheCycle) {
  struct Run {
    std::string text;
    std::vector<board_host::PinEdge> edges;
    chip_emu::Stats stats;
  };
  auto run = [](bool leap) {
    EmulatedBoard b;
    load(b.emu);
    b.emu.leap_loops(leap);
    QuietAccelerometer adxl;
    b.board.attach_i2c(0x53, &adxl);
    b.board.power_on();
    b.board.run_until(ms(600));
    const std::vector<uint8_t> request = frames::read_request(0, 0, 21);
    b.board.serial_send(request.data(), request.size());
    b.board.run_until(ms(1200));
    EXPECT_FALSE(b.emu.failed()) << b.emu.failure();
    return Run{b.board.serial_text(), b.board.pin_edges(), b.emu.stats()};
  };
  const Run turns = run(false);
  const Run leaped = run(true);
  EXPECT_EQ(leaped.text, turns.text);
  EXPECT_EQ(leaped.stats.cpu_cycles, turns.stats.cpu_cycles);
  EXPECT_EQ(leaped.stats.tc0_worst_cycles, turns.stats.tc0_worst_cycles);
  EXPECT_EQ(leaped.stats.tc0_worst_latency, turns.stats.tc0_worst_latency);
  ASSERT_EQ(leaped.edges.size(), turns.edges.size());
  for (size_t i = 0; i < turns.edges.size(); ++i) {
    EXPECT_EQ(leaped.edges[i].time, turns.edges[i].time) << "edge " << i;
  }
}

// Unicorn stays the second engine: the image prints the same there and the tick runs as often.
TEST_F(ChipImage, BothEnginesRunTheImageAlike) {
  std::string text[2];
  uint64_t ticks[2] = {};
  for (const auto engine : {chip_emu::Engine::kM0plus, chip_emu::Engine::kUnicorn}) {
    EmulatedBoard b(engine);
    load(b.emu);
    QuietAccelerometer adxl;
    b.board.attach_i2c(0x53, &adxl);
    b.board.power_on();
    b.board.run_until(ms(1000));
    ASSERT_FALSE(b.emu.failed()) << b.emu.failure();
    const int i = engine == chip_emu::Engine::kUnicorn ? 1 : 0;
    text[i] = b.board.serial_text();
    ticks[i] = b.emu.stats().tc0_runs;
  }
  EXPECT_EQ(text[0], text[1]);
  EXPECT_NEAR(static_cast<double>(ticks[0]), static_cast<double>(ticks[1]), 2);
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

// The image writes the copy in the RWW section from its READY interrupt, then the primary, and
// only then answers.
TEST_F(ChipImage, AWriteRequestCommitsToTheStorageArea) {
  EmulatedBoard b;
  load(b.emu);
  struct Op {
    uint32_t offset;
    size_t sent;  // serial bytes by then
  };
  std::vector<Op> ops;
  b.board.on_flash_op([&](bool, uint32_t offset) {
    ops.push_back({offset, b.board.serial_text().size()});
  });
  b.board.power_on();
  b.board.run_until(ms(500));
  ops.clear();  // the factory configuration's save
  const size_t before = b.board.serial_text().size();
  const std::vector<uint8_t> request = frames::write_request(0, 3, {45});
  b.board.serial_send(request.data(), request.size());
  b.board.run_until(ms(1500));
  ASSERT_FALSE(b.emu.failed()) << b.emu.failure();
  EXPECT_EQ(b.board.flash_area()[3], 45);
  EXPECT_EQ(b.board.flash_copy_area()[3], 45);
  ASSERT_EQ(ops.size(), 44u);
  EXPECT_GE(ops[21].offset, 1280u);
  EXPECT_LT(ops[22].offset, 1280u);
  EXPECT_EQ(ops[43].sent, before) << "answered before the primary was written";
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
       {0x22, 0x20, 0xAB, 0x49},
       {0x33, 0x20, 0xAB, 0x49},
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

namespace {

// A counter in RAM that the main loop increments without an interrupt lock (ldr; adds; str)
// and the SysTick handler adds 16 to: an update of the handler's is lost whenever it comes in
// between the load and the store. With a fixed period the interrupt lands at the same point of
// the loop every time, here outside the window, so a plain run never shows it.
Program unguarded_counter_program(uint32_t reload) {
  Program p;
  p.word(0x00, 0x20004000);
  p.word(0x04, 0x101);
  p.word(0x3C, 0x181);                                                    // SysTick
  p.code(0x100, {0x4807, 0x4908, 0x6041, 0x2100, 0x6081, 0x2107, 0x6001,  // RVR, CVR, CSR 7
                 0x4806,                                                  // r0 = &counter
                 0x6801, 0x3101, 0x6001, 0xE7FB});                        // ldr; adds; str; b
  p.word(0x120, 0xE000E010);
  p.word(0x124, reload);
  p.word(0x128, kCounter);
  p.code(0x180, {0x4802, 0x6801, 0x3110, 0x6001, 0x4770, 0xBF00});  // counter += 16; bx lr
  p.word(0x18C, kCounter);
  return p;
}

TEST(ChipCore, TheInterruptJitterFindsAMissingLockThatAPlainRunMisses) {
  for (const uint32_t seed : {0u, 1u, 2u}) {
    EmulatedBoard b;
    b.emu.load_raw(unguarded_counter_program(99).flash);
    if (seed != 0) {
      b.emu.jitter_interrupts(seed, 64);
    }
    b.board.power_on();
    b.board.run_until(ms(20));
    if (seed == 0) {
      EXPECT_FALSE(b.emu.failed()) << b.emu.failure();
    } else {
      ASSERT_TRUE(b.emu.failed()) << "seed " << seed;
      EXPECT_NE(b.emu.failure().find("lost update"), std::string::npos) << b.emu.failure();
      EXPECT_NE(b.emu.failure().find("SysTick handler"), std::string::npos) << b.emu.failure();
    }
  }
}

}  // namespace
