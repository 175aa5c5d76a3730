/*
 * Keeps the two flash areas in a file and decides at which flash operation the power fails.
 * Opening a file fills the controller's arrays from it, or creates it zeroed; from then on each
 * changed range is copied from the arrays to the same offset in the file. Without an open file,
 * write-backs do nothing, while listeners and armed cuts still work.
 */
#include "flash_backing.h"

#include <errno.h>
#include <string.h>

#include <array>

#include "saml21_model/units/nvmctrl.h"

namespace board_host {
namespace detail {

bool FlashBacking::open(const std::string& path, Nvmctrl& nvmctrl, std::string* error) {
  FlashArea& flash = nvmctrl.area();
  FlashArea& copy = nvmctrl.copy_area();
  // The old file is closed before anything can fail, so a failed open leaves no backing at all.
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
  short_ = false;
  if (path.empty()) {
    return true;
  }
  FILE* f = fopen(path.c_str(), "r+b");
  if (f == nullptr && errno == ENOENT) {
    f = fopen(path.c_str(), "w+b");
    if (f != nullptr) {
      flash.fill(0x00);  // as programmed
      copy.fill(0x00);
      const bool ok = fwrite(flash.data(), 1, flash.size(), f) == flash.size() &&
                      fwrite(copy.data(), 1, copy.size(), f) == copy.size();
      // The flush shows write errors, such as a full disk, that buffered writes may hide.
      if (!ok || fflush(f) != 0) {
        fclose(f);
        f = nullptr;
      }
    }
  } else if (f != nullptr) {
    // One byte larger than a full image, so that a longer file reads as 2561 bytes and is refused.
    // The arrays stay untouched until the size is accepted.
    std::array<uint8_t, kFlashImageSize + 1> image{};
    const size_t got = fread(image.data(), 1, image.size(), f);
    if (got != kFlashAreaSize && got != kFlashImageSize) {
      fclose(f);
      if (error != nullptr) {
        *error = path + ": a flash image must have " + std::to_string(kFlashImageSize) +
                 " bytes (or " + std::to_string(kFlashAreaSize) + ", the primary area alone)";
      }
      return false;
    }
    memcpy(flash.data(), image.data(), kFlashAreaSize);
    if (got == kFlashImageSize) {
      memcpy(copy.data(), image.data() + kFlashAreaSize, kFlashAreaSize);
    } else {
      copy.fill(0x00);  // never written, as programmed
      short_ = true;
    }
  }
  if (f == nullptr) {
    if (error != nullptr) {
      *error = path + ": " + strerror(errno);
    }
    return false;
  }
  file_ = f;
  return true;
}

void FlashBacking::write_back(uint32_t offset, uint32_t length, Nvmctrl& nvmctrl) {
  if (file_ == nullptr) {
    return;
  }
  if (short_ && offset >= kFlashAreaSize) {
    // The first change of the copy in a file of the primary alone: the file grows by it.
    fseek(file_, static_cast<long>(kFlashAreaSize), SEEK_SET);
    fwrite(nvmctrl.copy_area().data(), 1, kFlashAreaSize, file_);
    short_ = false;
  }
  // The seek is also required by C stdio when a write follows the read in open(). A range must
  // stay within one area, since image_at() points into separate arrays: offset 1536 is byte 256 of
  // the copy.
  fseek(file_, static_cast<long>(offset), SEEK_SET);
  fwrite(nvmctrl.image_at(offset), 1, length, file_);
  fflush(file_);
}

void FlashBacking::operation(bool erase, uint32_t offset, bool* now, bool* during,
                             double* fraction) {
  // Listeners run before the countdowns, so a cut one of them arms with k = 1 hits this very
  // operation. With k = 3 the counter reaches 0 on the third operation and then stays off.
  for (auto& fn : listeners) {
    fn(erase, offset);
  }
  *now = cut_after_ > 0 && --cut_after_ == 0;
  *during = cut_during_ > 0 && --cut_during_ == 0;
  *fraction = cut_during_fraction_;
}

}  // namespace detail
}  // namespace board_host
