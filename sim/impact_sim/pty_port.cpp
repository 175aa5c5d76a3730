#include "pty_port.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace impact_sim {

namespace {

// Where the system keeps its pseudo-terminals: a link into it names one of them, and only
// such a link is ours to take over once its terminal is gone.
constexpr const char* kPtyDirectory = "/dev/pts/";

// Where a symbolic link points; "" when `path` is no link.
std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

PtyPort::~PtyPort() {
  // Only our own link: another run may have taken the name over since.
  if (!link_.empty() && link_target(link_) == slave_) {
    unlink(link_.c_str());
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool PtyPort::open(const std::string& link, std::string* error, bool* link_refused) {
  *link_refused = false;
  if (!link.empty()) {
    // A link whose terminal still exists is served by a running program: never repoint it.
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
      const std::string target = link_target(link);
      if (!S_ISLNK(st.st_mode)) {
        *error = link + " exists and is not a link; give another --pty-link path";
        *link_refused = true;
        return false;
      }
      if (target.rfind(kPtyDirectory, 0) != 0) {
        *error =
            link + " points to " + target + ", not a pseudo-terminal; give another --pty-link path";
        *link_refused = true;
        return false;
      }
      if (stat(target.c_str(), &st) == 0) {
        *error = link + " points to " + target +
                 ", a terminal that still exists (a running program serves it)";
        *link_refused = true;
        return false;
      }
    }
  }
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
    *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    return false;
  }
  const char* name = ptsname(fd_);
  if (name == nullptr) {
    *error = std::string("cannot name the pseudo-terminal: ") + strerror(errno);
    return false;
  }
  slave_ = name;
  // Raw on the pair: no echo, no CR/LF translation, no signal characters; frames are binary.
  termios tio{};
  if (tcgetattr(fd_, &tio) == 0) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  if (!link.empty()) {
    unlink(link.c_str());  // a link to a pseudo-terminal left by an earlier run, now gone
    if (symlink(slave_.c_str(), link.c_str()) != 0) {
      *error = "cannot make the link " + link + ": " + strerror(errno);
      *link_refused = true;
      return false;
    }
    link_ = link;
  }
  return true;
}

size_t PtyPort::read(uint8_t* buf, size_t n) {
  const ssize_t got = ::read(fd_, buf, n);
  // EAGAIN: nothing waiting; EIO: no program has the slave open right now. Both are normal.
  return got > 0 ? static_cast<size_t>(got) : 0;
}

void PtyPort::write(const uint8_t* buf, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd_, buf, n);
    if (put <= 0) {
      return;  // nobody reading and the buffer full, or no slave: the PC would not see it either
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
}

}  // namespace impact_sim
