// Real-time pacing of the PC board: virtual time held to the wall clock.
#pragma once

#include <stdint.h>

#include "saml21_model/cycles.h"

namespace board_host {
namespace detail {

class Pacer {
 public:
  bool on() const { return on_; }
  // On or off from virtual time `now`.
  void set(bool on, Cycles now);
  // Sleeps until the wall clock has caught up with virtual time `now`.
  void wait_for(Cycles now) const;

 private:
  bool on_ = false;
  Cycles virtual_start_ = 0;
  uint64_t wall_start_ns_ = 0;
};

}  // namespace detail
}  // namespace board_host
