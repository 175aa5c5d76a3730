#include "fuzz_board.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "board/board.h"
#include "board/flash.h"
#include "board/interrupt_lock.h"
#include "board/registers.h"

// ---- what the firmware binds to

Uart Serial1;
TwoWire Wire;

namespace {

constexpr uint32_t kAreaSize = 1280;
// The firmware sees device addresses built from these bases, not host pointers, which would not
// fit in 32 bits.
constexpr uint32_t kFlashBase = 0x0001F000;  // the primary area; the copy opens the RWW section
constexpr uint32_t kPageSize = 64;
constexpr uint32_t kRowSize = 256;

struct State {
  uint32_t now_ms = 0;
  uint32_t pins[32] = {};
  uint8_t page_buffer[kPageSize];
  uint32_t page_address = 0;
  uint8_t nvm_inten = 0;    // NVMCTRL's enabled interrupts (INTENSET / INTENCLR)
  unsigned lock_depth = 0;  // nested interrupt locks
};

State state;
std::string output;

void* handle = nullptr;
void (*fw_loop)() = nullptr;
void (*fw_nvmctrl_handler)() = nullptr;
bool in_nvmctrl_handler = false;

// Commands end at once here, so READY is always high: while its interrupt is enabled the
// handler runs, as the chip would enter it again and again, until it disables the interrupt.
// Taken where the chip could take it: outside every lock, never inside the handler itself.
void take_nvmctrl_interrupt() {
  if (fw_nvmctrl_handler == nullptr || in_nvmctrl_handler || state.lock_depth != 0) {
    return;
  }
  for (unsigned entries = 0; (state.nvm_inten & board::NVMCTRL_INTFLAG_READY) != 0; ++entries) {
    if (entries == 10000) {
      fprintf(stderr, "fuzz_board: NVMCTRL's READY interrupt never disabled by its handler\n");
      abort();
    }
    in_nvmctrl_handler = true;
    fw_nvmctrl_handler();
    in_nvmctrl_handler = false;
  }
}
uint8_t* areas[2] = {nullptr, nullptr};

// A saved range of memory.
struct Saved {
  uint8_t* at;
  std::vector<uint8_t> bytes;
};
std::vector<Saved> saved;

// The firmware's globals carry the sanitizer's poisoned red zones between them: copy them unseen
// by it (neither instrumented loads nor a memcpy that it would check), and uncounted by the
// coverage (it is the same every time).
__attribute__((no_sanitize("address", "coverage"))) void raw_copy(uint8_t* to, const uint8_t* from,
                                                                  size_t n) {
#if defined(__x86_64__)
  // The instruction advances both pointers and counts n down, hence the read-write operands; the
  // memory clobber stops the compiler from keeping globals in registers across the copy.
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
#else
  volatile uint8_t* d = to;
  const volatile uint8_t* s = from;
  for (size_t i = 0; i < n; ++i) {
    d[i] = s[i];
  }
#endif
}

void save(void* at, size_t n) {
  Saved s{static_cast<uint8_t*>(at), std::vector<uint8_t>(n)};
  raw_copy(s.bytes.data(), s.at, n);
  saved.push_back(std::move(s));
}

// .data and .bss of the loaded firmware, from its section headers.
void save_firmware_sections(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
  if (file.size() < sizeof(Elf64_Ehdr)) {
    fprintf(stderr, "fuzz_board: cannot read %s\n", path.c_str());
    abort();
  }
  Elf64_Ehdr eh;
  memcpy(&eh, file.data(), sizeof eh);
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  memcpy(sh.data(), file.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
  const char* names = file.data() + sh[eh.e_shstrndx].sh_offset;
  // Section addresses in the file are relative to the load address, so l_addr must be added to
  // reach the variables in memory.
  link_map* map = nullptr;
  dlinfo(handle, RTLD_DI_LINKMAP, &map);
  size_t found = 0;
  for (const Elf64_Shdr& s : sh) {
    const std::string name = names + s.sh_name;
    if (name == ".data" || name == ".bss") {
      save(reinterpret_cast<void*>(map->l_addr + s.sh_addr), s.sh_size);
      ++found;
    }
  }
  // Without these sections restore() would leave the firmware's variables as the previous run left
  // them.
  if (found == 0) {
    fprintf(stderr, "fuzz_board: no .data or .bss in %s\n", path.c_str());
    abort();
  }
}

bool in_area(const volatile void* p, uint32_t* address) {
  // As integers: one unsigned comparison per area, for every word of a save.
  const uintptr_t q = reinterpret_cast<uintptr_t>(p);
  for (uint32_t i = 0; i < 2; ++i) {
    // A pointer below the area wraps to a huge offset and fails the same comparison as one past
    // its end. A pointer 0x100 into the primary area gives 0x1F100.
    const uintptr_t offset = q - reinterpret_cast<uintptr_t>(areas[i]);
    if (areas[i] != nullptr && offset < kAreaSize) {
      *address = (i == 0 ? kFlashBase : board::NVMCTRL_RWW_BASE) + static_cast<uint32_t>(offset);
      return true;
    }
  }
  return false;
}

// The inverse of in_area(). An address below its base wraps to a large offset, so it too yields
// null, and the callers then do nothing.
uint8_t* area_byte(uint32_t address) {
  const bool copy = board::nvmctrl_in_rww(address);
  const uint32_t offset = address - (copy ? board::NVMCTRL_RWW_BASE : kFlashBase);
  uint8_t* a = areas[copy ? 1 : 0];
  return a == nullptr || offset >= kAreaSize ? nullptr : a + offset;
}

void nvm_command(uint16_t value) {
  if ((value & 0xFF00) != board::NVMCTRL_CTRLA_CMDEX_KEY) {
    return;
  }
  const uint16_t cmd = value & 0x7F;
  if (cmd == board::NVMCTRL_CMD_PBC) {
    memset(state.page_buffer, 0xFF, sizeof state.page_buffer);
  } else if (cmd == board::NVMCTRL_CMD_ER || cmd == board::NVMCTRL_CMD_RWWEEER) {
    // ADDR counts 16-bit words, so it is doubled and then rounded down to a row: 0xF8A0 gives
    // 0x1F140, in the row at 0x1F100.
    uint8_t* row = area_byte((NVMCTRL.ADDR.raw * 2) & ~(kRowSize - 1));
    if (row != nullptr) {
      memset(row, 0xFF, kRowSize);
    }
  } else if (cmd == board::NVMCTRL_CMD_WP || cmd == board::NVMCTRL_CMD_RWWEEWP) {
    // The target page is that of the last word stored, not ADDR, so the words must be loaded
    // before the write command.
    uint8_t* page = area_byte(state.page_address & ~(kPageSize - 1));
    if (page != nullptr) {
      // Programming only clears bits; a word at a time, as this runs for every page of a save.
      for (uint32_t i = 0; i < kPageSize; i += 8) {
        // A cell of 0x0F programmed with 0x3C ends as 0x0C; the row has to be erased first for the
        // loaded value to arrive unchanged.
        uint64_t cell = 0;
        uint64_t loaded = 0;
        memcpy(&cell, page + i, 8);
        memcpy(&loaded, state.page_buffer + i, 8);
        cell &= loaded;
        memcpy(page + i, &cell, 8);
      }
    }
  }
}

}  // namespace

void pinMode(uint32_t pin, uint32_t mode) {
  (void)pin;
  (void)mode;
}
void digitalWrite(uint32_t pin, uint32_t level) {
  state.pins[pin % 32] = level;
}
int digitalRead(uint32_t pin) {
  return static_cast<int>(state.pins[pin % 32]);
}
uint32_t millis() {
  return state.now_ms;
}
InterruptLock::InterruptLock() : saved_(0) {
  ++state.lock_depth;
}
InterruptLock::~InterruptLock() {
  (void)saved_;
  --state.lock_depth;
  take_nvmctrl_interrupt();  // what the lock held off
}

void Uart::begin(uint32_t) {}
size_t Uart::write(uint8_t byte) {
  output.push_back(static_cast<char>(byte));
  return 1;
}

void TwoWire::bus_begin() {}
uint8_t TwoWire::bus_write(uint8_t, const uint8_t*, uint8_t) {
  return 2;  // nothing acknowledges
}
uint8_t TwoWire::bus_read(uint8_t, uint8_t*, uint8_t) {
  return 0;
}

namespace board {

uint32_t flash_address(const volatile void* p) {
  uint32_t address = 0;
  return in_area(p, &address) ? address : 0xFFFFFFFFu;
}

void flash_store_word(const volatile void* p, uint32_t word) {
  uint32_t address = 0;
  if (!in_area(p, &address)) {
    return;
  }
  // Stores are whole aligned words: 0x1F046 becomes 0x1F044 and lands at byte 4 of the buffer. The
  // buffer holds one page, so words of different pages would overwrite each other.
  address &= ~3u;
  state.page_address = address;
  memcpy(state.page_buffer + address % kPageSize, &word, 4);
}

namespace hooks {

// Registers hold what was written; the waits of the firmware end at once.
uint32_t reg_read(const void* reg, unsigned size) {
  if (reg == &TC0.SYNCBUSY || reg == &WDT.SYNCBUSY || reg == &GCLK.SYNCBUSY) {
    return 0;
  }
  if (reg == &NVMCTRL.INTFLAG) {
    take_nvmctrl_interrupt();  // a wait on READY lets the interrupt in
    return NVMCTRL_INTFLAG_READY;
  }
  if (reg == &NVMCTRL.PARAM) {
    return 0x04030800;  // 64-byte pages, 2048 of them
  }
  uint32_t v = size == 1   ? *static_cast<const uint8_t*>(reg)
               : size == 2 ? *static_cast<const uint16_t*>(reg)
                           : *static_cast<const uint32_t*>(reg);
  if (reg == &TC0.CTRLA) {
    v &= ~TC_CTRLA_SWRST;
  }
  return v;
}

void reg_write(void* reg, uint32_t value, unsigned size) {
  if (reg == &NVMCTRL.CTRLA) {
    nvm_command(static_cast<uint16_t>(value));
    return;
  }
  if (reg == &NVMCTRL.INTENSET) {
    state.nvm_inten = static_cast<uint8_t>(state.nvm_inten | value);
  } else if (reg == &NVMCTRL.INTENCLR) {
    state.nvm_inten = static_cast<uint8_t>(state.nvm_inten & ~value);
  }
  if (size == 1) {
    *static_cast<uint8_t*>(reg) = static_cast<uint8_t>(value);
  } else if (size == 2) {
    *static_cast<uint16_t*>(reg) = static_cast<uint16_t>(value);
  } else {
    *static_cast<uint32_t*>(reg) = value;
  }
}

}  // namespace hooks
}  // namespace board

namespace fuzz_board {

void boot() {
  const char* env = getenv("IMPACT_FIRMWARE");
  const std::string path = env != nullptr ? env : IMPACT_FIRMWARE_PATH;
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "fuzz_board: cannot load %s: %s\n", path.c_str(), dlerror());
    abort();
  }
  auto fw_setup = reinterpret_cast<void (*)()>(dlsym(handle, "setup"));
  fw_loop = reinterpret_cast<void (*)()>(dlsym(handle, "loop"));
  fw_nvmctrl_handler = reinterpret_cast<void (*)()>(dlsym(handle, "NVMCTRL_Handler"));
  areas[0] = static_cast<uint8_t*>(dlsym(handle, "eeprom_flash_area"));
  areas[1] = static_cast<uint8_t*>(dlsym(handle, "eeprom_flash_copy"));
  if (fw_setup == nullptr || fw_loop == nullptr || areas[0] == nullptr) {
    fprintf(stderr, "fuzz_board: %s lacks setup, loop or its storage area\n", path.c_str());
    abort();
  }
  state.now_ms = 0;
  fw_setup();  // a blank memory: the factory configuration is stored
  state.now_ms = 1;
  fw_loop();
  save_firmware_sections(path);
  save(&state, sizeof state);
  save(&Serial1, sizeof Serial1);
  save(&Wire, sizeof Wire);
  save(&TC0, sizeof TC0);
  save(&NVMCTRL, sizeof NVMCTRL);
  save(&WDT, sizeof WDT);
  save(&MCLK, sizeof MCLK);
  save(&GCLK, sizeof GCLK);
  save(&NVIC, sizeof NVIC);
  restore();
}

// Covers the saved ranges and the output alone; heap contents are not rolled back.
void restore() {
  for (const Saved& s : saved) {
    raw_copy(s.at, s.bytes.data(), s.bytes.size());
  }
  output.clear();
}

void set_millis(uint32_t ms) {
  state.now_ms = ms;
}

uint32_t millis_now() {
  return state.now_ms;
}

// Returns how many bytes the receive buffer took. A refused byte is dropped and the following ones
// are still offered.
size_t receive(const uint8_t* data, size_t n) {
  size_t in = 0;
  for (size_t i = 0; i < n; ++i) {
    in += Serial1.rx.push(data[i]) ? 1 : 0;
  }
  return in;
}

std::string& sent() {
  return output;
}

void pass() {
  take_nvmctrl_interrupt();
  fw_loop();
}

// Null if the library does not export the name; the caller must cast to the right type.
void* symbol(const char* name) {
  return dlsym(handle, name);
}

}  // namespace fuzz_board
