/*
 * Owns one serial descriptor from open to destruction. open prepares a new descriptor completely
 * before it takes the place of the old one, so after a failed open an earlier port is still held.
 * The descriptor is non-blocking, so write_all and read_some do their waiting in poll.
 */
#include "serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "impact/files.h"

namespace impact::cfg {

SerialPort::~SerialPort() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool SerialPort::open(const std::string& path, std::string& error) {
  // Non-blocking open: a real port without carrier would otherwise hang here.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // One program at a time: two would take each other's responses.
  busy_ = !impact::files::try_lock(fd);
  if (busy_) {
    error = "port busy: used by another program (" + path + ")";
    ::close(fd);
    return false;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    error = path + " is not a serial port: " + strerror(errno);
    ::close(fd);
    return false;
  }
  ::cfmakeraw(&tio);
  // CSIZE covers several bits, so it is cleared before CS8 is set.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at 0 the driver's read does not wait for input.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B38400);
  ::cfsetospeed(&tio, B38400);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    error = "cannot set 38400 8N1 on " + path + ": " + strerror(errno);
    ::close(fd);
    return false;
  }
  ::tcflush(fd, TCIFLUSH);
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
  path_ = path;
  return true;
}

bool SerialPort::write_all(const uint8_t* data, size_t n, std::string& error) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, data + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    // A full output buffer or a signal is no error: the loop waits for room and goes on from done.
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      error = "write to " + path_ + " failed: " + strerror(errno);
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

long SerialPort::read_some(uint8_t* buf, size_t cap, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // A negative time would make poll wait without end, so it counts as 0.
  const int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (r < 0) {
    return errno == EINTR ? 0 : -1;
  }
  if (r == 0) {
    return 0;
  }
  // Input is taken before a hang-up is looked at, so the last bytes still arrive.
  if (p.revents & POLLIN) {
    const ssize_t n = ::read(fd_, buf, cap);
    if (n > 0) {
      return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return 0;
    }
    // End of file despite POLLIN counts as the port gone, like any other read error.
    return -1;
  }
  // POLLHUP on a pseudo-terminal whose other side has closed: the device is gone.
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    return -1;
  }
  return 0;
}

}  // namespace impact::cfg
