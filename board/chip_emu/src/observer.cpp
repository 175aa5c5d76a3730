// The block observer: a second block hook on the CPU, after the one that counts the cycles, so
// that a profiler sees each block with its cost already added. A block that the counting hook
// stops (an interrupt is due) is seen when it runs.
#include "chip_emu/chip.h"
#include "impl.h"

namespace chip_emu {

namespace {

struct Observer {
  Impl* chip;
  Emulator::BlockObserver fn;
};

void hook_observed_block(uc_engine*, uint64_t address, uint32_t, void* user) {
  const Observer& o = *static_cast<const Observer*>(user);
  // The block's cycles are charged as it runs: the count it will have reached.
  const Impl& c = *o.chip;
  o.fn(static_cast<uint32_t>(address), c.cpu_cycles + (c.block_total - c.block_charged),
       static_cast<unsigned>(o.chip->active.size()));
}

}  // namespace

void Emulator::observe_blocks(BlockObserver fn) {
  Impl& c = *impl_;
  if (c.m0) {
    c.m0_observer = std::move(fn);  // an instruction is a block
    return;
  }
  if (c.uc == nullptr) {
    return;
  }
  auto o = std::make_shared<Observer>(Observer{&c, std::move(fn)});
  uc_hook h;
  uc_hook_add(c.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_observed_block), o.get(), 1, 0);
  c.mapped.push_back(o);  // lives as long as this CPU
}

}  // namespace chip_emu
