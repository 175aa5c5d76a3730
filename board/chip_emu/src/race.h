// The race the interrupt jitter is there to show: a read-modify-write of the interrupted code
// that a handler's writes fall into. The code read a location, a handler interrupted it and
// wrote that location (the value read is stale now) and another or the same one, and the code,
// back within a few instructions, stored to one the handler wrote: the handler's value is lost
// on the strength of a stale read. Under an interrupt lock the handler cannot come in between,
// so a find means a missing lock.
#pragma once

#include <stdint.h>

#include <array>
#include <vector>

#include "m0plus/core.h"

namespace chip_emu {

struct Impl;

class RaceWatch final : public m0plus::RamWatch {
 public:
  explicit RaceWatch(Impl& chip) : chip_(chip) {}
  // The context at this depth of nesting (0: thread) is interrupted, or resumes.
  void interrupted(size_t depth);
  void resumed(size_t depth);
  void ram_access(uint32_t address, unsigned size, bool write, uint32_t pc) override;

 private:
  // Instructions between the code's read and the interrupt, and between the return and the
  // store, for the two to count as one read-modify-write.
  static constexpr uint64_t kWindow = 8;
  static constexpr size_t kDepths = 8;
  struct Access {
    uint32_t address = 0;
    unsigned size = 0;
    uint32_t pc = 0;
    uint64_t at = 0;  // instructions retired
    unsigned exc = 0;
  };
  struct Level {
    std::array<Access, 4> loads{};  // the latest, as a ring
    unsigned next = 0;
    bool interrupted = false;    // with reads just before
    std::vector<Access> reads;   // those reads
    std::vector<Access> writes;  // of the handlers since
    uint64_t armed_until = 0;    // back from the interrupt: stores are checked up to here
  };
  std::array<Level, kDepths> levels_{};
  Impl& chip_;
};

}  // namespace chip_emu
