/*
 * Interprets Thumb code for the emulated CPU and counts cycles as it goes. run() fetches an
 * instruction, decoding flash once per halfword into decoded_, charges its base cost and jumps to
 * its handler; the handlers work on r, the flags and PRIMASK, and reach RAM directly, other memory
 * through load_slow, store_slow and the bus. Faults, sleeps and exception returns end the run with
 * a Stop value, since exceptions are not entered here. Idle loops are skipped in one step by
 * backward_branch. Whoever changes flash bytes must call invalidate, or the old decoding keeps
 * running.
 */
#include "core.h"

#include <string.h>

#include "board/chip_map.h"

namespace m0plus {

namespace {

// Bus timing of the SAML21 around its Cortex-M0+: the APB bridges wait (kApbWaitCycles), the
// IOBUS alias of PORT is single-cycle (a load or store there takes 1 cycle instead of 2), the
// core's own blocks (SysTick, NVIC, SCB) answer without waiting.
constexpr board::chip_map::Region kApb = board::chip_map::kApb;
constexpr board::chip_map::Region kIobus = board::chip_map::kIobus;
// A POP that loads PC: the loads (1 + N, N counting PC) and the refill of the two-stage
// pipeline (2). The Cortex-M0+ tables give "3 + N"; which registers N counts is read here as
// including PC, as the block costs of the Unicorn path read it.
constexpr unsigned kPopPcExtra = 3;

// One list feeds both the Op enum and the table of handler labels in run(), so an op's value is
// also its index in that table. A new op needs a handler labelled op_ plus its name, or run() does
// not compile. kUndecoded comes first and so has the value 0.
#define M0_OPS(X) \
  X(kUndecoded)   \
  X(kLslI)        \
  X(kLsrI)        \
  X(kAsrI)        \
  X(kAddR)        \
  X(kSubR)        \
  X(kAddI3)       \
  X(kSubI3)       \
  X(kMovI)        \
  X(kCmpI)        \
  X(kAddI8)       \
  X(kSubI8)       \
  X(kAnd)         \
  X(kEor)         \
  X(kLslR)        \
  X(kLsrR)        \
  X(kAsrR)        \
  X(kAdc)         \
  X(kSbc)         \
  X(kRor)         \
  X(kTst)         \
  X(kRsb)         \
  X(kCmpR)        \
  X(kCmn)         \
  X(kOrr)         \
  X(kMul)         \
  X(kBic)         \
  X(kMvn)         \
  X(kAddHi)       \
  X(kCmpHi)       \
  X(kMovHi)       \
  X(kBx)          \
  X(kBlx)         \
  X(kLdrLit)      \
  X(kStrR)        \
  X(kStrhR)       \
  X(kStrbR)       \
  X(kLdrsbR)      \
  X(kLdrR)        \
  X(kLdrhR)       \
  X(kLdrbR)       \
  X(kLdrshR)      \
  X(kStrI)        \
  X(kLdrI)        \
  X(kStrbI)       \
  X(kLdrbI)       \
  X(kStrhI)       \
  X(kLdrhI)       \
  X(kAdr)         \
  X(kAddSpI)      \
  X(kAddSp7)      \
  X(kSubSp7)      \
  X(kSxth)        \
  X(kSxtb)        \
  X(kUxth)        \
  X(kUxtb)        \
  X(kPush)        \
  X(kPop)         \
  X(kCpsie)       \
  X(kCpsid)       \
  X(kRev)         \
  X(kRev16)       \
  X(kRevsh)       \
  X(kBkpt)        \
  X(kNop)         \
  X(kWfe)         \
  X(kWfi)         \
  X(kSev)         \
  X(kStm)         \
  X(kLdm)         \
  X(kBcond)       \
  X(kSvc)         \
  X(kB)           \
  X(kBl)          \
  X(kMsr)         \
  X(kMrs)         \
  X(kBarrier)     \
  X(kUndef)

#define M0_ENUM(name) name,
enum Op : uint8_t { M0_OPS(M0_ENUM) };
#undef M0_ENUM

// A branch target whose top four bits are all set is an exception return when a handler is
// running, as with 0xFFFFFFF9; see interworking_branch.
constexpr uint32_t kExcReturnMask = 0xF0000000;

// Each turn clears the lowest bit still set, so the loop runs once per register in the list:
// 0x4030 (r4, r5, LR) gives 3.
unsigned count(uint32_t list) {
  unsigned n = 0;
  for (; list != 0; list &= list - 1) {
    ++n;
  }
  return n;
}

// Flips the sign bit and subtracts its weight. The bits of v above the field must be clear. For an
// 8-bit 0xFE: 0xFE ^ 0x80 = 0x7E, and 0x7E - 0x80 = -2.
int32_t sign_extend(uint32_t v, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return static_cast<int32_t>((v ^ m) - m);
}

// The host is little-endian, as the chip. Each width by itself: a memcpy of a fixed size is
// one move, of a variable one a library call.
inline uint32_t le(const uint8_t* p, unsigned size) {
  if (size == 4) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  if (size == 2) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  }
  return *p;
}

// The narrower widths keep the low bits of v and drop the rest.
inline void put_le(uint8_t* p, uint32_t v, unsigned size) {
  if (size == 4) {
    memcpy(p, &v, 4);
  } else if (size == 2) {
    const auto h = static_cast<uint16_t>(v);
    memcpy(p, &h, 2);
  } else {
    *p = static_cast<uint8_t>(v);
  }
}

}  // namespace

// The switch has no default; the return after it serves a value outside the enumerators. The texts
// are string literals, so callers have nothing to free.
const char* fault_name(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "no fault";
    case Fault::kUndefined:
      return "undefined instruction (not in the ARMv6-M Thumb set of the Cortex-M0+)";
    case Fault::kUnaligned:
      return "unaligned access (ARMv6-M faults every halfword or word access off its boundary)";
    case Fault::kExecuteNever:
      return "instruction fetch from a region that holds no code";
    case Fault::kInvalidState:
      return "execution with the Thumb bit clear (a branch to an even address)";
    case Fault::kBreakpoint:
      return "BKPT instruction with no debugger attached";
    case Fault::kSupervisorCall:
      return "SVC instruction at a priority where it cannot be taken";
    case Fault::kUnmodelled:
      return "the process stack (CONTROL.SPSEL = 1), which this core does not model";
  }
  return "fault";
}

// The base cost alone: the extra cycle of a taken B<cond>, flash wait states and the APB or IOBUS
// corrections are added while running. hw2 matters only when hw1 opens a 32-bit instruction.
Timing instruction_timing(uint32_t hw1, uint32_t hw2) {
  const Core::Decoded d = Core::decode(hw1, hw2);
  return {d.cycles, d.size};
}

// One cache entry per halfword of flash, because a Thumb instruction can start at any even
// address.
Core::Core(const MemoryMap& map, Bus& bus) : map_(map), bus_(bus), decoded_(map.flash_size / 2) {}

// Packs the separate flags into the architectural layout: N to V in bits 31 to 28, the Thumb bit
// in 24, the exception number in the low six. N, C and Thumb set in exception 15 give 0xA100000F.
uint32_t Core::xpsr() const {
  return (n ? 1u << 31 : 0) | (z ? 1u << 30 : 0) | (c ? 1u << 29 : 0) | (v ? 1u << 28 : 0) |
         (thumb ? 1u << 24 : 0) | (ipsr & 0x3F);
}

// The inverse of xpsr(). A value with bit 24 clear is accepted, and the next run() then stops with
// kInvalidState before it executes anything.
void Core::set_xpsr(uint32_t x) {
  n = (x >> 31) & 1u;
  z = (x >> 30) & 1u;
  c = (x >> 29) & 1u;
  v = (x >> 28) & 1u;
  thumb = (x >> 24) & 1u;
  ipsr = x & 0x3F;
}

