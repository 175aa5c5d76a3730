// The virtual clock, events, interrupt dispatch, the CPU thread with firmware loading and
// restarts, and the idle leap.
#include "machine.h"

#include <dlfcn.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "board/board.h"
#include "board/registers.h"

#ifndef IMPACT_FIRMWARE_PATH
#define IMPACT_FIRMWARE_PATH ""
#endif

namespace board_host {
namespace detail {

using namespace board;  // register names as in the datasheet

// Never destroyed: the CPU thread may still wait on it while the process exits.
Machine* const the_machine = new Machine();

Machine::Machine() {
  const char* env = getenv("IMPACT_FIRMWARE");
  firmware_path = env != nullptr && *env != '\0' ? env : IMPACT_FIRMWARE_PATH;
  nvm.page_buffer.fill(0xFF);
  call_clock_view.now = &now;
  call_clock_view.due = &due;
  call_clock_view.irq_check = &irq_check;
  call_clock_view.pass_effect = &pass.effect;
  for (uint64_t& c : call_clock_view.cycles) {
    c = cost::kWireCall;
  }
  call_clock_view.cycles[static_cast<unsigned>(board::detail::Call::kUartAvailable)] =
      cost::kUartCall;
  call_clock_view.cycles[static_cast<unsigned>(board::detail::Call::kUartRead)] = cost::kUartCall;
  board::detail::call_clock = &call_clock_view;
}

// ---------------------------------------------------------------- clock

void Machine::recompute_due() {
  const Cycles t = in_dlopen ? kNever : target;
  const Cycles e = next_event_time();
  due = e < t ? e : t;
}

void Machine::slow_step() {
  for (;;) {
    // A power cut stops the device at once, even between two events due at the same time.
    while (reset_request != Reset::kPowerOff && run_one_due_event()) {
    }
    irq_check = false;
    if ((nvic_pending & nvic_enabled) != 0) {
      dispatch_irqs();
    }
    check_reset();
    const Cycles next = next_event_time();
    if (next <= now) {
      continue;
    }
    const Cycles t = in_dlopen ? kNever : target;
    if (now >= t) {
      yield_to_controller();
      continue;
    }
    due = next < t ? next : t;
    return;
  }
}

void Machine::idle_until_slow(Cycles t) {
  while (now < t) {
    if (t < due && !irq_check && t < kNever - 1) {
      now = t;  // nothing comes due on the way: one jump
      return;
    }
    recompute_due();
    const Cycles next = due < t ? due : t;
    if (next >= kNever - 1) {
      fprintf(stderr, "board_host: the device waits for ever with nothing left to happen\n");
      abort();
    }
    if (next > now) {
      now = next;
    }
    slow_step();
  }
}

// ---------------------------------------------------------------- events

Board::EventId Machine::schedule(Cycles at, std::function<void()> fn) {
  const Board::EventId id = next_event_id++;
  events.push_back(QueuedEvent{at, id, std::move(fn)});
  std::push_heap(events.begin(), events.end(), later);
  if (at < due) {
    due = at;
  }
  return id;
}

void Machine::pop_event() {
  std::pop_heap(events.begin(), events.end(), later);
  events.pop_back();
  while (!events.empty() && !events.front().fn) {
    std::pop_heap(events.begin(), events.end(), later);
    events.pop_back();
  }
}

void Machine::cancel(Board::EventId id) {
  // Few events wait at any time: a scan is cheaper than an index kept up to date.
  for (QueuedEvent& e : events) {
    if (e.id == id) {
      e.fn = nullptr;
      if (&e == &events.front()) {
        pop_event();
      }
      return;
    }
  }
}

bool Machine::run_one_due_event() {
  const Cycles q = next_queue_time();
  const Cycles w = wdt_next();
  const Cycles c = tc0.next_compare;
  if (q > now && w > now && c > now) {
    return false;
  }
  if (c <= q && c <= w) {
    tc0_compare();
    return true;
  }
  if (w <= q) {
    wdt_fire();
    return true;
  }
  const Cycles at = events.front().at;
  std::function<void()> fn = std::move(events.front().fn);
  pop_event();
  const bool outer = in_event;
  const Cycles outer_time = event_time;
  in_event = true;
  event_time = at;
  fn();
  in_event = outer;
  event_time = outer_time;
  return true;
}

void Machine::clear_events() {
  events.clear();
}

// ---------------------------------------------------------------- interrupts

void Machine::dispatch_irqs() {
  while (lock_depth == 0) {
    const uint32_t ready = nvic_pending & nvic_enabled;
    if (ready == 0) {
      return;
    }
    unsigned best = 32;
    unsigned best_priority = kThreadPriority;
    for (uint32_t left = ready; left != 0; left &= left - 1) {
      const auto line = static_cast<unsigned>(__builtin_ctz(left));  // lowest line wins a tie
      if (priority_of(line) < best_priority) {
        best = line;
        best_priority = priority_of(line);
      }
    }
    if (best_priority >= exec_priority) {
      return;
    }
    run_handler(best);
  }
}

void Machine::run_handler(unsigned line) {
  nvic_pending &= ~(1u << line);
  const unsigned saved = exec_priority;
  exec_priority = priority_of(line);
  effect();
  step(cost::kIrqEntry);
  switch (line) {
    case TC0_IRQn:
      if (fw_tc0 != nullptr) {
        fw_tc0();
      }
      break;
    case WDT_IRQn:
      if (fw_wdt != nullptr) {
        fw_wdt();
      }
      break;
    case kUartIrq:
      uart_rx_isr();
      break;
    default:
      break;
  }
  now += cost::kIrqExit;
  exec_priority = saved;
  reassert_level_irqs(line);
}

void Machine::reassert_level_irqs(unsigned line) {
  // Peripheral lines are levels: a flag left set pends the line again.
  if (line == TC0_IRQn) {
    tc0_irq_level();
  } else if (line == WDT_IRQn && (wdt.intflag & wdt.inten & WDT_INT_EW) != 0) {
    pend(WDT_IRQn);
  } else if (line == kUartIrq && !rx_hw.empty()) {
    pend(kUartIrq);
  }
}

// ---------------------------------------------------------------- CPU thread

void Machine::hand_to_cpu() {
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
  yielded_in_pass = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu);
      cpu_turn = false;
      cv.notify_all();
      cv.wait(lk, [this] { return cpu_turn; });
    }
    if (job != nullptr && !job_done && reset_request == Reset::kNone) {
      const unsigned saved_priority = exec_priority;
      const unsigned saved_depth = lock_depth;
      const Cycles saved_target = target;
      exec_priority = kThreadPriority;
      lock_depth = 0;
      target = kNever;
      recompute_due();
      (*job)();
      exec_priority = saved_priority;
      lock_depth = saved_depth;
      target = saved_target;
      job_done = true;
      continue;
    }
    break;
  }
  recompute_due();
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
    const Reset why = reset_request;
    reset_request = Reset::kNone;
    lock_depth = 0;
    exec_priority = kThreadPriority;
    in_event = false;
    in_dlopen = false;
    if (why == Reset::kWatchdog && powered) {
      boot_pending = true;
      boot_from_power_on = false;
    }
    if ((job != nullptr && !job_done) || !powered || !boot_pending) {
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
  if (handle != nullptr) {
    dlclose(handle);
    handle = nullptr;
  }
  fw_setup = fw_loop = fw_tc0 = fw_wdt = nullptr;
  fw_area = fw_copy = nullptr;
  reset_peripherals();
  boot_time = now;
  in_dlopen = true;
  recompute_due();
  handle = dlopen(firmware_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  in_dlopen = false;
  check_reset();  // a power cut by an event that ran while the constructors did
  recompute_due();
  if (handle == nullptr) {
    fprintf(stderr, "board_host: cannot load the firmware '%s': %s\n", firmware_path.c_str(),
            dlerror());
    abort();
  }
  fw_setup = reinterpret_cast<void (*)()>(dlsym(handle, "setup"));
  fw_loop = reinterpret_cast<void (*)()>(dlsym(handle, "loop"));
  fw_tc0 = reinterpret_cast<void (*)()>(dlsym(handle, "TC0_Handler"));
  fw_wdt = reinterpret_cast<void (*)()>(dlsym(handle, "WDT_Handler"));
  fw_area = static_cast<uint8_t*>(dlsym(handle, "eeprom_flash_area"));
  fw_copy = static_cast<uint8_t*>(dlsym(handle, "eeprom_flash_copy"));
  if (fw_setup == nullptr || fw_loop == nullptr) {
    fprintf(stderr, "board_host: '%s' lacks setup or loop\n", firmware_path.c_str());
    abort();
  }
  if (fw_area != nullptr) {
    memcpy(fw_area, flash.data(), flash.size());
  }
  if (fw_copy != nullptr) {
    memcpy(fw_copy, flash_copy.data(), flash_copy.size());
  }
  ++restarts;
  last_cause = from_power_on ? ResetCause::PowerOn : ResetCause::Watchdog;
  prev_pass.valid = false;
  for (auto& fn : reset_fns) {
    fn(last_cause);
  }
  if (from_power_on) {
    yield_to_controller();
  }
  idle_until(now + ms(1));
  fw_setup();
  for (;;) {
    begin_pass();
    fw_loop();
    step(cost::kLoopCall);
    end_pass();
  }
}

void Machine::cut_power() {
  if (!powered) {
    return;
  }
  powered = false;
  reset_peripherals();
  reset_request = Reset::kPowerOff;
  irq_check = true;  // on the CPU thread, the next call boundary unwinds
  for (auto& fn : power_cut_fns) {
    fn();
  }
}

// ---------------------------------------------------------------- idle leap

void Machine::begin_pass() {
  pass.valid = false;
  pass.hash = 0xCBF29CE484222325ull;
  pass.count = 0;
  pass.start = now;
  pass.stable_until = kNever;
  pass.effect = false;
  pass.kicks = 0;
  yielded_in_pass = false;
}

void Machine::end_pass() {
  pass.duration = now - pass.start;
  if (yielded_in_pass || !leap_enabled) {
    pass.effect = true;
  }
  if (pass.effect) {
    prev_pass.valid = false;
    return;
  }
  const bool same = prev_pass.valid && prev_pass.hash == pass.hash &&
                    prev_pass.count == pass.count && prev_pass.duration == pass.duration &&
                    prev_pass.kicks == pass.kicks;
  prev_pass = pass;
  prev_pass.valid = true;
  if (!same || pass.duration == 0) {
    return;
  }
  const Cycles d = pass.duration;
  Cycles bound = std::min({target, pass.stable_until, next_queue_time(), tc0.next_compare});
  // The kicks of the skipped passes keep pushing the watchdog's deadlines out.
  const Cycles wdt_period = (Cycles{1} << ((wdt.config & 0xF) + 3)) * 15625 / 2;
  if (pass.kicks == 0 || !wdt.running || wdt_period <= d) {
    bound = std::min(bound, wdt_next());
  }
  if (bound <= now + d) {
    return;
  }
  const Cycles n = (bound - 1 - now) / d;
  if (n == 0) {
    return;
  }
  if (pass.kicks > 0 && wdt.running) {
    if (log_reg_writes) {
      for (Cycles k = 0; k < n; ++k) {
        for (unsigned i = 0; i < pass.kicks; ++i) {
          reg_writes.push_back(Board::RegWrite{now + k * d + pass.kick_offset[i],
                                               reinterpret_cast<uintptr_t>(&WDT.CLEAR),
                                               WDT_CLEAR_KEY, 1});
        }
      }
    }
    const Cycles last_kick = now + (n - 1) * d + pass.kick_offset[pass.kicks - 1];
    const Cycles delta = last_kick - (wdt.timeout_at - wdt_period);
    wdt.timeout_at += delta;
    if (wdt.ew_at != kNever) {
      wdt.ew_at += delta;
    }
    wdt.clear_until += delta;
  }
  now += n * d;
  leaped += n * d;
  prev_pass.start = now - d;
  recompute_due();
}

}  // namespace detail
}  // namespace board_host
