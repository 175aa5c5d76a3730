// libFuzzer target: arbitrary bytes, in arbitrary pieces and at arbitrary gaps, into the serial
// reception of the firmware, booted once on a bare board and restored before each input (see
// fuzz_board.h). Afterwards the line falls silent: a little over 3 s later the device must hold
// nothing, and a valid read request must then be answered. The sanitizers catch any access out
// of bounds.
//
// Input layout, repeated: a control byte, a gap byte, then the piece. A piece reaches the
// receive ring at once, as bytes pile up while the main cycle is busy (a commit takes over
// 100 ms), and one pass of the main cycle follows; then the clock moves on by the piece's time
// on the line and the gap.
//   control, low 5 bits L: the piece has L + 1 bytes, or for L >= 24, (L - 23) * 16 (up to
//     128, a full receive buffer);
//   control, top 3 bits, what goes on the line, so that requests with a correct CRC are common:
//     0..4  the piece as it is
//     5     "@IMP" then the piece
//     6     a request with a correct length byte and CRC around the piece (from Comando on)
//     7     "@IMP", the piece (its first byte is the length byte), and a correct CRC;
//   gap: below 240, that many quarters of a millisecond; from 240 on, (gap - 239) half seconds
//     (past the 3 s after which a held buffer is dropped).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "fuzz_board.h"
#include "globals.h"
#include "impact/frames.h"

namespace {

// Microseconds of device time; millis() follows.
uint64_t now_us = 0;

void advance(uint64_t us) {
  now_us += us;
  fuzz_board::set_millis(static_cast<uint32_t>(now_us / 1000));
}

void pass_until_ring_empty() {
  for (int i = 0; i < 64 && !Serial1.rx.empty(); ++i) {
    fuzz_board::pass();
  }
  fuzz_board::pass();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_board::boot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_board::restore();
  now_us = uint64_t{fuzz_board::millis_now()} * 1000;
  const auto& com = *static_cast<const stcom_pc*>(fuzz_board::symbol("com_pc"));

  // A piece with its frame around it: at most "@IMP", a length byte, 128 bytes, a CRC.
  uint8_t line[4 + 1 + 128 + 2];
  size_t i = 0;
  while (i + 2 <= size) {
    const unsigned low = data[i] & 0x1F;
    const size_t len = low < 24 ? low + 1 : (low - 23) * 16;
    const unsigned mode = data[i] >> 5;
    const unsigned gap = data[i + 1];
    i += 2;
    const size_t n = len < size - i ? len : size - i;
    size_t k = 0;
    if (mode >= 5) {
      memcpy(line, "@IMP", 4);
      k = 4;
      if (mode == 6) {
        line[k++] = static_cast<uint8_t>(4 + 1 + n + 2);
      }
    }
    memcpy(line + k, data + i, n);
    k += n;
    i += n;
    if (mode >= 6) {
      const uint16_t crc = impact::frames::crc16(line, k);
      line[k++] = static_cast<uint8_t>(crc >> 8);
      line[k++] = static_cast<uint8_t>(crc & 0xFF);
    }
    fuzz_board::receive(line, k);
    fuzz_board::pass();
    advance(k * 260 + (gap < 240 ? gap * 250 : (gap - 239) * 500000ull));
  }

  // The line falls silent: what is held goes within a little over 3 s.
  pass_until_ring_empty();
  advance(3001000);
  fuzz_board::pass();
  if (com.iBytesRx != 0) {
    abort();  // a buffer that leads nowhere was kept
  }

  fuzz_board::sent().clear();
  static const std::vector<uint8_t> request = impact::frames::read_request(0, 0, 21);
  fuzz_board::receive(request.data(), request.size());
  pass_until_ring_empty();
  // The answer is the last thing sent; console text may come before it, and its data may hold
  // "#IMP" too (written there by the input): the first header from which the rest is one frame.
  const std::string& out = fuzz_board::sent();
  bool answered = false;
  for (size_t at = out.find("#IMP"); at != std::string::npos && !answered;
       at = out.find("#IMP", at + 1)) {
    const auto r = impact::frames::parse_response(reinterpret_cast<const uint8_t*>(out.data()) + at,
                                                  out.size() - at);
    answered = r && r->command == 0 && r->data.size() == 21;
  }
  if (!answered) {
    abort();  // reception did not recover
  }
  return 0;
}