// Marks the cached decodings of a flash range as stale, so that fetch decodes them again. For
// address 0x100 and length 4 that is entries 0x7F to 0x81, the halfwords at 0xFE, 0x100 and 0x102.
void Core::invalidate(uint32_t address, uint32_t length) {
  // An instruction may start one halfword before the range (the second half of a BL).
  uint32_t from = address / 2;
  // Entry 0 has no halfword before it; without the test the index would wrap.
  from = from > 0 ? from - 1 : 0;
  // In 64 bits, so a range that ends near the top of the address space does not wrap to a small
  // end. The + 1 rounds an odd end up to include its halfword.
  const uint64_t to = (uint64_t{address} + length + 1) / 2;
  for (uint64_t i = from; i < to && i < decoded_.size(); ++i) {
    decoded_[i].op = kUndecoded;
  }
}

void Core::invalidate_all() {
  for (Decoded& d : decoded_) {
    d.op = kUndecoded;
  }
}

// A look at memory from outside the instruction stream: no cycles are charged, and neither the
// watch nor the bus is told. False, with *v untouched, for a misaligned address or one outside RAM
// and flash.
bool Core::read32(uint32_t address, uint32_t* v) const {
  if (address % 4 != 0) {
    return false;
  }
  // One unsigned comparison checks both ends of RAM: an address below ram_base wraps to a large
  // number and fails too.
  if (address - map_.ram_base < map_.ram_size) {
    *v = le(map_.ram + (address - map_.ram_base), 4);
    return true;
  }
  if (address < map_.flash_size) {
    *v = le(map_.flash + address, 4);
    return true;
  }
  return false;
}

// Writes RAM only. A flash address is refused, so the decoded instructions cannot go stale through
// here.
bool Core::write32(uint32_t address, uint32_t v) {
  if (address % 4 != 0 || address - map_.ram_base >= map_.ram_size) {
    return false;
  }
  memcpy(map_.ram + (address - map_.ram_base), &v, 4);
  return true;
}

// The opcode as text for a fault report: a 16-bit instruction in the low half, a 32-bit one with
// its first halfword on top, so BL F7FF FFFE reads 0xF7FFFFFE. 0 when pc lies in neither RAM nor
// flash.
uint32_t Core::instruction_at(uint32_t pc) const {
  auto half = [this](uint32_t a, uint32_t* h) {
    // Comparing with the size minus 2 keeps both bytes inside the memory; the test for a size of
    // at least 2 keeps that subtraction from wrapping.
    if (map_.ram_size >= 2 && a - map_.ram_base <= map_.ram_size - 2) {
      *h = le(map_.ram + (a - map_.ram_base), 2);
      return true;
    }
    if (map_.flash_size >= 2 && a <= map_.flash_size - 2) {
      *h = le(map_.flash + a, 2);
      return true;
    }
    return false;
  };
  uint32_t h1 = 0;
  uint32_t h2 = 0;
  if (!half(pc & ~1u, &h1)) {
    return 0;
  }
  // First halfwords from 0xE800 up open a 32-bit instruction; 0xE000 to 0xE7FF is still the 16-bit
  // B. If the second half cannot be read, the first is returned alone.
  if ((h1 & 0xF800) >= 0xE800 && half((pc & ~1u) + 2, &h2)) {
    return h1 << 16 | h2;
  }
  return h1;
}

// The first fault is kept together with its address; a later one only sets stop_ again. stop_
// makes the dispatch leave the loop before another fetch.
void Core::raise(Fault f, uint32_t address) {
  if (fault_ == Fault::kNone) {
    fault_ = f;
    fault_address_ = address;
  }
  stop_ = true;
}

// ---- memory

// The common case, inline: an aligned access to RAM with no watch. False: the slow path.
__attribute__((always_inline)) inline bool Core::load_fast(uint32_t address, unsigned size,
                                                           uint32_t* v) const {
  // The mask test needs a size of 1, 2 or 4. With a watch set every RAM access fails here, which
  // sends it to the slow path where the watch is called.
  if ((address & (size - 1)) == 0 && address - map_.ram_base < map_.ram_size && watch == nullptr) {
    *v = le(map_.ram + (address - map_.ram_base), size);
    return true;
  }
  return false;
}

__attribute__((always_inline)) inline bool Core::store_fast(uint32_t address, uint32_t value,
                                                            unsigned size) {
  if ((address & (size - 1)) == 0 && address - map_.ram_base < map_.ram_size && watch == nullptr) {
    touched();
    put_le(map_.ram + (address - map_.ram_base), value, size);
    return true;
  }
  return false;
}

// With the counters in the members (the lists of PUSH, POP, LDM and STM).
inline bool Core::load(uint32_t address, unsigned size, uint32_t* v) {
  return load_fast(address, size, v) || load_slow(address, size, v);
}

inline bool Core::store(uint32_t address, uint32_t value, unsigned size) {
  return store_fast(address, value, size) || store_slow(address, value, size);
}

// Called once load_fast has declined: a misaligned address, a watched RAM access, flash, or a bus
// address. The caller must have put its counters in the members first, because cycles changes here
// and the bus may look at it.
bool Core::load_slow(uint32_t address, unsigned size, uint32_t* v) {
  if ((address & (size - 1)) != 0) {
    raise(Fault::kUnaligned, address);
    return false;
  }
  if (address - map_.ram_base < map_.ram_size) {
    *v = le(map_.ram + (address - map_.ram_base), size);
    if (watch != nullptr) {
      watch->ram_access(address, size, false, executing_);
    }
    return true;
  }
  if (address < map_.flash_size) {
    // A data read pays the wait states on top of the 2 cycles from decode, so with one wait state
    // an LDR from flash takes 3. fetched_ is left alone: the code word already fetched is not paid
    // for again.
    cycles += wait_states;
    *v = le(map_.flash + address, size);
    return true;
  }
  // Reads of RAM and flash do not call touched(); a register read does, as its value may differ
  // from one turn of a loop to the next.
  touched();
  // The correction comes before bus_.read, so the unit sees the cycle count with the access's
  // waiting included. The dispatch has already charged 2 cycles for the load, which leaves 1 for
  // the IOBUS after the subtraction.
  if (kApb.holds(address)) {
    cycles += kApbWaitCycles;
  } else if (kIobus.holds(address)) {
    cycles -= 1;
  }
  *v = bus_.read(address, size);
  return true;
}

// The alignment test comes before anything else, so a faulting store changes no memory and reaches
// no unit.
bool Core::store_slow(uint32_t address, uint32_t value, unsigned size) {
  if ((address & (size - 1)) != 0) {
    raise(Fault::kUnaligned, address);
    return false;
  }
  touched();
  if (address - map_.ram_base < map_.ram_size) {
    put_le(map_.ram + (address - map_.ram_base), value, size);
    if (watch != nullptr) {
      watch->ram_access(address, size, true, executing_);
    }
    return true;
  }
  // The bytes in map_.flash are not changed here: the bus gets the store and decides what becomes
  // of it. No wait states are charged for it.
  if (address < map_.flash_size) {
    bus_.flash_write(address, value, size);
    return true;
  }
  if (kApb.holds(address)) {
    cycles += kApbWaitCycles;
  } else if (kIobus.holds(address)) {
    cycles -= 1;
  }
  bus_.write(address, value, size);
  return true;
}

// ---- decoding

