// board_host::Board: the controlling thread's view of the simulated board.
#include "board_host/board.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "board/registers.h"
#include "machine.h"

namespace board_host {

using detail::kNever;
using detail::Machine;

struct Board::Impl {
  Machine& m;
};

namespace {

uint64_t wall_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Lets time pass with the CPU stopped: device models and the PC's bytes go on.
void advance_unpowered(Machine& m, Cycles t) {
  while (m.next_event_time() <= t) {
    const Cycles at = m.next_event_time();
    if (at > m.now) {
      m.now = at;
    }
    m.run_one_due_event();
  }
  if (t > m.now) {
    m.now = t;
  }
}

void run_to(Machine& m, Cycles t) {
  if (!m.powered) {
    advance_unpowered(m, t);
    return;
  }
  if (t <= m.now) {
    return;
  }
  m.target = t;
  m.recompute_due();
  m.hand_to_cpu();
}

}  // namespace

Board& Board::instance() {
  static Board* board = new Board();
  return *board;
}

Board::Board() : impl_(new Impl{detail::machine()}) {}

void Board::power_on() {
  Machine& m = impl_->m;
  if (m.powered) {
    power_off();
  }
  m.powered = true;
  m.boot_pending = true;
  m.boot_from_power_on = true;
  m.target = m.now;
  m.hand_to_cpu();
}

void Board::power_off() {
  Machine& m = impl_->m;
  if (!m.powered) {
    return;
  }
  m.cut_power();
  if (detail::on_cpu_thread) {
    // From a scheduled event or another callback on the CPU: the firmware's frames unwind at
    // the call boundary the caller returns to, and run_until returns.
    return;
  }
  m.hand_to_cpu();  // the CPU unwinds and stops
}

bool Board::powered() const {
  return impl_->m.powered;
}

Cycles Board::run_until(Cycles t) {
  Machine& m = impl_->m;
  if (!m.realtime) {
    run_to(m, t);
    return m.now;
  }
  while (m.now < t) {
    const Cycles chunk = t - m.now < ms(1) ? t : m.now + ms(1);
    run_to(m, chunk);
    if (!m.powered && m.now < chunk) {
      break;
    }
    const uint64_t due_ns =
        m.realtime_wall_start_ns + (m.now - m.realtime_virtual_start) * 1000000000ull / kCpuHz;
    const uint64_t wall = wall_ns();
    if (due_ns > wall) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(due_ns - wall));
    }
  }
  return m.now;
}

Cycles Board::now() const {
  const Machine& m = impl_->m;
  return m.in_event ? m.event_time : m.now;
}

uint32_t Board::restarts() const {
  return impl_->m.restarts;
}
ResetCause Board::last_reset_cause() const {
  return impl_->m.last_cause;
}
void Board::on_reset(std::function<void(ResetCause)> fn) {
  impl_->m.reset_fns.push_back(std::move(fn));
}
void Board::on_power_cut(std::function<void()> fn) {
  impl_->m.power_cut_fns.push_back(std::move(fn));
}

Board::EventId Board::schedule(Cycles at, std::function<void()> fn) {
  return impl_->m.schedule(at, std::move(fn));
}
void Board::cancel(EventId id) {
  impl_->m.cancel(id);
}

// ---- pins

void Board::drive_pin(uint32_t pin, int level) {
  Machine& m = impl_->m;
  if (pin < m.pins.size()) {
    m.pins[pin].driven = level < 0 ? -1 : (level != 0 ? 1 : 0);
  }
}
int Board::pin_level(uint32_t pin) const {
  return pin < 32 ? impl_->m.level(pin) : 0;
}
uint32_t Board::pin_mode(uint32_t pin) const {
  return pin < 32 ? impl_->m.pins[pin].mode : 0;
}
const std::vector<PinEdge>& Board::pin_edges() const {
  return impl_->m.edges;
}
void Board::on_pin_edge(std::function<void(const PinEdge&)> fn) {
  impl_->m.edge_fns.push_back(std::move(fn));
}

// ---- serial line

