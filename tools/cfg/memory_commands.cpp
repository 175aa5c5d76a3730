// The 1024-byte memory as bytes: mem read, mem write, backup, restore.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "impact/files.h"
#include "impact/frames.h"
#include "plan.h"
#include "session.h"

namespace impact::cfg {
namespace {

// The end is inclusive: address 16 with 4 bytes ends at 19. n must be at least 1, since 0 would
// name the address before addr as the end.
std::string range_text(uint32_t addr, size_t n) {
  return hex_addr(addr) + ".." + hex_addr(static_cast<uint32_t>(addr + n - 1));
}

// A data file may not be the port itself: the bytes would go down the device's line.
bool is_the_port(Session& s, const std::string& file) {
  return file != "-" && !s.port_path().empty() &&
         files::identity(file, false) == files::identity(s.port_path(), false);
}

// Bytes of one argument of mem write: "0", "1E", "0x1E", "1E2F", "1E:2F", "1,2,3". A piece of
// one or two digits is one byte; a longer one is bytes of two digits each, so it must have an
// even count, or which digit stands alone would be a guess.
bool parse_hex_bytes(const std::string& word, std::vector<uint8_t>& out, std::string& error) {
  // start moves from piece to piece and becomes npos after the last one. The body runs at least
  // once, so an empty word yields one empty piece and is refused; so is a trailing separator,
  // which leaves an empty piece behind it.
  size_t start = 0;
  do {
    const size_t end = word.find_first_of(":,", start);
    std::string piece = word.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? end : end + 1;
    // The prefix goes only when something follows it: 0x1E becomes 1E, while a bare 0x stays and
    // fails the digit test on its x.
    if (piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
      piece = piece.substr(2);
    }
    // Bytes of earlier pieces are already in out at this point, so a caller must not use out after
    // a false return.
    if (piece.empty() || piece.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      error = word + " is not hexadecimal bytes (each byte 0..FF, e.g. 0 1E FF)";
      return false;
    }
    if (piece.size() > 2 && piece.size() % 2 != 0) {
      error = word +
              " has an odd number of digits: give each byte as one or two digits with "
              "spaces between (5 A5, or 5A 5), or every byte as two digits (05A5)";
      return false;
    }
    // substr stops at the end of the piece, so a lone 5 gives one byte 0x05, and 1E2F gives 0x1E
    // then 0x2F. The digit test above keeps stoul from throwing.
    for (size_t i = 0; i < piece.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(piece.substr(i, 2), nullptr, 16)));
    }
  } while (start != std::string::npos);
  return true;
}

int mem_read(Session& s, const std::string& addr_text, const std::string& len_text) {
  const auto addr = parse_number(addr_text);
  const auto len = parse_number(len_text);
  // The address is tested before the subtraction, which is unsigned and would wrap for an address
  // past the end. With 1024 bytes, address 1020 allows a length of up to 4.
  if (!addr || !len || *len == 0 || *addr >= frames::kMemorySize ||
      *len > frames::kMemorySize - *addr) {
    return s.fail(kUsage, "mem read " + addr_text + " " + len_text +
                              ": the range must lie inside 0x000..0x3FF and hold at least one "
                              "byte");
  }
  int status = 0;
  if (!s.connect(status)) {
    return status;
  }
  std::vector<uint8_t> data;
  std::string error;
  if (Status st = s.device().read(*addr, *len, data, error, s.progress("mem read"));
      st != Status::kOk) {
    return s.from(st, error);
  }
  if (s.json()) {
    s.reply(
        {{"address", *addr}, {"length", *len}, {"data", hex_bytes(data.data(), data.size(), "")}});
    return kDone;
  }
  for (size_t i = 0; i < data.size(); i += 16) {
    const size_t n = std::min<size_t>(16, data.size() - i);
    char head[16];
    std::snprintf(head, sizeof head, "%04X: ", static_cast<unsigned>(*addr + i));
    std::string line = head + hex_bytes(&data[i], n);
    // The head takes 6 columns and each of 16 bytes 3, so the bar stands in column 54 counted from
    // 0. Padding a short last row keeps its text under the rows above.
    line.resize(6 + 16 * 3, ' ');
    line += "|";
    for (size_t k = 0; k < n; ++k) {
      // Only printable ASCII, 0x20 to 0x7E, is shown as itself; a dot stands for the rest, so
      // control bytes in memory cannot disturb the terminal.
      line += (data[i + k] >= 0x20 && data[i + k] < 0x7F) ? static_cast<char>(data[i + k]) : '.';
    }
    s.text() << line << "|\n";
  }
  return kDone;
}

