// --image: the chip image itself runs on the emulated SAML21 in place of the PC build, on the
// same board (accelerometer, serial line, flash file, faults, outputs).
#pragma once

#include <stddef.h>

#include <memory>
#include <ostream>
#include <string>

#include "board_host/board.h"

namespace chip_emu {
class Emulator;
}

namespace impact_sim {

// Which engine runs the firmware, as reports and sweeps name it on their first line: the PC
// build (an empty `image`), or the chip image by its file name and identity. False with the
// reason when the image cannot be read.
bool engine_text(const std::string& image, std::string* text, std::string* error);

class ImageCpu {
 public:
  ImageCpu();
  ~ImageCpu();
  ImageCpu(const ImageCpu&) = delete;
  ImageCpu& operator=(const ImageCpu&) = delete;

  struct Engine {
    std::string name = "m0plus";  // or "unicorn"
    uint64_t jitter_seed = 0;     // interrupt jitter on m0plus (0: off)
    unsigned jitter_cycles = 64;  // how late at most
    bool fault_handler = false;   // faults enter the image's HardFault handler
  };
  // Loads the image and makes it the board's CPU from the next power-on.
  bool start(board_host::Board& board, const std::string& path, const Engine& engine,
             std::string* message);
  // A mistake of the image stopped the emulated chip: what, where and the stacked frame.
  bool failed() const;
  std::string failure() const;
  // Reads a global of the running image, found by its symbol, from emulated RAM (size bytes);
  // false when the image has no such symbol.
  bool read_variable(const char* name, void* out, size_t size) const;
  // What the emulator measured over the run (--stats).
  void print_stats(std::ostream& out, double seconds) const;

 private:
  std::unique_ptr<chip_emu::Emulator> emu_;
};

}  // namespace impact_sim
