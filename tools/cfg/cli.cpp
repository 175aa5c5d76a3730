#include "cli.h"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "impact/config_map.h"
#include "impact/frames.h"
#include "link.h"
#include "serial_port.h"

namespace impact::cfg {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

volatile sig_atomic_t g_interrupted = 0;
void on_sigint(int) {
  g_interrupted = 1;
}

struct Options {
  std::string port;
  std::string timeout = "1s";
  int retries = 2;
  bool json = false;
  Millis timeout_ms{1000};
};

std::string json_str(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

std::string hex_bytes(const uint8_t* p, size_t n, const char* sep = " ") {
  std::string o;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    if (i > 0) {
      o += sep;
    }
    o += b;
  }
  return o;
}

// "1s", "250ms", "1.5" (seconds), "2m".
std::optional<Millis> parse_duration(const std::string& s) {
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(s, &used);
  } catch (...) {
    return std::nullopt;
  }
  const std::string unit = s.substr(used);
  double ms = 0;
  if (unit.empty() || unit == "s") {
    ms = v * 1000;
  } else if (unit == "ms") {
    ms = v;
  } else if (unit == "m" || unit == "min") {
    ms = v * 60000;
  } else {
    return std::nullopt;
  }
  if (!(ms >= 0) || ms > 1e9) {
    return std::nullopt;
  }
  return Millis(std::llround(ms));
}

// Decimal, or hexadecimal with 0x.
std::optional<uint32_t> parse_number(const std::string& s) {
  if (s.empty()) {
    return std::nullopt;
  }
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const std::string digits = hex ? s.substr(2) : s;
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  uint32_t v = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    }
    if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    }
    if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    if (d < 0) {
      return std::nullopt;
    }
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  }
  return v;
}

class Runner {
 public:
  explicit Runner(Options o) : opt_(std::move(o)) {}

  int show(const std::vector<std::string>& names);
  int set(const std::vector<std::string>& assignments);
  int mem_read(const std::string& addr, const std::string& len);
  int mem_write(const std::string& addr, const std::vector<std::string>& hex);
  int backup(const std::string& file);
  int restore(const std::string& file);
  int test(const std::vector<std::string>& words);
  int debug();
  int monitor(const std::string& duration);

  int fail(int status, const std::string& msg) {
    std::cerr << "impact-cfg: " << msg << "\n";
    if (opt_.json) {
      std::cout << "{\"command\":" << json_str(command_) << ",\"ok\":false,\"status\":" << status
                << ",\"error\":" << json_str(msg) << "}\n";
    }
    return status;
  }
  void set_command(std::string c) { command_ = std::move(c); }

 private:
  // Opens the port; on failure the caller returns the status in `status`.
  bool connect(int& status);
  int from(Status s, const std::string& error) {
    return s == Status::kOk ? kDone : fail(kFailed, error);
  }
  void print_fields(const std::vector<const config::Field*>& fields, const config::Map& m,
                    bool flag_invalid);
  std::string fields_json(const std::vector<const config::Field*>& fields, const config::Map& m);
  Status read_map(config::Map& m, std::string& error);

  Options opt_;
  std::string command_;
  SerialPort port_;
  std::optional<Link> link_;
  std::optional<Device> dev_;
};

bool Runner::connect(int& status) {
  if (opt_.port.empty()) {
    status = fail(kUsage, "no port: give --port PATH or set IMPACT_PORT");
    return false;
  }
  std::string error;
  if (!port_.open(opt_.port, error)) {
    status = fail(kFailed, "no working link: " + error);
    return false;
  }
  LinkOptions lo;
  lo.timeout = opt_.timeout_ms;
  lo.retries = opt_.retries;
  lo.note = [](const std::string& s) { std::cerr << "impact-cfg: " << s << "\n"; };
  link_.emplace(port_, lo);
  dev_.emplace(*link_);
  return true;
}

Status Runner::read_map(config::Map& m, std::string& error) {
  std::vector<uint8_t> bytes;
  const Status s = dev_->read(0, config::kMapSize, bytes, error);
  if (s == Status::kOk) {
    std::copy(bytes.begin(), bytes.end(), m.begin());
  }
  return s;
}