int mem_write(Session& s, const std::string& addr_text, const std::vector<std::string>& hex) {
  const auto addr = parse_number(addr_text);
  std::vector<uint8_t> data;
  // All words are gathered into one run of bytes before connecting, so one bad word means nothing
  // is written, not even the words before it.
  for (const auto& word : hex) {
    std::string error;
    if (!parse_hex_bytes(word, data, error)) {
      return s.fail(kUsage, "mem write: " + error);
    }
  }
  // Address 1022 leaves room for 2 bytes. An unreadable address gets the same message, and the
  // test order keeps the subtraction from wrapping.
  if (!addr || *addr >= frames::kMemorySize || data.size() > frames::kMemorySize - *addr) {
    return s.fail(kUsage, "mem write " + addr_text + ": " + plural(data.size(), "byte") +
                              " would leave the memory 0x000..0x3FF; nothing sent");
  }
  int status = 0;
  if (!s.connect(status)) {
    return status;
  }
  std::string error;
  if (Status st = s.device().write(*addr, data, error); st != Status::kOk) {
    return s.from(st, error);
  }
  // The device reloads its configuration after each write and may replace what it refuses.
  std::vector<uint8_t> held;
  if (Status st = s.device().read(*addr, data.size(), held, error); st != Status::kOk) {
    return s.from(st, error);
  }
  std::string where;
  const size_t replaced = differences(held, data, *addr, where);
  if (s.json()) {
    s.reply({{"address", *addr},
             {"length", data.size()},
             {"held", hex_bytes(held.data(), held.size(), "")},
             {"replaced", replaced}},
            replaced == 0);
  } else {
    s.text() << "wrote " << plural(data.size(), "byte") << " at " << hex_addr(*addr)
             << "; read back: " << (replaced ? plural(replaced, "byte") + " differ" : "identical")
             << "\n";
  }
  // This goes to standard error in both output forms. The write itself succeeded, yet a value that
  // did not stick counts as a failure, so a script sees it in the status.
  if (replaced) {
    std::cerr << "impact-cfg: the device replaced the value at" << where << " (it holds "
              << hex_bytes(held.data(), held.size()) << " in " << range_text(*addr, held.size())
              << ")\n";
    return kFailed;
  }
  return kDone;
}

int backup(Session& s, const std::string& file) {
  // This and the output check come before connect, so a bad target is refused before the device is
  // involved.
  if (is_the_port(s, file)) {
    return s.fail(kUsage, "backup " + file + ": that is the port itself; give another file");
  }
  bool to_stdout = false;
  if (const int status = s.check_output("backup", file, to_stdout); status != kDone) {
    return status;
  }
  int status = 0;
  if (!s.connect(status)) {
    return status;
  }
  // The clock starts after connecting and stops before the file is written, so the seconds cover
  // the memory read alone.
  const auto t0 = Clock::now();
  std::vector<uint8_t> data;
  std::string error;
  if (Status st = s.device().read(0, frames::kMemorySize, data, error, s.progress("backup"));
      st != Status::kOk) {
    return s.from(st, error);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The output is written only once all of the memory has been read, so a broken read hands no
  // partial backup to write_output.
  if (const int written = s.write_output("backup", file, std::string(data.begin(), data.end()));
      written != kDone) {
    return written;
  }
  if (s.json()) {
    s.reply({{"file", file},
             {"bytes", data.size()},
             {"requests", s.link().attempts_made()},
             {"seconds", secs}});
  } else {
    char line[64];
    std::snprintf(line, sizeof line, " in %.3f s\n", secs);
    s.text() << "backup: " << plural(data.size(), "byte") << " to "
             << (to_stdout ? "standard output" : file) << line;
  }
  return kDone;
}

int restore(Session& s, const std::string& file, bool yes) {
  if (is_the_port(s, file)) {
    return s.fail(kUsage, "restore " + file + ": that is the port itself; give a backup file");
  }
  std::string bytes;
  if (const int status = s.read_input("restore", file, bytes); status != kDone) {
    return status;
  }
  const std::vector<uint8_t> want(bytes.begin(), bytes.end());
  // A shorter or longer file is refused rather than padded or cut, and carry_out needs want and
  // have to be equally long.
  if (want.size() != frames::kMemorySize) {
    return s.fail(kUsage, (file == "-" ? std::string("standard input") : file) + " holds " +
                              plural(want.size(), "byte") + ", a backup holds exactly 1024");
  }
  if (int status = 0; !s.connect(status)) {
    return status;
  }
  // have starts empty and is filled by the read below. The last flag tells carry_out that the
  // backup came through standard input, which then cannot also give the answer to its question.
  Plan plan{"restore", file == "-" ? "standard input" : file, {}, want, yes, file == "-"};
  std::string error;
  if (Status st =
          s.device().read(0, frames::kMemorySize, plan.have, error, s.progress("restore: reading"));
      st != Status::kOk) {
    return s.from(st, error);
  }
  return carry_out(s, plan, {{"file", file}});
}

}  // namespace

void add_memory_commands(std::vector<Command>& out) {
  struct Args {
    std::string addr, len, file;
    std::vector<std::string> hex;
    bool yes = false;
  };
  // CLI11 keeps references to these members and fills them while parsing, after this function has
  // returned. The lambdas hold copies of the pointer, so the object lives as long as the commands
  // do.
  auto a = std::make_shared<Args>();
  out.push_back({"mem read", "hex dump of a range: ADDR LEN, decimal or 0x hexadecimal",
                 [a](CLI::App& c) {
                   c.add_option("ADDR", a->addr)->required();
                   c.add_option("LEN", a->len)->required();
                 },
                 [a](Session& s) { return mem_read(s, a->addr, a->len); }});
  out.push_back({"mem write", "raw bytes from ADDR on, read back afterwards",
                 [a](CLI::App& c) {
                   c.add_option("ADDR", a->addr)->required();
                   c.add_option("HEX", a->hex,
                                "bytes in hexadecimal, one or two digits each (0 1E FF), or "
                                "run together two digits a byte (001EFF)")
                       ->required();
                 },
                 [a](Session& s) { return mem_write(s, a->addr, a->hex); }});
  out.push_back({"backup", "all 1024 bytes to a file ('-': standard output)",
                 [a](CLI::App& c) { c.add_option("FILE", a->file)->required(); },
                 [a](Session& s) { return backup(s, a->file); }});
  out.push_back({"restore",
                 "a 1024-byte file back to the device ('-': standard input); shows what changes "
                 "and asks first",
                 [a](CLI::App& c) {
                   c.add_option("FILE", a->file)->required();
                   add_yes_flag(c, a->yes);
                 },
                 [a](Session& s) { return restore(s, a->file, a->yes); }});
}

}  // namespace impact::cfg
