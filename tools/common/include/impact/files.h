// Files as both programs take them from the command line: "-" is standard input or output,
// inputs must be regular files, outputs never block on a FIFO nobody reads, and two paths that
// name one file are told apart before anything is opened for writing.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace impact::files {

// What a path names: the device and inode of an existing file, or else the absolute path it
// will have; "-" is standard output as an output (whatever it is redirected to) and standard
// input as an input. Equal identities mean one file.
std::string identity(const std::string& path, bool output);

// Whether `path` names a regular file or nothing yet.
bool is_regular_or_missing(const std::string& path);

// Whether `path` ends up on this process's standard output ("-", /dev/stdout, or the file
// standard output is redirected to).
bool is_standard_output(const std::string& path);

// Reads a whole regular file, or standard input for "-". A directory, FIFO or device is
// refused with a reason in *error.
bool read_all(const std::string& path, std::string* data, std::string* error);

// Takes an advisory exclusive lock on an open file without waiting; false when another
// process holds one.
bool try_lock(int fd);

// A stream buffer writing to a file descriptor; remembers a failed write.
class FdBuf : public std::streambuf {
 public:
  FdBuf() { setp(buf_, buf_ + sizeof buf_); }
  void attach(int fd) { fd_ = fd; }
  bool failed() const { return failed_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool drain();
  int fd_ = -1;
  bool failed_ = false;
  char buf_[8192];
};

// A file written by the program; "-" is standard output.
class Output {
 public:
  Output() : stream_(&buf_) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Opens `path` for writing and empties a regular file; standard output under any name is
  // written through std::cout. Refuses a directory, and a FIFO with no reader (opening it
  // would wait for ever).
  bool open(const std::string& path, std::string* error);
  bool is_open() const { return fd_ >= 0; }
  std::ostream& stream() { return stream_; }
  // Flushes; false if any write failed.
  bool flush();

 private:
  FdBuf buf_;
  std::ostream stream_;
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace impact::files
