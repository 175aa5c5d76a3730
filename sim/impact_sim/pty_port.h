// A pseudo-terminal for the device's serial line: the PC program opens the slave side
// (/dev/pts/N); the simulator reads and writes the master side without blocking.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace impact_sim {

class PtyPort {
 public:
  PtyPort() = default;
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // Creates the pair in raw mode; `link`, when not empty, becomes a symbolic link to the slave.
  // A link to a terminal that still exists is refused (*link_refused), as is any other file.
  bool open(const std::string& link, std::string* error, bool* link_refused);
  const std::string& slave_name() const { return slave_; }

  // What the PC program wrote, up to n bytes; 0 when nothing is waiting or no program has the
  // slave open (the master reports EIO until one opens it again).
  size_t read(uint8_t* buf, size_t n);
  // Bytes for the PC program; dropped when nobody reads and the buffer is full.
  void write(const uint8_t* buf, size_t n);

 private:
  int fd_ = -1;
  std::string slave_;
  std::string link_;
};

}  // namespace impact_sim