Core::Decoded Core::decode(uint32_t hw1, uint32_t hw2) {
  Decoded d;
  // a is mostly the destination, or the register stored; b the first operand or base; c the
  // register offset. imm also carries the register lists.
  auto set = [&d](Op op, unsigned a, unsigned b, unsigned c, int32_t imm, unsigned cycles) {
    d.op = op;
    d.a = static_cast<uint8_t>(a);
    d.b = static_cast<uint8_t>(b);
    d.c = static_cast<uint8_t>(c);
    d.imm = imm;
    d.cycles = static_cast<uint8_t>(cycles);
  };
  const unsigned lo0 = hw1 & 7u;
  const unsigned lo3 = (hw1 >> 3) & 7u;
  const unsigned lo6 = (hw1 >> 6) & 7u;
  const unsigned lo8 = (hw1 >> 8) & 7u;
  const unsigned imm5 = (hw1 >> 6) & 0x1Fu;
  const unsigned imm8 = hw1 & 0xFFu;
  set(kUndef, 0, 0, 0, 0, 1);
  // The preset kUndef stays for whatever no case below accepts, so an unallocated encoding ends as
  // an undefined instruction rather than as a neighbour of it.
  switch (hw1 >> 11) {
    case 0x00:
      set(kLslI, lo0, lo3, 0, static_cast<int32_t>(imm5), 1);
      break;
    // A right shift has no use for a distance of 0, so the encoding uses 0 for 32. LSL keeps its
    // 0, which makes it a plain move that sets N and Z.
    case 0x01:
      set(kLsrI, lo0, lo3, 0, static_cast<int32_t>(imm5 == 0 ? 32 : imm5), 1);
      break;
    case 0x02:
      set(kAsrI, lo0, lo3, 0, static_cast<int32_t>(imm5 == 0 ? 32 : imm5), 1);
      break;
    case 0x03: {
      static const Op kOps[4] = {kAddR, kSubR, kAddI3, kSubI3};
      set(kOps[(hw1 >> 9) & 3u], lo0, lo3, lo6, static_cast<int32_t>(lo6), 1);
      break;
    }
    case 0x04:
      set(kMovI, lo8, 0, 0, static_cast<int32_t>(imm8), 1);
      break;
    case 0x05:
      set(kCmpI, lo8, 0, 0, static_cast<int32_t>(imm8), 1);
      break;
    case 0x06:
      set(kAddI8, lo8, 0, 0, static_cast<int32_t>(imm8), 1);
      break;
    case 0x07:
      set(kSubI8, lo8, 0, 0, static_cast<int32_t>(imm8), 1);
      break;
    case 0x08:
      if ((hw1 & 0x0400u) == 0) {
        static const Op kOps[16] = {kAnd, kEor, kLslR, kLsrR, kAsrR, kAdc, kSbc, kRor,
                                    kTst, kRsb, kCmpR, kCmn,  kOrr,  kMul, kBic, kMvn};
        set(kOps[(hw1 >> 6) & 0xFu], lo0, lo3, 0, 0, 1);
      } else {
        // The destination's fourth bit sits apart in bit 7. In 0x4685 the low bits give 5 and bit
        // 7 adds 8, so it is MOV of r0 to r13.
        const unsigned rdn = (hw1 & 7u) | ((hw1 >> 4) & 8u);
        const unsigned rm = (hw1 >> 3) & 0xFu;
        switch ((hw1 >> 8) & 3u) {
          // Writing PC costs a second cycle for the pipeline refill, here and for MOV. PC as both
          // operands stays undefined.
          case 0:
            if (!(rdn == 15 && rm == 15)) {
              set(kAddHi, rdn, rm, 0, 0, rdn == 15 ? 2 : 1);
            }
            break;
          // Two low registers have an encoding of their own, among the data operations above; in
          // this form they stay undefined.
          case 1:
            if (rdn != 15 && rm != 15 && (rdn >= 8 || rm >= 8)) {
              set(kCmpHi, rdn, rm, 0, 0, 1);
            }
            break;
          case 2:
            set(kMovHi, rdn, rm, 0, 0, rdn == 15 ? 2 : 1);
            break;
          default:
            // The low three bits must be zero, and BLX from PC is not accepted.
            if ((hw1 & 7u) == 0 && !((hw1 & 0x80u) != 0 && rm == 15)) {
              set((hw1 & 0x80u) != 0 ? kBlx : kBx, rm, 0, 0, 0, 2);
            }
            break;
        }
      }
      break;
    case 0x09:
      set(kLdrLit, lo8, 0, 0, static_cast<int32_t>(imm8 * 4), 2);
      break;
    case 0x0A:
    case 0x0B: {
      static const Op kOps[8] = {kStrR, kStrhR, kStrbR, kLdrsbR, kLdrR, kLdrhR, kLdrbR, kLdrshR};
      set(kOps[(hw1 >> 9) & 7u], lo0, lo3, lo6, 0, 2);
      break;
    }
    case 0x0C:
      set(kStrI, lo0, lo3, 0, static_cast<int32_t>(imm5 * 4), 2);
      break;
    case 0x0D:
      set(kLdrI, lo0, lo3, 0, static_cast<int32_t>(imm5 * 4), 2);
      break;
    case 0x0E:
      set(kStrbI, lo0, lo3, 0, static_cast<int32_t>(imm5), 2);
      break;
    case 0x0F:
      set(kLdrbI, lo0, lo3, 0, static_cast<int32_t>(imm5), 2);
      break;
    case 0x10:
      set(kStrhI, lo0, lo3, 0, static_cast<int32_t>(imm5 * 2), 2);
      break;
    case 0x11:
      set(kLdrhI, lo0, lo3, 0, static_cast<int32_t>(imm5 * 2), 2);
      break;
    // SP-relative loads and stores share the handlers of the register form, with 13 as the base
    // register.
    case 0x12:
      set(kStrI, lo8, 13, 0, static_cast<int32_t>(imm8 * 4), 2);
      break;
    case 0x13:
      set(kLdrI, lo8, 13, 0, static_cast<int32_t>(imm8 * 4), 2);
      break;
    case 0x14:
      set(kAdr, lo8, 0, 0, static_cast<int32_t>(imm8 * 4), 1);
      break;
    case 0x15:
      set(kAddSpI, lo8, 0, 0, static_cast<int32_t>(imm8 * 4), 1);
      break;
    case 0x16:
    case 0x17: {
      const unsigned list = hw1 & 0xFFu;
      switch ((hw1 >> 8) & 0xFu) {
        case 0x0:
          set((hw1 & 0x80u) != 0 ? kSubSp7 : kAddSp7, 0, 0, 0,
              static_cast<int32_t>((hw1 & 0x7Fu) * 4), 1);
          break;
        case 0x2: {
          static const Op kOps[4] = {kSxth, kSxtb, kUxth, kUxtb};
          set(kOps[(hw1 >> 6) & 3u], lo0, lo3, 0, 0, 1);
          break;
        }
        case 0x4:
        case 0x5: {
          // Bit 8 stands for LR and is moved to bit 14, so the list can index r directly. PUSH
          // {r4, r5, LR} becomes 0x4030 and costs 1 + 3 cycles. An empty list stays undefined.
          const unsigned regs = list | ((hw1 & 0x100u) != 0 ? 1u << 14 : 0);
          if (regs != 0) {
            set(kPush, 0, 0, 0, static_cast<int32_t>(regs), 1 + count(regs));
          }
          break;
        }
        case 0x6:
          // The two full encodings are compared, so a CPS with other flag bits is undefined.
          if (hw1 == 0xB662) {
            set(kCpsie, 0, 0, 0, 0, 1);
          } else if (hw1 == 0xB672) {
            set(kCpsid, 0, 0, 0, 0, 1);
          }
          break;
        case 0xA: {
          const unsigned op = (hw1 >> 6) & 3u;
          if (op != 2) {
            set(op == 0 ? kRev : op == 1 ? kRev16 : kRevsh, lo0, lo3, 0, 0, 1);
          }
          break;
        }
        case 0xC:
        case 0xD: {
          // As for PUSH, but bit 8 stands for PC and becomes bit 15. POP {r4, PC} costs 3 + 2 = 5
          // cycles, POP {r4, r5} costs 1 + 2 = 3.
          const unsigned regs = list | ((hw1 & 0x100u) != 0 ? 1u << 15 : 0);
          if (regs != 0) {
            set(kPop, 0, 0, 0, static_cast<int32_t>(regs),
                (regs & 0x8000u) != 0 ? kPopPcExtra + count(regs) : 1 + count(regs));
          }
          break;
        }
        case 0xE:
          set(kBkpt, 0, 0, 0, static_cast<int32_t>(imm8), 1);
          break;
        case 0xF:
          if ((hw1 & 0xFu) == 0) {  // hints; a non-zero mask is IT, which ARMv6-M lacks
            // 2, 3 and 4 are WFE, WFI and SEV; the other hints, YIELD among them, do nothing and
            // become kNop.
            const unsigned hint = (hw1 >> 4) & 0xFu;
            set(hint == 2 ? kWfe : hint == 3 ? kWfi : hint == 4 ? kSev : kNop, 0, 0, 0, 0, 1);
          }
          break;
        default:  // CBZ, CBNZ, SETEND and the unallocated ones
          break;
      }
      break;
    }
    case 0x18:
    case 0x19: {
      const unsigned list = hw1 & 0xFFu;
      if (list != 0) {
        set((hw1 & 0x0800u) != 0 ? kLdm : kStm, lo8, 0, 0, static_cast<int32_t>(list),
            1 + count(list));
      }
      break;
    }
    case 0x1A:
    case 0x1B: {
      // Conditions 14 and 15 are taken out here, so a kBcond carries 0 to 13. Its cost of 1 is for
      // the branch not taken; run() adds the second cycle.
      const unsigned cond = (hw1 >> 8) & 0xFu;
      if (cond == 0xF) {
        set(kSvc, 0, 0, 0, static_cast<int32_t>(imm8), 1);
      } else if (cond != 0xE) {  // 0xE: UDF, permanently undefined
        set(kBcond, cond, 0, 0, sign_extend(imm8, 8) * 2, 1);
      }
      break;
    }
    case 0x1C:
      set(kB, 0, 0, 0, sign_extend(hw1 & 0x7FFu, 11) * 2, 2);
      break;
    case 0x1E:
      // 32-bit: BL, MSR, MRS and the barriers are all of Thumb-2 a Cortex-M0+ has.
      d.size = 4;
      // The mask picks bits 15, 14 and 12, which mark a BL; bits 13 and 11 carry offset bits 23
      // and 22, inverted when they differ from the sign. F7FF FFFE has the sign and both of these
      // set, so imm is 0x1FFFFFC, which sign-extends from 25 bits to -4: a call to itself.
      if ((hw2 & 0xD000u) == 0xD000u) {
        const uint32_t s = (hw1 >> 10) & 1u;
        const uint32_t i1 = ~(((hw2 >> 13) & 1u) ^ s) & 1u;
        const uint32_t i2 = ~(((hw2 >> 11) & 1u) ^ s) & 1u;
        const uint32_t imm =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
        set(kBl, 0, 0, 0, sign_extend(imm, 25), 3);
      } else if ((hw1 & 0xFFF0u) == 0xF380u && (hw2 & 0xFF00u) == 0x8800u) {
        set(kMsr, hw1 & 0xFu, hw2 & 0xFFu, 0, 0, 3);
      } else if (hw1 == 0xF3EFu && (hw2 & 0xF000u) == 0x8000u) {
        set(kMrs, (hw2 >> 8) & 0xFu, hw2 & 0xFFu, 0, 0, 3);
      } else if (hw1 == 0xF3BFu && (hw2 & 0xFFF0u) >= 0x8F40u && (hw2 & 0xFFF0u) <= 0x8F60u) {
        set(kBarrier, 0, 0, 0, 0, 3);
      }
      break;
    case 0x1D:
    case 0x1F:
      d.size = 4;  // Thumb-2 only
      break;
    default:
      break;
  }
  return d;
}

