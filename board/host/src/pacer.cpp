/*
 * Anchors a virtual time to a steady-clock reading in set; wait_for turns the cycles since that
 * anchor into nanoseconds and sleeps only if the wall clock is behind.
 */
#include "pacer.h"

#include <chrono>
#include <thread>

namespace board_host {
namespace detail {

namespace {

uint64_t wall_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

void Pacer::set(bool on, Cycles now) {
  on_ = on;
  virtual_start_ = now;
  wall_start_ns_ = wall_ns();
}

void Pacer::wait_for(Cycles now) const {
  // Counted from the anchor, so rounding never accumulates; 8000 cycles at 8 MHz give 1000000 ns.
  const uint64_t due_ns = wall_start_ns_ + (now - virtual_start_) * 1000000000ull / kCpuHz;
  const uint64_t wall = wall_ns();
  if (due_ns > wall) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(due_ns - wall));
  }
}

}  // namespace detail
}  // namespace board_host
