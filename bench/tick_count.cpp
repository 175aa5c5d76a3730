// Instructions executed by the chip image's millisecond tick (TC0_Handler).
//
// How it counts: impacto.elf is loaded into an ARMv6-M instruction emulator (unicorn). RAM,
// flash and the peripheral space are plain memory; the tick's state is written into RAM at the
// symbols' addresses and PORT.IN is set for the level of INT1. The handler is entered at the
// address in the TC0 vector with LR pointing at a stop address, as if the core had taken the
// interrupt; every instruction from the handler's first one to its return, callees included,
// counts one. The hardware's exception entry and exit are not instructions and are not counted.
//
// Usage: tick_count [ELF...]   (default build/saml21/impacto.elf); one line per image and case.
#include <elf.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unicorn/unicorn.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "globals.h"

namespace {

constexpr uint32_t kTc0Vector = 16 + 17;
constexpr uint32_t kStop = 0x0001FFF0;  // inside flash, never reached by the image
constexpr uint32_t kStackTop = 0x20004000;

struct Image {
  std::vector<uint8_t> bytes;
  std::map<std::string, uint32_t> symbols;
};

bool load(const char* path, Image& img) {
  std::ifstream f(path, std::ios::binary);
  img.bytes.assign(std::istreambuf_iterator<char>(f), {});
  const auto& b = img.bytes;
  if (b.size() < sizeof(Elf32_Ehdr) || memcmp(b.data(), ELFMAG, SELFMAG) != 0) {
    return false;
  }
  Elf32_Ehdr eh;
  memcpy(&eh, b.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf32_Shdr sh;
    memcpy(&sh, b.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    if (sh.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf32_Shdr strtab;
    memcpy(&strtab, b.data() + eh.e_shoff + sh.sh_link * eh.e_shentsize, sizeof strtab);
    for (size_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      Elf32_Sym s;
      memcpy(&s, b.data() + sh.sh_offset + off, sizeof s);
      img.symbols[reinterpret_cast<const char*>(b.data() + strtab.sh_offset + s.st_name)] =
          s.st_value;
    }
  }
  return true;
}

// The tick's inputs: INT1's level and the state the handler reads.
struct Case {
  const char* name;
  bool int1;
  uint8_t cestado_int1;
  uint8_t cseguridad_on_int1;
  uint16_t cuentas_medida;  // fmedida = counts x 0.0039
  uint16_t iretardo;        // both detectors' running delay, against a configured 100
  float fvalor_inicial;     // fvalores[0] of both detectors
  uint8_t divisores;        // the 10 ms, 100 ms and 1 s dividers
  uint8_t cdebug;
  uint8_t cimpacto;       // both alarms raised
  uint16_t itemporizado;  // both holds
};

// Idle: INT1 low, no alarm, 1.0 g. Costliest: INT1 latching high, both detectors crossing
// their delay and raising a new peak, every divider rolling over, debug on. Holds ending: both
// alarms raised and ending in this tick's 100 ms step instead (cheaper: the detectors are idle).
const Case kCases[] = {
    {"idle", false, 0, 0, 256, 0, 0.0f, 0, 0, 0, 0},
    {"costliest", true, 0, 2, 2000, 100, 4.0f, 9, 1, 0, 0},
    {"holds-end", true, 0, 2, 2000, 0, 4.0f, 9, 1, 1, 1},
};

class Run {
 public:
  explicit Run(const Image& img) : img_(img) {}
  ~Run() {
    if (uc_ != nullptr) {
      uc_close(uc_);
    }
  }

  // Instructions from the vector to the return, or -1 on an emulation fault.
  long count(const Case& c) {
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) !=
        UC_ERR_OK) {
      return -1;
    }
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
    uc_mem_map(uc_, 0, 128 * 1024, UC_PROT_ALL);
    uc_mem_map(uc_, 0x20000000, 16 * 1024, UC_PROT_ALL);
    for (uint64_t base : {0x40000000ull, 0x41000000ull, 0x42000000ull, 0x43000000ull}) {
      uc_mem_map(uc_, base, 0x10000, UC_PROT_READ | UC_PROT_WRITE);
    }
    load_segments();

    const stconfig_impacto cfg = {3, 1, 3.0f, 100, 10, 0, 1, 5.0f, 100, 10, 0};
    put("config_impacto", cfg);
    put8("cestado_int1", c.cestado_int1);
    put8("cseguridad_on_int1", c.cseguridad_on_int1);
    put8("cseguridad_off_int1", 0);
    put("fmedida", static_cast<float>(c.cuentas_medida * 0.0039));
    for (const char* d : {"grave", "leve"}) {
      put16((std::string("iretardo_impacto_") + d).c_str(), c.iretardo);
      put16((std::string("itemporizado_impacto_") + d).c_str(), c.itemporizado);
      put8((std::string("cimpacto_") + d).c_str(), c.cimpacto);
      const float v[3] = {c.fvalor_inicial, c.fvalor_inicial, 0.0f};
      put((std::string("fvalores_") + d).c_str(), v);
    }
    for (const char* d : {"cacciones_cada_10ms", "cacciones_cada_100ms", "cacciones_cada_1s"}) {
      put8(d, c.divisores);
    }
    put8("cdebug", c.cdebug);
    put8("cmensaje_debug", 0);
    put8("ctimeout_acelerometro", 5);
    const uint32_t in = c.int1 ? 0xFFFFFFFFu : 0;
    uc_mem_write(uc_, sym("PORT") + 0x20, &in, sizeof in);

    uint32_t entry = 0;
    uc_mem_read(uc_, sym("__vectors") + 4 * kTc0Vector, &entry, sizeof entry);
    uint32_t sp = kStackTop - 64;
    uint32_t lr = kStop | 1u;
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    long n = 0;
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Run::on_code), &n, 1, 0);
    if (uc_emu_start(uc_, entry, kStop, 0, 100000) != UC_ERR_OK) {
      return -1;
    }
    uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    return pc == kStop ? n : -1;
  }

 private:
  static void on_code(uc_engine*, uint64_t, uint32_t, void* n) { ++*static_cast<long*>(n); }

  void load_segments() {
    Elf32_Ehdr eh;
    memcpy(&eh, img_.bytes.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Elf32_Phdr ph;
      memcpy(&ph, img_.bytes.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
      if (ph.p_type == PT_LOAD && ph.p_filesz > 0) {
        // At the load address (flash) and, for .data, where start-up copies it.
        uc_mem_write(uc_, ph.p_paddr, img_.bytes.data() + ph.p_offset, ph.p_filesz);
        uc_mem_write(uc_, ph.p_vaddr, img_.bytes.data() + ph.p_offset, ph.p_filesz);
      }
    }
  }

  uint32_t sym(const char* name) const {
    const auto it = img_.symbols.find(name);
    if (it == img_.symbols.end()) {
      fprintf(stderr, "tick_count: no symbol %s\n", name);
      return 0;
    }
    return it->second;
  }
  template <typename T>
  void put(const char* name, const T& v) {
    uc_mem_write(uc_, sym(name), &v, sizeof v);
  }
  void put8(const char* name, uint8_t v) { put(name, v); }
  void put16(const char* name, uint16_t v) { put(name, v); }

  const Image& img_;
  uc_engine* uc_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> paths(argv + 1, argv + argc);
  if (paths.empty()) {
    paths.push_back("build/saml21/impacto.elf");
  }
  int status = 0;
  for (const char* path : paths) {
    Image img;
    if (!load(path, img)) {
      fprintf(stderr, "tick_count: cannot read %s\n", path);
      return 2;
    }
    for (const Case& c : kCases) {
      const long n = Run(img).count(c);
      printf("%-40s %-10s %ld instructions\n", path, c.name, n);
      status |= n < 0 ? 1 : 0;
    }
  }
  return status;
}
