#include "elf_image.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace chip_emu {

namespace {

constexpr uint16_t kMachineArm = 40;
constexpr uint32_t kLoad = 1;    // PT_LOAD
constexpr uint32_t kSymtab = 2;  // SHT_SYMTAB
constexpr uint32_t kAlloc = 2;   // SHF_ALLOC
constexpr uint8_t kFunc = 2;     // STT_FUNC
constexpr uint8_t kObject = 1;   // STT_OBJECT
constexpr uint8_t kNoType = 0;   // linker script symbols

struct Reader {
  const std::vector<uint8_t>& b;
  bool ok = true;
  uint32_t u32(size_t at) {
    if (at + 4 > b.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
           (static_cast<uint32_t>(b[at + 3]) << 24);
  }
  uint16_t u16(size_t at) {
    if (at + 2 > b.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
  }
  std::string str(size_t at) {
    std::string s;
    while (at < b.size() && b[at] != 0) {
      s.push_back(static_cast<char>(b[at++]));
    }
    if (at >= b.size()) {
      ok = false;
    }
    return s;
  }
};

}  // namespace

const ElfImage::Symbol* ElfImage::find(const std::string& name) const {
  for (const Symbol& s : symbols) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

const ElfImage::Section* ElfImage::section(const std::string& name) const {
  for (const Section& s : sections) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

std::string ElfImage::describe(uint32_t address) const {
  const Symbol* best = nullptr;
  for (const Symbol& s : symbols) {
    const uint32_t start = s.address & ~1u;
    if (start <= address && address < start + std::max<uint32_t>(s.size, 1)) {
      best = &s;
    }
  }
  if (best == nullptr) {
    return "";
  }
  char off[16];
  snprintf(off, sizeof off, "+0x%x", address - (best->address & ~1u));
  return best->name + off;
}

bool read_elf(const std::string& path, ElfImage* out, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = "cannot read " + path;
    return false;
  }
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
  Reader r{b};
  if (b.size() < 52 || memcmp(b.data(),
                              "\x7f"
                              "ELF",
                              4) != 0) {
    *error = path + " is no ELF file";
    return false;
  }
  if (b[4] != 1 || b[5] != 1 || r.u16(18) != kMachineArm) {
    *error = path + " is no 32-bit little-endian ARM image";
    return false;
  }
  ElfImage img;
  img.entry = r.u32(24);
  const uint32_t phoff = r.u32(28);
  const uint32_t shoff = r.u32(32);
  const uint16_t phentsize = r.u16(42);
  const uint16_t phnum = r.u16(44);
  const uint16_t shentsize = r.u16(46);
  const uint16_t shnum = r.u16(48);
  const uint16_t shstrndx = r.u16(50);
  for (uint16_t i = 0; i < phnum && r.ok; ++i) {
    const size_t p = phoff + size_t{i} * phentsize;
    if (r.u32(p) != kLoad || r.u32(p + 16) == 0) {
      continue;
    }
    const uint32_t offset = r.u32(p + 4);
    const uint32_t paddr = r.u32(p + 12);
    const uint32_t filesz = r.u32(p + 16);
    if (size_t{offset} + filesz > b.size()) {
      r.ok = false;
      break;
    }
    img.segments.push_back(
        {paddr, std::vector<uint8_t>(b.begin() + offset, b.begin() + offset + filesz)});
  }
  struct Sh {
    uint32_t name, type, flags, addr, offset, size, link, entsize;
  };
  std::vector<Sh> sh;
  for (uint16_t i = 0; i < shnum && r.ok; ++i) {
    const size_t p = shoff + size_t{i} * shentsize;
    sh.push_back({r.u32(p), r.u32(p + 4), r.u32(p + 8), r.u32(p + 12), r.u32(p + 16), r.u32(p + 20),
                  r.u32(p + 24), r.u32(p + 36)});
  }
  if (r.ok && shstrndx < sh.size()) {
    for (const Sh& s : sh) {
      if ((s.flags & kAlloc) != 0) {
        img.sections.push_back({r.str(sh[shstrndx].offset + s.name), s.addr, s.size});
      }
    }
  }
  for (const Sh& s : sh) {
    if (!r.ok || s.type != kSymtab || s.link >= sh.size() || s.entsize < 16) {
      continue;
    }
    const Sh& strtab = sh[s.link];
    for (uint32_t at = s.offset; at + 16 <= s.offset + s.size && r.ok; at += s.entsize) {
      const uint8_t type = b[at + 12] & 0xF;
      if (type != kFunc && type != kObject && type != kNoType) {
        continue;
      }
      std::string name = r.str(strtab.offset + r.u32(at));
      if (name.empty() || name[0] == '$') {
        continue;  // mapping symbols mark code and data, they name nothing
      }
      img.symbols.push_back({r.u32(at + 4), r.u32(at + 8), type == kFunc, std::move(name)});
    }
  }
  if (!r.ok) {
    *error = path + " is truncated or damaged";
    return false;
  }
  std::sort(
      img.symbols.begin(), img.symbols.end(),
      [](const ElfImage::Symbol& a, const ElfImage::Symbol& b2) { return a.address < b2.address; });
  *out = std::move(img);
  return true;
}

}  // namespace chip_emu