void Board::serial_send(const uint8_t* data, size_t n) {
  Machine& m = impl_->m;
  const Cycles t = now();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t start = m.rx_line_free_thirds > t * 3 ? m.rx_line_free_thirds : t * 3;
    m.rx_line_free_thirds = start + 6250;  // 10 bits of 625 thirds of a cycle
    m.rx_line.push_back(SerialByte{(m.rx_line_free_thirds + 2) / 3, data[i]});
  }
  m.schedule_rx();
}
const std::vector<SerialByte>& Board::serial_output() const {
  return impl_->m.serial_out;
}
std::string Board::serial_text() const {
  std::string s;
  s.reserve(impl_->m.serial_out.size());
  for (const auto& b : impl_->m.serial_out) {
    s.push_back(static_cast<char>(b.byte));
  }
  return s;
}
void Board::on_serial_output(std::function<void(const SerialByte&)> fn) {
  impl_->m.serial_out_fns.push_back(std::move(fn));
}
void Board::on_serial_input(std::function<void(const SerialByte&)> fn) {
  impl_->m.serial_in_fns.push_back(std::move(fn));
}
void Board::set_serial_input_filter(std::function<uint8_t(Cycles, uint8_t)> fn) {
  impl_->m.serial_filter = std::move(fn);
}

// ---- I2C

void Board::attach_i2c(uint8_t address, I2cDevice* device) {
  impl_->m.i2c_devices[address] = device;
}
void Board::detach_i2c(uint8_t address) {
  impl_->m.i2c_devices[address] = nullptr;
}
const std::vector<I2cTransaction>& Board::i2c_log() const {
  return impl_->m.i2c_log;
}
void Board::clear_i2c_log() {
  impl_->m.clear_i2c_log();
}
void Board::set_i2c_logging(bool on) {
  impl_->m.log_i2c = on;
}
void Board::hang_i2c_at(Cycles t) {
  impl_->m.hang_at = t;
}

// ---- flash

FlashArea& Board::flash_area() {
  return impl_->m.flash;
}

FlashArea& Board::flash_copy_area() {
  return impl_->m.flash_copy;
}

bool Board::set_flash_file(const std::string& path, std::string* error) {
  Machine& m = impl_->m;
  if (m.flash_file != nullptr) {
    fclose(m.flash_file);
    m.flash_file = nullptr;
  }
  m.flash_file_short = false;
  if (path.empty()) {
    return true;
  }
  FILE* f = fopen(path.c_str(), "r+b");
  if (f == nullptr && errno == ENOENT) {
    f = fopen(path.c_str(), "w+b");
    if (f != nullptr) {
      m.flash.fill(0x00);  // as programmed
      m.flash_copy.fill(0x00);
      const bool ok = fwrite(m.flash.data(), 1, m.flash.size(), f) == m.flash.size() &&
                      fwrite(m.flash_copy.data(), 1, m.flash_copy.size(), f) == m.flash_copy.size();
      if (!ok || fflush(f) != 0) {
        fclose(f);
        f = nullptr;
      }
    }
  } else if (f != nullptr) {
    std::array<uint8_t, kFlashImageSize + 1> image{};
    const size_t got = fread(image.data(), 1, image.size(), f);
    if (got != kFlashAreaSize && got != kFlashImageSize) {
      fclose(f);
      if (error != nullptr) {
        *error = path + ": a flash image must have " + std::to_string(kFlashImageSize) +
                 " bytes (or " + std::to_string(kFlashAreaSize) + ", the primary area alone)";
      }
      return false;
    }
    memcpy(m.flash.data(), image.data(), kFlashAreaSize);
    if (got == kFlashImageSize) {
      memcpy(m.flash_copy.data(), image.data() + kFlashAreaSize, kFlashAreaSize);
    } else {
      m.flash_copy.fill(0x00);  // never written, as programmed
      m.flash_file_short = true;
    }
  }
  if (f == nullptr) {
    if (error != nullptr) {
      *error = path + ": " + strerror(errno);
    }
    return false;
  }
  m.flash_file = f;
  return true;
}

