// The PC board's CPU: call boundaries, interrupt dispatch, the CPU thread with firmware loading
// and restarts.
#include "machine.h"

#include <dlfcn.h>
#include <string.h>

#include "board/board.h"
#include "board/registers.h"
#include "board_host/image_cycles.h"

#ifndef IMPACT_FIRMWARE_PATH
#define IMPACT_FIRMWARE_PATH ""
#endif

namespace board_host {
namespace detail {

// Never destroyed: the CPU thread may still wait on it while the process exits.
Machine* const the_machine = new Machine();

namespace {

// The vector table holds plain function pointers, so the member function needs this wrapper.
void uart_vector() {
  machine().uart_rx_isr();
}

}  // namespace

Machine::Machine() : chip(board_host::chip()), k(chip.kernel) {
  const char* env = getenv("IMPACT_FIRMWARE");
  firmware_path = env != nullptr && *env != '\0' ? env : IMPACT_FIRMWARE_PATH;
  k.set_leap(getenv("IMPACT_NO_LEAP") == nullptr);  // the variable helps a diagnosis
  k.attach(uart);
  k.attach(wire);
  chip.uart.set_receiver(&uart);
  chip.uart.set_transmitter(&uart);
  chip.nvmctrl.on_change([this](bool erase, uint32_t offset, uint32_t length) {
    flash_changed(erase, offset, length);
  });
  chip.nvmctrl.on_tear([this](uint32_t offset, uint32_t length) { mirror_flash(offset, length); });
  call_clock_view.now = k.now_cell();
  call_clock_view.due = k.due_cell();
  call_clock_view.attention = k.attention_cell();
  call_clock_view.pass_effect = k.pass_effect_cell();
  // Each call of the shared code costs what the image's function of that name costs; one the
  // image inlines costs nothing here, its code counts in the caller's cycles.
  using board::detail::Call;
  const std::pair<Call, const char*> calls[] = {
      {Call::kUartAvailable, "Uart::available"},
      {Call::kUartRead, "Uart::read"},
      {Call::kWireBeginTransmission, "TwoWire::beginTransmission"},
      {Call::kWireWrite, "TwoWire::write"},
      {Call::kWireAvailable, "TwoWire::available"},
      {Call::kWireRead, "TwoWire::read"},
  };
  for (const auto& [call, name] : calls) {
    call_clock_view.cycles[static_cast<unsigned>(call)] = image_cycles(name);
  }
  board::detail::call_clock = &call_clock_view;
}

// ---------------------------------------------------------------- clock

void Machine::slow_step() {
  // Goes round until nothing is due and the clock is below the limit. Handlers and the controller
  // can both let time pass or create new work, so one round may not be enough.
  for (;;) {
    // A power cut stops the device at once, even between two events due at the same time.
    k.run_due();
    // Cleared before the dispatch, so that attention raised by a handler is not lost.
    k.clear_attention();
    const InterruptController& irq = k.interrupts();
    if ((irq.pending & irq.enabled) != 0) {
      dispatch_irqs();
    }
    check_reset();
    if (k.next_event_time() <= k.now()) {
      continue;
    }
    // The controller's time slice is used up. When the turn comes back, the loop starts again with
    // the new limit.
    if (k.now() >= k.limit()) {
      yield_to_controller();
      continue;
    }
    k.recompute_due();
    return;
  }
}

// Moves from one due time to the next until t is reached, with a slow_step() at each for events
// and interrupts. Handlers run there may carry the clock past t.
void Machine::idle_until_slow(Cycles t) {
  while (k.now() < t) {
    if (t < k.due() && !k.attention() && t < kNever - 1) {
      k.jump_to(t);  // nothing comes due on the way: one jump
      return;
    }
    k.recompute_due();
    const Cycles next = k.due() < t ? k.due() : t;
    // Neither a wake-up time nor an event is left, so the loop could not end.
    if (next >= kNever - 1) {
      fprintf(stderr, "board_host: the device waits for ever with nothing left to happen\n");
      abort();
    }
    k.jump_to(next);
    slow_step();
  }
}

void Machine::stall_for_flash() {
  const Cycles t = chip.nvmctrl.busy_until();
  while (k.now() < t && power.powered) {
    k.recompute_due();
    k.jump_to(k.due() < t ? k.due() : t);
    k.run_due();
    check_reset();
    if (k.now() >= k.limit()) {
      yield_to_controller();
    }
  }
  slow_step();
}

// ---------------------------------------------------------------- interrupts

void Machine::dispatch_irqs() {
  InterruptController& irq = k.interrupts();
  // The lock depth and the priority are read afresh on each turn, as the handler just run may have
  // changed what is allowed.
  while (irq.lock_depth == 0) {
    const int line = irq.highest(irq.exec_priority);
    if (line < 0) {
      return;
    }
    run_handler(static_cast<unsigned>(line));
  }
}

namespace {

// The handlers whose runs over a byte's end hold the bus (see bus_held_from): the flash
// controller's, which loads a whole page of the copy at a time, and the watchdog's. The tick's
// and the console's are left out: they run often enough that the bus's measured phase lengths
// hold their share (counting the console's as well moves the LED edges of the hang and test
// scenarios further from the image's).
bool holds_bus(unsigned line) {
  return line == board::NVMCTRL_IRQn || line == board::WDT_IRQn;
}

}  // namespace

void Machine::run_handler(unsigned line) {
  InterruptController& irq = k.interrupts();
  const Cycles start = k.now();
  k.acknowledge(line);
  const unsigned saved = irq.exec_priority;
  irq.exec_priority = irq.priority_of(line);
  k.effect();
  // A handler in the cycle table holds its entry (the image counts it in the handler's first
  // block), and its exit counts in the code it interrupted; the other handlers pay both here.
  const bool costed = has_function_cost(reinterpret_cast<const void*>(vectors[line]));
  if (!costed) {
    step(cost::kIrqEntry);
  }
  if (line == board::TC0_IRQn) {
    // The chip's millisecond count is SysTick's handler, due as often as the tick; the PC
    // board's millis() needs none, so its cycles come with each tick.
    step(cost::systick());
  }
  if (vectors[line] != nullptr) {
    entering_handler = true;
    vectors[line]();
    entering_handler = false;
  }
  if (!costed) {
    k.jump_to(k.now() + cost::kIrqExit);
  }
  irq.exec_priority = saved;
  if (holds_bus(line)) {
    if (start > bus_held_until) {
      bus_held_from = start;
    }
    bus_held_until = k.now();
  }
  k.reassert(static_cast<int>(line));
}

// ---------------------------------------------------------------- CPU thread

void Machine::hand_to_cpu() {
  // The CPU thread starts with the first turn it is given. From then on cpu_turn says which of the
  // two threads may run, and the other waits on cv. This call blocks until the CPU thread gives
  // the turn back.
  if (!cpu_started) {
    cpu_started = true;
    cpu = std::thread([this] { cpu_main(); });
    cpu.detach();
  }
  std::unique_lock<std::mutex> lk(mu);
  cpu_turn = true;
  cv.notify_all();
  cv.wait(lk, [this] { return !cpu_turn; });
}

void Machine::yield_to_controller() {
  // Tells end_pass() not to compare this pass, since the controller may have changed things in the
  // middle of it.
  yielded_in_pass = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu);
      cpu_turn = false;
      cv.notify_all();
      cv.wait(lk, [this] { return cpu_turn; });
    }
    // The controller can have a job run on the CPU thread at the point where the firmware stopped.
    // It runs at thread priority with interrupts unlocked, and the firmware's own state is put
    // back afterwards. With a reset waiting the job is not started; check_reset() comes first.
    if (job != nullptr && !job_done && k.reset_request() == ResetRequest::kNone) {
      InterruptController& irq = k.interrupts();
      const unsigned saved_priority = irq.exec_priority;
      const unsigned saved_depth = irq.lock_depth;
      const Cycles saved_target = target;
      irq.exec_priority = kThreadPriority;
      irq.lock_depth = 0;
      target = kNever;
      update_limit();
      (*job)();
      irq.exec_priority = saved_priority;
      irq.lock_depth = saved_depth;
      target = saved_target;
      job_done = true;
      // Gives the turn straight back, so the controller sees the finished job before the firmware
      // goes on.
      continue;
    }
    break;
  }
  update_limit();
  check_reset();
}