// Gives the decoded instruction at pc and adds the fetch's wait states to *cyc. The pointer goes
// into the flash cache or to scratch, which the next fetch from RAM overwrites; nullptr means
// there is no code at pc.
__attribute__((always_inline)) inline const Core::Decoded* Core::fetch(uint32_t pc,
                                                                       Decoded* scratch,
                                                                       uint64_t* cyc) {
  if (pc < map_.flash_size) {
    const uint32_t word = pc >> 2;
    // fetched_ is the number of the flash word read last, so two 16-bit instructions in one word
    // pay the wait states once. With one wait state, four of them from 0x100 pay at 0x100 and
    // 0x104, 2 cycles in all.
    if (word != fetched_) {
      *cyc += wait_states;
      fetched_ = word;
    }
    Decoded& d = decoded_[pc >> 1];
    if (d.op == kUndecoded) {
      const uint32_t hw1 = le(map_.flash + pc, 2);
      const uint32_t hw2 = pc + 3 < map_.flash_size ? le(map_.flash + pc + 2, 2) : 0;
      d = decode(hw1, hw2);
      // A 32-bit instruction whose second half would lie past the end of flash runs as undefined;
      // hw2 was given as 0 for it.
      if (d.size == 4 && pc + 3 >= map_.flash_size) {
        d.op = kUndef;
      }
    }
    // A 32-bit instruction at 0x102 lies in words 0x40 and 0x41 and pays for the second one too.
    if (d.size == 4 && ((pc + 2) >> 2) != fetched_) {
      *cyc += wait_states;
      fetched_ = (pc + 2) >> 2;
    }
    return &d;
  }
  // RAM code is decoded afresh each time, because stores to RAM do not mark any decoding as stale.
  // No wait states apply, and fetched_ keeps its flash word.
  if (pc - map_.ram_base < map_.ram_size - 1) {
    const uint32_t at = pc - map_.ram_base;
    const uint32_t hw1 = le(map_.ram + at, 2);
    const uint32_t hw2 = at + 3 < map_.ram_size ? le(map_.ram + at + 2, 2) : 0;
    *scratch = decode(hw1, hw2);
    if (scratch->size == 4 && at + 3 >= map_.ram_size) {
      scratch->op = kUndef;
    }
    return scratch;
  }
  // ARMv6-M runs code from the Code region (flash here) and the SRAM region only; the
  // peripheral, device and system regions never execute, and nothing else holds memory.
  return nullptr;
}

// ---- execution

bool Core::interworking_branch(uint32_t target) {
  // In a handler such a target is not an address: the value is left in exc_return_, the run stops
  // with kExcReturn, and r[15] and the Thumb bit stay as they were. With ipsr 0 the same value is
  // treated as an ordinary address.
  if (ipsr != 0 && (target & kExcReturnMask) == kExcReturnMask) {
    exc_return_ = target;
    why_ = Stop::kExcReturn;
    stop_ = true;
    return true;
  }
  thumb = (target & 1u) != 0;  // clear: the next instruction faults
  branch(target & ~1u);
  return true;
}

