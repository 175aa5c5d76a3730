// Our Cortex-M0+ core against Unicorn as the oracle: random sequences of every ARMv6-M
// instruction class, from random registers (edge values among them) and flags, over RAM,
// flash and a peripheral region; registers, flags and memory are compared after each
// instruction. Where Unicorn is known to be wrong for ARMv6-M, the case says so.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unicorn/unicorn.h>

#include <random>
#include <string>
#include <vector>

#include "m0plus/core.h"

namespace {

constexpr uint32_t kFlashSize = 0x8000;
constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 0x1000;
constexpr uint32_t kPeriphBase = 0x40000000;  // a plain memory here, on both engines
constexpr uint32_t kPeriphSize = 0x400;
constexpr uint32_t kCode = 0x100;
constexpr uint32_t kData = 0x4000;  // flash data the loads read

// The peripheral region as memory, for our core.
class MemoryBus final : public m0plus::Bus {
 public:
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kPeriphSize);
  bool outside = false;
  uint32_t read(uint32_t a, unsigned size) override {
    uint32_t v = 0;
    if (a - kPeriphBase + size <= kPeriphSize) {
      memcpy(&v, &bytes[a - kPeriphBase], size);
    } else {
      outside = true;
    }
    return v;
  }
  void write(uint32_t a, uint32_t v, unsigned size) override {
    if (a - kPeriphBase + size <= kPeriphSize) {
      memcpy(&bytes[a - kPeriphBase], &v, size);
    } else {
      outside = true;
    }
  }
  void flash_write(uint32_t, uint32_t, unsigned) override { outside = true; }
};

struct Machine {
  uint32_t r[16];
  uint32_t flags;  // NZCV in bits 31..28
  std::vector<uint8_t> ram;
  std::vector<uint8_t> periph;
};

// The same program and state on both engines.
class Pair {
 public:
  explicit Pair(const std::vector<uint8_t>& flash) : flash_(flash), ram_(kRamSize) {
    m0plus::MemoryMap map;
    map.flash = flash_.data();
    map.flash_size = kFlashSize;
    map.ram = ram_.data();
    map.ram_base = kRamBase;
    map.ram_size = kRamSize;
    core_ = std::make_unique<m0plus::Core>(map, bus_);
    uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_);
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
    uc_mem_map(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc_, kRamBase, kRamSize, UC_PROT_ALL);
    uc_mem_map(uc_, kPeriphBase, kPeriphSize, UC_PROT_READ | UC_PROT_WRITE);
    uc_mem_write(uc_, 0, flash_.data(), kFlashSize);
  }
  ~Pair() { uc_close(uc_); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  void set(const Machine& m) {
    for (int i = 0; i < 16; ++i) {
      core_->r[i] = m.r[i];
    }
    core_->set_xpsr(m.flags | 1u << 24);
    ram_ = m.ram;
    bus_.bytes = m.periph;
    for (int i = 0; i < 13; ++i) {
      uc_reg_write(uc_, UC_ARM_REG_R0 + i, &m.r[i]);
    }
    uc_reg_write(uc_, UC_ARM_REG_SP, &m.r[13]);
    uc_reg_write(uc_, UC_ARM_REG_LR, &m.r[14]);
    const uint32_t xpsr = m.flags | 1u << 24;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_mem_write(uc_, kRamBase, m.ram.data(), kRamSize);
    uc_mem_write(uc_, kPeriphBase, m.periph.data(), kPeriphSize);
    pc_ = m.r[15];
  }
  // One instruction on each. Unicorn's error, or UC_ERR_OK.
  m0plus::Stop step_core() { return core_->step(); }
  uc_err step_unicorn() {
    const uc_err e = uc_emu_start(uc_, pc_ | 1u, 0xFFFFFFFF, 0, 1);
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc_);
    return e;
  }
  Machine core_state() const {
    Machine m;
    memcpy(m.r, core_->r, sizeof m.r);
    m.flags = core_->xpsr() & 0xF0000000u;
    m.ram = ram_;
    m.periph = bus_.bytes;
    return m;
  }
  Machine unicorn_state() {
    Machine m;
    for (int i = 0; i < 13; ++i) {
      uc_reg_read(uc_, UC_ARM_REG_R0 + i, &m.r[i]);
    }
    uc_reg_read(uc_, UC_ARM_REG_SP, &m.r[13]);
    uc_reg_read(uc_, UC_ARM_REG_LR, &m.r[14]);
    m.r[15] = pc_ & ~1u;
    uint32_t xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    m.flags = xpsr & 0xF0000000u;
    m.ram.resize(kRamSize);
    m.periph.resize(kPeriphSize);
    uc_mem_read(uc_, kRamBase, m.ram.data(), kRamSize);
    uc_mem_read(uc_, kPeriphBase, m.periph.data(), kPeriphSize);
    return m;
  }
  m0plus::Core& core() { return *core_; }
  bool bus_outside() const { return bus_.outside; }

 private:
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  MemoryBus bus_;
  std::unique_ptr<m0plus::Core> core_;
  uc_engine* uc_ = nullptr;
  uint32_t pc_ = 0;
};

