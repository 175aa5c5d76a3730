// The chip image's CPU cycles by function: runs the image on the emulated chip with the ADXL345
// model, under one scenario, and counts for every function of the image's symbol table the
// cycles of its own blocks (callees excluded) and how often it was entered. The compiler's
// arithmetic helpers and the C library's memory routines count in their callers: on the PC
// the same operations are instructions of the caller. With the I2C transactions' lengths, what
// scripts/cycle-table.py turns into the PC build's cycle table.
//
// Usage: cycle_profile IMAGE [--accel SOURCE] [--pulse PULSE]... [--motion-at MS] [--for MS]
//                            [--serial-in SCRIPT] [--cpu m0plus|unicorn]
// Prints "fn CALLS CYCLES BUS_IDLE_CYCLES KEY" a function that ran (KEY as
// board_host::function_key gives it; BUS_IDLE_CYCLES those while no I2C transaction was open),
// "fit N SUM_I SUM_S SUM_II SUM_IS KEY" the sums over its invocations of own cycles s against
// the backward jumps i taken inside its own code (the passes of its loops), "seg CALLS CYCLES
// CALLER<tab>CALLEE" the calls from one function to another and the caller's own cycles before
// them (since its entry or its previous call), "piece COUNT CYCLES CALLER<tab>FROM<tab>TO" the
// caller's own cycles from one call (or its entry, FROM empty) to the next (or its return, TO
// empty), "bus read|write BYTES COUNT CYCLES" per kind of
// transaction, "busstate STATE read|write BYTES COUNT CYCLES" the same by the alarms' state
// at the transaction's start (kStateKeyed's bytes), then "total CYCLES".
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "board_host/board.h"
#include "board_host/image_cycles.h"
#include "chip_emu/chip.h"
#include "elf_image.h"
#include "serial_script.h"
#include "sim/acceleration.h"
#include "sim/adxl345_model.h"

