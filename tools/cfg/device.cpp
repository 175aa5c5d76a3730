/*
 * Splits reads and writes of any length into requests that fit one frame, sends them in order
 * through the link and stops at the first that fails. Bytes the device returns or accepts are kept
 * in a shadow copy, map_, and known_ marks which of them hold. Writes to the low addresses use
 * that copy to foretell whether the device will save once more after its answer, and fill its gaps
 * by a read first. The free functions compare two images, to report the differences or to plan
 * which stretches to write.
 */
#include "device.h"

#include <algorithm>
#include <cstdio>

namespace impact::cfg {
std::string plural(size_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Pads to at least three digits: 5 gives "0x005", while 0x1234 gives "0x1234".
std::string hex_addr(uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%03X", static_cast<unsigned>(a));
  return b;
}

// Separates a failed link, where exchange() has filled `error`, from an answer whose result is not
// 1, where `what` names the request in the message.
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

// With the 51-byte limit given in the header, 120 bytes go as 51, 51 and 18. On failure `out`
// keeps the pieces read so far; a `len` of 0 succeeds without a request.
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
    // out.size() also sets the next address, so an answer of the wrong length would shift all that
    // follows.
    if (r.data.size() != n) {
      error = "the device answered the read at " + hex_addr(at) + " with " +
              plural(r.data.size(), "byte") + " instead of " + std::to_string(n);
      return Status::kRefused;
    }
    out.insert(out.end(), r.data.begin(), r.data.end());
    learn(at, r.data.data(), r.data.size());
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
    // The fields the device checks on load lie below the tilt bytes.
    const size_t checked_end = config::find_field("tilt.axis")->address;
    bool saves_again = false;
    if (at < checked_end) {
      // The mask has one bit for each address below checked_end. If one of them is not known, the
      // whole map is read, and learn() fills map_ on the way.
      if ((~known_ & std::bitset<config::kMapSize>((1u << checked_end) - 1)).any()) {
        std::vector<uint8_t> ignored;
        if (const Status s = read(0, config::kMapSize, ignored, error); s != Status::kOk) {
          return s;
        }
      }
      // The map as it would stand after this request; chunk bytes past its end are left out.
      config::Map after = map_;
      for (size_t i = 0; i < n && at + i < config::kMapSize; ++i) {
        after[at + i] = chunk[i];
      }
      saves_again = config::load_replaces_any(after);
    }
    frames::Response r;
    const Status s = one(frames::write_request(0, at, chunk),
                         "the write of " + plural(n, "byte") + " at " + hex_addr(at), r, error);
    if (s != Status::kOk) {
      known_.reset();  // the device may hold the write or not
      return s;
    }
    learn(at, chunk.data(), chunk.size());
    if (saves_again) {
      // The save starts once the answer is queued, after the configuration text when the debug
      // console is on; the device falls silent for its length.
      if (!link_.wait_silence(Millis(config::kSaveMilliseconds), error)) {
        return Status::kNoLink;
      }
      // Brings map_ in line with what the device saved: checked fields take the value the load
      // gives them, the others count as unknown until learned again.
      for (const config::Field& f : config::kFields) {
        if (f.checked) {
          config::set_raw(f, config::loaded_raw(f, config::get_raw(f, map_)), map_);
        } else {
          // Rewritten from the device's own values, which the PC cannot know.
          for (size_t b = 0; b < f.width; ++b) {
            known_.reset(f.address + b);
          }
        }
      }
    }
    done += n;
    if (progress) {
      progress(done, data.size());
    }
  }
  return Status::kOk;
}

// Bytes past the end of the map are ignored. Value and known_ bit are set together, since map_
// means nothing where the bit is clear.
void Device::learn(uint32_t addr, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n && addr + i < config::kMapSize; ++i) {
    map_[addr + i] = p[i];
    known_.set(addr + i);
  }
}

Status Device::test(uint8_t action, uint8_t value, std::string& error) {
  frames::Response r;
  return one(frames::test_request(action, value),
             "test action " + std::to_string(action) + " with value " + std::to_string(value), r,
             error);
}

// Addresses (at most eight) where `have` differs from `want`, and how many there are.
size_t differences(const std::vector<uint8_t>& have, const std::vector<uint8_t>& want,
                   uint32_t base, std::string& where) {
  size_t n = 0;
  for (size_t i = 0; i < want.size() && i < have.size(); ++i) {
    // && skips ++n on equal bytes, so n counts differences only. Ten of them list eight addresses
    // and return 10. `where` is appended to, not cleared.
    if (have[i] != want[i] && ++n <= 8) {
      where += " " + hex_addr(static_cast<uint32_t>(base + i));
    }
  }
  if (n > 8) {
    where += " ...";
  }
  return n;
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
    // `last` is a differing byte, so a stretch does not end in equal ones. The search resumes
    // right behind it and meets again the difference that broke the stretch off.
    spans.emplace_back(base + static_cast<uint32_t>(start), last - start + 1);
    i = last + 1;
  }
  return spans;
}

}  // namespace impact::cfg
