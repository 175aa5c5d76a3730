// The simulated SAML21 board, as tests, device models and the simulator program see it.
//
// One simulated board per process. The firmware is loaded as a shared object at every power-on,
// so that a restart (watchdog or power) starts it from the reset values of every variable, as
// a chip reset does; only the flash image survives. The firmware runs on a thread of its own,
// strictly alternating with the caller: run_until() hands it the CPU and returns when virtual
// time has reached the target at a call boundary. Everything is deterministic: the same inputs
// give the same bytes and edges at the same virtual times.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "board_host/cpu.h"
#include "saml21_model/chip.h"
#include "saml21_model/cycles.h"
#include "saml21_model/i2c_bus.h"
#include "saml21_model/kernel.h"
#include "saml21_model/pins.h"
#include "saml21_model/uart_line.h"
#include "saml21_model/units/nvmctrl.h"

namespace board_host {

// From reset to the first pin set-up in setup() on the chip, as its image measures on our
// Cortex-M0+ core (10.538 ms to the first pin set-up): the data and .bss set-up at 4 MHz, every
// generic clock channel turned off with the flash wait states at their maximum, the switch of
// OSC16M to 8 MHz while generator 0 runs from the 32 kHz OSCULP32K, still with 15 wait states
// per fetch, the static constructors, and the 1 ms pause counted in SysTick cycles. The PC board
// waits as long after every start, less what it charges itself for setup() up to that pin.
constexpr Cycles kStartUpTime = us(10313);

// System: the CPU asked for it (SCB.AIRCR.SYSRESETREQ); only the chip image does.
enum class ResetCause { PowerOn, Watchdog, System };

class Board {
 public:
  static Board& instance();

  // ---- power and time
  // Starts the device from reset: fresh firmware state, flash kept. Also after a power cut;
  // while powered, a power cycle. Returns with the firmware loaded and its static objects
  // constructed, before the start pause and setup() (firmware_symbol works from here).
  void power_on();
  // Removes power at once, wherever the device is; the flash stays as it is. From a scheduled
  // event or another callback on the CPU, the rest of that callback still runs, then nothing
  // more of the device, and run_until returns.
  void power_off();
  bool powered() const;
  // Runs the device until virtual time t (or until power is lost); returns now().
  Cycles run_until(Cycles t);
  Cycles run_for(Cycles d) { return run_until(now() + d); }
  Cycles now() const;
  uint32_t restarts() const;  // starts since construction, the first power-on included
  ResetCause last_reset_cause() const;
  // Called at each start with its cause, and when power is cut.
  void on_reset(std::function<void(ResetCause)> fn);
  void on_power_cut(std::function<void()> fn);

  // ---- scheduled events of device models: fn runs at the first call boundary at or after
  // `at` (on the CPU thread; on the caller's while the power is off). During fn, now() is `at`.
  using EventId = uint64_t;
  EventId schedule(Cycles at, std::function<void()> fn);
  void cancel(EventId id);

  // ---- pins
  // Level an outside device drives on a pin (INT1 on pin 17); -1 releases it (pulls apply).
  void drive_pin(uint32_t pin, int level);
  int pin_level(uint32_t pin) const;              // what the line shows
  uint32_t pin_mode(uint32_t pin) const;          // 0 until set, then OUTPUT/INPUT_PULLUP/...
  const std::vector<PinEdge>& pin_edges() const;  // output level changes, in time order
  void on_pin_edge(std::function<void(const PinEdge&)> fn);

