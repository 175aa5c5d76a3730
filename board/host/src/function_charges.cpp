// The firmware's own computation on the PC board: the firmware module is compiled with calls at
// the entry and exit of each of its functions (-finstrument-functions) and at each of its basic
// blocks (-fsanitize-coverage=trace-pc). Each return of a function the chip image has of its
// own charges what the image spends in it (the generated table, by function_key): its part per
// backward jump as each jump is taken in it or in the functions the image inlines into it
// (those it has no cost for), the passes of their loops, and its fixed part as it returns.
// At the return rather than the entry: setup() and loop() hold most of the image's code
// inlined, and most of it runs after what they call first (the pins set before the
// blank-memory check, the FIFO read before the averaging and the root). A function charged per
// call pays part of its fixed part earlier, where the image spends it: before each call of
// another function of the table it charges its mean own cycles before such a call (the blank
// check's loop before each read of the memory, the packing of each word before it goes into
// the flash page buffer), and at the return what is left of its fixed part. A function that
// starts flash commands is charged piece by piece instead: its own cycles from its entry or one
// call or command to the next, and from the last to its return, by which those are (an erase,
// a page buffer clear, a page packed and written), so that each command starts when it does on
// the image; the board's own costs of its register and flash accesses are in those pieces. The
// tick's handler pays the mean of the state it finds (which alarms are up, kStateKeyed) in place
// of its fixed part: its detectors' work is most of it, and they idle while their alarm is. An
// interrupt handler is never a call of the code it interrupts. The module's symbols
// are read from its file once, and each function's address is looked up in a table kept by its
// offset into the module.
#include <dlfcn.h>
#include <elf.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include "board_host/image_cycles.h"
#include "machine.h"

namespace board_host {
namespace detail {

namespace {

// Offset into the module -> cycles, for every function of the module the image has a cost for.
std::unordered_map<uintptr_t, const FunctionCost*> read_costs(const std::string& path) {
  std::unordered_map<uintptr_t, const FunctionCost*> costs;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return costs;
  }
  std::vector<char> file;
  char buf[65536];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    file.insert(file.end(), buf, buf + n);
  }
  fclose(f);
  Elf64_Ehdr eh{};
  if (file.size() < sizeof eh) {
    return costs;
  }
  memcpy(&eh, file.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > file.size()) {
    return costs;
  }
  auto section = [&](unsigned i) {
    Elf64_Shdr sh{};
    memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    if (sym.sh_type != SHT_SYMTAB || sym.sh_link >= eh.e_shnum ||
        sym.sh_offset + sym.sh_size > file.size()) {
      continue;
    }
    const Elf64_Shdr str = section(sym.sh_link);
    if (str.sh_offset + str.sh_size > file.size()) {
      continue;
    }
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sym.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym s{};
      memcpy(&s, file.data() + sym.sh_offset + off, sizeof s);
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= str.sh_size) {
        continue;
      }
      const char* name = file.data() + str.sh_offset + s.st_name;
      if (memchr(name, '\0', str.sh_size - s.st_name) == nullptr) {
        continue;
      }
      const FunctionCost* c = image_function_cost(function_key(name));
      if (c != nullptr) {
        costs[s.st_value] = c;
      }
    }
  }
  return costs;
}

constexpr unsigned kSeenBits = 7;
constexpr size_t kSeenSlots = size_t{1} << kSeenBits;

// A firmware function in progress. Its backward jumps count for the nearest function on the
// stack that has a cost, itself included.
struct Frame {
  const FunctionCost* cost;
  int costed;  // index of that function's frame, -1: none
  uintptr_t last_block;
  Cycles jump_256;                  // of its backward jumps' cycles, the fraction not charged yet
  Cycles charged;                   // of its fixed part, what its calls have charged already
  const FunctionCost* last_callee;  // of the table, the one it called last (null: none yet)
  bool by_pieces;                   // charged piece by piece
  int state;                        // of the state-keyed function, the state at its entry; -1
  uint64_t call;                    // which call this is: its entries of `seen` carry it
  // The blocks it has run: a backward jump counts only to one of them. A jump back to a block
  // not run yet is the compiler's block order (a rare case placed after the function's end),
  // not a loop. An exact set, so that the count depends on the code's paths alone, never on
  // where the linker put it. Open addressing; a call that runs more blocks than it holds
  // counts only the passes among the first ones.
  struct Seen {
    uintptr_t block;
    uint64_t call;
  } seen[kSeenSlots];
  unsigned seen_count;
  // Adds the block; true when it was there already.
  bool visit(uintptr_t block) {
    for (size_t i = (block * 0x9E3779B97F4A7C15ull) >> (64 - kSeenBits);;
         i = (i + 1) % kSeenSlots) {
      Seen& e = seen[i];
      if (e.call != call) {
        if (seen_count < kSeenSlots * 3 / 4) {
          e = Seen{block, call};
          ++seen_count;
        }
        return false;
      }
      if (e.block == block) {
        return true;
      }
    }
  }
};
// Deeper calls than this (never met: the firmware's deepest is about 10, handlers included) go
// uncounted.
constexpr size_t kMaxDepth = 64;
// Functions' costs by address, in front of the table by offset.
constexpr size_t kCacheSlots = 512;

