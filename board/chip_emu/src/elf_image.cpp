/*
 * Parses a 32-bit little-endian ARM ELF file into an ElfImage and answers lookups on the result.
 * read_elf takes the whole file into memory, then walks program headers, section headers, notes
 * and symbol tables through one Reader, whose ok flag gathers out-of-range reads from all these
 * passes. The caller's image is replaced only after every pass has succeeded, so a failed read
 * leaves it as it was. The lookups and image_identity work on the filled image alone, and
 * identify_image chains reading and naming.
 */
#include "elf_image.h"

#include "chip_emu/chip.h"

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
constexpr uint32_t kNote = 7;    // SHT_NOTE
constexpr uint32_t kNoteGnuBuildId = 3;
constexpr uint32_t kAlloc = 2;  // SHF_ALLOC
constexpr uint8_t kFunc = 2;    // STT_FUNC
constexpr uint8_t kObject = 1;  // STT_OBJECT
constexpr uint8_t kNoType = 0;  // linker script symbols

// Little-endian access to bytes it does not own. A read past the end gives 0 and clears ok, which
// is never set again here, so a caller may do several reads and test once.
struct Reader {
  const std::vector<uint8_t>& b;
  bool ok = true;
  uint32_t u32(size_t at) {
    if (at + 4 > b.size()) {
      ok = false;
      return 0;
    }
    // The top byte is widened to unsigned before its shift, since 0x80 or more shifted by 24 would
    // not fit an int.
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
    // Reaching the end of the file without a terminating zero counts as damage; the characters so
    // far are still returned.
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

// Bit 0 of a symbol's address is the Thumb flag, not part of the location, so it is masked: a
// function recorded at 0x1001 with size 0x20 yields "+0x12" for 0x1012. A symbol of size 0 covers
// one byte. As the symbols are sorted, the last match is the one that starts nearest to the
// address.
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
  // 52 bytes is the size of the ELF32 header, so the fixed header fields below are in range. The
  // magic is split into two literals because the E would otherwise be read as a further hex digit
  // of \x7f.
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
    // Segments with no bytes in the file, such as zero-initialised RAM, have nothing to load.
    if (r.u32(p) != kLoad || r.u32(p + 16) == 0) {
      continue;
    }
    const uint32_t offset = r.u32(p + 4);
    // The physical address is where the bytes are stored: initialised data lies in flash there,
    // although it runs from RAM.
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
      // Only sections that take up memory in the target are kept; debug and string sections are
      // left out.
      if ((s.flags & kAlloc) != 0) {
        img.sections.push_back({r.str(sh[shstrndx].offset + s.name), s.addr, s.size});
      }
    }
  }
  for (const Sh& s : sh) {
    // Notes: name size, descriptor size, type, then the name and the descriptor, each padded
    // to 4 bytes.
    for (uint32_t at = s.offset; s.type == kNote && r.ok && at + 12 <= s.offset + s.size;) {
      const uint32_t namesz = r.u32(at);
      const uint32_t descsz = r.u32(at + 4);
      const size_t name_at = size_t{at} + 12;
      // Rounding up to 4 places the descriptor: for a note at 0 with a 4-byte name and a 20-byte
      // descriptor, the name is at 12, the descriptor at 16 and the next note at 36.
      const size_t desc_at = name_at + ((size_t{namesz} + 3) & ~size_t{3});
      // This bound has to come before the name comparison and the copy, which index the file bytes
      // directly.
      if (desc_at + descsz > b.size()) {
        r.ok = false;
        break;
      }
      if (r.u32(at + 8) == kNoteGnuBuildId && namesz == 4 && memcmp(&b[name_at], "GNU", 4) == 0) {
        img.build_id.assign(b.begin() + static_cast<ptrdiff_t>(desc_at),
                            b.begin() + static_cast<ptrdiff_t>(desc_at + descsz));
      }
      at = static_cast<uint32_t>(desc_at + ((size_t{descsz} + 3) & ~size_t{3}));
    }
  }
  for (const Sh& s : sh) {
    // A symbol table's link names the section with its strings. An entry size below 16 is refused,
    // as a size of 0 would keep the loop below in place for ever.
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
  // describe() relies on this order to prefer the nearest symbol.
  std::sort(
      img.symbols.begin(), img.symbols.end(),
      [](const ElfImage::Symbol& a, const ElfImage::Symbol& b2) { return a.address < b2.address; });
  *out = std::move(img);
  return true;
}

// The build id wins when there is one. Otherwise each segment's address is hashed, low byte first,
// ahead of its bytes, so the same bytes at another address, or the segments in another order, give
// another identity. The hash is printed high byte first, as the number is usually written.
std::string image_identity(const ElfImage& img) {
  auto hex = [](const uint8_t* p, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
      snprintf(two, sizeof two, "%02x", p[i]);
      out += two;
    }
    return out;
  };
  if (!img.build_id.empty()) {
    return "build id " + hex(img.build_id.data(), img.build_id.size());
  }
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&h](uint8_t byte) {
    h ^= byte;
    h *= 0x100000001b3ull;
  };
  for (const ElfImage::Segment& seg : img.segments) {
    for (int i = 0; i < 4; ++i) {
      add(static_cast<uint8_t>(seg.address >> (8 * i)));
    }
    for (uint8_t byte : seg.bytes) {
      add(byte);
    }
  }
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(h >> (56 - 8 * i));
  }
  return "FNV-1a 64 of its loadable bytes " + hex(bytes, 8);
}

bool identify_image(const std::string& elf_path, std::string* identity, std::string* error) {
  ElfImage img;
  if (!read_elf(elf_path, &img, error)) {
    return false;
  }
  *identity = image_identity(img);
  return true;
}

}  // namespace chip_emu
