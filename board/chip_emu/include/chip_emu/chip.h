// The SAML21E17B emulated instruction by instruction: the chip image itself (impacto.elf) runs
// on a Cortex-M0+ (Unicorn) on the simulated board's chip, whose units (TC0, WDT, NVMCTRL with
// the flash, GCLK, MCLK, NVIC) and wires (I2C bus, serial line, pins) it shares with the PC
// build, plus register-level models of what only the chip image touches (PORT, the SERCOMs,
// the oscillators, SysTick, SCB). Virtual time comes from the instructions executed at the
// clock the image sets up. A mistake of the image (an access no model expects, a wrong width,
// a reserved bit, a peripheral without its clock, a fault) stops the run: failed().
//
//   chip_emu::Emulator emu(board);   emu.load("impacto.elf", &error);
//   board.set_cpu(&emu);             board.power_on();   board.run_until(...);
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_host/board.h"

namespace chip_emu {

using board_host::Cycles;

// What the emulator measures that the PC build cannot.
struct Stats {
  uint32_t stack_bytes = 0;  // deepest use below the initial stack pointer since power-on
  uint32_t stack_room = 0;   // between the end of static RAM and the initial stack pointer
  uint64_t tc0_runs = 0;
  uint32_t tc0_worst_cycles = 0;
  double tc0_mean_cycles = 0;
  uint32_t tc0_worst_latency = 0;  // CPU cycles from the compare to the first handler instruction
  struct Handler {
    std::string name;
    uint64_t cycles = 0;
    uint64_t runs = 0;
  };
  std::vector<Handler> handlers;  // every exception that ran, with its own cycles
  uint64_t cpu_cycles = 0;        // since power-on
  uint64_t leaped_cycles = 0;     // of them, in polling loops leaped over (our core)
  uint64_t instructions = 0;      // executed or leaped over (our core)
  double uart_baud = 0;           // as SERCOM1.BAUD programs it (0 before)
  double i2c_scl_hz = 0;          // as SERCOM5.BAUD programs it (0 before)
  uint32_t cpu_hz = 0;
};

struct Impl;

// What identifies the image at `elf_path` (its build id, else a hash of its loadable bytes,
// saying which), for the runs that name the engine that produced them. False with the reason
// for a file that is no ARM image.
bool identify_image(const std::string& elf_path, std::string* identity, std::string* error);

// What executes the image: our Cortex-M0+ core (exact to the instruction and strict as
// ARMv6-M), or the Unicorn engine (interrupts between translated blocks only, lenient with
// misaligned accesses and Thumb-2), kept as the reference the core is checked against.
enum class Engine : uint8_t { kM0plus, kUnicorn };

class Emulator final : public board_host::Cpu {
 public:
  explicit Emulator(board_host::Board& board);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Loads the ELF image into flash. False with the reason for a file that is no image of this
  // chip (wrong machine, segments outside flash, no storage area on a row boundary...).
  bool load(const std::string& elf_path, std::string* error);
  // A bare program (Thumb code with its vector table at 0) instead, for tests of the core.
  void load_raw(const std::vector<uint8_t>& flash);

  // After load(): a bootloader's segments below the image, which then starts from the
  // bootloader's vector table at 0 and runs whatever it leaves behind.
  bool load_bootloader(const std::string& elf_path, std::string* error);

  // ---- the board around the chip
  // The 32.768 kHz crystal: from XOSC32K's ENABLE to its first cycle (250 ms unless set);
  // board_host::kNever for a crystal that never starts.
  void set_crystal_start(Cycles delay);
  // A CPU fault (an undefined instruction...) enters the image's HardFault handler instead of
  // stopping the run: for images that are meant to handle their own faults.
  void deliver_faults(bool on);
  // Before start(): the engine that executes the image (our core unless set).
  void set_engine(Engine e);
  // Our core only: a pending exception is taken up to max_cycles later than it could be, by a
  // seeded draw each time, so that an unguarded read-modify-write shared with a handler shows.
  void jitter_interrupts(uint64_t seed, unsigned max_cycles);
  // Our core only: leap over polling loops to the next event (on unless switched off; the
  // result is the same to the cycle, only faster).
  void leap_loops(bool on);

  bool failed() const;
  const std::string& failure() const;  // what, where, the PC and the stacked frame

  Stats stats() const;

  // A profiler's view of the run: fn(address, cycles, depth) after each block of code the CPU
  // has executed, with the CPU cycles counted so far (its own included) and the number of
  // exceptions active (0: thread mode). Installed on the CPU of the current power-on; call it
  // after power_on(). Costs a call per block: for measurements, never for ordinary runs. On our
  // core each instruction is a block: it runs one at a time while the observer is set.
  using BlockObserver = std::function<void(uint32_t address, uint64_t cycles, unsigned depth)>;
  void observe_blocks(BlockObserver fn);
  uint32_t symbol(const std::string& name) const;  // 0 when absent
  uint32_t read_word(uint32_t address) const;      // RAM or flash, for tests

  // board_host::Cpu
  void start(bool power_on) override;
  void run_to(Cycles t) override;
  void flash_changed(uint32_t offset, uint32_t length) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace chip_emu
