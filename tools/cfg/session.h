// What every command of impact-cfg shares: the global options, the port and link opened on
// demand, where messages and data go, JSON replies and the exit status.
#pragma once

#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device.h"
#include "link.h"
#include "serial_port.h"

namespace CLI {
class App;
}

namespace impact::cfg {

// Exit statuses: done; refused by the device, no working link or port busy; bad usage, a bad
// value or an unreadable file. A signal gives 128 + its number.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct GlobalOptions {
  std::string port;
  std::string timeout = "1s";
  int retries = 2;
  bool json = false;
  Millis timeout_ms{1000};
};

// The signal that asked to stop, 0 while none did.
extern volatile sig_atomic_t g_signal;

class Session {
 public:
  Session(const GlobalOptions& options, std::string command)
      : opt_(options), command_(std::move(command)) {}

  const GlobalOptions& options() const { return opt_; }
  bool json() const { return opt_.json; }

  // Opens the port and the link; on failure prints why and returns false with the status.
  bool connect(int& status);
  Link& link() { return *link_; }
  Device& device() { return *dev_; }
  const std::string& port_path() const { return opt_.port; }

  // Prints `msg` on standard error (and the JSON error object) and returns `status`.
  int fail(int status, const std::string& msg,
           const nlohmann::ordered_json& json_extra = nlohmann::ordered_json::object());
  // The status of a device operation: done, or the failure as the user should read it.
  int from(Status s, const std::string& error);
  // The JSON reply of a command that ran: `body` with the command's name and "ok".
  void reply(const nlohmann::ordered_json& body, bool ok = true);
  // Human-readable results: standard output, or standard error once data took standard output.
  std::ostream& text();
  void data_on_standard_output() { data_on_stdout_ = true; }

  // An output file of `command`, checked before the device is read: writable, not a directory,
  // standard output only without --json. `to_stdout` tells whether it is standard output, which
  // then carries the data alone.
  int check_output(const std::string& command, const std::string& file, bool& to_stdout);
  // Reads an input file of `command` whole ('-': standard input).
  int read_input(const std::string& command, const std::string& file, std::string& data);
  // Writes `data` to the checked file, opened (and emptied) only now that the data is here.
  int write_output(const std::string& command, const std::string& file, const std::string& data);

  // A progress display for long work, on a terminal only and never with --json.
  Device::Progress progress(const std::string& what);
  // Ends a progress line that is still open.
  void end_progress();

 private:
  GlobalOptions opt_;
  std::string command_;
  bool data_on_stdout_ = false;
  bool progress_open_ = false;
  SerialPort port_;
  std::optional<Link> link_;
  std::optional<Device> dev_;
};

// One command of the tool, declared once: its words, its arguments and what it does.
struct Command {
  std::string name;  // "show", "mem read"
  std::string summary;
  std::function<void(CLI::App&)> declare;  // its arguments and options
  std::function<int(Session&)> run;
};

// The commands by area.
void add_config_commands(std::vector<Command>& out);
void add_memory_commands(std::vector<Command>& out);
void add_device_commands(std::vector<Command>& out);
void add_serve_command(std::vector<Command>& out);

// Decimal, or hexadecimal with 0x.
std::optional<uint32_t> parse_number(const std::string& s);
std::string hex_bytes(const uint8_t* p, size_t n, const char* sep = " ");

}  // namespace impact::cfg