void Runner::print_fields(const std::vector<const config::Field*>& fields, const config::Map& m,
                          bool flag_invalid) {
  bool any_flag = false;
  for (const config::Field* f : fields) {
    const uint16_t raw = config::get_raw(*f, m);
    std::string line = f->name;
    line.resize(22, ' ');
    std::string value = config::format_value(*f, raw);
    value.resize(std::max<size_t>(value.size() + 1, 16), ' ');
    line += value + "raw " + hex_bytes(&m[f->address], f->width);
    if (flag_invalid && !config::valid_on_load(*f, raw)) {
      line += "   ! the device replaces it with " +
              config::format_value(*f, config::loaded_raw(*f, raw)) + " on its next load";
      any_flag = true;
    }
    std::cout << line << "\n";
  }
  if (any_flag) {
    std::cout << "note: that load also rewrites the tilt bytes 14..20 from the device's own "
                 "values\n";
  }
}

std::string Runner::fields_json(const std::vector<const config::Field*>& fields,
                                const config::Map& m) {
  std::string o = "[";
  for (const config::Field* f : fields) {
    const uint16_t raw = config::get_raw(*f, m);
    if (o.size() > 1) {
      o += ",";
    }
    o += "{\"name\":" + json_str(f->name) + ",\"value\":" + config::json_value(*f, raw) +
         ",\"text\":" + json_str(config::format_value(*f, raw)) + ",\"unit\":" + json_str(f->unit) +
         ",\"raw\":[";
    for (int i = 0; i < f->width; ++i) {
      o += (i ? "," : "") + std::to_string(m[f->address + i]);
    }
    o += "],\"valid\":" + std::string(config::valid_on_load(*f, raw) ? "true" : "false");
    if (!config::valid_on_load(*f, raw)) {
      o += ",\"replaced_by\":" + config::json_value(*f, config::loaded_raw(*f, raw));
    }
    o += "}";
  }
  return o + "]";
}

int Runner::show(const std::vector<std::string>& names) {
  std::vector<const config::Field*> fields;
  if (names.empty()) {
    for (const auto& f : config::kFields) {
      fields.push_back(&f);
    }
  }
  for (const auto& n : names) {
    const config::Field* f = config::find_field(n);
    if (!f) {
      return fail(kUsage, "unknown field " + n + " (see impact-cfg show)");
    }
    fields.push_back(f);
  }
  int status = 0;
  if (!connect(status)) {
    return status;
  }
  config::Map m{};
  std::string error;
  if (Status s = read_map(m, error); s != Status::kOk) {
    return from(s, error);
  }
  if (opt_.json) {
    std::cout << "{\"command\":" << json_str(command_)
              << ",\"ok\":true,\"fields\":" << fields_json(fields, m) << "}\n";
  } else {
    print_fields(fields, m, true);
  }
  return kDone;
}

int Runner::set(const std::vector<std::string>& assignments) {
  // Every value is checked before the port is even opened: a refusal sends nothing.
  std::vector<std::pair<const config::Field*, uint16_t>> changes;
  for (const auto& a : assignments) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      return fail(kUsage, "expected NAME=VALUE, got " + a);
    }
    const std::string name = a.substr(0, eq);
    const config::Field* f = config::find_field(name);
    if (!f) {
      return fail(kUsage, "unknown field " + name + " (see impact-cfg show)");
    }
    uint16_t raw = 0;
    std::string error;
    if (!config::parse_value(*f, a.substr(eq + 1), raw, error)) {
      return fail(kUsage, error);
    }
    changes.emplace_back(f, raw);
  }
  int status = 0;
  if (!connect(status)) {
    return status;
  }
  config::Map now{};
  std::string error;
  if (Status s = read_map(now, error); s != Status::kOk) {
    return from(s, error);
  }
  config::Map want = now;
  for (const auto& [f, raw] : changes) {
    config::set_raw(*f, raw, want);
  }

  // One request from the first to the last changed byte: the map fits a single frame.
  size_t first = config::kMapSize, last = 0;
  for (size_t i = 0; i < config::kMapSize; ++i) {
    if (want[i] != now[i]) {
      first = std::min(first, i);
      last = i;
    }
  }
  const bool changed = first < config::kMapSize;
  if (changed) {
    const std::vector<uint8_t> span(want.begin() + static_cast<ptrdiff_t>(first),
                                    want.begin() + static_cast<ptrdiff_t>(last + 1));
    if (Status s = dev_->write(static_cast<uint32_t>(first), span, error); s != Status::kOk) {
      return from(s, error);
    }
    if (Status s = read_map(now, error); s != Status::kOk) {
      return from(s, error);
    }
  }
  std::vector<const config::Field*> fields;
  std::string differs;
  for (const auto& [f, raw] : changes) {
    fields.push_back(f);
    if (config::get_raw(*f, now) != raw) {
      differs += std::string(" ") + f->name;
    }
  }
  if (opt_.json) {
    std::cout << "{\"command\":\"set\",\"ok\":" << (differs.empty() ? "true" : "false")
              << ",\"written\":" << (changed ? last - first + 1 : 0)
              << ",\"fields\":" << fields_json(fields, now) << "}\n";
  } else {
    if (!changed) {
      std::cout << "nothing to write: the device already holds these values\n";
    }
    print_fields(fields, now, false);
  }
  if (!differs.empty()) {
    std::cerr << "impact-cfg: the device does not hold the values written for" << differs << "\n";
    return kFailed;
  }
  return kDone;
}

