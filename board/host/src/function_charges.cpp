// The firmware's own computation on the PC board: the firmware module is compiled with calls at
// the entry and exit of each of its functions (-finstrument-functions); each return charges the
// CPU cycles the chip image spends in the same function's own code (the generated table, by
// function_key). At the return rather than the entry: setup() and loop() hold most of the
// image's code inlined, and most of it runs after what they call first (the pins set before
// the blank-memory check, the FIFO read before the averaging and the root). The module's
// symbols are read from its file once, and each function's address is looked up in a table
// kept by its offset into the module.
#include <dlfcn.h>
#include <elf.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include "board_host/image_cycles.h"
#include "machine.h"

namespace board_host {
namespace detail {

namespace {

// Offset into the module -> cycles, for every function of the module the image has a cost for.
std::unordered_map<uintptr_t, Cycles> read_costs(const std::string& path) {
  std::unordered_map<uintptr_t, Cycles> costs;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return costs;
  }
  std::vector<char> file;
  char buf[65536];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    file.insert(file.end(), buf, buf + n);
  }
  fclose(f);
  Elf64_Ehdr eh{};
  if (file.size() < sizeof eh) {
    return costs;
  }
  memcpy(&eh, file.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > file.size()) {
    return costs;
  }
  auto section = [&](unsigned i) {
    Elf64_Shdr sh{};
    memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    if (sym.sh_type != SHT_SYMTAB || sym.sh_link >= eh.e_shnum ||
        sym.sh_offset + sym.sh_size > file.size()) {
      continue;
    }
    const Elf64_Shdr str = section(sym.sh_link);
    if (str.sh_offset + str.sh_size > file.size()) {
      continue;
    }
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sym.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym s{};
      memcpy(&s, file.data() + sym.sh_offset + off, sizeof s);
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= str.sh_size) {
        continue;
      }
      const char* name = file.data() + str.sh_offset + s.st_name;
      if (memchr(name, '\0', str.sh_size - s.st_name) == nullptr) {
        continue;
      }
      const Cycles c = image_cycles(function_key(name));
      if (c > 0) {
        costs[s.st_value] = c;
      }
    }
  }
  return costs;
}

struct Charges {
  std::string path;
  std::unordered_map<uintptr_t, Cycles> by_offset;
  uintptr_t base = 0;
};
Charges charges;

}  // namespace

namespace cost {

Cycles pin_mode() {
  static const Cycles c = image_cycles("pinMode");
  return c;
}

Cycles digital_write() {
  static const Cycles c = image_cycles("digitalWrite");
  return c;
}

}  // namespace cost

void Machine::bind_function_costs() {
  if (charges.path != firmware_path) {
    charges.path = firmware_path;
    charges.by_offset = read_costs(firmware_path);
  }
  Dl_info info{};
  charges.base = fw_setup != nullptr && dladdr(reinterpret_cast<void*>(fw_setup), &info) != 0
                     ? reinterpret_cast<uintptr_t>(info.dli_fbase)
                     : 0;
}

void Machine::charge_function(const void* fn) {
  if (in_dlopen || !on_cpu_thread || charges.base == 0) {
    return;  // the constructors' time is in the start-up time
  }
  const auto it = charges.by_offset.find(reinterpret_cast<uintptr_t>(fn) - charges.base);
  if (it != charges.by_offset.end()) {
    step(it->second);
  }
}

}  // namespace detail
}  // namespace board_host

extern "C" {
// Called by the instrumented firmware module; a function's cost falls due as it returns.
void __cyg_profile_func_enter(void* fn, void* call_site) __attribute__((no_instrument_function));
void __cyg_profile_func_exit(void* fn, void* call_site) __attribute__((no_instrument_function));

void __cyg_profile_func_enter(void* /*fn*/, void* /*call_site*/) {}

void __cyg_profile_func_exit(void* fn, void* /*call_site*/) {
  board_host::detail::machine().charge_function(fn);
}
}
