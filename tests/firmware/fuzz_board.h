// A bare board for fuzzing the firmware in-process, fast: no CPU thread, no virtual cycles,
// no interrupts. The firmware shared object is loaded once and started (setup); its writable
// state (.data and .bss, coverage counters excluded) and the board's are then saved, and
// restored before each input. millis() is a clock the caller sets; Serial1 sends into a
// string at once; nothing answers on the I2C bus; NVMCTRL erases and programs the storage
// areas at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzz_board {

// Loads the firmware (IMPACT_FIRMWARE, else the one built with this target), runs setup()
// with a blank flash at millis() 0 and saves the state. Aborts on failure.
void boot();
// Back to the state saved by boot().
void restore();

void set_millis(uint32_t ms);
uint32_t millis_now();
// Bytes into the receive ring, as the serial interrupt would; those the full ring refuses
// are lost. Returns how many went in.
size_t receive(const uint8_t* data, size_t n);
// Everything the device sent since the last restore().
std::string& sent();

// One pass of the firmware's loop().
void pass();
// A firmware global by name.
void* symbol(const char* name);

}  // namespace fuzz_board