int Runner::mem_read(const std::string& addr_text, const std::string& len_text) {
  const auto addr = parse_number(addr_text);
  const auto len = parse_number(len_text);
  if (!addr || !len || *len == 0 || *addr >= frames::kMemorySize ||
      *len > frames::kMemorySize - *addr) {
    return fail(kUsage, "mem read " + addr_text + " " + len_text +
                            ": the range must lie inside 0..1023 and hold at least one byte");
  }
  int status = 0;
  if (!connect(status)) {
    return status;
  }
  std::vector<uint8_t> data;
  std::string error;
  if (Status s = dev_->read(*addr, *len, data, error); s != Status::kOk) {
    return from(s, error);
  }
  if (opt_.json) {
    std::cout << "{\"command\":\"mem read\",\"ok\":true,\"address\":" << *addr
              << ",\"length\":" << *len
              << ",\"data\":" << json_str(hex_bytes(data.data(), data.size(), "")) << "}\n";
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
    std::cout << line << "|\n";
  }
  return kDone;
}

int Runner::mem_write(const std::string& addr_text, const std::vector<std::string>& hex) {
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
      return fail(kUsage, "mem write: " + word + " is not whole hexadecimal bytes");
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      const auto b = parse_number("0x" + digits.substr(i, 2));
      if (!b) {
        return fail(kUsage, "mem write: " + word + " is not hexadecimal");
      }
      data.push_back(static_cast<uint8_t>(*b));
    }
  }
  if (!addr || *addr >= frames::kMemorySize || data.size() > frames::kMemorySize - *addr) {
    return fail(kUsage, "mem write " + addr_text + ": " + std::to_string(data.size()) +
                            " bytes would leave the memory 0..1023; nothing sent");
  }
  int status = 0;
  if (!connect(status)) {
    return status;
  }
  std::string error;
  if (Status s = dev_->write(*addr, data, error); s != Status::kOk) {
    return from(s, error);
  }
  if (opt_.json) {
    std::cout << "{\"command\":\"mem write\",\"ok\":true,\"address\":" << *addr
              << ",\"length\":" << data.size() << "}\n";
  } else {
    std::cout << "wrote " << data.size() << " bytes at " << *addr << "\n";
  }
  return kDone;
}

int Runner::backup(const std::string& file) {
  int status = 0;
  if (!connect(status)) {
    return status;
  }
  const bool bar = !opt_.json && ::isatty(STDERR_FILENO);
  auto progress = [bar](size_t done, size_t total) {
    if (!bar) {
      return;
    }
    const int width = 40;
    const int filled = static_cast<int>(done * width / total);
    std::cerr << "\rbackup [" << std::string(filled, '#') << std::string(width - filled, '.')
              << "] " << done << "/" << total << (done == total ? "\n" : "") << std::flush;
  };
  const auto t0 = Clock::now();
  std::vector<uint8_t> data;
  std::string error;
  if (Status s = dev_->read(0, frames::kMemorySize, data, error, progress); s != Status::kOk) {
    if (bar) {
      std::cerr << "\n";
    }
    return from(s, error);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    return fail(kFailed, "cannot write " + file);
  }
  if (opt_.json) {
    std::cout << "{\"command\":\"backup\",\"ok\":true,\"file\":" << json_str(file)
              << ",\"bytes\":1024,\"requests\":" << link_->attempts_made()
              << ",\"seconds\":" << secs << "}\n";
  } else {
    std::printf("backup: 1024 bytes to %s in %.3f s\n", file.c_str(), secs);
  }
  return kDone;
}

