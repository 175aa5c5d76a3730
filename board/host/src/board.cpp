// board_host::Board: the controlling thread's view of the simulated board.
#include "board_host/board.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "board/registers.h"
#include "machine.h"

namespace board_host {

using detail::Machine;

// The board's state lives in the Machine that detail::machine() returns. Impl only refers to it
// and owns nothing.
struct Board::Impl {
  Machine& m;
};

namespace {

// Brings simulated time to t with or without a running CPU. A powered CPU can stop short of t when
// the power goes on the way, so callers read m.now() afterwards instead of assuming t.
void run_to(Machine& m, Cycles t) {
  if (!m.power.powered) {
    // Time passes with the CPU stopped: device models and the PC's bytes go on.
    m.k.run_to(t);
    return;
  }
  if (t <= m.now()) {
    return;
  }
  // Target and limit must be set before the CPU resumes, because Cpu::run_to stops at the kernel's
  // limit.
  m.target = t;
  m.update_limit();
  m.active_cpu->run_to(t);
}

}  // namespace

// Built on the first call and never deleted, so no Board destructor runs at process exit.
Board& Board::instance() {
  static Board* board = new Board();
  return *board;
}

Board::Board() : impl_(new Impl{detail::machine()}) {}

// On a powered board this is a power cycle: the running program is cut before the cold start.
void Board::power_on() {
  Machine& m = impl_->m;
  if (m.power.powered) {
    power_off();
  }
  m.power.powered = true;
  m.active_cpu->start(true);
}

void Board::power_off() {
  Machine& m = impl_->m;
  if (!m.power.powered) {
    return;
  }
  // The cut is recorded before the CPU hears of it, as Cpu::power_cut() expects power that is
  // already gone. The check above keeps a second call from cutting twice.
  m.power.cut();
  m.active_cpu->power_cut();
}

bool Board::powered() const {
  return impl_->m.power.powered;
}

// Returns the time reached, which is below t when the power was cut on the way. Unpaced, the whole
// span is one step.
Cycles Board::run_until(Cycles t) {
  Machine& m = impl_->m;
  if (!m.pacer.on()) {
    run_to(m, t);
    return m.now();
  }
  while (m.now() < t) {
    // Paced runs advance by at most 1 ms before waiting for real time. From 10 ms to 12.5 ms the
    // chunks end at 11, 12 and 12.5 ms.
    const Cycles chunk = t - m.now() < ms(1) ? t : m.now() + ms(1);
    run_to(m, chunk);
    // Power lost inside the chunk ends the run at the moment of the cut. A board that was already
    // off reaches the chunk's end and keeps going.
    if (!m.power.powered && m.now() < chunk) {
      break;
    }
    m.pacer.wait_for(m.now());
  }
  return m.now();
}

// Inside an event the event's own time counts, not the kernel's clock, so bytes a device model
// sends from there through serial_send() carry the time of the event.
Cycles Board::now() const {
  const Kernel& k = impl_->m.k;
  return k.in_event() ? k.event_time() : k.now();
}

uint32_t Board::restarts() const {
  return impl_->m.power.restarts;
}
ResetCause Board::last_reset_cause() const {
  return impl_->m.power.last_cause;
}
void Board::on_reset(std::function<void(ResetCause)> fn) {
  impl_->m.power.reset_fns.push_back(std::move(fn));
}
void Board::on_power_cut(std::function<void()> fn) {
  impl_->m.power.power_cut_fns.push_back(std::move(fn));
}

Board::EventId Board::schedule(Cycles at, std::function<void()> fn) {
  return impl_->m.k.schedule(at, std::move(fn));
}
void Board::cancel(EventId id) {
  impl_->m.k.cancel(id);
}

// ---- pins

void Board::drive_pin(uint32_t pin, int level) {
  // Pin numbers from Pins::kCount up are ignored here and read as 0 in the two getters below.
  if (pin < Pins::kCount) {
    impl_->m.chip.pins.drive(pin, level);
  }
}
int Board::pin_level(uint32_t pin) const {
  return pin < Pins::kCount ? impl_->m.chip.pins.level(pin) : 0;
}
uint32_t Board::pin_mode(uint32_t pin) const {
  return pin < Pins::kCount ? impl_->m.chip.pins.mode(pin) : 0;
}
const std::vector<PinEdge>& Board::pin_edges() const {
  return impl_->m.chip.pins.edges();
}
void Board::on_pin_edge(std::function<void(const PinEdge&)> fn) {
  impl_->m.chip.pins.on_edge(std::move(fn));
}

// ---- serial line

void Board::serial_send(const uint8_t* data, size_t n) {
  impl_->m.chip.uart.send(data, n, now());
}
const std::vector<SerialByte>& Board::serial_output() const {
  return impl_->m.chip.uart.output();
}
std::string Board::serial_text() const {
  const std::vector<SerialByte>& out = serial_output();
  std::string s;
  s.reserve(out.size());
  for (const auto& b : out) {
    // Zero bytes are kept, so the text may hold embedded NULs and its length equals the number of
    // bytes sent.
    s.push_back(static_cast<char>(b.byte));
  }
  return s;
}
void Board::on_serial_output(std::function<void(const SerialByte&)> fn) {
  impl_->m.chip.uart.on_output(std::move(fn));
}
void Board::on_serial_input(std::function<void(const SerialByte&)> fn) {
  impl_->m.chip.uart.on_input(std::move(fn));
}
void Board::set_serial_input_filter(std::function<uint8_t(Cycles, uint8_t)> fn) {
  // An empty filter has to be caught here: wrapped in the lambda below it would look like a valid
  // hook and throw std::bad_function_call when called.
  if (!fn) {
    impl_->m.chip.uart.set_damage(nullptr);
    return;
  }
  // Adapts a filter of byte values to the hook that set_serial_line_damage() also installs. Only
  // the byte is replaced; its time stays.
  impl_->m.chip.uart.set_damage(
      [fn = std::move(fn)](SerialByte& s) { s.byte = fn(s.time, s.byte); });
}
void Board::set_serial_line_damage(std::function<void(SerialByte&)> fn) {
  impl_->m.chip.uart.set_damage(std::move(fn));
}

// ---- I2C

void Board::attach_i2c(uint8_t address, I2cDevice* device) {
  impl_->m.chip.i2c.attach(address, device);
}
void Board::detach_i2c(uint8_t address) {
  impl_->m.chip.i2c.detach(address);
}
const std::vector<I2cTransaction>& Board::i2c_log() const {
  return impl_->m.chip.i2c.log();
}
void Board::clear_i2c_log() {
  impl_->m.chip.i2c.clear_log();
}
void Board::set_i2c_logging(bool on) {
  impl_->m.chip.i2c.set_logging(on);
}
void Board::hang_i2c_at(Cycles t) {
  impl_->m.chip.i2c.hang_at(t);
}

// ---- flash

FlashArea& Board::flash_area() {
  // This is the live array. Edits through it bypass the controller's erase and write, so they
  // count as no flash operation and trigger no change callback.
  return impl_->m.chip.nvmctrl.area();
}

FlashArea& Board::flash_copy_area() {
  return impl_->m.chip.nvmctrl.copy_area();
}

bool Board::set_flash_file(const std::string& path, std::string* error) {
  Machine& m = impl_->m;
  return m.flash.open(path, m.chip.nvmctrl, error);
}

uint32_t Board::flash_row_erases() const {
  return impl_->m.chip.nvmctrl.row_erases();
}
uint32_t Board::flash_page_writes() const {
  return impl_->m.chip.nvmctrl.page_writes();
}
void Board::cut_power_after_flash_ops(uint32_t k) {
  impl_->m.flash.cut_after(k);
}
void Board::cut_power_during_flash_op(uint32_t k, double fraction) {
  impl_->m.flash.cut_during(k, fraction);
}
void Board::set_flash_tear_seed(uint64_t seed) {
  impl_->m.chip.nvmctrl.set_tear_seed(seed);
}
void Board::on_flash_op(std::function<void(bool erase, uint32_t offset)> fn) {
  impl_->m.flash.listeners.push_back(std::move(fn));
}

// ---- registers

const std::vector<Board::RegWrite>& Board::reg_writes() const {
  return impl_->m.k.table().writes();
}
void Board::clear_reg_writes() {
  impl_->m.k.table().clear_writes();
}

void Board::force_reg(void* reg, uint32_t value) {
  Machine& m = impl_->m;
  m.k.table().force(reinterpret_cast<uintptr_t>(reg), value);
  // Without power the forced value just waits in the table.
  if (m.power.powered) {
    m.chip.wdt.apply_forced();  // ALWAYSON takes effect at once
  }
}

void Board::release_reg(void* reg) {
  impl_->m.k.table().release(reinterpret_cast<uintptr_t>(reg));
}

void Board::set_reg_write_logging(bool on) {
  impl_->m.k.table().set_logging(on);
}

void Board::set_realtime(bool on) {
  Machine& m = impl_->m;
  // The pacer gets the simulated time of the switch, as run_until() later hands it simulated times
  // to wait for.
  m.pacer.set(on, m.now());
}

// ---- firmware and tests

void Board::set_firmware_path(const std::string& path) {
  impl_->m.firmware_path = path;
}

// Leaves the board off, so power_on() must follow. The CPU is not owned and has to outlive its use
// here; null brings back the built-in firmware CPU.
void Board::set_cpu(Cpu* cpu) {
  Machine& m = impl_->m;
  // The power goes while the old CPU is still active, so that it is the one told to stop.
  if (m.power.powered) {
    power_off();
  }
  m.active_cpu = cpu != nullptr ? cpu : &m.firmware_cpu;
  m.active_cpu->attached();
}

void Board::cpu_started(ResetCause cause) {
  Machine& m = impl_->m;
  // Set before started(), so that whatever runs from there already finds the new boot time.
  m.power.boot_time = m.now();
  m.power.started(cause);
}

Chip& Board::chip() {
  return impl_->m.chip;
}

void* Board::firmware_symbol(const char* name) const {
  // Null without a loaded module or without that symbol. C++ functions need their mangled name.
  return impl_->m.handle != nullptr ? dlsym(impl_->m.handle, name) : nullptr;
}

void Board::run_in_device(std::function<void()> fn) {
  Machine& m = impl_->m;
  if (!m.power.powered) {
    return;
  }
  // The job points at this call's own parameter, so it is valid only until the return and is
  // cleared before it. On an unpowered board fn is dropped without running.
  m.job = &fn;
  m.job_done = false;
  m.hand_to_cpu();
  m.job = nullptr;
}

void Board::set_idle_leap(bool on) {
  impl_->m.k.set_leap(on);
}
Cycles Board::leaped_cycles() const {
  return impl_->m.k.leaped();
}

// Order matters: callbacks go first, then the power, and only then the clock and the units, once
// the CPU has been told to stop.
void Board::reset_simulation() {
  Machine& m = impl_->m;
  Chip& c = m.chip;
  // The callbacks may refer to a test that has ended: none of them sees this power-off.
  m.power.reset_fns.clear();
  m.power.power_cut_fns.clear();
  m.flash.listeners.clear();
  c.pins.clear();
  c.uart.clear();
  c.i2c.clear();
  power_off();
  m.k.clear_time();
  m.k.clear_units();
  // Cleared again so that anything the power-off left in them goes too.
  c.uart.clear();
  c.i2c.clear();
  m.target = 0;
  m.power.boot_time = 0;
  // An empty path only closes the backing file and cannot fail, hence the null error.
  set_flash_file("", nullptr);
  m.flash.cut_after(0);
  m.flash.cut_during(0, 0);
  m.power.restarts = 0;
  m.power.last_cause = ResetCause::PowerOn;
  // Only the variable's presence counts: even IMPACT_NO_LEAP=0 turns the leap off.
  m.k.set_leap(getenv("IMPACT_NO_LEAP") == nullptr);
  m.k.clear_leaped();
  m.pacer.set(false, m.now());
  m.k.forget_pass();
  // Comes last, when the target and the clock have their new values.
  m.update_limit();
}

}  // namespace board_host
