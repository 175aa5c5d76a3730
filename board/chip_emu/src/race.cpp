/*
 * Reports a store that overwrites a handler's fresh value after a stale read. Each nesting depth
 * has its own Level: ram_access() records its latest loads, interrupted() keeps the recent ones,
 * and stores made at deeper levels are added to the interrupted levels below them. resumed() then
 * opens a short window in which the level's own stores are checked against those writes. Distances
 * are counted in retired instructions, and interrupted() and resumed() have to be called with the
 * same depth.
 */
#include "race.h"

#include <algorithm>

#include "impl.h"

namespace chip_emu {

namespace {

// The ranges are half-open: 4 bytes at 0x100 overlap a byte at 0x103, but not one at 0x104.
bool overlap(uint32_t a, unsigned an, uint32_t b, unsigned bn) {
  return a < b + bn && b < a + an;
}

}  // namespace

void RaceWatch::interrupted(size_t depth) {
  if (depth >= kDepths) {
    return;
  }
  Level& l = levels_[depth];
  const uint64_t now = chip_.m0->retired;
  l.writes.clear();
  l.reads.clear();
  for (const Access& a : l.loads) {
    // Size 0 marks a ring slot that was never filled.
    if (a.size != 0 && now - a.at <= kWindow) {
      l.reads.push_back(a);
    }
  }
  l.interrupted = !l.reads.empty();
}

void RaceWatch::resumed(size_t depth) {
  if (depth >= kDepths) {
    return;
  }
  Level& l = levels_[depth];
  // 0 means not armed. With 100 instructions retired, stores are checked up to 108.
  l.armed_until = l.interrupted && !l.writes.empty() ? chip_.m0->retired + kWindow : 0;
  l.interrupted = false;
}

void RaceWatch::ram_access(uint32_t address, unsigned size, bool write, uint32_t pc) {
  // Contexts nested deeper than the table share its last level.
  const size_t depth = std::min(chip_.active.size(), kDepths - 1);
  const uint64_t now = chip_.m0->retired;
  Level& here = levels_[depth];
  if (!write) {
    here.loads[here.next] = {address, size, pc, now, 0};
    here.next = (here.next + 1) % here.loads.size();
    return;
  }
  const unsigned exc = chip_.active.empty() ? 0 : chip_.active.back().exc;
  for (size_t d = 0; d < depth; ++d) {
    Level& l = levels_[d];
    // The cap of 64 bounds the memory that a long handler can take.
    if (l.interrupted && l.writes.size() < 64) {
      l.writes.push_back({address, size, pc, now, exc});
    }
  }
  if (here.armed_until == 0) {
    return;
  }
  if (now > here.armed_until) {
    here.armed_until = 0;
    return;
  }
  const Access* lost = nullptr;
  for (const Access& w : here.writes) {
    lost = lost == nullptr && overlap(address, size, w.address, w.size) ? &w : lost;
  }
  if (lost == nullptr) {
    return;
  }
  // Overwriting a handler's write is not enough: the handler must also have written something the
  // code had read before.
  for (const Access& r : here.reads) {
    for (const Access& w : here.writes) {
      if (!overlap(r.address, r.size, w.address, w.size)) {
        continue;
      }
      // Disarmed before reporting, so one interruption gives at most one report.
      here.armed_until = 0;
      chip_.fail_at("lost update: the code at " + chip_.describe(pc) + " stored to " +
                        chip_.describe(address) + " over what the " + exception_name(lost->exc) +
                        " handler (" + chip_.describe(lost->pc) +
                        ") had written there while it interrupted that code, which had read " +
                        chip_.describe(r.address) + " at " + chip_.describe(r.pc) +
                        " just before and the handler wrote it too: an interrupt lock is missing "
                        "around the read-modify-write",
                    address);
      return;
    }
  }
}

}  // namespace chip_emu