int Runner::restore(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return fail(kUsage, "cannot read " + file);
  }
  std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (want.size() != frames::kMemorySize) {
    return fail(kUsage, file + " holds " + std::to_string(want.size()) +
                            " bytes, a backup holds exactly 1024");
  }
  int status = 0;
  if (!connect(status)) {
    return status;
  }
  std::vector<uint8_t> have;
  std::string error;
  if (Status s = dev_->read(0, frames::kMemorySize, have, error); s != Status::kOk) {
    return from(s, error);
  }
  const auto spans = diff_spans(have, want);
  size_t differing = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    differing += have[i] != want[i];
  }
  for (const auto& [at, n] : spans) {
    const std::vector<uint8_t> chunk(want.begin() + at,
                                     want.begin() + static_cast<ptrdiff_t>(at + n));
    if (Status s = dev_->write(at, chunk, error); s != Status::kOk) {
      return from(s, error);
    }
  }
  if (Status s = dev_->read(0, frames::kMemorySize, have, error); s != Status::kOk) {
    return from(s, error);
  }
  std::string mismatches;
  size_t mismatch_count = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (have[i] != want[i]) {
      if (++mismatch_count <= 8) {
        mismatches += " " + std::to_string(i);
      }
    }
  }
  if (opt_.json) {
    std::cout << "{\"command\":\"restore\",\"ok\":" << (mismatch_count ? "false" : "true")
              << ",\"file\":" << json_str(file) << ",\"differing\":" << differing
              << ",\"writes\":" << spans.size() << ",\"mismatches\":" << mismatch_count << "}\n";
  } else {
    std::cout << "restore: " << differing << " bytes differed, " << spans.size()
              << " write requests; read back: "
              << (mismatch_count ? std::to_string(mismatch_count) + " bytes differ" : "identical")
              << "\n";
  }
  if (mismatch_count) {
    std::cerr << "impact-cfg: after the restore the device holds other bytes at address"
              << mismatches << (mismatch_count > 8 ? " ..." : "")
              << " (an invalid configuration in the file is replaced by the device)\n";
    return kFailed;
  }
  return kDone;
}

int Runner::test(const std::vector<std::string>& words) {
  const std::string usage =
      "test normal | test | raw | quick on|off | outputs 0..4 | leds 0..3 | accel on|off";
  const std::string what = words.empty() ? "" : words[0];
  const std::string arg = words.size() > 1 ? words[1] : "";
  int action = -1, value = -1;
  auto on_off = [&](const std::string& s) { return s == "on" ? 1 : s == "off" ? 0 : -1; };
  if (words.size() == 1) {
    action = 0;
    value = what == "normal" ? 0 : what == "test" ? 1 : what == "raw" ? 100 : -1;
  } else if (words.size() == 2) {
    if (what == "quick" || what == "accel") {
      action = what == "quick" ? 1 : 4;
      value = on_off(arg);
    } else if (what == "outputs" || what == "leds") {
      action = what == "outputs" ? 2 : 3;
      const auto n = parse_number(arg);
      if (n && *n <= (action == 2 ? 4u : 3u)) {
        value = static_cast<int>(*n);
      }
    }
  }
  if (action < 0 || value < 0) {
    std::string given;
    for (const auto& w : words) {
      given += " " + w;
    }
    return fail(kUsage, "test" + given + ": expected " + usage);
  }
  int status = 0;
  if (!connect(status)) {
    return status;
  }
  std::string error;
  if (Status s = dev_->test(static_cast<uint8_t>(action), static_cast<uint8_t>(value), error);
      s != Status::kOk) {
    return from(s, error);
  }
  if (opt_.json) {
    std::cout << "{\"command\":\"test\",\"ok\":true,\"action\":" << action << ",\"value\":" << value
              << "}\n";
  } else {
    std::cout << "test " << what << (arg.empty() ? "" : " " + arg) << ": done\n";
  }
  return kDone;
}

int Runner::debug() {
  int status = 0;
  if (!connect(status)) {
    return status;
  }
  std::string error;
  const int state = link_->toggle_debug(error);
  if (state < 0) {
    return fail(kFailed, error);
  }
  if (opt_.json) {
    std::cout << "{\"command\":\"debug\",\"ok\":true,\"debug\":" << (state ? "true" : "false")
              << "}\n";
  } else {
    std::cout << "debug console: " << (state ? "on" : "off") << "\n";
  }
  return kDone;
}

