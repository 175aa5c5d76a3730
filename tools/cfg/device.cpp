#include "device.h"

#include <algorithm>
#include <cstdio>

namespace impact::cfg {
std::string plural(size_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string hex_addr(uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%03X", static_cast<unsigned>(a));
  return b;
}

Status Device::one(const std::vector<uint8_t>& frame, const std::string& what, frames::Response& r,
                   std::string& error) {
  if (!link_.exchange(frame, r, error)) {
    return Status::kNoLink;
  }
  if (r.result != 1) {
    error = "the device refused " + what + " (Resultado 0)";
    return Status::kRefused;
  }
  return Status::kOk;
}

Status Device::read(uint32_t addr, size_t len, std::vector<uint8_t>& out, std::string& error,
                    const Progress& progress) {
  out.clear();
  out.reserve(len);
  while (out.size() < len) {
    const size_t n = std::min(len - out.size(), frames::kMaxReadCount);
    const uint32_t at = addr + static_cast<uint32_t>(out.size());
    frames::Response r;
    const Status s = one(frames::read_request(0, at, static_cast<uint8_t>(n)),
                         "the read of " + plural(n, "byte") + " at " + hex_addr(at), r, error);
    if (s != Status::kOk) {
      return s;
    }
    if (r.data.size() != n) {
      error = "the device answered the read at " + hex_addr(at) + " with " +
              plural(r.data.size(), "byte") + " instead of " + std::to_string(n);
      return Status::kRefused;
    }
    out.insert(out.end(), r.data.begin(), r.data.end());
    if (progress) {
      progress(out.size(), len);
    }
  }
  return Status::kOk;
}

Status Device::write(uint32_t addr, const std::vector<uint8_t>& data, std::string& error,
                     const Progress& progress) {
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(data.size() - done, frames::kMaxWriteCount);
    const uint32_t at = addr + static_cast<uint32_t>(done);
    const std::vector<uint8_t> chunk(data.begin() + static_cast<ptrdiff_t>(done),
                                     data.begin() + static_cast<ptrdiff_t>(done + n));
    frames::Response r;
    const Status s = one(frames::write_request(0, at, chunk),
                         "the write of " + plural(n, "byte") + " at " + hex_addr(at), r, error);
    if (s != Status::kOk) {
      return s;
    }
    done += n;
    if (progress) {
      progress(done, data.size());
    }
  }
  return Status::kOk;
}

Status Device::test(uint8_t action, uint8_t value, std::string& error) {
  frames::Response r;
  return one(frames::test_request(action, value),
             "test action " + std::to_string(action) + " with value " + std::to_string(value), r,
             error);
}

std::vector<std::pair<uint32_t, size_t>> diff_spans(const std::vector<uint8_t>& have,
                                                    const std::vector<uint8_t>& want,
                                                    uint32_t base) {
  std::vector<std::pair<uint32_t, size_t>> spans;
  const size_t n = std::min(have.size(), want.size());
  size_t i = 0;
  while (i < n) {
    if (have[i] == want[i]) {
      ++i;
      continue;
    }
    size_t start = i, last = i;
    for (size_t j = i + 1; j < n && j - start < frames::kMaxWriteCount; ++j) {
      if (have[j] != want[j]) {
        // Re-sending equal bytes is cheaper than another frame while the gap is short.
        if (j - last > frames::kOverhead) {
          break;
        }
        last = j;
      }
    }
    spans.emplace_back(base + static_cast<uint32_t>(start), last - start + 1);
    i = last + 1;
  }
  return spans;
}

}  // namespace impact::cfg
