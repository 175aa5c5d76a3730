/*
 * Turns a command line into one call of one command. run() collects Command entries from four
 * groups of functions, registers each with the option parser, and after parsing looks for the
 * entry whose subcommand was given. That entry runs on a Session built from the global options,
 * and its result becomes the exit status. Signals are only recorded here in g_signal.
 */
#include "cli.h"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <map>

#include "impact/duration.h"
#include "impact/version.h"
#include "session.h"

namespace impact::cfg {
namespace {

void on_signal(int signal_number) {
  g_signal = signal_number;
}

}  // namespace

int run(int argc, char** argv) {
  // Both signals end every command through its own path: files closed, JSON written.
  struct sigaction sa {};
  // The zeroed flags leave out SA_RESTART, so a blocking call that a signal interrupts can return
  // with EINTR instead of being resumed.
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  GlobalOptions opt;
  CLI::App app{
      "Reads and writes the configuration of the impact sensor over its serial line.\n"
      "Durations take a unit (250ms, 2s, 1min). Exit status: 0 done, 1 refused by the device, "
      "no working link or port busy, 2 bad usage or value, 130/143 interrupted.",
      "impact-cfg"};
  app.set_version_flag("--version", std::string("impact-cfg ") + kToolsVersion);
  // Global options are accepted before or after the command.
  app.fallthrough();
  app.add_option("--port", opt.port, "serial port, e.g. /dev/ttyUSB0")->envname("IMPACT_PORT");
  app.add_option("--timeout", opt.timeout, "wait for each response (1s, 500ms)")
      ->capture_default_str();
  app.add_option("--retries", opt.retries, "attempts after a failed exchange")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  app.add_flag("--json", opt.json, "one JSON object per command on standard output");
  app.require_subcommand(1);

  std::vector<Command> commands;
  add_config_commands(commands);
  add_memory_commands(commands);
  add_device_commands(commands);
  add_serve_command(commands);
  // Two-word commands ("mem read") sit under their first word.
  std::map<std::string, CLI::App*> groups = {{"mem", nullptr}};
  groups["mem"] = app.add_subcommand("mem", "raw access to the 1024-byte memory");
  groups["mem"]->require_subcommand(1);
  groups["mem"]->fallthrough();
  std::vector<std::pair<CLI::App*, const Command*>> parsed;
  for (const Command& c : commands) {
    const size_t space = c.name.find(' ');
    CLI::App* parent = space == std::string::npos ? &app : groups.at(c.name.substr(0, space));
    // "mem read" becomes "read" under the mem group. For a name without a space, npos + 1 wraps to
    // 0 and the full name is kept.
    CLI::App* sub = parent->add_subcommand(c.name.substr(space + 1), c.summary);
    sub->fallthrough();
    c.declare(*sub);
    // Keeps a pointer into commands, so nothing may be added to that vector after this loop
    // starts.
    parsed.emplace_back(sub, &c);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the message and returns 0 for help and version requests, which arrive as
    // exceptions too; every other code is folded into kUsage.
    const int code = app.exit(e);
    if (code != 0 && opt.json) {
      // A script asking for JSON gets it for a command line it got wrong, too.
      std::cout << nlohmann::ordered_json{{"command", ""},
                                          {"ok", false},
                                          {"status", kUsage},
                                          {"error", e.what()}}
                       .dump()
                << "\n";
    }
    return code == 0 ? kDone : kUsage;
  }
  for (const auto& [sub, command] : parsed) {
    if (!sub->parsed()) {
      continue;
    }
    uint64_t ns = 0;
    std::string why;
    // The timeout must be at least 1,000,000 ns because the division below cuts to whole
    // milliseconds, and anything shorter would become 0. "2s" gives 2,000,000,000 ns and so 2000
    // ms.
    const bool timeout_ok =
        parse_duration_ns(opt.timeout, BareNumber::kRefused, &ns, &why) && ns >= 1000000;
    opt.timeout_ms = Millis(static_cast<long long>(ns / 1000000));
    Session session(opt, command->name);
    if (!timeout_ok) {
      // Reported only now because fail() needs the session. An empty reason means the text was a
      // valid duration but too short.
      return session.fail(kUsage, "--timeout: " + (why.empty() ? "at least 1ms" : why));
    }
    return command->run(session);
  }
  return kUsage;
}

}  // namespace impact::cfg