int Runner::monitor(const std::string& duration) {
  Millis d(-1);
  if (!duration.empty()) {
    const auto p = parse_duration(duration);
    if (!p) {
      return fail(kUsage, "monitor --for " + duration + ": not a duration (1s, 500ms)");
    }
    d = *p;
  }
  int status = 0;
  if (!connect(status)) {
    return status;
  }
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  ::sigaction(SIGINT, &sa, nullptr);
  std::string all;
  std::string error;
  const bool ok = link_->monitor(
      d, [] { return g_interrupted != 0; },
      [&](const std::string& t) {
        if (opt_.json) {
          all += t;
        } else {
          std::cout << t << std::flush;
        }
      },
      error);
  if (opt_.json) {
    std::cout << "{\"command\":\"monitor\",\"ok\":" << (ok ? "true" : "false")
              << ",\"text\":" << json_str(all) << "}\n";
  }
  if (!ok) {
    return fail(kFailed, error);
  }
  return kDone;
}

}  // namespace

int run(int argc, char** argv) {
  Options opt;
  CLI::App app{"Reads and writes the configuration of the impact sensor over its serial line.",
               "impact-cfg"};
  app.add_option("--port", opt.port, "serial port, e.g. /dev/ttyUSB0")->envname("IMPACT_PORT");
  app.add_option("--timeout", opt.timeout, "wait for each response (1s, 500ms)")
      ->capture_default_str();
  app.add_option("--retries", opt.retries, "attempts after a failed exchange")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  app.add_flag("--json", opt.json, "one JSON object per command on standard output");
  app.require_subcommand(1);

  std::vector<std::string> names, assignments, hex, words;
  std::string addr, len, file, file2, duration;
  auto* show = app.add_subcommand("show", "every field of the configuration map");
  auto* get = app.add_subcommand("get", "the named fields only");
  get->add_option("NAME", names, "field names")->required();
  auto* set = app.add_subcommand("set", "checks, writes and reads back fields");
  set->add_option("NAME=VALUE", assignments, "fields and values")->required();
  auto* mem = app.add_subcommand("mem", "raw access to the 1024-byte memory");
  mem->require_subcommand(1);
  auto* mem_read = mem->add_subcommand("read", "hex dump of a range");
  mem_read->add_option("ADDR", addr)->required();
  mem_read->add_option("LEN", len)->required();
  auto* mem_write = mem->add_subcommand("write", "raw bytes from ADDR on");
  mem_write->add_option("ADDR", addr)->required();
  mem_write->add_option("HEX", hex, "bytes in hexadecimal")->required();
  auto* backup = app.add_subcommand("backup", "all 1024 bytes to a file");
  backup->add_option("FILE", file)->required();
  auto* restore = app.add_subcommand("restore", "a 1024-byte file back to the device");
  restore->add_option("FILE", file2)->required();
  auto* test = app.add_subcommand(
      "test", "normal | test | raw | quick on|off | outputs 0..4 | leds 0..3 | accel on|off");
  test->add_option("ACTION", words)->required()->expected(1, 2);
  auto* debug = app.add_subcommand("debug", "switches the debug console, reports its state");
  auto* monitor = app.add_subcommand("monitor", "console text as it arrives");
  monitor->add_option("--for", duration, "stop after this long (default: Ctrl-C)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kDone : kUsage;
  }

  Runner early(opt);
  const auto t = parse_duration(opt.timeout);
  if (!t || t->count() == 0) {
    early.set_command(app.get_subcommands().front()->get_name());
    return early.fail(kUsage, "--timeout " + opt.timeout + ": not a duration (1s, 500ms)");
  }
  opt.timeout_ms = *t;
  Runner runner(opt);
  if (show->parsed()) {
    return runner.set_command("show"), runner.show({});
  }
  if (get->parsed()) {
    return runner.set_command("get"), runner.show(names);
  }
  if (set->parsed()) {
    return runner.set_command("set"), runner.set(assignments);
  }
  if (mem_read->parsed()) {
    return runner.set_command("mem read"), runner.mem_read(addr, len);
  }
  if (mem_write->parsed()) {
    return runner.set_command("mem write"), runner.mem_write(addr, hex);
  }
  if (backup->parsed()) {
    return runner.set_command("backup"), runner.backup(file);
  }
  if (restore->parsed()) {
    return runner.set_command("restore"), runner.restore(file2);
  }
  if (test->parsed()) {
    return runner.set_command("test"), runner.test(words);
  }
  if (debug->parsed()) {
    return runner.set_command("debug"), runner.debug();
  }
  if (monitor->parsed()) {
    return runner.set_command("monitor"), runner.monitor(duration);
  }
  return kUsage;
}

}  // namespace impact::cfg