namespace {

struct Sum {
  uint32_t result;
  bool c, v;
};

// The sum is formed twice in 64 bits. Unsigned, bit 32 is the carry; signed, a difference from the
// 32-bit result is the overflow. A subtraction passes ~y and a carry of 1, so C means no borrow: 5
// - 3 gives 2 with C set, 3 - 5 gives 0xFFFFFFFE with C clear.
Sum add_with_carry(uint32_t x, uint32_t y, bool carry) {
  const uint64_t u = uint64_t{x} + y + (carry ? 1 : 0);
  const auto result = static_cast<uint32_t>(u);
  const int64_t s = int64_t{static_cast<int32_t>(x)} + static_cast<int32_t>(y) + (carry ? 1 : 0);
  return {result, (u >> 32) != 0, s != static_cast<int32_t>(result)};
}

// For each condition of B<cond> (0 to 13), bit NZCV (N the highest) set where it holds.
constexpr uint16_t condition_mask(unsigned cond) {
  // All 16 flag combinations are tried at compile time, so a branch at run time needs one table
  // look-up and one shift. For condition 0 (EQ) the bits with Z set are 4 to 7 and 12 to 15,
  // giving 0xF0F0.
  uint16_t mask = 0;
  for (unsigned f = 0; f < 16; ++f) {
    const bool fn = (f & 8u) != 0;
    const bool fz = (f & 4u) != 0;
    const bool fc = (f & 2u) != 0;
    const bool fv = (f & 1u) != 0;
    bool take = false;
    switch (cond >> 1) {
      case 0:
        take = fz;
        break;
      case 1:
        take = fc;
        break;
      case 2:
        take = fn;
        break;
      case 3:
        take = fv;
        break;
      case 4:
        take = fc && !fz;
        break;
      case 5:
        take = fn == fv;
        break;
      case 6:
        take = !fz && fn == fv;
        break;
      default:
        break;
    }
    // Conditions come in pairs, the odd one being the opposite of the even: NE, number 1, gives
    // 0x0F0F.
    if ((cond & 1u) != 0) {
      take = !take;
    }
    if (take) {
      mask = static_cast<uint16_t>(mask | (1u << f));
    }
  }
  return mask;
}

constexpr uint16_t kConditionHolds[16] = {
    condition_mask(0),  condition_mask(1),  condition_mask(2),  condition_mask(3),
    condition_mask(4),  condition_mask(5),  condition_mask(6),  condition_mask(7),
    condition_mask(8),  condition_mask(9),  condition_mask(10), condition_mask(11),
    condition_mask(12), condition_mask(13), condition_mask(14), condition_mask(15)};

}  // namespace

// Skips the turns of a loop that only waits. Called after the branch has set r[15] and its cycles
// are counted, but before the branch counts as retired, which is why 1 is added to retired below.
void Core::backward_branch(uint32_t target, uint64_t until) {
  if (!leap) {
    return;
  }
  // A turn qualifies if it came back to the same target with turn_clean_ still set, no stop asked
  // for, and the same registers and flags. If any of these differs, the code below starts a new
  // measurement instead.
  if (target == turn_start_ && turn_clean_ && !stop_ &&
      memcmp(turn_regs_, r, sizeof turn_regs_) == 0 && turn_flags_ == xpsr()) {
    // One whole turn changed nothing: the next ones are the same up to an interrupt.
    const uint64_t turn = cycles - turn_cycles_;
    if (turn != 0 && cycles < until) {
      // Whole turns only, rounded down, so the leap never passes until. With 100 cycles gone, a
      // limit of 1000 and a turn of 7, n is 128 and cycles becomes 996; the last 4 are run
      // normally.
      const uint64_t n = (until - cycles) / turn;
      cycles += n * turn;
      leaped_cycles += n * turn;
      // Reads the old value of retired on the right: retired + 1 - turn_retired_ is the number of
      // instructions in one turn, the closing branch included.
      retired += n * (retired + 1 - turn_retired_);
    }
  }
  // The snapshot is taken after a leap as well, so the next turn is measured from the new cycle
  // count.
  turn_start_ = target;
  turn_clean_ = true;
  memcpy(turn_regs_, r, sizeof turn_regs_);
  turn_flags_ = xpsr();
  turn_cycles_ = cycles;
  turn_retired_ = retired + 1;
}

// One dispatch per instruction, written at the end of each handler: the budget, the fetch and
// a jump through the handler table. GCC merges these jumps into one or two (it copies a
// dispatch into a handler only when the dispatch is a few instructions long); measured, the
// copies (--param=max-goto-duplication-insns=200) gave nothing over the merged form.
#define M0_GO()                     \
  do {                              \
    if (cyc >= until || stop_) {    \
      goto done;                    \
    }                               \
    pc = npc;                       \
    dp = fetch(pc, &scratch, &cyc); \
    if (dp == nullptr) {            \
      goto execute_never;           \
    }                               \
    cyc += dp->cycles;              \
    npc = pc + dp->size;            \
    r[15] = npc;                    \
    goto* kHandlers[dp->op];        \
  } while (0)
// Counts the instruction as complete and goes on. A handler that faults jumps past this, so the
// faulting instruction is not in retired.
#define M0_NEXT() \
  do {            \
    ++ret;        \
    M0_GO();      \
  } while (0)
// After a branch that may clear the Thumb bit (BX, BLX, POP of PC): the next instruction
// faults.
#define M0_NEXT_INTERWORKING()             \
  do {                                     \
    ++ret;                                 \
    if (!thumb && cyc < until && !stop_) { \
      pc = r[15];                          \
      goto invalid_state;                  \
    }                                      \
    M0_GO();                               \
  } while (0)
// The instruction did not complete: the fault takes it from its start.
#define M0_FAULT() goto fault
// The two must surround each call that reads or changes the members; without them the callee sees
// old counters and its own charges are lost.
#define M0_OUT() (cycles = cyc, retired = ret, executing_ = pc)
// npc is read again too, as r[15] is what the members hold for the next instruction.
#define M0_IN() (cyc = cycles, ret = retired, npc = r[15])
// A load or store: RAM inline, the rest by a call that sees the counters.
#define M0_LOAD_AT(address, size, v)    \
  (load_fast((address), (size), (v)) || \
   (M0_OUT(), slow_ok = load_slow((address), (size), (v)), M0_IN(), slow_ok))
// slow_ok carries the call's result past M0_IN, so the whole expression still yields whether the
// store succeeded.
#define M0_STORE_AT(address, value, size)    \
  (store_fast((address), (value), (size)) || \
   (M0_OUT(), slow_ok = store_slow((address), (value), (size)), M0_IN(), slow_ok))
// A backward branch taken: the leap looks at the turn that ends here.
#define M0_LEAP()                   \
  do {                              \
    M0_OUT();                       \
    backward_branch(r[15], until_); \
    M0_IN();                        \
  } while (0)