struct Charges {
  std::string path;
  std::unordered_map<uintptr_t, const FunctionCost*> by_offset;
  uintptr_t base = 0;
  bool active = false;  // bound to a loaded module: its constructors and destructors never count
  struct Cached {
    uintptr_t fn;
    const FunctionCost* cost;
  } cache[kCacheSlots] = {};
  Frame stack[kMaxDepth] = {};
  size_t depth = 0;
  uint64_t calls = 0;
  size_t lost = 0;  // calls beyond kMaxDepth still open
  // The function whose cost goes by state, and the bytes its state is read from.
  const FunctionCost* state_keyed = nullptr;
  const volatile uint8_t* state_bytes[2] = {};
};
Charges charges;

}  // namespace

namespace cost {

Cycles pin_mode() {
  static const Cycles c = image_cycles("pinMode");
  return c;
}

Cycles digital_write() {
  static const Cycles c = image_cycles("digitalWrite");
  return c;
}

Cycles uart_write() {
  static const Cycles c = image_cycles("Uart::write") + image_cycles("ByteRing<512u>::push");
  return c;
}

Cycles systick() {
  static const Cycles c = image_cycles("SysTick_Handler");
  return c;
}

}  // namespace cost

void Machine::bind_function_costs() {
  if (charges.path != firmware_path) {
    charges.path = firmware_path;
    charges.by_offset = read_costs(firmware_path);
  }
  Dl_info info{};
  charges.base = fw_setup != nullptr && dladdr(reinterpret_cast<void*>(fw_setup), &info) != 0
                     ? reinterpret_cast<uintptr_t>(info.dli_fbase)
                     : 0;
  for (Charges::Cached& c : charges.cache) {
    c = Charges::Cached{0, nullptr};  // the module may lie elsewhere now
  }
  charges.state_keyed = image_function_cost(kStateKeyed.function);
  for (size_t i = 0; i < 2; ++i) {
    charges.state_bytes[i] =
        handle != nullptr
            ? static_cast<const volatile uint8_t*>(dlsym(handle, kStateKeyed.bytes[i]))
            : nullptr;
    if (charges.state_bytes[i] == nullptr) {
      charges.state_keyed = nullptr;
    }
  }
  charges.active = charges.base != 0;
}

void Machine::unbind_function_costs() {
  charges.active = false;
  charges.depth = 0;  // a restart unwound whatever was in progress
  charges.lost = 0;
}

namespace {

// The owner's own cycles before a call of `callee`, as the image spends them.
void called(Frame& owner, const FunctionCost* callee) {
  Cycles c = 0;
  if (!image_piece(owner.cost, owner.last_callee, callee, &c)) {
    c = image_segment(owner.cost, callee);
  }
  owner.last_callee = callee;
  if (c > 0) {
    owner.charged += c;
    machine().compute(c);
  }
}

}  // namespace

void Machine::board_function_called(const FunctionCost* callee) {
  if (!charges.active || charges.depth == 0 || charges.lost > 0 || callee == nullptr) {
    return;
  }
  const int owner = charges.stack[charges.depth - 1].costed;
  if (owner >= 0) {
    called(charges.stack[owner], callee);
  }
}

bool Machine::in_pieces() const {
  if (!charges.active || charges.depth == 0 || charges.lost > 0) {
    return false;
  }
  const int owner = charges.stack[charges.depth - 1].costed;
  return owner >= 0 && charges.stack[owner].by_pieces;
}

int Machine::alarm_state() const {
  if (!charges.active || charges.state_keyed == nullptr) {
    return -1;
  }
  const uint8_t values[2] = {*charges.state_bytes[0], *charges.state_bytes[1]};
  return static_cast<int>(state_of(values));
}

bool Machine::has_function_cost(const void* fn) const {
  if (!charges.active || fn == nullptr) {
    return false;
  }
  return charges.by_offset.count(reinterpret_cast<uintptr_t>(fn) - charges.base) != 0;
}

