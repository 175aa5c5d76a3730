// The parts of an ARM ELF image the emulator needs: loadable bytes, symbols, sections.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace chip_emu {

struct ElfImage {
  struct Segment {
    uint32_t address;  // load (physical) address
    std::vector<uint8_t> bytes;
  };
  struct Symbol {
    uint32_t address;
    uint32_t size;
    bool function;
    std::string name;
  };
  struct Section {
    std::string name;
    uint32_t address;
    uint32_t size;
  };
  uint32_t entry = 0;
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;  // sorted by address
  std::vector<Section> sections;
  std::vector<uint8_t> build_id;  // the GNU build-id note's bytes, empty when it has none

  const Symbol* find(const std::string& name) const;
  const Section* section(const std::string& name) const;
  // "name+0x12" for an address inside a function or object, else "".
  std::string describe(uint32_t address) const;
};

// False with the reason for anything that is not a 32-bit little-endian ARM executable.
bool read_elf(const std::string& path, ElfImage* out, std::string* error);

// What tells one image from another: "build id <hex>" from its GNU build-id note, or, for an
// image linked without one, "FNV-1a 64 of its loadable bytes <hex>" (addresses and bytes).
std::string image_identity(const ElfImage& img);

}  // namespace chip_emu
