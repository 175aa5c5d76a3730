// What the board adds around the chip: its crystal, a bootloader below the image, and images
// that handle their own faults.
#include "crystal.h"
#include "units.h"

namespace chip_emu {

void Emulator::set_crystal_start(Cycles delay) {
  impl_->crystal_start = delay;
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
  uint32_t image_start = kFlashSize;
  for (const ElfImage::Segment& s : c.elf.segments) {
    if (s.address < kFlashSize) {
      image_start = std::min(image_start, s.address);
    }
  }
  for (const ElfImage::Segment& s : boot.segments) {
    if (s.address + s.bytes.size() > image_start) {
      *error = elf_path + ": a segment of " + std::to_string(s.bytes.size()) + " bytes at " +
               std::to_string(s.address) + " reaches into the image, which starts at " +
               std::to_string(image_start);
      return false;
    }
    std::copy(s.bytes.begin(), s.bytes.end(), c.flash_image.begin() + s.address);
  }
  return true;
}

}  // namespace chip_emu
