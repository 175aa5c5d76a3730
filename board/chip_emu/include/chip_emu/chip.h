// The SAML21E17B emulated instruction by instruction: the chip image itself (impacto.elf) runs
// on a Cortex-M0+ (Unicorn) with register-level models of the peripherals it programs. Virtual
// time comes from the instructions executed at the clock that the image sets up. Any access the
// models do not expect stops the run with the address, the PC and the symbol (failed()).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_host/board.h"  // I2cDevice, PinEdge, SerialByte, FlashArea, Cycles

namespace chip_emu {

using board_host::Cycles;  // of an 8 MHz reference, whatever the CPU clock is
using board_host::FlashArea;
using board_host::I2cDevice;
using board_host::PinEdge;  // pin: the PA line
using board_host::SerialByte;
constexpr Cycles kTickHz = board_host::kCpuHz;

enum class ResetCause { PowerOn, Watchdog, System };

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
  double uart_baud = 0;           // as programmed in SERCOM1.BAUD, 0 before
  uint32_t cpu_hz = 0;
};

struct Impl;

class Chip {
 public:
  Chip();
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // Loads the ELF image into flash. False with the reason for a file that is no image of this
  // chip (wrong machine, segments outside flash, no storage area on a row boundary...).
  bool load(const std::string& elf_path, std::string* error);

  // ---- power and time
  void power_on();  // RAM painted, every model and the CPU from reset
  void power_off();
  bool powered() const;
  // Runs until virtual time t, a power cut or a failure; returns now().
  Cycles run_until(Cycles t);
  Cycles now() const;
  uint32_t restarts() const;
  ResetCause last_reset_cause() const;
  void on_reset(std::function<void(ResetCause)> fn);
  void on_power_cut(std::function<void()> fn);
  using EventId = uint64_t;
  // fn runs between two instruction blocks at or after `at`; during fn, now() is `at`.
  EventId schedule(Cycles at, std::function<void()> fn);
  void cancel(EventId id);

  // A stop that the image caused: empty while none.
  bool failed() const;
  const std::string& failure() const;

  // ---- pins, by PA line
  void drive_pin(uint32_t pa, int level);  // -1 releases it
  int pin_level(uint32_t pa) const;
  void on_pin_edge(std::function<void(const PinEdge&)> fn);

  // ---- serial line to the PC (38400 8N1 on PA18/PA19)
  void serial_send(const uint8_t* data, size_t n);
  void serial_send(const std::string& s) {
    serial_send(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::string serial_text() const;
  void on_serial_output(std::function<void(const SerialByte&)> fn);
  void on_serial_input(std::function<void(const SerialByte&)> fn);
  void set_serial_input_filter(std::function<uint8_t(Cycles, uint8_t)> fn);

  // ---- I2C bus on PA22/PA23
  void attach_i2c(uint8_t address, I2cDevice* device);
  void detach_i2c(uint8_t address);
  void hang_i2c_at(Cycles t);  // from t on, the next transaction never completes
  uint64_t i2c_transactions() const;

  // ---- flash storage area (the image's .eeprom_area)
  FlashArea& flash_area();
  bool set_flash_file(const std::string& path, std::string* error);
  void cut_power_after_flash_ops(uint32_t k);
  void on_flash_op(std::function<void(bool erase, uint32_t offset)> fn);

  // ---- the board around the chip
  // The 32.768 kHz crystal: from XOSC32K's ENABLE to its first cycle (250 ms unless set);
  // kNever for a crystal that never starts.
  void set_crystal_start(Cycles delay);
  // A CPU fault (an undefined instruction...) enters the image's HardFault handler instead of
  // stopping the run: for images that are meant to handle their own faults.
  void deliver_faults(bool on);
  // After load(): a bootloader's segments below the image, which then starts from the
  // bootloader's vector table at 0 and runs whatever it leaves behind.
  bool load_bootloader(const std::string& elf_path, std::string* error);

  // ---- inspection
  Stats stats() const;
  uint32_t symbol(const std::string& name) const;  // 0 when absent
  uint32_t read_word(uint32_t address) const;      // RAM or flash, for tests

  // Runs a bare program (Thumb code at 0 with its vector table) instead of an ELF, for tests of
  // the core. The storage area is then the last 1280 bytes below 128 KB.
  void load_raw(const std::vector<uint8_t>& flash);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace chip_emu