void Machine::function_entered(const void* fn) {
  if (charges.depth == kMaxDepth) {
    ++charges.lost;
    return;
  }
  const auto address = reinterpret_cast<uintptr_t>(fn);
  Charges::Cached& slot = charges.cache[(address >> 4) % kCacheSlots];
  if (slot.fn != address) {
    const auto it = charges.by_offset.find(address - charges.base);
    slot = Charges::Cached{address, it != charges.by_offset.end() ? it->second : nullptr};
  }
  const FunctionCost* cost = slot.cost;
  // An interrupt handler is no call of the code it interrupted: nothing of that falls due at
  // its entry, and its loops are its own.
  const bool handler = entering_handler;
  entering_handler = false;
  const int parent = charges.depth > 0 && !handler ? charges.stack[charges.depth - 1].costed : -1;
  if (cost != nullptr && parent >= 0) {
    called(charges.stack[parent], cost);
  }
  Frame& f = charges.stack[charges.depth];
  f.cost = cost;
  f.costed = cost != nullptr ? static_cast<int>(charges.depth) : parent;
  f.last_block = 0;
  f.jump_256 = 0;
  f.charged = 0;
  f.last_callee = nullptr;
  f.by_pieces = image_by_pieces(cost);
  f.state = -1;
  if (cost != nullptr && cost == charges.state_keyed) {
    f.state = alarm_state();
  }
  f.call = ++charges.calls;  // never 0: a fresh frame's entries are all stale
  f.seen_count = 0;
  ++charges.depth;
}

void Machine::function_returned() {
  if (charges.lost > 0) {
    --charges.lost;
    return;
  }
  if (charges.depth == 0) {
    return;
  }
  --charges.depth;
  const Frame& f = charges.stack[charges.depth];
  if (f.cost != nullptr) {
    // Its code after its last call where the table has it piece by piece, else what its
    // calls have not charged of its fixed part.
    // A function whose cost goes by state pays its state's mean instead of its fixed part.
    Cycles rest = 0;
    if (!image_piece(f.cost, f.last_callee, nullptr, &rest)) {
      Cycles fixed = f.cost->fixed;
      if (f.state >= 0) {
        image_state_cycles(f.cost, static_cast<unsigned>(f.state), &fixed);
      }
      rest = fixed > f.charged ? fixed - f.charged : 0;
    }
    compute(rest);
  }
}

void Machine::block_entered(uintptr_t block) {
  if (charges.depth == 0 || charges.lost > 0) {
    return;
  }
  Frame& f = charges.stack[charges.depth - 1];
  const uintptr_t last = f.last_block;
  f.last_block = block;
  const bool seen = f.visit(block);
  // A backward jump to a block run before, or a loop of one block back to itself: a pass of a
  // loop, whose cycles are charged as it runs (a long root delays what follows it, and the
  // tick runs meanwhile).
  if (block > last || !seen || f.costed < 0) {
    return;
  }
  Frame& owner = charges.stack[f.costed];
  owner.jump_256 += owner.cost->per_jump_256;
  const Cycles c = owner.jump_256 / 256;
  if (c > 0) {
    owner.jump_256 %= 256;
    compute(c);
  }
}

}  // namespace detail
}  // namespace board_host

// The hooks the firmware module's instrumentation calls (GCC builds; clang's fuzzing build brings
// coverage callbacks of its own and runs the firmware's functions uncounted).
#if IMPACT_FUNCTION_CHARGES
using board_host::detail::machine;

namespace {

// On the CPU thread, with a module bound (a test reading the firmware from its own thread
// charges nothing).
inline bool counting_functions() __attribute__((no_instrument_function));
inline bool counting_functions() {
  return board_host::detail::charges.active && board_host::detail::on_cpu_thread;
}

}  // namespace

extern "C" {
// Called by the instrumented firmware module; a function's cost falls due as it returns.
void __cyg_profile_func_enter(void* fn, void* call_site) __attribute__((no_instrument_function));
void __cyg_profile_func_exit(void* fn, void* call_site) __attribute__((no_instrument_function));
void __sanitizer_cov_trace_pc() __attribute__((no_instrument_function));

void __cyg_profile_func_enter(void* fn, void* /*call_site*/) {
  if (counting_functions()) {
    machine().function_entered(fn);
  }
}

void __cyg_profile_func_exit(void* /*fn*/, void* /*call_site*/) {
  if (counting_functions()) {
    machine().function_returned();
  }
}

void __sanitizer_cov_trace_pc() {
  if (counting_functions()) {
    machine().block_entered(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  }
}
}
#endif  // IMPACT_FUNCTION_CHARGES
