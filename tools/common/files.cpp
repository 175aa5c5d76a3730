/*
 * Reads whole files, writes through a buffered descriptor, and tells whether two paths mean the
 * same file. identity() gives the key for that comparison, and is_standard_output() uses it to
 * spot a path that leads to standard output under another name. Output::open then shares
 * std::cout's buffer for such a path, or opens and owns a descriptor that FdBuf drains. Write
 * errors may surface only when the buffer is drained, so a caller has to check Output::flush().
 */
#include "impact/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

namespace impact::files {

namespace {

std::string inode_key(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string reason(const std::string& path, const std::string& why) {
  return path + ": " + why;
}

}  // namespace

// Existing files compare by device and inode, so links to one file are equal. A missing file gets
// a "path:" key, which cannot equal an inode key; in /tmp, "a" and "./a" both give "path:/tmp/a".
std::string identity(const std::string& path, bool output) {
  struct stat st {};
  if (path == "-") {
    return !output                          ? "standard input"
           : fstat(STDOUT_FILENO, &st) == 0 ? inode_key(st)
                                            : "standard output";
  }
  if (stat(path.c_str(), &st) == 0) {
    return inode_key(st);
  }
  // Not there yet: the absolute path of its directory, which does exist when it can be made.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char buf[PATH_MAX];
  if (realpath(dir.c_str(), buf) == nullptr) {
    return "path:" + path;
  }
  return std::string("path:") + buf + "/" + base;
}

bool is_regular_or_missing(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing; another stat error, such as a denied directory, gives false.
  return stat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
}

bool is_standard_output(const std::string& path) {
  if (path == "-") {
    return true;
  }
  return identity(path, true) == identity("-", true);
}

bool read_all(const std::string& path, std::string* data, std::string* error) {
  const bool standard = path == "-";
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so the type check below can
  // refuse it. The flag is cleared again before reading.
  const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = reason(path, strerror(errno));
    return false;
  }
  struct stat st {};
  if (!standard && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    *error = reason(path, S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
    ::close(fd);
    return false;
  }
  if (!standard) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  data->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data->append(buf, static_cast<size_t>(n));
      continue;
    }
    // A signal ends the wait too: standard input from a terminal may never end by itself.
    if (n < 0) {
      *error = reason(standard ? "standard input" : path, strerror(errno));
    }
    if (!standard) {
      ::close(fd);
    }
    // Only end of file is success; after an error *data still holds what was read before it.
    return n == 0;
  }
}

bool try_lock(int fd) {
  // LOCK_NB makes a lock held elsewhere return false at once. The lock belongs to the open file
  // description and ends when that is closed.
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

FdBuf::int_type FdBuf::overflow(int_type c) {
  // Draining first makes room for `c`, which did not fit in the full buffer.
  if (!drain()) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdBuf::sync() {
  return drain() ? 0 : -1;
}

bool FdBuf::drain() {
  const char* p = pbase();
  size_t left = static_cast<size_t>(pptr() - pbase());
  while (left > 0 && !failed_) {
    const ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd w{fd_, POLLOUT, 0};
      poll(&w, 1, 100);
    } else if (!(n < 0 && errno == EINTR)) {
      failed_ = true;
    }
  }
  // The buffer is reset even after a failure, so later output is dropped instead of overrunning
  // it.
  setp(buf_, buf_ + sizeof buf_);
  return !failed_;
}

Output::~Output() {
  // The result is lost here, so call flush() beforehand to learn of a failed write. Standard
  // output is not owned and stays open.
  flush();
  if (owned_) {
    ::close(fd_);
  }
}

bool Output::open(const std::string& path, std::string* error) {
  if (is_standard_output(path)) {
    // Through std::cout's own buffer, so that other output to it keeps its order; never
    // reopened, which would empty a file standard output appends to.
    fd_ = STDOUT_FILENO;
    stream_.rdbuf(std::cout.rdbuf());
    return true;
  }
  // With O_NONBLOCK a FIFO that has no reader fails with ENXIO instead of blocking. O_TRUNC is
  // left out; ftruncate below empties regular files and reports its own failure.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = reason(path, errno == ENXIO ? "a FIFO that no program reads" : strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    *error = reason(path, strerror(errno));
    ::close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  owned_ = true;
  buf_.attach(fd_);
  return true;
}

bool Output::flush() {
  if (fd_ < 0) {
    return true;
  }
  stream_.flush();
  // Both are asked: for standard output the data bypasses `buf_`, and only the stream's state
  // shows an error.
  return !buf_.failed() && stream_.good();
}

}  // namespace impact::files
