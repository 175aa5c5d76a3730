// A serial port opened raw at 38400 baud, 8 data bits, no parity, 1 stop bit: a USB serial
// adapter and a pseudo-terminal behave the same.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace impact::cfg {

class SerialPort {
 public:
  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  // Opens, locks and configures `path`; stale input waiting at the port is discarded. A port
  // that another program holds locked is refused at once (busy()).
  bool open(const std::string& path, std::string& error);
  bool is_open() const { return fd_ >= 0; }
  bool busy() const { return busy_; }
  const std::string& path() const { return path_; }

  bool write_all(const uint8_t* data, size_t n, std::string& error);
  // Waits up to `timeout_ms` for input, then reads what is there. Returns the byte count, 0 on
  // time-out, -1 on error (the port went away).
  long read_some(uint8_t* buf, size_t cap, int timeout_ms);

 private:
  int fd_ = -1;
  bool busy_ = false;
  std::string path_;
};

}  // namespace impact::cfg
