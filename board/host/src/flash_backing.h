// The flash's outside world on the PC board, whichever CPU runs: the file the storage areas
// persist in, the listeners of flash operations, and the power cuts armed on them.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace board_host {

class Nvmctrl;

namespace detail {

class FlashBacking {
 public:
  // Opens (or creates, as programmed) the file the areas persist in and loads them from it;
  // "" closes it. False with the reason for a file that is no flash image.
  bool open(const std::string& path, Nvmctrl& nvmctrl, std::string* error);
  // Bytes of the image changed: on their way to the disk before the next controller command.
  void write_back(uint32_t offset, uint32_t length, Nvmctrl& nvmctrl);

  // ---- power cuts on flash operations (k-th operation from now; 0: off)
  void cut_after(uint32_t k) { cut_after_ = k; }
  void cut_during(uint32_t k, double fraction) {
    cut_during_ = k;
    cut_during_fraction_ = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
  }
  // An erase or page write has been applied: the listeners hear of it; true in *now when the
  // power goes at its end, true in *during when it goes part-way through it (at `fraction`).
  void operation(bool erase, uint32_t offset, bool* now, bool* during, double* fraction);
  std::vector<std::function<void(bool erase, uint32_t offset)>> listeners;

 private:
  FILE* file_ = nullptr;
  bool short_ = false;  // a file of the primary alone: it grows with the copy
  uint32_t cut_after_ = 0;
  uint32_t cut_during_ = 0;
  double cut_during_fraction_ = 0;
};

}  // namespace detail
}  // namespace board_host
