// libFuzzer target on the whole simulated device, interrupts and line timing included (slow:
// every poll hands the CPU between two threads; fuzz_reception is the fast one): arbitrary
// bytes, in arbitrary pieces and at arbitrary gaps, into the serial line; afterwards the line
// falls silent, the device must have dropped whatever it held within a little over 3 s, and a
// valid read request must be answered. The sanitizers catch any access out of bounds.
//
// Input layout, repeated: a control byte, a byte of gap after the piece (in units of 0.25 ms),
// then the piece. The control byte's low 5 bits give the piece length (plus one); its top 3
// bits say what goes on the line, so that requests with a correct CRC are common:
//   0..4  the piece as it is
//   5     "@IMP" then the piece
//   6     a request with a correct length byte and CRC around the piece (from Comando on)
//   7     "@IMP", the piece (its first byte is the length byte), and a correct CRC
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "board/board.h"
#include "device.h"
#include "firmware_helpers.h"
#include "globals.h"
#include "impact/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  impact_test::Device d;
  // Factory configuration already stored, so that each start is quick.
  d.set_flash(impact_test::committed_area(impact_test::kFactoryConfig));
  d.start_and_settle();
  size_t sent = 0;
  size_t received = 0;
  d.board().on_serial_input([&](const board_host::SerialByte&) { ++received; });

  size_t i = 0;
  while (i + 2 <= size) {
    const size_t len = static_cast<size_t>(data[i] & 0x1F) + 1;
    const double gap_ms = data[i + 1] * 0.25;
    i += 2;
    const unsigned mode = data[i - 2] >> 5;
    const size_t n = len < size - i ? len : size - i;
    const std::vector<uint8_t> piece(data + i, data + i + n);
    i += n;
    std::vector<uint8_t> line;
    if (mode >= 5) {
      line = {'@', 'I', 'M', 'P'};
      if (mode == 6) {
        line.push_back(static_cast<uint8_t>(4 + 1 + n + 2));
      }
    }
    line.insert(line.end(), piece.begin(), piece.end());
    if (mode >= 6) {
      line = impact::frames::with_crc(line);
    }
    d.send(line);
    sent += line.size();
    d.run_ms(gap_ms + static_cast<double>(line.size()) * 0.27);
  }

  // Once the last byte is in, the line falls silent: within a little more than 3 s the device must
  // hold nothing, and a valid request must then be answered. (When it already holds nothing there
  // is no need to wait the whole time; that keeps the fuzzer fast.)
  d.run_until_true([&] { return received == sent; }, board_host::ms(1000), board_host::ms(1));
  d.run_ms(1);  // the receive interrupt and a pass take the last byte
  const stcom_pc& com = d.fw<stcom_pc>("com_pc");
  d.run_until_true([&] { return com.iBytesRx == 0 && Serial1.rx.empty(); }, board_host::ms(3200),
                   board_host::ms(1));
  // Answers to the fuzzed requests may still be on their way out: let them finish and drop
  // them, so that only the answer to the request below is looked at.
  d.run_until_true([&] { return Serial1.tx.empty(); }, board_host::ms(500), board_host::ms(1));
  d.run_ms(2);
  while (d.pop_event()) {
  }
  const auto r = d.request(impact::frames::read_request(0, 0, 21), 200);
  if (!r || r->command != 0 || r->data.size() != 21) {
    abort();  // reception did not recover
  }
  return 0;
}