thread_local bool on_cpu_thread = false;

void Machine::cpu_main() {
  on_cpu_thread = true;
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return cpu_turn; });
  }
  // Every restart and power cut unwinds the firmware's frames to here.
  setjmp(top);
  for (;;) {
    const ResetRequest why = k.reset_request();
    k.clear_reset_request();
    k.interrupts().lock_depth = 0;
    k.interrupts().exec_priority = kThreadPriority;
    k.leave_events();
    in_dlopen = false;
    if (why == ResetRequest::kWatchdog && power.powered) {
      boot_pending = true;
      boot_from_power_on = false;
    }
    if ((job != nullptr && !job_done) || !power.powered || !boot_pending) {
      job_done = true;
      std::unique_lock<std::mutex> lk(mu);
      cpu_turn = false;
      cv.notify_all();
      cv.wait(lk, [this] { return cpu_turn; });
      continue;
    }
    boot();
  }
}

void Machine::boot() {
  boot_pending = false;
  const bool from_power_on = boot_from_power_on;
  // Nothing of the module that is unloaded counts: its destructors, the calls a restart cut short.
  unbind_function_costs();
  if (handle != nullptr) {
    dlclose(handle);
    handle = nullptr;
  }
  fw_setup = fw_loop = nullptr;
  fw_area = fw_copy = nullptr;
  for (auto& v : vectors) {
    v = nullptr;
  }
  k.reset_units();
  chip.oscctrl.run_osc16m_at_8mhz();  // the chip code's start-up clock, which no firmware sets
  power.boot_time = k.now();
  in_dlopen = true;
  update_limit();
  handle = dlopen(firmware_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  in_dlopen = false;
  check_reset();  // a power cut by an event that ran while the constructors did
  update_limit();
  if (handle == nullptr) {
    fprintf(stderr, "board_host: cannot load the firmware '%s': %s\n", firmware_path.c_str(),
            dlerror());
    abort();
  }
  fw_setup = reinterpret_cast<void (*)()>(dlsym(handle, "setup"));
  fw_loop = reinterpret_cast<void (*)()>(dlsym(handle, "loop"));
  vectors[board::TC0_IRQn] = reinterpret_cast<void (*)()>(dlsym(handle, "TC0_Handler"));
  vectors[board::WDT_IRQn] = reinterpret_cast<void (*)()>(dlsym(handle, "WDT_Handler"));
  vectors[board::NVMCTRL_IRQn] = reinterpret_cast<void (*)()>(dlsym(handle, "NVMCTRL_Handler"));
  vectors[UartService::kIrq] = uart_vector;
  fw_area = static_cast<uint8_t*>(dlsym(handle, "eeprom_flash_area"));
  fw_copy = static_cast<uint8_t*>(dlsym(handle, "eeprom_flash_copy"));
  if (fw_setup == nullptr || fw_loop == nullptr) {
    fprintf(stderr, "board_host: '%s' lacks setup or loop\n", firmware_path.c_str());
    abort();
  }
  bind_function_costs();
  if (fw_area != nullptr) {
    memcpy(fw_area, chip.nvmctrl.area().data(), kFlashAreaSize);
  }
  if (fw_copy != nullptr) {
    memcpy(fw_copy, chip.nvmctrl.copy_area().data(), kFlashAreaSize);
  }
  power.started(from_power_on ? ResetCause::PowerOn : ResetCause::Watchdog);
  if (from_power_on) {
    yield_to_controller();
  }
  idle_until(k.now() + kStartUpTime);
  fw_setup();
  for (;;) {
    begin_pass();
    fw_loop();
    step(cost::kLoopCall);
    k.end_pass(yielded_in_pass);
  }
}

// ---------------------------------------------------------------- the firmware thread as a CPU

void FirmwareCpu::attached() {
  m_.chip.uart.set_receiver(&m_.uart);
  m_.chip.uart.set_transmitter(&m_.uart);
  m_.chip.nvmctrl.set_area_base(Nvmctrl::kAreaBase);
  m_.k.set_mistake_handler(nullptr);
}

void FirmwareCpu::start(bool power_on) {
  m_.boot_pending = true;
  m_.boot_from_power_on = power_on;
  m_.target = m_.now();
  m_.update_limit();
  m_.hand_to_cpu();
}

void FirmwareCpu::run_to(Cycles) {
  m_.hand_to_cpu();
}

void FirmwareCpu::power_cut() {
  // From a scheduled event or another callback on the CPU, the firmware's frames unwind at the
  // call boundary the caller returns to; from the controlling thread the CPU unwinds now.
  if (!on_cpu_thread) {
    m_.hand_to_cpu();
  }
}

void FirmwareCpu::flash_changed(uint32_t offset, uint32_t length) {
  uint8_t* const fw = offset < kFlashAreaSize ? m_.fw_area : m_.fw_copy;
  if (fw != nullptr) {
    memcpy(fw + offset % kFlashAreaSize, m_.chip.nvmctrl.image_at(offset), length);
  }
}

// ---------------------------------------------------------------- flash

bool Machine::area_offset(const volatile void* p, uint32_t* offset) const {
  // Offsets count through both areas, the primary first: a pointer 16 bytes into fw_copy gives
  // kFlashAreaSize + 16.
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uint8_t* const areas[2] = {fw_area, fw_copy};
  for (uint32_t i = 0; i < 2; ++i) {
    const uintptr_t b = reinterpret_cast<uintptr_t>(areas[i]);
    if (areas[i] != nullptr && a >= b && a < b + kFlashAreaSize) {
      *offset = static_cast<uint32_t>(i * kFlashAreaSize + (a - b));
      return true;
    }
  }
  return false;
}

void Machine::mirror_flash(uint32_t offset, uint32_t length) {
  active_cpu->flash_changed(offset, length);
  flash.write_back(offset, length, chip.nvmctrl);
}

void Machine::flash_changed(bool erase, uint32_t offset, uint32_t length) {
  mirror_flash(offset, length);
  bool cut_now = false;
  bool cut_during = false;
  double fraction = 0;
  flash.operation(erase, offset, &cut_now, &cut_during, &fraction);
  if (cut_now) {
    power.cut(true);
  }
  if (cut_during) {
    const Cycles start = k.now();
    const Cycles at =
        start +
        static_cast<Cycles>(fraction * static_cast<double>(chip.nvmctrl.operation_end() - start));
    k.schedule(at, [this] { power.cut(); });
  }
}

}  // namespace detail
}  // namespace board_host
