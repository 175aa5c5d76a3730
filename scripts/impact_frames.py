"""The configuration PC's write request, for the scripts that drive the simulator with
--serial-in: the frame as bytes, or as the script's hex text."""


def crc16(data):
    """CRC-16/MODBUS, as the frames carry it (high byte first)."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def write_request(position, data):
    """A request that writes `data` at `position` of the configuration memory."""
    body = bytes([0x01, 0x00, position >> 16 & 0xFF, position >> 8 & 0xFF, position & 0xFF,
                  len(data)]) + bytes(data)
    frame = b"@IMP" + bytes([4 + 1 + len(body) + 2]) + body
    c = crc16(frame)
    return frame + bytes([c >> 8, c & 0xFF])


def write_request_text(position, data):
    """The same request as a --serial-in script writes it: hex bytes separated by spaces."""
    return " ".join("%02X" % b for b in write_request(position, data))


# A --serial-in script that sets both detectors' delays to 0 ms (offsets 4 and 10 of the map)
# at 300 and 600 ms, well before a motion played from 1 s.
ZERO_DELAYS = "300ms %s\n600ms %s\n" % (write_request_text(4, [0, 0]),
                                         write_request_text(10, [0, 0]))