namespace {

using board_host::Board;
using board_host::ms;

struct Function {
  uint32_t start;
  uint32_t end;
  std::string name;
  bool helper = false;
  uint64_t calls = 0;
  uint64_t cycles = 0;
  uint64_t bus_idle_cycles = 0;  // of those, while no I2C transaction was open
  // Per invocation, own cycles s against the backward jumps i inside it (its loops' passes):
  // the sums of a least-squares line s = a + b i.
  double n = 0, si = 0, ss = 0, sii = 0, sis = 0;
  void invoked(double i, double s) {
    n += 1;
    si += i;
    ss += s;
    sii += i * i;
    sis += i * s;
  }
};

// A function in progress on the profiler's call stack.
struct Frame {
  Function* f;
  unsigned depth;  // exceptions active
  uint64_t cycles = 0;
  uint64_t backward = 0;
  uint32_t last = 0;        // the block it ran last
  std::set<uint32_t> seen;  // the blocks it has run
  uint64_t since_call = 0;  // own cycles since it last called a function, or since its entry
  std::string last_callee;  // the function or command it called last, empty: none yet
  int state = -1;           // of the state-keyed function, its state at its entry
};

// Code that a caller's operation compiles to on the Cortex-M0+ (division, 64-bit shifts and
// products, memset/memcpy): an instruction or an inline loop on the PC.
bool is_helper(const std::string& name) {
  return name.compare(0, 2, "__") == 0 || name == "memset" || name == "memcpy" || name == "memmove";
}

bool is_handler(const std::string& name) {
  const std::string suffix = "_Handler";
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The store of a word into the flash page buffer, as a callee: an instruction on the chip, the
// board layer's board::flash_store_word on the PC.
const char* const kFlashStore = "board::flash_store_word";
// A page buffer clear, row erase or page write command, as a callee: a register store on both
// builds. The code before it decides when the flash holds the CPU (the main array) or raises
// READY, so on the PC it falls due before the store, not as its function returns.
const char* const kFlashClear = "board::flash_clear_command";
const char* const kFlashErase = "board::flash_erase_command";
const char* const kFlashWrite = "board::flash_write_command";

int usage(const char* why) {
  fprintf(stderr, "cycle_profile: %s\n", why);
  fprintf(stderr,
          "usage: cycle_profile IMAGE [--accel SOURCE] [--pulse PULSE]... [--motion-at MS] "
          "[--for MS] [--serial-in SCRIPT] [--cpu m0plus|unicorn]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage("no image");
  }
  const std::string image = argv[1];
  sim::Acceleration accel = sim::Acceleration::rest();
  std::vector<sim::Pulse> pulses;
  long motion_at_ms = 1000;
  long for_ms = 5000;
  std::string script_path;
  bool unicorn = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string value = argv[i + 1];
    std::string why;
    if (opt == "--accel") {
      if (!sim::parse_accel_option(value, &accel, &why)) {
        return usage(why.c_str());
      }
    } else if (opt == "--pulse") {
      sim::Pulse p;
      if (!sim::parse_pulse_option(value, &p, &why)) {
        return usage(why.c_str());
      }
      pulses.push_back(p);
    } else if (opt == "--motion-at") {
      motion_at_ms = strtol(value.c_str(), nullptr, 10);
    } else if (opt == "--for") {
      for_ms = strtol(value.c_str(), nullptr, 10);
    } else if (opt == "--serial-in") {
      script_path = value;
    } else if (opt == "--cpu") {
      if (value != "m0plus" && value != "unicorn") {
        return usage("--cpu: m0plus or unicorn");
      }
      unicorn = value == "unicorn";
    } else {
      return usage(("unknown option " + opt).c_str());
    }
  }
  for (const sim::Pulse& p : pulses) {
    accel.add(p);
  }

  chip_emu::ElfImage elf;
  std::string error;
  if (!chip_emu::read_elf(image, &elf, &error)) {
    return usage(error.c_str());
  }
  std::vector<Function> fns;
  for (const auto& s : elf.symbols) {
    if (s.function && s.size > 0) {
      const uint32_t a = s.address & ~1u;
      fns.push_back(Function{a, a + s.size, s.name, is_helper(s.name)});
    }
  }
  std::sort(fns.begin(), fns.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  Function outside{0, 0, "outside_any_function"};
  auto find = [&](uint32_t address) -> Function* {
    auto it = std::upper_bound(fns.begin(), fns.end(), address,
                               [](uint32_t a, const Function& f) { return a < f.start; });
    if (it == fns.begin() || address >= (it - 1)->end) {
      return &outside;
    }
    return &*(it - 1);
  };

  // The bytes the state-keyed function's state is read from.
  uint32_t state_bytes[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    for (const auto& sym : elf.symbols) {
      if (!sym.function && sym.name == board_host::kStateKeyed.bytes[i]) {
        state_bytes[i] = sym.address;
      }
    }
    if (state_bytes[i] == 0) {
      return usage((std::string("the image has no ") + board_host::kStateKeyed.bytes[i]).c_str());
    }
  }

  Board& board = Board::instance();
  board.reset_simulation();
  board.set_reg_write_logging(false);
  chip_emu::Emulator emu(board);
  // Our core by default, the reference: the Unicorn engine charges the same cycle table per
  // instruction, but takes interrupts only between its blocks, and its profile puts a bridge's
  // or a flash read's wait states in the block after the one that waited.
  emu.set_engine(unicorn ? chip_emu::Engine::kUnicorn : chip_emu::Engine::kM0plus);
  if (!emu.load(image, &error)) {
    return usage(error.c_str());
  }
  // The alarms' state as the tick's handler would find it now.
  auto state_now = [&] {
    uint8_t values[2];
    for (size_t i = 0; i < 2; ++i) {
      const uint32_t a = state_bytes[i];
      values[i] = static_cast<uint8_t>(emu.read_word(a & ~3u) >> (8 * (a & 3u)));
    }
    return board_host::state_of(values);
  };
  board.set_cpu(&emu);
  sim::Adxl345Model adxl(board);
  adxl.set_acceleration(accel);
  adxl.set_time_origin(ms(static_cast<uint64_t>(motion_at_ms)));
  adxl.attach();
  adxl.follow_board_power();
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    std::vector<impact_sim::ScriptItem> items;
    impact_sim::ScriptError e;
    if (!in || !impact_sim::parse_serial_script(in, &items, &e)) {
      return usage(("--serial-in: line " + std::to_string(e.line) + ": " + e.reason).c_str());
    }
    for (const auto& item : items) {
      const std::vector<uint8_t> bytes = item.bytes;
      board.schedule(item.at, [&board, bytes] { board.serial_send(bytes.data(), bytes.size()); });
    }
  }
  board.power_on();

  Function* prev = &outside;
  uint64_t prev_cycles = 0;
  unsigned prev_depth = 0;
  // Functions in progress; a helper's cycles go to the one that called it.
  std::vector<Frame> stack;
  // By caller and callee: the calls, and the caller's own cycles before each.
  std::map<std::pair<std::string, std::string>, std::pair<uint64_t, uint64_t>> segments;
  uint64_t word_stores = 0;
  uint64_t page_buffer_clears = 0;
  uint32_t row_erases = 0;
  uint32_t page_writes = 0;
  // By caller, the function or command it called before (empty: its entry) and the one it
  // calls next (empty: its return): how often, and its own cycles between them.
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<uint64_t, uint64_t>> pieces;
  auto piece = [&pieces](Frame& caller, const std::string& next) {
    auto& p = pieces[{caller.f->name, caller.last_callee, next}];
    ++p.first;
    p.second += caller.since_call;
  };
  // By state, the state-keyed handler's runs and cycles. Those as the emulator counts them
  // from its entry to its exit: a handler's own cycles above hold the end of the block it
  // interrupted, some 16 cycles more at every state.
  std::map<unsigned, std::pair<uint64_t, uint64_t>> states;
  uint64_t tc0_runs = 0, tc0_cycles = 0;
  auto pop = [&stack, &piece, &states, &emu, &tc0_runs, &tc0_cycles] {
    Frame& top = stack.back();
    top.f->invoked(static_cast<double>(top.backward), static_cast<double>(top.cycles));
    if (top.state >= 0) {
      const chip_emu::Stats st = emu.stats();
      const auto total = static_cast<uint64_t>(llround(st.tc0_mean_cycles * st.tc0_runs));
      if (st.tc0_runs == tc0_runs + 1) {
        auto& by_state = states[static_cast<unsigned>(top.state)];
        ++by_state.first;
        by_state.second += total - tc0_cycles;
      }
      tc0_runs = st.tc0_runs;
      tc0_cycles = total;
    }
    piece(top, "");
    stack.pop_back();
  };
  // The alarms' state at each bus transaction's start, by its index in the bus log: the tick
  // interrupts a transaction for less while an alarm is up.
  std::vector<unsigned> bus_states;
  emu.observe_blocks([&](uint32_t address, uint64_t cycles, unsigned depth) {
    Function* f = find(address);
    const uint64_t delta = cycles - prev_cycles;
    while (bus_states.size() < board.i2c_log().size()) {
      bus_states.push_back(state_now());
    }
    while (!stack.empty() && stack.back().depth > depth) {
      pop();  // its handler has returned
    }
    Function* to = f;
    if (f->helper) {
      to = !stack.empty() ? stack.back().f : &outside;
      if (!stack.empty()) {
        stack.back().cycles += delta;
        stack.back().since_call += delta;
      }
    } else {
      // Entered: its first instruction, from another function or from an interrupted context.
      // A handler's first instruction is an entry even from its own code: the core goes from
      // one handler's return straight into the next pending exception (tail-chaining), at the
      // same depth, and the one before has returned.
      const bool handler = is_handler(f->name);
      const bool entered = address == f->start && (f != prev || depth != prev_depth || handler);
      if (entered && handler && !stack.empty() && stack.back().depth == depth &&
          is_handler(stack.back().f->name)) {
        pop();
      }
      if (entered) {
        ++f->calls;
      }
      if (entered && !stack.empty() && stack.back().depth == depth) {
        // A call: the caller's own cycles since its entry or its last call come before it.
        Frame& caller = stack.back();
        auto& seg = segments[{caller.f->name, f->name}];
        ++seg.first;
        seg.second += caller.since_call;
        piece(caller, f->name);
        caller.since_call = 0;
        caller.last_callee = f->name;
      }
      if (entered || stack.empty() || stack.back().depth < depth) {
        stack.push_back(Frame{f, depth, 0, 0, 0, {}, 0, {}});
        if (entered &&
            board_host::function_key(f->name.c_str()) == board_host::kStateKeyed.function) {
          stack.back().state = static_cast<int>(state_now());
        }
      } else if (stack.back().f != f) {
        // Back in a caller.
        while (!stack.empty() && stack.back().depth == depth && stack.back().f != f) {
          pop();
        }
        if (stack.empty() || stack.back().depth != depth) {
          stack.push_back(
              Frame{f, depth, 0, 0, 0, {}, 0, {}});  // one that began before the profile did
        }
      }
      Frame& top = stack.back();
      // A pass of a loop: a backward jump (or a block back to itself) to a block it ran before;
      // one to a block not run yet is the compiler's block order.
      if (address <= top.last && !top.seen.insert(address).second) {
        ++top.backward;
      }
      top.seen.insert(address);
      top.last = address;
      top.cycles += delta;
      top.since_call += delta;
      // A word into the flash page buffer (on the PC a call of the board layer, where the code
      // that packs it falls due), then a command the block started.
      const auto& nvm = board.chip().nvmctrl;
      auto mark = [&](bool changed, const char* callee) {
        if (changed) {
          auto& seg = segments[{top.f->name, callee}];
          ++seg.first;
          seg.second += top.since_call;
          piece(top, callee);
          top.since_call = 0;
          top.last_callee = callee;
        }
      };
      mark(nvm.word_stores() != word_stores, kFlashStore);
      mark(nvm.page_buffer_clears() != page_buffer_clears, kFlashClear);
      mark(nvm.row_erases() != row_erases, kFlashErase);
      mark(nvm.page_writes() != page_writes, kFlashWrite);
      word_stores = nvm.word_stores();
      page_buffer_clears = nvm.page_buffer_clears();
      row_erases = nvm.row_erases();
      page_writes = nvm.page_writes();
    }
    to->cycles += delta;
    const auto& bus_log = board.i2c_log();
    if (bus_log.empty() || bus_log.back().end != 0) {
      to->bus_idle_cycles += cycles - prev_cycles;
    }
    prev = f;
    prev_cycles = cycles;
    prev_depth = depth;
  });
  board.run_until(ms(static_cast<uint64_t>(for_ms)));
  if (emu.failed()) {
    fprintf(stderr, "cycle_profile: the image stopped: %s\n", emu.failure().c_str());
    return 1;
  }
  // The bus transactions by direction and length: count, mean duration in cycles of 8 MHz.
  // And by the alarms' state at their start.
  std::map<std::pair<bool, size_t>, std::pair<uint64_t, uint64_t>> bus;
  std::map<std::tuple<unsigned, bool, size_t>, std::pair<uint64_t, uint64_t>> bus_by_state;
  const auto& log = board.i2c_log();
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& t = log[i];
    if (t.end > t.start && t.acked) {
      auto& b = bus[{t.read, t.bytes.size()}];
      ++b.first;
      b.second += t.end - t.start;
      auto& bs = bus_by_state[{i < bus_states.size() ? bus_states[i] : 0, t.read, t.bytes.size()}];
      ++bs.first;
      bs.second += t.end - t.start;
    }
  }
  for (const auto& [key, b] : bus) {
    printf("bus %s %zu %llu %llu\n", key.first ? "read" : "write", key.second,
           static_cast<unsigned long long>(b.first), static_cast<unsigned long long>(b.second));
  }
  for (const auto& [key, b] : bus_by_state) {
    printf("busstate %u %s %zu %llu %llu\n", std::get<0>(key), std::get<1>(key) ? "read" : "write",
           std::get<2>(key), static_cast<unsigned long long>(b.first),
           static_cast<unsigned long long>(b.second));
  }
  while (!stack.empty()) {
    pop();
  }
  fns.push_back(outside);
  for (const Function& f : fns) {
    if (f.n > 0 && !f.helper) {
      printf("fit %.0f %.0f %.0f %.0f %.0f %s\n", f.n, f.si, f.ss, f.sii, f.sis,
             board_host::function_key(f.name.c_str()).c_str());
    }
  }
  for (const auto& [names, seg] : segments) {
    printf("seg %llu %llu %s\t%s\n", static_cast<unsigned long long>(seg.first),
           static_cast<unsigned long long>(seg.second),
           board_host::function_key(names.first.c_str()).c_str(),
           board_host::function_key(names.second.c_str()).c_str());
  }
  auto key = [](const std::string& name) {
    return name.empty() ? name : board_host::function_key(name.c_str());
  };
  for (const auto& [names, p] : pieces) {
    printf("piece %llu %llu %s\t%s\t%s\n", static_cast<unsigned long long>(p.first),
           static_cast<unsigned long long>(p.second), key(std::get<0>(names)).c_str(),
           key(std::get<1>(names)).c_str(), key(std::get<2>(names)).c_str());
  }
  for (const Function& f : fns) {
    if (f.cycles > 0 && !f.helper) {
      printf("fn %llu %llu %llu %s\n", static_cast<unsigned long long>(f.calls),
             static_cast<unsigned long long>(f.cycles),
             static_cast<unsigned long long>(f.bus_idle_cycles),
             board_host::function_key(f.name.c_str()).c_str());
    }
  }
  for (const auto& [state, st] : states) {
    printf("state %llu %llu %u %s\n", static_cast<unsigned long long>(st.first),
           static_cast<unsigned long long>(st.second), state, board_host::kStateKeyed.function);
  }
  printf("total %llu\n", static_cast<unsigned long long>(prev_cycles));
  board.reset_simulation();
  return 0;
}
