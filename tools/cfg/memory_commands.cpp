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
#include "session.h"

namespace impact::cfg {
namespace {

std::string range_text(uint32_t addr, size_t n) {
  return hex_addr(addr) + ".." + hex_addr(static_cast<uint32_t>(addr + n - 1));
}

// A data file may not be the port itself: the bytes would go down the device's line.
bool is_the_port(Session& s, const std::string& file) {
  return file != "-" && !s.port_path().empty() &&
         files::identity(file, false) == files::identity(s.port_path(), false);
}

// Addresses (at most eight) where `have` differs from `want`, and how many there are.
size_t differences(const std::vector<uint8_t>& have, const std::vector<uint8_t>& want,
                   uint32_t base, std::string& where) {
  size_t n = 0;
  for (size_t i = 0; i < want.size() && i < have.size(); ++i) {
    if (have[i] != want[i] && ++n <= 8) {
      where += " " + hex_addr(static_cast<uint32_t>(base + i));
    }
  }
  if (n > 8) {
    where += " ...";
  }
  return n;
}

int mem_read(Session& s, const std::string& addr_text, const std::string& len_text) {
  const auto addr = parse_number(addr_text);
  const auto len = parse_number(len_text);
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
    line.resize(6 + 16 * 3, ' ');
    line += "|";
    for (size_t k = 0; k < n; ++k) {
      line += (data[i + k] >= 0x20 && data[i + k] < 0x7F) ? static_cast<char>(data[i + k]) : '.';
    }
    s.text() << line << "|\n";
  }
  return kDone;
}

int mem_write(Session& s, const std::string& addr_text, const std::vector<std::string>& hex) {
  const auto addr = parse_number(addr_text);
  std::vector<uint8_t> data;
  for (const auto& word : hex) {
    std::string digits;
    for (char c : word) {
      if (c != ':' && c != ' ' && c != ',') {
        digits += c;
      }
    }
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() % 2 != 0) {
      return s.fail(kUsage, "mem write: " + word + " is not whole hexadecimal bytes");
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      const auto b = parse_number("0x" + digits.substr(i, 2));
      if (!b) {
        return s.fail(kUsage, "mem write: " + word + " is not hexadecimal");
      }
      data.push_back(static_cast<uint8_t>(*b));
    }
  }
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
  if (replaced) {
    std::cerr << "impact-cfg: the device replaced the value at" << where << " (it holds "
              << hex_bytes(held.data(), held.size()) << " in " << range_text(*addr, held.size())
              << ")\n";
    return kFailed;
  }
  return kDone;
}

int backup(Session& s, const std::string& file) {
  if (is_the_port(s, file)) {
    return s.fail(kUsage, "backup " + file + ": that is the port itself; give another file");
  }
  const bool to_stdout = files::is_standard_output(file);
  if (to_stdout && s.json()) {
    return s.fail(kUsage, "backup " + file +
                              ": with --json standard output holds the reply; "
                              "give a file");
  }
  // Checked before the device is read; opened (and emptied) only once the data is here.
  if (file != "-" && !to_stdout) {
    struct stat st {};
    const bool exists = ::stat(file.c_str(), &st) == 0;
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    if (exists ? S_ISDIR(st.st_mode) || ::access(file.c_str(), W_OK) != 0
               : ::access(dir.c_str(), W_OK) != 0) {
      return s.fail(kUsage, "backup " + file + ": cannot write it" +
                                (exists && S_ISDIR(st.st_mode) ? " (a directory)" : ""));
    }
  }
  if (to_stdout) {
    s.data_on_standard_output();
  }
  int status = 0;
  if (!s.connect(status)) {
    return status;
  }
  const auto t0 = Clock::now();
  std::vector<uint8_t> data;
  std::string error;
  if (Status st = s.device().read(0, frames::kMemorySize, data, error, s.progress("backup"));
      st != Status::kOk) {
    return s.from(st, error);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  files::Output out;
  std::string why;
  if (!out.open(file, &why)) {
    return s.fail(kUsage, "backup: cannot write " + why);
  }
  out.stream().write(reinterpret_cast<const char*>(data.data()),
                     static_cast<std::streamsize>(data.size()));
  if (!out.flush()) {
    return s.fail(kUsage, "backup: writing " + file + " failed; the file is incomplete");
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

int restore(Session& s, const std::string& file) {
  if (is_the_port(s, file)) {
    return s.fail(kUsage, "restore " + file + ": that is the port itself; give a backup file");
  }
  std::string bytes, why;
  if (!files::read_all(file, &bytes, &why)) {
    if (g_signal != 0) {
      return s.from(Status::kNoLink, why);  // interrupted while standard input was read
    }
    return s.fail(kUsage, "restore: cannot read " + why);
  }
  const std::vector<uint8_t> want(bytes.begin(), bytes.end());
  if (want.size() != frames::kMemorySize) {
    return s.fail(kUsage, (file == "-" ? std::string("standard input") : file) + " holds " +
                              plural(want.size(), "byte") + ", a backup holds exactly 1024");
  }
  int status = 0;
  if (!s.connect(status)) {
    return status;
  }
  std::vector<uint8_t> have;
  std::string error;
  if (Status st =
          s.device().read(0, frames::kMemorySize, have, error, s.progress("restore: reading"));
      st != Status::kOk) {
    return s.from(st, error);
  }
  const auto spans = diff_spans(have, want);
  size_t differing = 0, total = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    differing += have[i] != want[i];
  }
  for (const auto& span : spans) {
    total += span.second;
  }
  const auto show = s.progress("restore: writing");
  size_t done = 0;
  for (const auto& [at, n] : spans) {
    const std::vector<uint8_t> chunk(want.begin() + at,
                                     want.begin() + static_cast<ptrdiff_t>(at + n));
    if (Status st = s.device().write(at, chunk, error); st != Status::kOk) {
      return s.from(st, error);
    }
    done += n;
    if (show) {
      show(done, total);
    }
  }
  if (Status st =
          s.device().read(0, frames::kMemorySize, have, error, s.progress("restore: checking"));
      st != Status::kOk) {
    return s.from(st, error);
  }
  std::string where;
  const size_t mismatches = differences(have, want, 0, where);
  if (s.json()) {
    s.reply({{"file", file},
             {"differing", differing},
             {"writes", spans.size()},
             {"mismatches", mismatches}},
            mismatches == 0);
  } else {
    s.text() << "restore: " << plural(differing, "byte") << " differed, "
             << plural(spans.size(), "write request") << "; read back: "
             << (mismatches ? plural(mismatches, "byte") + " differ" : "identical") << "\n";
  }
  if (mismatches) {
    std::cerr << "impact-cfg: after the restore the device holds other bytes at" << where
              << " (an invalid configuration in the file is replaced by the device)\n";
    return kFailed;
  }
  return kDone;
}

}  // namespace

void add_memory_commands(std::vector<Command>& out) {
  struct Args {
    std::string addr, len, file;
    std::vector<std::string> hex;
  };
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
                   c.add_option("HEX", a->hex, "bytes in hexadecimal")->required();
                 },
                 [a](Session& s) { return mem_write(s, a->addr, a->hex); }});
  out.push_back({"backup", "all 1024 bytes to a file ('-': standard output)",
                 [a](CLI::App& c) { c.add_option("FILE", a->file)->required(); },
                 [a](Session& s) { return backup(s, a->file); }});
  out.push_back({"restore", "a 1024-byte file back to the device ('-': standard input)",
                 [a](CLI::App& c) { c.add_option("FILE", a->file)->required(); },
                 [a](Session& s) { return restore(s, a->file); }});
}

}  // namespace impact::cfg
