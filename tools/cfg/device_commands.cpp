// The device itself: test modes, the debug console, its text, and the ports to reach it by.
#include <dirent.h>
#include <fcntl.h>
#include <libserialport.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "impact/duration.h"
#include "session.h"

namespace impact::cfg {
namespace {

constexpr const char* kTestUsage =
    "normal | test | raw | quick on|off | outputs 0..4 | leds 0..3 | accel on|off";

// Turns the words into an action and a value, where -1 in either means not understood. One word
// gives action 0, two words give 1 to 4: "outputs 3" becomes action 2 with value 3. The words are
// checked before connect(), so a typing error is reported without touching the device.
int test(Session& s, const std::vector<std::string>& words) {
  const std::string what = words.empty() ? "" : words[0];
  const std::string arg = words.size() > 1 ? words[1] : "";
  int action = -1, value = -1;
  auto on_off = [&](const std::string& w) { return w == "on" ? 1 : w == "off" ? 0 : -1; };
  if (words.size() == 1) {
    action = 0;
    // "quick" without its second word also lands here, gets -1 and is refused.
    value = what == "normal" ? 0 : what == "test" ? 1 : what == "raw" ? 100 : -1;
  } else if (words.size() == 2) {
    if (what == "quick" || what == "accel") {
      action = what == "quick" ? 1 : 4;
      value = on_off(arg);
    } else if (what == "outputs" || what == "leds") {
      action = what == "outputs" ? 2 : 3;
      const auto n = parse_number(arg);
      // The limit follows the action: 4 is accepted for outputs and refused for leds, where value
      // stays -1.
      if (n && *n <= (action == 2 ? 4u : 3u)) {
        value = static_cast<int>(*n);
      }
    }
  }
  // Also catches no words at all and more than two. Past this point action is 0 to 4 and value 0
  // to 100, so both fit the uint8_t casts below.
  if (action < 0 || value < 0) {
    std::string given;
    for (const auto& w : words) {
      given += " " + w;
    }
    return s.fail(kUsage, "test" + given + ": expected " + kTestUsage);
  }
  int status = 0;
  if (!s.connect(status)) {
    return status;
  }
  std::string error;
  if (Status st = s.device().test(static_cast<uint8_t>(action), static_cast<uint8_t>(value), error);
      st != Status::kOk) {
    return s.from(st, error);
  }
  if (s.json()) {
    s.reply({{"action", action}, {"value", value}});
  } else {
    s.text() << "test " << what << (arg.empty() ? "" : " " + arg) << ": done\n";
  }
  return kDone;
}

int debug(Session& s, const std::string& want) {
  if (want != "on" && want != "off" && want != "toggle") {
    return s.fail(kUsage, "debug " + want + ": expected on, off or toggle");
  }
  int status = 0;
  if (!s.connect(status)) {
    return status;
  }
  // "@DBG" only toggles; its reply tells the state, so a second toggle may be due.
  std::string error;
  int state = s.link().toggle_debug(error);
  // Example: the console is on and "on" is wanted. The first toggle reports 0, which differs from
  // 1, so a second one turns it on again and reports 1. After a failed first toggle (-1) no second
  // is sent.
  if (state >= 0 && want != "toggle" && state != (want == "on" ? 1 : 0)) {
    // toggle_debug() keeps silent before it returns a state, so this command does not meet the
    // first one in the device's buffer.
    state = s.link().toggle_debug(error);
  }
  if (state < 0) {
    return s.from(Status::kNoLink, error);
  }
  if (s.json()) {
    s.reply({{"debug", state == 1}});
  } else {
    s.text() << "debug console: " << (state ? "on" : "off") << "\n";
  }
  return kDone;
}

int monitor(Session& s, const std::string& duration) {
  // Link::monitor() takes a negative duration as no time limit, so this value stands when --for is
  // not given.
  Millis d(-1);
  if (!duration.empty()) {
    uint64_t ns = 0;
    std::string why;
    if (!parse_duration_ns(duration, BareNumber::kRefused, &ns, &why)) {
      return s.fail(kUsage, "monitor --for: " + why);
    }
    // Rounded down to whole milliseconds: 1500000000 ns gives 1500 ms. Less than 1000000 ns gives
    // 0, which ends the monitor after a single pass.
    d = Millis(static_cast<long long>(ns / 1000000));
  }
  int status = 0;
  if (!s.connect(status)) {
    return status;
  }
  std::string all;
  std::string error;
  // Ctrl-C or SIGTERM is the ordinary end of a monitor without --for.
  const bool ok = s.link().monitor(
      d, [] { return g_signal != 0; },
      [&](const std::string& t) {
        // A JSON reply is one object, so the text is gathered and sent when the monitor ends.
        // Plain text is flushed piece by piece, so that it shows up live through a pipe too.
        if (s.json()) {
          all += t;
        } else {
          s.text() << t << std::flush;
        }
      },
      error);
  // A stop request does not come here, as Link::monitor() returns true for it; false means that
  // the port was lost.
  if (!ok) {
    return s.fail(kFailed, error);
  }
  if (s.json()) {
    s.reply({{"text", all}});
  }
  return kDone;
}

// Pseudo-terminals the library does not list: those in raw mode at 38400 baud, as a
// simulator serves its line; terminals of shells are in line mode.
std::vector<std::string> raw_pseudo_terminals() {
  std::vector<std::string> out;
  DIR* d = opendir("/dev/pts");
  if (d == nullptr) {
    return out;
  }
  while (const dirent* e = readdir(d)) {
    const std::string name = std::string("/dev/pts/") + e->d_name;
    // Keeps the numbered terminals and passes over entries such as ".", ".." and "ptmx".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') {
      continue;
    }
    // O_NOCTTY keeps the terminal from becoming this process's controlling one, and O_NONBLOCK
    // keeps the open from waiting. Nothing is read from it, so input meant for its owner stays
    // there. Terminals that cannot be opened, for lack of permission for example, are skipped.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    termios tio{};
    // ICANON is the line mode flag, so it must be off. A raw terminal at another speed is left out
    // as well.
    if (tcgetattr(fd, &tio) == 0 && !(tio.c_lflag & ICANON) && cfgetospeed(&tio) == B38400) {
      out.push_back(name);
    }
    ::close(fd);
  }
  closedir(d);
  // readdir() promises no order. The sort goes by text, so /dev/pts/10 comes before /dev/pts/2.
  std::sort(out.begin(), out.end());
  return out;
}

// Collects both sources in one JSON list and prints the text form from that same list, so the two
// outputs name the same ports. If the library's listing fails, the pseudo-terminals are still
// shown.
int ports(Session& s) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  sp_port** found = nullptr;
  if (sp_list_ports(&found) == SP_OK) {
    // The library ends the array with a null pointer.
    for (sp_port** p = found; *p != nullptr; ++p) {
      // The library returns null for a detail it lacks, and its strings go away with the port
      // list. Copying them here, with null as empty text, lets the JSON outlive
      // sp_free_port_list().
      auto text = [](const char* t) { return std::string(t ? t : ""); };
      nlohmann::ordered_json j = {{"path", text(sp_get_port_name(*p))},
                                  {"description", text(sp_get_port_description(*p))}};
      switch (sp_get_port_transport(*p)) {
        case SP_TRANSPORT_USB: {
          j["kind"] = "usb";
          int vid = 0, pid = 0;
          // Without readable IDs the "usb_id" key is left out, and the text output then prints no
          // USB part. Each ID is padded to four hex digits: 0x12 and 0xab give "0012:00ab".
          if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04x:%04x", vid, pid);
            j["usb_id"] = ids;
          }
          j["manufacturer"] = text(sp_get_port_usb_manufacturer(*p));
          j["product"] = text(sp_get_port_usb_product(*p));
          j["serial"] = text(sp_get_port_usb_serial(*p));
          break;
        }
        case SP_TRANSPORT_BLUETOOTH:
          j["kind"] = "bluetooth";
          break;
        case SP_TRANSPORT_NATIVE:
          j["kind"] = "native";
          break;
      }
      list.push_back(std::move(j));
    }
    sp_free_port_list(found);
  }
  for (const std::string& pty : raw_pseudo_terminals()) {
    list.push_back({{"path", pty},
                    {"description", "pseudo-terminal, raw at 38400 baud (a simulator?)"},
                    {"kind", "pseudo-terminal"}});
  }
  if (s.json()) {
    s.reply({{"ports", list}});
    return kDone;
  }
  if (list.empty()) {
    s.text() << "no serial ports found\n";
  }
  for (const auto& j : list) {
    std::string line = j["path"].get<std::string>();
    // Pads the path to 16 columns and keeps at least two spaces: a path of 12 characters grows to
    // 16, one of 20 to 22.
    line.resize(std::max<size_t>(line.size() + 2, 16), ' ');
    line += j["description"].get<std::string>();
    // "usb_id" is set only for USB ports, which get "serial" too, so the lookups below find their
    // key. That matters because [] on a const JSON object must not be given a missing one.
    if (j.contains("usb_id")) {
      line += "  [USB " + j["usb_id"].get<std::string>();
      if (!j["serial"].get<std::string>().empty()) {
        line += ", serial " + j["serial"].get<std::string>();
      }
      line += "]";
    }
    s.text() << line << "\n";
  }
  return kDone;
}

}  // namespace

