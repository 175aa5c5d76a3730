// What the board adds around the chip: its crystal, a bootloader below the image (or, without
// one, the start it would give), and images that handle their own faults.
#include <algorithm>

#include "impl.h"

namespace chip_emu {

namespace {

// An image's lowest flash address, where its vector table lies; the flash size for none.
uint32_t image_start(const ElfImage& elf) {
  uint32_t start = kFlashSize;
  for (const ElfImage::Segment& s : elf.segments) {
    if (s.address < kFlashSize) {
      start = std::min(start, s.address);
    }
  }
  return start;
}

}  // namespace

// The chip takes its stack pointer and first instruction from address 0. An image linked above
// a bootloader and loaded without one (the flash below it erased) starts as such a bootloader
// would start it: through the image's own table, with VTOR pointing at it.
uint32_t Impl::reset_vectors() const {
  const uint32_t start = image_start(elf);
  if (start == 0 || start >= kFlashSize) {
    return 0;
  }
  const bool erased = std::all_of(flash_image.begin(), flash_image.begin() + 8,
                                  [](uint8_t b) { return b == 0xFF; });
  return erased ? start : 0;
}

void Emulator::set_crystal_start(Cycles delay) {
  impl_->hw.osc32kctrl.set_crystal_start(delay);
}

void Emulator::deliver_faults(bool on) {
  impl_->faults_to_image = on;
}

bool Emulator::load_bootloader(const std::string& elf_path, std::string* error) {
  Impl& c = *impl_;
  ElfImage boot;
  if (!c.loaded || !read_elf(elf_path, &boot, error)) {
    if (!c.loaded) {
      *error = "load the image before its bootloader";
    }
    return false;
  }
  // The image's vector table is its lowest address: the bootloader must stay below it.
  const uint32_t start = image_start(c.elf);
  for (const ElfImage::Segment& s : boot.segments) {
    if (s.address + s.bytes.size() > start) {
      *error = elf_path + ": a segment of " + std::to_string(s.bytes.size()) + " bytes at " +
               std::to_string(s.address) + " reaches into the image, which starts at " +
               std::to_string(start);
      return false;
    }
    std::copy(s.bytes.begin(), s.bytes.end(), c.flash_image.begin() + s.address);
  }
  return true;
}

}  // namespace chip_emu