std::string difference(const Machine& a, const Machine& b) {
  char line[120];
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (a.r[i] != b.r[i]) {
      snprintf(line, sizeof line, " r%d core %08x unicorn %08x;", i, a.r[i], b.r[i]);
      s += line;
    }
  }
  if (a.flags != b.flags) {
    snprintf(line, sizeof line, " NZCV core %x unicorn %x;", a.flags >> 28, b.flags >> 28);
    s += line;
  }
  for (size_t i = 0; i < a.ram.size(); ++i) {
    if (a.ram[i] != b.ram[i]) {
      snprintf(line, sizeof line, " RAM +%zx core %02x unicorn %02x;", i, a.ram[i], b.ram[i]);
      s += line;
      break;
    }
  }
  for (size_t i = 0; i < a.periph.size(); ++i) {
    if (a.periph[i] != b.periph[i]) {
      snprintf(line, sizeof line, " peripheral +%zx differs;", i);
      s += line;
      break;
    }
  }
  return s;
}

// ---- random programs

// Register roles, so that memory instructions hit memory: r5 points into the peripheral
// region, r6 is a small aligned offset, r7 points into RAM, SP into RAM with room both ways.
// The random instructions never write r5..r7 or SP except where the class is about them.
struct Gen {
  std::mt19937 rng;
  explicit Gen(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  uint32_t value() {
    static const uint32_t kEdges[] = {0,          1,          2,          31,         32,
                                      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000001,
                                      0xFF,       0x100,      0xFFFF,     0x8000};
    return below(3) == 0 ? static_cast<uint32_t>(rng()) : kEdges[below(std::size(kEdges))];
  }
  unsigned low() {  // a low register the sequence may write: r0..r4
    return below(5);
  }
  unsigned any_low() { return below(8); }

  // One instruction (one or two halfwords) of the class.
  std::vector<uint16_t> instruction(unsigned cls) {
    const unsigned d = low(), n = any_low(), m = any_low();
    auto h = [](uint32_t v) { return static_cast<uint16_t>(v); };
    switch (cls) {
      case 0:  // shifts by immediate
        return {h((below(3) << 11) | (below(32) << 6) | (m << 3) | d)};
      case 1:  // add/sub register and 3-bit immediate
        return {h(0x1800 | (below(4) << 9) | (below(8) << 6) | (n << 3) | d)};
      case 2:  // mov/cmp/add/sub 8-bit immediate
        return {h(0x2000 | (below(4) << 11) | (d << 8) | below(256))};
      case 3:  // the sixteen data-processing operations
        return {h(0x4000 | (below(16) << 6) | (m << 3) | d)};
      case 4: {  // high-register add, cmp, mov (no PC, no SP as destination)
        const unsigned op = below(3);
        unsigned rdn = below(2) == 0 ? d : 8 + below(5);  // r8..r12
        unsigned rm = below(13);
        if (op == 1 && rdn < 8 && rm < 8) {
          rm = 8 + below(5);
        }
        return {h(0x4400 | (op << 8) | ((rdn & 8u) << 4) | (rm << 3) | (rdn & 7u))};
      }
      case 5: {  // loads and stores by register offset: r7 (RAM) or r5 (peripheral) + r6
        const unsigned base = below(2) == 0 ? 7 : 5;
        return {h(0x5000 | (below(8) << 9) | (6u << 6) | (base << 3) | d)};
      }
      case 6: {  // loads and stores by immediate: word, byte, halfword
        const unsigned base = below(2) == 0 ? 7 : 5;
        const unsigned kind = below(3);
        const unsigned op = kind == 0 ? 0x6000 : kind == 1 ? 0x7000 : 0x8000;
        return {h(op | (below(2) << 11) | (below(32) << 6) | (base << 3) | d)};
      }
      case 7:  // SP-relative load and store, ADD Rd, SP, ADR
        switch (below(4)) {
          case 0:
            return {h(0x9000 | (d << 8) | below(32))};
          case 1:
            return {h(0x9800 | (d << 8) | below(32))};
          case 2:
            return {h(0xA800 | (d << 8) | below(256))};
          default:
            return {h(0xA000 | (d << 8) | below(256))};
        }
      case 8:  // extends, reverses
        if (below(2) == 0) {
          return {h(0xB200 | (below(4) << 6) | (m << 3) | d)};
        } else {
          static const unsigned kRev[3] = {0, 1, 3};
          return {h(0xBA00 | (kRev[below(3)] << 6) | (m << 3) | d)};
        }
      case 9:  // PUSH then POP of the same low registers (SP returns)
        return {h(0xB400 | (below(255) + 1))};
      case 10:  // LDM/STM on r7 (its writeback moves it within RAM)
        return {h(0xC000 | (below(2) << 11) | (7u << 8) | ((below(31) + 1) & 0x1F))};
      case 11:  // conditional branch over the next instruction
        return {h(0xD000 | (below(14) << 8) | 0x00), 0x3001};
      case 12:  // ADD/SUB SP, small
        return {h(0xB000 | (below(2) << 7) | below(8))};
      case 13:  // LDR literal from flash
        return {h(0x4800 | (d << 8) | below(256))};
      case 14:  // MRS APSR and the barriers (MSR APSR: see the cases below)
        switch (below(3)) {
          case 0:
            return {0xF3EF, h(0x8000 | (d << 8))};  // MRS Rd, APSR
          case 1:
            return {0xF3BF, 0x8F5F};  // DMB
          default:
            return {0xF3BF, 0x8F4F};  // DSB
        }
      case 15:  // BL over the next instruction, B over it
        if (below(2) == 0) {
          return {0xF000, 0xF801, 0x3001};
        }
        return {0xE000, 0x3001};
      default:  // MUL
        return {h(0x4340 | (m << 3) | d)};
    }
  }
};

constexpr unsigned kClasses = 17;

std::vector<uint8_t> program_flash(const std::vector<uint16_t>& code, Gen& g) {
  std::vector<uint8_t> flash(kFlashSize, 0xFF);
  uint32_t at = kCode;
  for (uint16_t hw : code) {
    flash[at++] = static_cast<uint8_t>(hw);
    flash[at++] = static_cast<uint8_t>(hw >> 8);
  }
  for (uint32_t a = kData; a < kFlashSize; ++a) {
    flash[a] = static_cast<uint8_t>(g.rng());
  }
  return flash;
}

Machine start_state(Gen& g) {
  Machine m;
  for (uint32_t& r : m.r) {
    r = g.value();
  }
  m.r[5] = kPeriphBase + 4 * g.below(64);
  m.r[6] = 4 * g.below(16);
  m.r[7] = kRamBase + 0x400 + 4 * g.below(64);
  m.r[13] = kRamBase + 0x800 + 8 * g.below(32);
  m.r[15] = kCode;
  m.flags = g.below(16) << 28;
  m.ram.resize(kRamSize);
  m.periph.resize(kPeriphSize);
  for (auto& b : m.ram) {
    b = static_cast<uint8_t>(g.rng());
  }
  for (auto& b : m.periph) {
    b = static_cast<uint8_t>(g.rng());
  }
  return m;
}

// Literal loads into the code before it: PC-relative reach goes up to 1 KB ahead, into flash
// data (the tail of flash holds random bytes from kData on; below it, the 0xFF fill).
class CoreOracle : public ::testing::TestWithParam<unsigned> {};

TEST_P(CoreOracle, RandomSequencesOfTheClassMatchUnicorn) {
  unsigned compared = 0;
  const unsigned cls = GetParam();
  {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
      Gen g(cls * 1000 + seed);
      std::vector<uint16_t> code;
      for (int i = 0; i < 6; ++i) {
        // Mostly the class under test, with others around it for flags and registers.
        const std::vector<uint16_t> one = g.instruction(g.below(3) == 0 ? g.below(kClasses) : cls);
        code.insert(code.end(), one.begin(), one.end());
      }
      code.push_back(0xE7FE);  // b .
      const std::vector<uint8_t> flash = program_flash(code, g);
      Pair pair(flash);
      const Machine start = start_state(g);
      pair.set(start);
      for (int step = 0; step < 8; ++step) {
        const m0plus::Stop s = pair.step_core();
        const uc_err e = pair.step_unicorn();
        ASSERT_NE(s, m0plus::Stop::kFault) << "class " << cls << " seed " << seed << ": "
                                           << m0plus::fault_name(pair.core().fault()) << " at "
                                           << std::hex << pair.core().fault_pc();
        ASSERT_EQ(e, UC_ERR_OK) << "class " << cls << " seed " << seed << ": " << uc_strerror(e);
        ASSERT_FALSE(pair.bus_outside()) << "class " << cls << " seed " << seed;
        const std::string diff = difference(pair.core_state(), pair.unicorn_state());
        ASSERT_EQ(diff, "") << "class " << cls << " seed " << seed << " step " << step
                            << ", instruction at 0x" << std::hex << pair.core_state().r[15];
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0u);
}

const char* const kClassNames[kClasses] = {"ShiftImmediate",
                                           "AddSubRegisterOrImm3",
                                           "Imm8",
                                           "DataProcessing",
                                           "HighRegisters",
                                           "LoadStoreRegister",
                                           "LoadStoreImmediate",
                                           "SpRelative",
                                           "ExtendReverse",
                                           "Push",
                                           "LoadStoreMultiple",
                                           "ConditionalBranch",
                                           "AdjustSp",
                                           "LiteralLoad",
                                           "SystemRegisters",
                                           "BranchAndLink",
                                           "Multiply"};
INSTANTIATE_TEST_SUITE_P(EveryClass, CoreOracle, ::testing::Range(0u, kClasses),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                           return std::string(kClassNames[i.param]);
                         });

// Where Unicorn (Debian's 2.0.1, CPU model Cortex-M0) is wrong for ARMv6-M: each of these
// faults on the Cortex-M0+ and runs on Unicorn.
TEST(CoreOracleKnown, WhatUnicornExecutesAndTheCortexM0PlusFaultsOn) {
  struct Case {
    const char* what;
    std::vector<uint16_t> code;
    m0plus::Fault fault;
    bool unicorn_runs;  // as measured on the Unicorn version the project uses
  } cases[] = {
      {"misaligned word load (ldr r0, [r7, #0] with r7 = RAM + 3)",
       {0x6838},
       m0plus::Fault::kUnaligned,
       true},
      {"misaligned halfword store (strh r0, [r7, #0])", {0x8038}, m0plus::Fault::kUnaligned, true},
      {"Thumb-2 mov.w r0, #1 (Cortex-M3 code)", {0xF04F, 0x0001}, m0plus::Fault::kUndefined, true},
      {"Thumb-2 ldr.w r0, [r7]", {0xF8D7, 0x0000}, m0plus::Fault::kUndefined, true},
      {"CBZ r0 (ARMv7-M only)", {0xB100}, m0plus::Fault::kUndefined, true},
      {"BKPT #0 with no debugger", {0xBE00}, m0plus::Fault::kBreakpoint, false},
      {"UDF #0", {0xDE00}, m0plus::Fault::kUndefined, false},
      {"BX to an even address (bx r7)", {0x4738, 0xBF00}, m0plus::Fault::kInvalidState, false},
  };
  for (const Case& c : cases) {
    Gen g(7);
    std::vector<uint16_t> code = c.code;
    code.push_back(0xE7FE);
    Pair pair(program_flash(code, g));
    Machine m = start_state(g);
    m.r[0] = 0;
    m.r[7] = kRamBase + 0x403;
    if (c.fault == m0plus::Fault::kInvalidState) {
      m.r[7] = kCode + 4;  // even: the Thumb bit clear
    }
    pair.set(m);
    m0plus::Stop s = pair.step_core();
    if (s != m0plus::Stop::kFault) {
      s = pair.step_core();  // the branch, then the fault on the next fetch
    }
    EXPECT_EQ(s, m0plus::Stop::kFault) << c.what;
    EXPECT_EQ(pair.core().fault(), c.fault)
        << c.what << ": " << m0plus::fault_name(pair.core().fault());
    EXPECT_EQ(pair.core().fault_pc(), c.fault == m0plus::Fault::kInvalidState ? kCode + 4 : kCode)
        << c.what;
    const uc_err e = pair.step_unicorn();
    EXPECT_EQ(e == UC_ERR_OK, c.unicorn_runs) << c.what << ": Unicorn " << uc_strerror(e);
  }
  // MSR APSR: ARMv6-M's APSR has N, Z, C and V only; Unicorn keeps the Q bit (27) of ARMv7-M.
  Gen g(8);
  Pair pair(program_flash({0xF380, 0x8800, 0xF3EF, 0x8100, 0xE7FE}, g));  // msr; mrs r1
  Machine m = start_state(g);
  m.r[0] = 0xFFFFFFFF;
  pair.set(m);
  for (int i = 0; i < 2; ++i) {
    pair.step_core();
    pair.step_unicorn();
  }
  EXPECT_EQ(pair.core_state().r[1], 0xF0000000u);
  EXPECT_EQ(pair.unicorn_state().r[1], 0xF8000000u);
}

}  // namespace