uint32_t Board::flash_row_erases() const {
  return impl_->m.row_erases;
}
uint32_t Board::flash_page_writes() const {
  return impl_->m.page_writes;
}
void Board::cut_power_after_flash_ops(uint32_t k) {
  impl_->m.cut_after = k;
}
void Board::on_flash_op(std::function<void(bool erase, uint32_t offset)> fn) {
  impl_->m.flash_op_fns.push_back(std::move(fn));
}

// ---- registers

const std::vector<Board::RegWrite>& Board::reg_writes() const {
  return impl_->m.reg_writes;
}
void Board::clear_reg_writes() {
  impl_->m.reg_writes.clear();
}

void Board::force_reg(void* reg, uint32_t value) {
  Machine& m = impl_->m;
  const uintptr_t a = reinterpret_cast<uintptr_t>(reg);
  bool found = false;
  for (auto& f : m.forced) {
    if (f.first == a) {
      f.second |= value;
      found = true;
    }
  }
  if (!found) {
    m.forced.emplace_back(a, value);
  }
  if (reg == static_cast<void*>(&WDT.CTRLA) && m.powered) {
    m.wdt_apply_forced();
  }
}

void Board::release_reg(void* reg) {
  Machine& m = impl_->m;
  const uintptr_t a = reinterpret_cast<uintptr_t>(reg);
  for (size_t i = 0; i < m.forced.size(); ++i) {
    if (m.forced[i].first == a) {
      m.forced.erase(m.forced.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void Board::set_reg_write_logging(bool on) {
  impl_->m.log_reg_writes = on;
}

void Board::set_realtime(bool on) {
  Machine& m = impl_->m;
  m.realtime = on;
  m.realtime_virtual_start = m.now;
  m.realtime_wall_start_ns = wall_ns();
}

// ---- firmware and tests

void Board::set_firmware_path(const std::string& path) {
  impl_->m.firmware_path = path;
}

void* Board::firmware_symbol(const char* name) const {
  return impl_->m.handle != nullptr ? dlsym(impl_->m.handle, name) : nullptr;
}

void Board::run_in_device(std::function<void()> fn) {
  Machine& m = impl_->m;
  if (!m.powered) {
    return;
  }
  m.job = &fn;
  m.job_done = false;
  m.hand_to_cpu();
  m.job = nullptr;
}

void Board::set_idle_leap(bool on) {
  impl_->m.leap_enabled = on;
}
Cycles Board::leaped_cycles() const {
  return impl_->m.leaped;
}

void Board::reset_simulation() {
  Machine& m = impl_->m;
  // The callbacks may refer to a test that has ended: none of them sees this power-off.
  m.reset_fns.clear();
  m.power_cut_fns.clear();
  m.edge_fns.clear();
  m.serial_out_fns.clear();
  m.serial_in_fns.clear();
  m.serial_filter = nullptr;
  m.flash_op_fns.clear();
  m.i2c_devices.fill(nullptr);
  power_off();
  m.clear_events();
  m.now = 0;
  m.target = 0;
  m.boot_time = 0;
  m.tx_event = 0;
  m.rx_event = 0;
  m.tc0.next_compare = kNever;
  m.rx_line.clear();
  m.rx_line_free_thirds = 0;
  m.tx_line_free_thirds = 0;
  m.edges.clear();
  m.serial_out.clear();
  m.i2c_log.clear();
  m.i2c_end();
  m.log_i2c = true;
  m.hang_at = kNever;
  m.reg_writes.clear();
  m.log_reg_writes = true;
  m.forced.clear();
  for (auto& p : m.pins) {
    p = detail::Pin{};
  }
  set_flash_file("", nullptr);
  m.flash.fill(0x00);
  m.flash_copy.fill(0x00);
  m.row_erases = 0;
  m.page_writes = 0;
  m.cut_after = 0;
  m.restarts = 0;
  m.last_cause = ResetCause::PowerOn;
  m.leap_enabled = getenv("IMPACT_NO_LEAP") == nullptr;
  m.leaped = 0;
  m.realtime = false;
  m.prev_pass.valid = false;
  m.recompute_due();
}

}  // namespace board_host