// Runs until cycles reaches until or something stops it. The budget is tested between
// instructions, so the last one may go past it. On return r[15] is the next instruction to run, or
// the faulting one after a fault, and a later call goes on from there.
Stop Core::run(uint64_t until) {
  stop_ = false;
  until_ = until;
  why_ = Stop::kBudget;
#define M0_HANDLER(name) &&op_##name,
  // Addresses of labels, a GCC extension that Clang also has. The order is that of M0_OPS, so
  // dp->op indexes it directly.
  static const void* const kHandlers[] = {M0_OPS(M0_HANDLER)};
#undef M0_HANDLER
  Decoded scratch;
  const Decoded* dp = nullptr;
  uint32_t pc = executing_;  // the instruction running; in executing_ for calls and at the end
  uint32_t* const reg = r;
  // The counters in registers of the host while the core runs; in the members for every call
  // that may look at them (the bus, the leap) and at the end.
  uint64_t cyc = cycles;
  uint64_t ret = retired;
  uint32_t npc = r[15];  // the next instruction, as r[15] holds it
  bool slow_ok = false;
  auto nz = [this](uint32_t res) {
    n = (res >> 31) != 0;
    z = res == 0;
  };
  auto flags = [this, &nz](const Sum& s) {
    nz(s.result);
    c = s.c;
    v = s.v;
  };
  // The registers of a list (bit i: r[i]) from or to consecutive words, lowest first; PC's
  // word, for a POP, apart. A fault leaves every register as it was.
  auto load_list = [this](uint32_t* address, uint32_t list, uint32_t* to_pc) {
    // Loaded words wait here until the whole list has been read, since a later word may still
    // fault after earlier ones succeeded.
    uint32_t values[16];
    for (unsigned i = 0; i < 16; ++i) {
      if (((list >> i) & 1u) != 0) {
        if (!load(*address, 4, &values[i])) {
          return false;
        }
        *address += 4;
      }
    }
    for (unsigned i = 0; i < 8; ++i) {
      if (((list >> i) & 1u) != 0) {
        r[i] = values[i];
      }
    }
    *to_pc = values[15];
    return true;
  };
  auto store_list = [this](uint32_t* address, uint32_t list) {
    for (unsigned i = 0; i < 15; ++i) {
      if (((list >> i) & 1u) != 0) {
        if (!store(*address, r[i], 4)) {
          return false;
        }
        *address += 4;
      }
    }
    return true;
  };
  // x + y + carry into Rd with every flag: additions, and subtractions as x + ~y + 1.
  auto sum = [reg, &dp, &flags](uint32_t x, uint32_t y, bool carry) {
    const Sum s = add_with_carry(x, y, carry);
    reg[dp->a] = s.result;
    flags(s);
    return true;
  };
  // Among the instructions, BX, BLX and POP of PC can clear the Thumb bit, and they check it
  // themselves. This test covers a state that was already like that when the run began.
  if (!thumb && cyc < until && !stop_) {
    pc = npc;
    goto invalid_state;
  }
  M0_GO();
op_kLslI : {
  const uint32_t x = reg[dp->b];
  // A shift by 0 leaves C as it was; computing it would also shift by 32, which C++ does not
  // define. For 0x80000001 shifted by 1, C takes bit 31 and the result is 2.
  if (dp->imm != 0) {
    c = ((x >> (32 - dp->imm)) & 1u) != 0;
  }
  reg[dp->a] = x << dp->imm;
  nz(reg[dp->a]);
  M0_NEXT();
}
op_kLsrI : {
  const uint32_t x = reg[dp->b];
  c = ((x >> (dp->imm - 1)) & 1u) != 0;
  // A distance of 32 is treated apart, as a C++ shift by the full width is undefined: the result
  // is 0 and C takes bit 31.
  reg[dp->a] = dp->imm == 32 ? 0 : x >> dp->imm;
  nz(reg[dp->a]);
  M0_NEXT();
}
op_kAsrI : {
  const auto x = static_cast<int32_t>(reg[dp->b]);
  c = ((x >> (dp->imm - 1)) & 1) != 0;
  // Shifting by 31 fills the word with the sign, which is the result of an arithmetic shift by 32.
  reg[dp->a] = static_cast<uint32_t>(dp->imm == 32 ? (x >> 31) : (x >> dp->imm));
  nz(reg[dp->a]);
  M0_NEXT();
}
op_kAddR:
  sum(reg[dp->b], reg[dp->c], false);
  M0_NEXT();
op_kSubR:
  sum(reg[dp->b], ~reg[dp->c], true);
  M0_NEXT();
op_kAddI3:
  sum(reg[dp->b], static_cast<uint32_t>(dp->imm), false);
  M0_NEXT();
op_kSubI3:
  sum(reg[dp->b], ~static_cast<uint32_t>(dp->imm), true);
  M0_NEXT();
op_kMovI:
  reg[dp->a] = static_cast<uint32_t>(dp->imm);
  nz(reg[dp->a]);
  M0_NEXT();
// A comparison is the subtraction with its result thrown away; only the flags stay.
op_kCmpI:
  flags(add_with_carry(reg[dp->a], ~static_cast<uint32_t>(dp->imm), true));
  M0_NEXT();
op_kAddI8:
  sum(reg[dp->a], static_cast<uint32_t>(dp->imm), false);
  M0_NEXT();
op_kSubI8:
  sum(reg[dp->a], ~static_cast<uint32_t>(dp->imm), true);
  M0_NEXT();
// The logical operations set N and Z only; C and V keep their values from earlier instructions.
// The same holds for MUL.
op_kAnd:
  reg[dp->a] &= reg[dp->b];
  nz(reg[dp->a]);
  M0_NEXT();
op_kEor:
  reg[dp->a] ^= reg[dp->b];
  nz(reg[dp->a]);
  M0_NEXT();
op_kLslR : {
  // Only the low byte of the register counts. 0 leaves the value and C alone, 32 gives 0 with the
  // last bit shifted out in C, and more than 32 gives 0 with C clear.
  const uint32_t s = reg[dp->b] & 0xFFu;
  const uint32_t x = reg[dp->a];
  if (s != 0) {
    c = s <= 32 && ((x >> (32 - s)) & 1u) != 0;
    reg[dp->a] = s >= 32 ? 0 : x << s;
  }
  nz(reg[dp->a]);
  M0_NEXT();
}
op_kLsrR : {
  const uint32_t s = reg[dp->b] & 0xFFu;
  const uint32_t x = reg[dp->a];
  if (s != 0) {
    c = s <= 32 && ((x >> (s - 1)) & 1u) != 0;
    reg[dp->a] = s >= 32 ? 0 : x >> s;
  }
  nz(reg[dp->a]);
  M0_NEXT();
}
op_kAsrR : {
  const uint32_t s = reg[dp->b] & 0xFFu;
  const auto x = static_cast<int32_t>(reg[dp->a]);
  if (s != 0) {
    // From 32 up, result and carry are both copies of the sign bit, so the host's shift is held at
    // 31.
    const unsigned e = s >= 32 ? 31 : s;
    c = ((x >> (s >= 32 ? 31 : s - 1)) & 1) != 0;
    reg[dp->a] = static_cast<uint32_t>(x >> e);
  }
  nz(reg[dp->a]);
  M0_NEXT();
}
op_kAdc:
  sum(reg[dp->a], reg[dp->b], c);
  M0_NEXT();
op_kSbc:
  // C clear means a borrow from the lower word: x + ~y + 0 is x - y - 1.
  sum(reg[dp->a], ~reg[dp->b], c);
  M0_NEXT();
op_kRor : {
  const uint32_t s = reg[dp->b] & 0xFFu;
  const uint32_t x = reg[dp->a];
  if (s != 0) {
    const uint32_t k = s & 31u;
    // A rotation by 32, 64 and so on leaves the value as it is but still copies bit 31 to C; k ==
    // 0 is kept apart because x << 32 is undefined.
    const uint32_t res = k == 0 ? x : (x >> k) | (x << (32 - k));
    c = (res >> 31) != 0;
    reg[dp->a] = res;
  }
  nz(reg[dp->a]);
  M0_NEXT();
}
op_kTst:
  nz(reg[dp->a] & reg[dp->b]);
  M0_NEXT();
op_kRsb:
  // 0 - y written as ~y + 0 + 1. C ends up set only for y = 0.
  sum(~reg[dp->b], 0, true);
  M0_NEXT();
op_kCmpR:
  flags(add_with_carry(reg[dp->a], ~reg[dp->b], true));
  M0_NEXT();
op_kCmn:
  flags(add_with_carry(reg[dp->a], reg[dp->b], false));
  M0_NEXT();
op_kOrr:
  reg[dp->a] |= reg[dp->b];
  nz(reg[dp->a]);
  M0_NEXT();
op_kMul:
  reg[dp->a] *= reg[dp->b];
  nz(reg[dp->a]);
  M0_NEXT();
op_kBic:
  reg[dp->a] &= ~reg[dp->b];
  nz(reg[dp->a]);
  M0_NEXT();
op_kMvn:
  reg[dp->a] = ~reg[dp->b];
  nz(reg[dp->a]);
  M0_NEXT();
op_kAddHi : {
  // An instruction that reads PC sees its own address plus 4. r[15] already holds the next
  // instruction, so the value comes from pc.
  const uint32_t x = dp->a == 15 ? pc + 4 : reg[dp->a];
  const uint32_t y = dp->b == 15 ? pc + 4 : reg[dp->b];
  if (dp->a == 15) {
    branch((x + y) & ~1u);
    npc = r[15];
  } else {
    // The low two bits of SP are cleared, which keeps the stack pointer word-aligned.
    reg[dp->a] = dp->a == 13 ? (x + y) & ~3u : x + y;
  }
  M0_NEXT();
}
op_kCmpHi:
  flags(add_with_carry(reg[dp->a], ~reg[dp->b], true));
  M0_NEXT();
op_kMovHi : {
  const uint32_t y = dp->b == 15 ? pc + 4 : reg[dp->b];
  // Unlike BX, this does not look at bit 0 of the value: it is dropped and the Thumb bit stays
  // set.
  if (dp->a == 15) {
    branch(y & ~1u);
    npc = r[15];
  } else {
    reg[dp->a] = dp->a == 13 ? y & ~3u : y;
  }
  M0_NEXT();
}
op_kBx:
  // Through PC the target is pc + 4, which is even, so the Thumb bit is cleared and the next
  // instruction faults.
  interworking_branch(dp->a == 15 ? pc + 4 : reg[dp->a]);
  npc = r[15];
  M0_NEXT_INTERWORKING();
op_kBlx : {
  // The target is read before LR is written; otherwise BLX LR would jump to its own return
  // address.
  const uint32_t target = reg[dp->a];
  // Bit 0 set, so that a later BX LR or POP of this value stays in Thumb state.
  reg[14] = (pc + 2) | 1u;
  thumb = (target & 1u) != 0;
  branch(target & ~1u);
  npc = r[15];
  M0_NEXT_INTERWORKING();
}
op_kLdrLit : {
  uint32_t val = 0;
  // The base is pc + 4 rounded down to a word. At 0x102 with an offset of 8: 0x106 becomes 0x104,
  // and the load is from 0x10C.
  if (!M0_LOAD_AT(((pc + 4) & ~3u) + static_cast<uint32_t>(dp->imm), 4, &val)) {
    M0_FAULT();
  }
  reg[dp->a] = val;
  M0_NEXT();
}
op_kStrR:
  if (!M0_STORE_AT(reg[dp->b] + reg[dp->c], reg[dp->a], 4)) {
    M0_FAULT();
  }
  M0_NEXT();
op_kStrhR:
  if (!M0_STORE_AT(reg[dp->b] + reg[dp->c], reg[dp->a] & 0xFFFFu, 2)) {
    M0_FAULT();
  }
  M0_NEXT();
op_kStrbR:
  if (!M0_STORE_AT(reg[dp->b] + reg[dp->c], reg[dp->a] & 0xFFu, 1)) {
    M0_FAULT();
  }
  M0_NEXT();
op_kStrI:
  if (!M0_STORE_AT(reg[dp->b] + static_cast<uint32_t>(dp->imm), reg[dp->a], 4)) {
    M0_FAULT();
  }
  M0_NEXT();
op_kStrhI:
  if (!M0_STORE_AT(reg[dp->b] + static_cast<uint32_t>(dp->imm), reg[dp->a] & 0xFFFFu, 2)) {
    M0_FAULT();
  }
  M0_NEXT();
op_kStrbI:
  if (!M0_STORE_AT(reg[dp->b] + static_cast<uint32_t>(dp->imm), reg[dp->a] & 0xFFu, 1)) {
    M0_FAULT();
  }
  M0_NEXT();
// A load into Rd from Rn plus an offset, of one width, sign-extended from `sign` bits (0: none).
#define M0_LOAD(offset, size, sign)                              \
  {                                                              \
    uint32_t val = 0;                                            \
    if (!M0_LOAD_AT(reg[dp->b] + (offset), (size), &val)) {      \
      M0_FAULT();                                                \
    }                                                            \
    if ((sign) != 0) {                                           \
      val = static_cast<uint32_t>(sign_extend(val, (sign) + 0)); \
    }                                                            \
    reg[dp->a] = val;                                            \
    M0_NEXT();                                                   \
  }
op_kLdrR:
  M0_LOAD(reg[dp->c], 4, 0)
op_kLdrhR:
  M0_LOAD(reg[dp->c], 2, 0)
op_kLdrbR:
  M0_LOAD(reg[dp->c], 1, 0)
op_kLdrsbR:
  M0_LOAD(reg[dp->c], 1, 8)
op_kLdrshR:
  M0_LOAD(reg[dp->c], 2, 16)
op_kLdrI:
  M0_LOAD(static_cast<uint32_t>(dp->imm), 4, 0)
op_kLdrhI:
  M0_LOAD(static_cast<uint32_t>(dp->imm), 2, 0)
op_kLdrbI:
  M0_LOAD(static_cast<uint32_t>(dp->imm), 1, 0)
#undef M0_LOAD
op_kAdr:
  reg[dp->a] = ((pc + 4) & ~3u) + static_cast<uint32_t>(dp->imm);
  M0_NEXT();
op_kAddSpI:
  reg[dp->a] = reg[13] + static_cast<uint32_t>(dp->imm);
  M0_NEXT();
op_kAddSp7:
  reg[13] += static_cast<uint32_t>(dp->imm);
  M0_NEXT();
op_kSubSp7:
  reg[13] -= static_cast<uint32_t>(dp->imm);
  M0_NEXT();
op_kSxth:
  reg[dp->a] = static_cast<uint32_t>(sign_extend(reg[dp->b] & 0xFFFFu, 16));
  M0_NEXT();
op_kSxtb:
  reg[dp->a] = static_cast<uint32_t>(sign_extend(reg[dp->b] & 0xFFu, 8));
  M0_NEXT();
op_kUxth:
  reg[dp->a] = reg[dp->b] & 0xFFFFu;
  M0_NEXT();
op_kUxtb:
  reg[dp->a] = reg[dp->b] & 0xFFu;
  M0_NEXT();
op_kRev:
  reg[dp->a] = __builtin_bswap32(reg[dp->b]);
  M0_NEXT();
op_kRev16 : {
  const uint32_t x = reg[dp->b];
  // Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433.
  reg[dp->a] = ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
  M0_NEXT();
}
op_kRevsh : {
  const uint32_t x = reg[dp->b];
  // Swaps the low halfword and extends its sign: 0x0080 becomes 0x8000 and then 0xFFFF8000.
  reg[dp->a] = static_cast<uint32_t>(sign_extend(((x & 0xFFu) << 8) | ((x >> 8) & 0xFFu), 16));
  M0_NEXT();
}
op_kPush : {
  M0_OUT();
  // The lowest register goes to the lowest address. With SP at 0x20001000, PUSH {r4, r5, LR}
  // stores at 0x20000FF4, FF8 and FFC.
  uint32_t address = reg[13] - 4 * count(static_cast<uint32_t>(dp->imm));
  const uint32_t base = address;
  slow_ok = store_list(&address, static_cast<uint32_t>(dp->imm));
  M0_IN();
  if (!slow_ok) {
    M0_FAULT();
  }
  // SP moves only after every store has succeeded, so a faulting PUSH leaves it where it was.
  reg[13] = base;
  M0_NEXT();
}
op_kPop : {
  M0_OUT();
  uint32_t address = reg[13];
  uint32_t to_pc = 0;
  slow_ok = load_list(&address, static_cast<uint32_t>(dp->imm), &to_pc);
  M0_IN();
  if (!slow_ok) {
    M0_FAULT();
  }
  // SP is past the popped words before the branch is looked at, so an exception return by POP
  // stops with the final SP.
  reg[13] = address;
  if ((dp->imm & 0x8000) != 0) {
    interworking_branch(to_pc);
    npc = r[15];
    M0_NEXT_INTERWORKING();
  }
  M0_NEXT();
}
op_kStm : {
  M0_OUT();
  uint32_t address = reg[dp->a];
  slow_ok = store_list(&address, static_cast<uint32_t>(dp->imm));
  M0_IN();
  if (!slow_ok) {
    M0_FAULT();
  }
  // The base is written back after the stores, so a base register that is itself in the list is
  // stored with its old value.
  reg[dp->a] = address;
  M0_NEXT();
}
op_kLdm : {
  M0_OUT();
  uint32_t address = reg[dp->a];
  uint32_t unused = 0;
  slow_ok = load_list(&address, static_cast<uint32_t>(dp->imm), &unused);
  M0_IN();
  if (!slow_ok) {
    M0_FAULT();
  }
  // When the base is in the list, the loaded value stays and there is no write-back.
  if (((dp->imm >> dp->a) & 1) == 0) {
    reg[dp->a] = address;
  }
  M0_NEXT();
}
op_kCpsie:
  touched();
  // Only the step from masked to unmasked ends the run, as kRequested; a CPSIE with PRIMASK
  // already clear runs on.
  if (primask != 0) {
    stop_ = true;  // a pending interrupt may be taken now
  }
  primask = 0;
  M0_NEXT();
op_kCpsid:
  touched();
  primask = 1;
  M0_NEXT();
op_kBkpt:
  raise(Fault::kBreakpoint, pc);
  M0_FAULT();
op_kNop:
op_kBarrier:
  M0_NEXT();
op_kSev:
  event = true;
  M0_NEXT();
op_kWfe:
  // An event noted by an earlier SEV is used up here and the core goes on without sleeping.
  if (event) {
    event = false;
    M0_NEXT();
  }
  why_ = Stop::kSleep;
  // The sleeping instruction still completes and is counted, so the next run() starts behind it.
  stop_ = true;
  M0_NEXT();
op_kWfi:
  why_ = Stop::kSleep;
  stop_ = true;
  M0_NEXT();
op_kBcond : {
  // The four flags form the index into the condition's mask. With only Z set it is 4, and bit 4 of
  // EQ's 0xF0F0 is set, so the branch is taken.
  const unsigned nzcv = (n ? 8u : 0u) | (z ? 4u : 0u) | (c ? 2u : 0u) | (v ? 1u : 0u);
  const bool take = ((kConditionHolds[dp->a] >> nzcv) & 1u) != 0;
  if (take) {
    cyc += 1;
    branch(pc + 4 + static_cast<uint32_t>(dp->imm));
    npc = r[15];
    // A loop closes with a branch backwards; a forward one is not worth the comparison of
    // registers.
    if (dp->imm < 0) {
      M0_LEAP();
    }
  }
  M0_NEXT();
}
op_kB:
  branch(pc + 4 + static_cast<uint32_t>(dp->imm));
  npc = r[15];
  if (dp->imm < 0) {
    M0_LEAP();
  }
  M0_NEXT();
op_kBl:
  reg[14] = (pc + 4) | 1u;
  branch(pc + 4 + static_cast<uint32_t>(dp->imm));
  npc = r[15];
  M0_NEXT();
op_kSvc:
  // No exception is entered here: the run ends as a fault, with r[15] back on the SVC.
  raise(Fault::kSupervisorCall, pc);
  M0_FAULT();
op_kMrs : {
  uint32_t val = 0;
  const unsigned sysm = dp->b;
  // Numbers 0 to 7 are views of xPSR: bit 0 adds the exception number, bit 2 set leaves the flags
  // out. So 0 gives the flags, 5 the exception number, 3 both. A number not listed below reads as
  // 0.
  if (sysm < 8) {
    val = ((sysm & 1u) != 0 ? ipsr & 0x3F : 0) | ((sysm & 4u) == 0 ? xpsr() & 0xF0000000u : 0);
  } else if (sysm == 8) {
    val = reg[13];
  } else if (sysm == 9) {
    val = psp;
  } else if (sysm == 16) {
    val = primask & 1u;
  } else if (sysm == 20) {
    val = control & 3u;
  }
  // A read into SP or PC is dropped, so MRS cannot move the stack or branch.
  if (dp->a != 13 && dp->a != 15) {
    reg[dp->a] = val;
  }
  M0_NEXT();
}
op_kMsr : {
  touched();
  const uint32_t val = reg[dp->a];
  const unsigned sysm = dp->b;
  // The exception number cannot be written: 0 to 3 set the flags alone, and 4 to 7 have no effect.
  if (sysm < 8 && (sysm & 4u) == 0) {
    n = (val >> 31) & 1u;
    z = (val >> 30) & 1u;
    c = (val >> 29) & 1u;
    v = (val >> 28) & 1u;
  } else if (sysm == 8) {
    reg[13] = val & ~3u;
  } else if (sysm == 9) {
    psp = val & ~3u;
  } else if (sysm == 16) {
    if ((primask & 1u) != 0 && (val & 1u) == 0) {
      stop_ = true;  // a pending interrupt may be taken now
    }
    primask = val & 1u;
  } else if (sysm == 20 && ipsr == 0) {
    if ((val & 2u) != 0) {
      raise(Fault::kUnmodelled, pc);
      M0_FAULT();
    }
    control = val & 1u;
  }
  M0_NEXT();
}
// fetch decodes an entry before returning it, so kUndecoded does not arrive here from flash; the
// label exists because the table names every op.
op_kUndecoded:
op_kUndef:
  raise(Fault::kUndefined, pc);
  M0_FAULT();

// pc is the branch's target here, not the branch: the fault belongs to the instruction that would
// have run next.
invalid_state:
  fault_pc_ = pc;
  fault_insn_ = instruction_at(pc);
  raise(Fault::kInvalidState, pc);
  goto done;
// There is nothing to read at such an address, so the opcode is reported as 0.
execute_never:
  fault_pc_ = pc;
  fault_insn_ = 0;
  raise(Fault::kExecuteNever, pc);
  goto done;
fault:
  // The dispatch had already moved r[15] on; this puts it back on the instruction that did not
  // complete.
  r[15] = pc;
  fault_pc_ = pc;
  fault_insn_ = instruction_at(pc);
done:
  M0_OUT();  // and executing_: the instruction run last
  // A fault goes before any other reason. Otherwise, stop_ set without a reason of its own means
  // that something asked for the stop, and it is told apart from a budget that ran out.
  if (fault_ != Fault::kNone) {
    return Stop::kFault;
  }
  return stop_ && why_ == Stop::kBudget ? Stop::kRequested : why_;
}

#undef M0_GO
#undef M0_NEXT_INTERWORKING
#undef M0_LEAP
#undef M0_OUT
#undef M0_IN
#undef M0_LOAD_AT
#undef M0_STORE_AT
#undef M0_NEXT
#undef M0_FAULT

}  // namespace m0plus