  // ---- serial line to the PC (38400 8N1)
  // Queues bytes that the PC sends; they enter the line back to back from now on.
  void serial_send(const uint8_t* data, size_t n);
  void serial_send(const std::string& s) {
    serial_send(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  const std::vector<SerialByte>& serial_output() const;  // what the device sent
  std::string serial_text() const;                       // the same, as bytes
  void on_serial_output(std::function<void(const SerialByte&)> fn);
  // Called for each byte that reaches the device's receiver (time of its stop bit).
  void on_serial_input(std::function<void(const SerialByte&)> fn);
  // Corrupts bytes the PC sends: returns the byte the device's receiver gets instead.
  void set_serial_input_filter(std::function<uint8_t(Cycles, uint8_t)> fn);
  // The same with the whole byte at hand: may also mark a framing error (a damaged stop bit),
  // which the receiver sees with the byte.
  void set_serial_line_damage(std::function<void(SerialByte&)> fn);

  // ---- I2C bus (100 kHz)
  void attach_i2c(uint8_t address, I2cDevice* device);
  void detach_i2c(uint8_t address);
  const std::vector<I2cTransaction>& i2c_log() const;
  // Safe at any time: a transaction in progress stays, as the first entry, and goes on filling.
  void clear_i2c_log();
  // The bus log is on by default; a long simulation may switch it off.
  void set_i2c_logging(bool on);
  // From time t on, the next transaction never completes (the main cycle stalls in it).
  void hang_i2c_at(Cycles t);

  // ---- flash storage areas: the primary and the second copy's
  // Live images; change them only while powered off (a change does not reach a backing file).
  FlashArea& flash_area();
  FlashArea& flash_copy_area();
  // Backs both areas by a file of 2560 bytes, the primary first (created as 0x00 when
  // missing). A file of 1280 bytes holds the primary alone: the copy reads as 0x00, as
  // programmed, and the file grows to 2560 bytes at the first erase or write of the copy.
  // Every erase and page write reaches the file before the next controller command starts.
  bool set_flash_file(const std::string& path, std::string* error);
  uint32_t flash_row_erases() const;  // since construction
  uint32_t flash_page_writes() const;
  // Cuts the power right after the k-th row erase or page write counted from now (k >= 1),
  // with that operation whole.
  void cut_power_after_flash_ops(uint32_t k);
  // Cuts the power inside the k-th one, `fraction` (0..1) of its time after it started: the
  // row is left partly erased, the page partly programmed. A power cut at any other moment
  // while an operation runs (power_off from an event) tears it the same way.
  void cut_power_during_flash_op(uint32_t k, double fraction);
  // Which words a torn operation leaves done, untouched or half done (default seed 1).
  void set_flash_tear_seed(uint64_t seed);
  // Called after every row erase (erase = true) and page write, with the offset (the copy's
  // area from kFlashAreaSize on).
  void on_flash_op(std::function<void(bool erase, uint32_t offset)> fn);

  // ---- peripheral models, for register-level tests
  using RegWrite = board_host::RegWrite;
  const std::vector<RegWrite>& reg_writes() const;
  void clear_reg_writes();
  // Sets bits that the firmware reads in a register as if the hardware had set them
  // (for example WDT.CTRLA.ALWAYSON, or WDT.SYNCBUSY.CLEAR held busy).
  void force_reg(void* reg, uint32_t value);

  // Ends forcing of every bit of reg forced by force_reg. (An ALWAYSON already in force stays
  // until the next start, as on the chip.)
  void release_reg(void* reg);
  // The log of register writes is on by default; a long simulation may switch it off.
  void set_reg_write_logging(bool on);

  // Wall-clock pacing: when on, run_until() never lets virtual time run ahead of the wall
  // clock since the pacing started.
  void set_realtime(bool on);

  // ---- firmware and tests
  // Shared object loaded at the next start (default: the firmware target, or the environment
  // variable IMPACT_FIRMWARE when set).
  void set_firmware_path(const std::string& path);
  // Another CPU runs the program from the next power-on (the chip emulator with the chip
  // image); null: the firmware again. It drives the same units, wires and flash.
  void set_cpu(Cpu* cpu);
  // For that CPU: it has started its program after a reset of this cause.
  void cpu_started(ResetCause cause);
  // The board's chip: the kernel, its units and the wires (for that CPU).
  Chip& chip();
  // Symbol of the loaded firmware (a global a test reads while the device is paused), or null.
  void* firmware_symbol(const char* name) const;
  // Runs fn on the CPU as main-context code at the current call boundary, then returns. Time
  // passes and interrupts run as fn goes. Does nothing while the power is off. A restart inside
  // fn abandons the rest of it.
  void run_in_device(std::function<void()> fn);
  // Skipping over passes of loop() that change nothing (on by default). Never changes a result;
  // the switch is there to prove it.
  void set_idle_leap(bool on);
  Cycles leaped_cycles() const;  // virtual time skipped so far
  // Power off, time back to 0, every log, callback, device, event, forced bit and counter
  // cleared, the flash area back to 0x00 and unbacked. The firmware path stays.
  void reset_simulation();

 private:
  Board();
  struct Impl;
  Impl* impl_;
};

}  // namespace board_host
