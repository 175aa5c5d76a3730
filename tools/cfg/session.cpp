/*
 * Carries one command from its options to its exit status. connect() opens the port, then builds
 * the link on it and the device on the link; link() and device() may be used only after it
 * returned true. Failures pass through fail(), which prints them and hands the status back, so a
 * command can return the call's result directly. Two flags steer the output: one sends text to
 * standard error once data owns standard output, the other remembers an unfinished progress line.
 */
#include "session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "impact/files.h"

namespace impact::cfg {

// volatile sig_atomic_t is a type that a signal handler may set while ordinary code polls it.
volatile sig_atomic_t g_signal = 0;

bool Session::connect(int& status) {
  if (opt_.port.empty()) {
    status = fail(kUsage, "no port: give --port PATH or set IMPACT_PORT");
    return false;
  }
  std::string error;
  if (!port_.open(opt_.port, error)) {
    status = fail(kFailed, port_.busy() ? error : "no working link: " + error);
    return false;
  }
  LinkOptions lo;
  lo.timeout = opt_.timeout_ms;
  lo.retries = opt_.retries;
  // Captures `this`, so the session must stay where it is for as long as the link can call back.
  lo.note = [this](const std::string& s) {
    end_progress();
    std::cerr << "impact-cfg: " << s << "\n";
  };
  lo.stop = [] { return g_signal != 0; };
  link_.emplace(port_, lo);
  dev_.emplace(*link_);
  return true;
}

int Session::fail(int status, const std::string& msg, const nlohmann::ordered_json& json_extra) {
  // Closes an open progress line first, or the message would be appended to it.
  end_progress();
  std::cerr << "impact-cfg: " << msg << "\n";
  if (opt_.json) {
    nlohmann::ordered_json j{
        {"command", command_}, {"ok", false}, {"status", status}, {"error", msg}};
    // Keys in `json_extra` are added after the standard ones, and one with the same name replaces
    // the standard value.
    j.update(json_extra);
    std::cout << j.dump() << "\n";
  }
  return status;
}

int Session::check_output(const std::string& command, const std::string& file, bool& to_stdout) {
  to_stdout = files::is_standard_output(file);
  if (to_stdout && opt_.json) {
    return fail(kUsage, command + " " + file +
                            ": with --json standard output holds the reply; give a file");
  }
  if (!to_stdout) {
    struct stat st {};
    const bool exists = ::stat(file.c_str(), &st) == 0;
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    // An existing file must be writable itself; for a new one its directory must be. The directory
    // keeps its slash, so "/x" checks "/", while "x" checks ".". Nothing is created or emptied
    // here.
    if (exists ? S_ISDIR(st.st_mode) || ::access(file.c_str(), W_OK) != 0
               : ::access(dir.c_str(), W_OK) != 0) {
      return fail(kUsage, command + " " + file + ": cannot write it" +
                              (exists && S_ISDIR(st.st_mode) ? " (a directory)" : ""));
    }
  } else {
    data_on_standard_output();
  }
  return kDone;
}

int Session::read_input(const std::string& command, const std::string& file, std::string& data) {
  std::string why;
  if (files::read_all(file, &data, &why)) {
    return kDone;
  }
  if (g_signal != 0) {
    // Any status but kOk would do: with a signal set, from() reports the interruption and not
    // `why`.
    return from(Status::kNoLink, why);  // interrupted while standard input was read
  }
  return fail(kUsage, command + ": cannot read " + why);
}

int Session::write_output(const std::string& command, const std::string& file,
                          const std::string& data) {
  files::Output out;
  std::string why;
  if (!out.open(file, &why)) {
    return fail(kUsage, command + ": cannot write " + why);
  }
  out.stream().write(data.data(), static_cast<std::streamsize>(data.size()));
  // Flushed here because the destructor's own flush drops its result, and a full disk would go
  // unreported.
  if (!out.flush()) {
    return fail(kUsage, command + ": writing " + file + " failed; the file is incomplete");
  }
  return kDone;
}

int Session::from(Status s, const std::string& error) {
  if (s == Status::kOk) {
    return kDone;
  }
  // Tested before the plain error, as an interrupted operation also comes back as a failure.
  // SIGINT is 2 and gives 130; SIGTERM is 15 and gives 143.
  if (g_signal != 0) {
    return fail(128 + g_signal, std::string("interrupted by ") +
                                    (g_signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                    "; the device may hold part of the work");
  }
  return fail(kFailed, error);
}

void Session::reply(const nlohmann::ordered_json& body, bool ok) {
  nlohmann::ordered_json head = {{"command", command_}, {"ok", ok}};
  head.update(body);
  std::cout << head.dump() << "\n";
}

std::ostream& Session::text() {
  return data_on_stdout_ ? std::cerr : std::cout;
}

Device::Progress Session::progress(const std::string& what) {
  if (opt_.json || !::isatty(STDERR_FILENO)) {
    return nullptr;
  }
  return [this, what](size_t done, size_t total) {
    std::cerr << "\r" << what << ": " << done << " of " << plural(total, "byte") << std::flush;
    // The line stays open while work remains: 512 of 1024 leaves it open, 1024 of 1024 ends it
    // with a newline.
    progress_open_ = done < total;
    if (!progress_open_) {
      std::cerr << "\n";
    }
  };
}

void Session::end_progress() {
  if (progress_open_) {
    std::cerr << "\n";
    progress_open_ = false;
  }
}

std::optional<uint32_t> parse_number(const std::string& s) {
  if (s.empty()) {
    return std::nullopt;
  }
  // "0x" alone is too short to count as hexadecimal and fails on the 'x'. "0x1F" gives 1 * 16 + 15
  // = 31; a leading zero without x stays decimal, so "010" is 10.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const std::string digits = hex ? s.substr(2) : s;
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  uint64_t v = 0;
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
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (v > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::string hex_bytes(const uint8_t* p, size_t n, const char* sep) {
  std::string o;
  char b[4];
  // The separator goes before each byte but the first: 1 and 171 give "01 AB" with a space, and no
  // bytes give an empty string.
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    if (i > 0) {
      o += sep;
    }
    o += b;
  }
  return o;
}

}  // namespace impact::cfg
