#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_reception into a directory: every kind of request, long
writes, a full receive buffer, gaps past the 3 s discard, the debug switch.

Usage: fuzz_seeds.py DIR

Input layout (see fuzz_reception.cpp): a control byte (top 3 bits: mode; low 5 bits: length
code), a gap byte, then the piece.
"""
import os
import sys

PLAIN, HEADER, REQUEST, FRAMED = 0, 5, 6, 7


def length_code(n):
    if 1 <= n <= 24:
        return n - 1
    if n % 16 == 0 and 16 <= n <= 128:
        return 23 + n // 16
    raise ValueError("no length code for %d bytes" % n)


def piece(mode, body, gap=4):
    return bytes([mode << 5 | length_code(len(body)), gap]) + bytes(body)


def request(command, sub, position, count, data=b"", gap=4):
    """A request with a correct length byte and CRC: the piece from Comando on."""
    body = bytes([command, sub, position >> 16 & 0xFF, position >> 8 & 0xFF, position & 0xFF,
                  count]) + bytes(data)
    return piece(REQUEST, body, gap)


def padded(body, n, fill=0x5A):
    return bytes(body) + bytes([fill]) * (n - len(body))


SEEDS = {
    "read_config": request(0, 0, 0, 21),
    "read_last_bytes": request(0, 0, 1003, 21),
    "read_past_the_end": request(0, 0, 1020, 8),
    "write_threshold": request(1, 0, 3, 1, [45]),
    "write_invalid_config": request(1, 0, 0, 6, [7, 9, 4, 0, 0xFF, 0xFF]),
    # 6 bytes of header fields and 10 or 106 data bytes: long writes beyond the first page.
    "write_user_bytes": request(1, 0, 300, 10, range(10)),
    "write_long": request(1, 0, 500, 106, padded([], 106), gap=239),
    # A frame longer than the receive buffer: 4 + 1 + 128 + 2 bytes.
    "write_too_long": request(1, 0, 0, 122, padded([], 122)),
    "write_count_above_data": request(1, 0, 100, 9, [1, 2]),
    # The final read's answer then carries "#IMP" in its data.
    "write_response_header": request(1, 0, 16, 4, b"#IMP"),
    "test_actions": b"".join(request(3, a, 0, 1, [v]) for a, v in
                             [(0, 1), (1, 1), (2, 1), (3, 1), (4, 0), (0, 0), (5, 1), (9, 1)]),
    "debug_switch": piece(PLAIN, b"@DBG\r\n") + piece(PLAIN, b"@DBG\r\n", gap=200),
    "full_buffer_of_junk": piece(PLAIN, padded(b"@", 128)),
    "header_then_silence": piece(HEADER, [20, 1, 0], gap=246) + request(0, 0, 0, 21),
    "split_request": piece(PLAIN, b"@IM", gap=100) + piece(PLAIN, b"P", gap=0) +
                     request(0, 0, 5, 3),
    "noise_before_frame": piece(PLAIN, b"\x00\xff#IMP\x40") + request(0, 0, 0, 1),
    "framed_any_length": piece(FRAMED, [9, 0, 0, 0, 0]) + piece(FRAMED, [200, 1, 0, 0, 3, 1, 7]),
}


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