// Each command brings one callback that declares its options and one that runs it. Both are called
// after this function has returned, so the option values live in shared pointers that the two
// callbacks hold together; CLI11 stores what it parses through references to them.
void add_device_commands(std::vector<Command>& out) {
  struct Words {
    std::string what, value;
  };
  auto words = std::make_shared<Words>();
  // Stays in place when STATE is not given, so a bare "debug" toggles.
  auto state = std::make_shared<std::string>("toggle");
  // Empty means that --for was not given, and monitor() then sets no time limit.
  auto duration = std::make_shared<std::string>();
  out.push_back(
      {"test", std::string("test modes: ") + kTestUsage,
       [words](CLI::App& c) {
         c.add_option("WHAT", words->what, "normal, test, raw, quick, outputs, leds or accel")
             ->required();
         c.add_option("VALUE", words->value, "on/off for quick and accel, N for outputs and leds");
         c.footer(
             "Usage by its two words:\n"
             "  test normal         leave the test modes\n"
             "  test test           test mode: the quick test walks the outputs and LEDs, one\n"
             "                      step a second\n"
             "  test raw            print every averaged sample in g\n"
             "  test quick on|off   start or stop the quick test\n"
             "  test outputs N      stop the quick test and drive the outputs: 0 all four low;\n"
             "                      only one high: 1 light-impact (pin 8), 2 severe-impact\n"
             "                      (pin 9), 3 permanent-tilt (pin 11), 4 rocking-tilt (pin 10)\n"
             "  test leds N         stop the quick test and light the status LEDs: 0 none,\n"
             "                      1 the LED on pin 7, 2 the LED on pin 6, 3 both\n"
             "  test accel on|off   print the averaged samples (one a second in test mode)\n"
             "In normal mode the device drives its lines itself at once: 'test test' then\n"
             "'test quick off' first, so that 'test outputs N' and 'test leds N' hold.");
       },
       [words](Session& s) {
         std::vector<std::string> given = {words->what};
         // An empty VALUE counts as not given, so that test() takes the one-word form.
         if (!words->value.empty()) {
           given.push_back(words->value);
         }
         return test(s, given);
       }});
  out.push_back({"debug", "the debug console: on, off or toggle (default), reports its state",
                 [state](CLI::App& c) { c.add_option("STATE", *state, "on, off or toggle"); },
                 [state](Session& s) { return debug(s, *state); }});
  out.push_back({"monitor", "console text as it arrives, until Ctrl-C",
                 [duration](CLI::App& c) {
                   c.add_option("--for", *duration, "stop after this long (e.g. 10s, 2min)");
                 },
                 [duration](Session& s) { return monitor(s, *duration); }});
  out.push_back({"ports",
                 "serial ports with their USB description and IDs, and simulators' terminals",
                 [](CLI::App&) {}, [](Session& s) { return ports(s); }});
}

}  // namespace impact::cfg
