/*
 * Turns the command line into Options. CLI11 writes flags straight into Options, but collects the
 * texts of the other options in an OptionTable, whose apply() then runs their checks in the order
 * of declaration and compares the file paths. That order matters: --columns must precede --accel,
 * which reads the recording with it, and --accel must precede --pulse, which adds to the source it
 * sets. The rules that span several options follow once all values, the demonstration's included,
 * are in place. Noise goes in last, when the source and the seed are both final.
 */
#include "options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <functional>
#include <list>
#include <map>

#include "impact/files.h"
#include "impact/version.h"
#include "sweep.h"

namespace impact_sim {

namespace {

// The limit of nine digits keeps the value at 999999999 or below, which fits 32 bits, so stoul
// cannot throw. Signs, spaces and units are refused by the digit test.
bool parse_count(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  *out = static_cast<uint32_t>(std::stoul(text));
  return true;
}

// Strongest noise accepted: the accelerometer's own full range.
constexpr double kMaxNoiseG = 16.0;

bool parse_noise(const std::string& text, double* out, std::string* why) {
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "0.02g" fails the comparison with the
  // end of the text. It also accepts "inf" and "nan", which isfinite refuses, and sets errno for a
  // value such as 1e999.
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v)) {
    *why = "not a number: \"" + text + "\"";
    return false;
  }
  if (v < 0 || v > kMaxNoiseG) {
    *why = text + " is out of range: 0 to 16 g rms";
    return false;
  }
  *out = v;
  return true;
}

bool parse_seed(const std::string& text, uint64_t* out, std::string* why) {
  // Testing for digits first matters because strtoull accepts a minus sign and wraps: "-1" would
  // come out as the largest 64-bit number.
  if (text.empty() || text.find_first_not_of("0123456789") != text.npos) {
    *why = "not a whole number: \"" + text + "\"";
    return false;
  }
  // strtoull reports overflow through errno alone and does not clear it, so an earlier error must
  // be wiped first.
  errno = 0;
  const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    *why = text + " does not fit in 64 bits (at most 18446744073709551615)";
    return false;
  }
  *out = v;
  return true;
}

// The command line as a table: each option is declared once, with the check that turns its
// text into Options and, for files, the role the path plays, so that paths are compared
// before anything is opened.
class OptionTable {
 public:
  // The path comparison asks only whether a role is kInput; kOutput and kInputOutput both count as
  // writing. kNone goes with a null path, which is skipped.
  enum class Role { kNone, kInput, kOutput, kInputOutput };
  using Apply = std::function<bool(const std::string& text, std::string* why)>;

  explicit OptionTable(CLI::App& app) : app_(app) {}

  // An option with one value, checked by `apply` after parsing.
  CLI::Option* value(const std::string& name, const std::string& help, const std::string& type,
                     Apply apply, Role role = Role::kNone, std::string* path = nullptr) {
    // CLI11 keeps a reference to the string added here and fills it during parsing. It stays valid
    // because entries_ is a list, whose elements do not move, and because `values` gets no second
    // element for such an option.
    Entry& e = add(name, std::move(apply), role, path);
    return app_.add_option(name, e.values.emplace_back(), help)->type_name(type);
  }
  // A repeatable option; `apply` runs once per occurrence, in order.
  CLI::Option* list(const std::string& name, const std::string& help, const std::string& type,
                    Apply apply) {
    Entry& e = add(name, std::move(apply), Role::kNone, nullptr);
    return app_.add_option(name, e.values, help)->type_name(type);
  }
  // A file given as is: the path is checked against the others and stored in *path.
  CLI::Option* file(const std::string& name, const std::string& help, Role role,
                    std::string* path) {
    // The same pointer is used twice: the check stores the text through it, and the comparison
    // later reads the final path back from it. What it points to must therefore outlive apply().
    return value(
        name, help, "FILE",
        [path](const std::string& text, std::string* why) {
          if (text.empty()) {
            *why = "needs a file name";
            return false;
          }
          *path = text;
          return true;
        },
        role, path);
  }

  // Runs the checks of the options given, and of `fallback` values for options not given;
  // then compares the paths. Returns "" or the message.
  std::string apply(const std::map<std::string, std::vector<std::string>>& fallback) {
    // Goes through the options in the order they were declared, not the order on the command line,
    // and stops at the first failure. Options may then be partly filled, so the caller must not
    // run with it.
    for (Entry& e : entries_) {
      std::vector<std::string> texts = e.values;
      // The count decides, not the texts: an option declared with value() holds one empty string
      // even when it was not given. Fallback texts replace the whole list and pass through the
      // same checks as typed ones.
      if (app_.count(e.name) == 0) {
        const auto f = fallback.find(e.name);
        texts = f == fallback.end() ? std::vector<std::string>{} : f->second;
      }
      for (const std::string& text : texts) {
        std::string why;
        if (!e.apply(text, &why)) {
          return e.name + ": " + why;
        }
      }
    }
    return compare_paths();
  }

 private:
  struct Entry {
    std::string name;
    Apply apply;
    Role role;
    std::string* path;
    std::vector<std::string> values;
  };
  // The reference returned stays valid while later options are declared, since a list never
  // relocates its elements.
  Entry& add(const std::string& name, Apply apply, Role role, std::string* path) {
    return entries_.emplace_back(Entry{name, std::move(apply), role, path, {}});
  }

  // An output must not be an input or another output: opening it would empty the other.
  std::string compare_paths() const {
    // Holds the paths compared so far, so each pair is tested once, when its later entry is
    // reached. "-" takes part too, although it is not a regular file.
    std::vector<std::pair<const Entry*, std::string>> seen;
    for (const Entry& e : entries_) {
      // Devices such as /dev/null may well take two outputs.
      if (e.path == nullptr || e.path->empty() ||
          (*e.path != "-" && !impact::files::is_regular_or_missing(*e.path))) {
        continue;
      }
      const std::string id = impact::files::identity(*e.path, e.role != Role::kInput);
      for (const auto& [other, other_id] : seen) {
        // Two inputs may share a file, since neither changes it. With --vcd x and --events x both
        // write, and with --serial-in x and --vcd x one does, so both pairs are refused.
        const bool writes = e.role != Role::kInput || other->role != Role::kInput;
        if (writes && id == other_id) {
          return e.name + " " + *e.path + ": the same file as " + other->name +
                 " (an output never overwrites another file of the run)";
        }
      }
      seen.emplace_back(&e, id);
    }
    return "";
  }

  CLI::App& app_;
  std::list<Entry> entries_;
};

// Demonstration files and pulses: a light impact at 5 s, a severe one at 17 s.
constexpr const char* kDemoFlash = "impact-demo-flash.bin";
constexpr const char* kDemoVcd = "impact-demo.vcd";

std::string fixed_seconds(double s) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

}  // namespace

// Quotes an argument for a POSIX shell so that the joined command line can be pasted back. Nothing
// can be escaped inside single quotes, so a quote in the text closes them, adds an escaped quote
// and opens them again: it's becomes 'it'\''s'. An empty argument becomes '' because it would
// vanish otherwise.
std::string shell_quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-_./:=@,+%") == std::string::npos) {
    return arg;
  }
  std::string out = "'";
  for (char c : arg) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Fills *out step by step, so its contents count only when the result is true. The text is a
// prefix naming the kind, then a count of flash operations, or a start time with a duration where
// the kind takes one.
bool parse_fault(const std::string& text, Fault* out, std::string* error) {
  struct Timed {
    const char* prefix;
    Fault::Kind kind;
  };
  // Each prefix includes its '@', so "power-cut@" cannot match the start of "power-cut-flash:".
  static const Timed kTimed[] = {{"i2c-hang@", Fault::kI2cHang},
                                 {"accel-absent@", Fault::kAccelAbsent},
                                 {"accel-brownout@", Fault::kAccelBrownout},
                                 {"power-cut@", Fault::kPowerCut},
                                 {"line-noise@", Fault::kLineNoise}};
  const std::string kFlash = "power-cut-flash:";
  if (text.rfind(kFlash, 0) == 0) {
    out->kind = Fault::kPowerCutFlash;
    // Zero is refused along with malformed counts, so flash_ops is at least 1 for this kind.
    if (!parse_count(text.substr(kFlash.size()), &out->flash_ops) || out->flash_ops == 0) {
      *error = "power-cut-flash needs a count of flash operations of 1 or more: " + text;
      return false;
    }
    return true;
  }
  for (const Timed& t : kTimed) {
    const std::string prefix = t.prefix;
    if (text.rfind(prefix, 0) != 0) {
      continue;
    }
    out->kind = t.kind;
    std::string rest = text.substr(prefix.size());
    // For the two other kinds a colon is not split off; it stays in the text that is parsed as the
    // start time.
    const bool takes_duration = t.kind == Fault::kLineNoise || t.kind == Fault::kAccelAbsent ||
                                t.kind == Fault::kAccelBrownout;
    const size_t colon = rest.find(':');
    if (t.kind == Fault::kLineNoise && colon == rest.npos) {
      *error = "line-noise needs a start and a duration, e.g. line-noise@2s:500ms: " + text;
      return false;
    }
    // The value used when no duration is written: 1 ms for a brownout, and 0 for an absent
    // accelerometer, which means for good.
    out->duration = t.kind == Fault::kAccelBrownout ? kCyclesPerMs : 0;
    if (takes_duration && colon != rest.npos) {
      if (!parse_duration(rest.substr(colon + 1), impact::BareNumber::kMilliseconds, &out->duration,
                          error)) {
        return false;
      }
      // An explicit zero must not get through, because "accel-absent@2s:0ms" would then mean an
      // absence without end.
      if (out->duration == 0) {
        *error = "the duration of a fault must be more than 0: " + text;
        return false;
      }
      // Leaves the start time alone: from "2s:500ms" the duration 500ms has been taken, and "2s"
      // remains for the parse below.
      rest = rest.substr(0, colon);
    }
    return parse_duration(rest, impact::BareNumber::kMilliseconds, &out->at, error);
  }
  *error = "unknown fault \"" + text +
           "\" (i2c-hang@T, accel-absent@T[:D], accel-brownout@T[:D], power-cut@T, "
           "power-cut-flash:K, line-noise@T:D)";
  return false;
}

// Returns -1 when the run should go ahead, otherwise the exit status, with the text to print in
// *message. *o must come in with its default values, since options not given leave their fields
// untouched.
int parse_options(int argc, char** argv, Options* o, std::string* message) {
  CLI::App app{
      "impact-sim: the impact sensor firmware on a simulated board.\n"
      "Durations take a unit: 40us, 250ms, 2s, 1.5s, 10min, 1h; inside --pulse, --fault and\n"
      "serial scripts a plain number is milliseconds. '-' as a file is standard input or output.\n"
      "Exit status: 0 done, 1 internal failure, 2 bad input, 130/143 stopped by SIGINT/SIGTERM.\n"
      "Example: impact-sim --for 10s --pulse z:3.0:400@3000 --events -\n"
      "Sweeps of configurations over recorded motion: impact-sim sweep --help",
      "impact-sim"};
  app.set_version_flag("--version", std::string("impact-sim ") + impact::kToolsVersion);
  using Role = OptionTable::Role;
  OptionTable t(app);
  // Held back here instead of going into Options at once: --seed is checked after --noise, and the
  // noise needs both. The callbacks capture these locals by reference, so apply() has to run
  // before this function returns.
  double noise = 0;
  std::string accel_csv;  // an input file named inside --accel
  t.file("--flash",
         "Flash storage areas, 2560 bytes (the primary, then its second copy), kept up to date; "
         "created as 0x00 bytes when missing; a file of 1280 bytes holds the primary alone and "
         "grows at the first save (e.g. --flash device.bin)",
         Role::kInputOutput, &o->flash_path);
  t.value("--for",
          "Stop after this much device time since power-on (e.g. --for 30s); without it the "
          "device runs until Ctrl-C",
          "DURATION", [o](const std::string& text, std::string* why) {
            o->has_limit = true;
            return parse_duration(text, impact::BareNumber::kRefused, &o->run_for, why);
          });
  // Flags bypass the table: CLI11 sets them during parsing, before any check runs. A check may
  // therefore read a flag wherever that flag is declared.
  app.add_flag("--realtime", o->realtime, "Pace device time to the wall clock");
  app.add_flag("--pty", o->pty,
               "Serve the serial line on a pseudo-terminal, printed as 'serial: "
               "/dev/pts/N' on standard error (implies --realtime)");
  // The reason is written before the outcome is known; apply() reads it only when the callback
  // returns false.
  t.value("--pty-link",
          "Also make a symbolic link to the pseudo-terminal (e.g. --pty-link /tmp/impact); a link "
          "to a terminal that still exists is never taken over",
          "PATH (needs --pty)", [o](const std::string& text, std::string* why) {
            o->pty_link = text;
            *why = "needs a path";
            return !text.empty();
          });
  t.file("--serial-in",
         "Timed script of what the PC sends: lines like '3s \"@DBG\\r\\n\"' or "
         "'1500 40 49 4D 50 ...', '-' for standard input (e.g. --serial-in requests.txt)",
         Role::kInput, &o->serial_in);
  t.file("--serial-out", "Every byte the device sends, raw (e.g. --serial-out out.bin)",
         Role::kOutput, &o->serial_out);
  t.file("--serial-log",
         "Both directions with device time in microseconds, one line per burst, hex and text "
         "(e.g. --serial-log line.txt)",
         Role::kOutput, &o->serial_log);
  // Must stay declared before --accel, whose check passes these columns to load_csv. After it, the
  // recording would be read without them.
  t.value("--columns",
          "Columns of a recording whose header the reader does not know, with their units: "
          "time in s, ms, us or iso (ISO 8601 dates), axes in g or m/s2 (e.g. --columns "
          "time=Zeit:s,x=ax:m/s2,y=ay:m/s2,z=az:m/s2)",
          "MAP", [o](const std::string& text, std::string* why) {
            return sim::parse_column_map(text, &o->columns, why);
          });
  app.add_flag("--motion-from-file-start", o->motion_from_file_start,
               "Play a recording from its first row, whatever time its time column starts at "
               "(by default a row plays at the time it holds)");
  t.value(
      "--accel",
      "Acceleration felt: rest, const:X,Y,Z in g, or csv:FILE, a recording with a time column "
      "in s, ms or ISO 8601 and x, y, z in g or m/s^2 (e.g. --accel "
      "csv:examples/recordings/drop-concrete.csv)",
      "SOURCE",
      [o, &accel_csv](const std::string& text, std::string* why) {
        // A bare "csv:" without a file name is exactly four characters long and goes to the
        // general parser with the other forms.
        if (text.rfind("csv:", 0) != 0 || text.size() == 4) {
          return sim::parse_accel_option(text, &o->accel, why);
        }
        // Kept outside Options so that the comparison sees the file itself, not the text with
        // "csv:" in front. It stays empty, and is skipped, for sources without a file.
        accel_csv = text.substr(4);
        sim::Recording r;
        if (!sim::load_csv(accel_csv, &r, why, o->columns)) {
          return false;
        }
        o->recording = accel_csv;
        o->recording_notes = r.notes;
        if (o->motion_from_file_start) {
          // Shifts the time column so that the recording's start becomes 0: with start_ms at
          // 12000, a row at 12500 plays at 500 ms.
          for (sim::Row& row : r.rows) {
            row.t_ms -= r.start_ms;
          }
          o->recording_how = r.how + ", played from it";
        } else {
          o->recording_how = r.how;
          if (r.start_ms != 0) {
            o->recording_notes.push_back("the recording starts at " +
                                         fixed_seconds(r.start_ms / 1000.0) +
                                         " s of its time column and plays at the times it holds; "
                                         "--motion-from-file-start plays it from its first row");
          }
        }
        // Replaces the whole acceleration source. Pulses added earlier would be lost, which is why
        // --pulse is declared further down.
        o->accel = sim::Acceleration::table(std::move(r.rows));
        return true;
      },
      Role::kInput, &accel_csv);
  t.list("--pulse",
         "Add a pulse AXIS:G:D@T[:square|:halfsine], repeatable (e.g. --pulse z:3.0:400@3000)",
         "PULSE", [o](const std::string& text, std::string* why) {
           sim::Pulse pulse;
           if (!sim::parse_pulse_option(text, &pulse, why)) {
             return false;
           }
           o->accel.add(pulse);
           return true;
         });
  t.list("--set",
         "Repeatable: a field of the configuration map and its value, as impact-cfg names and "
         "reads them; the run starts from a flash holding the factory configuration with these "
         "fields changed, as saved by the device (not with --flash) (e.g. --set "
         "light.threshold=4.5 --set severe.delay=20ms)",
         "FIELD=VALUE", [o](const std::string& text, std::string* why) {
           GridAxis axis;
           // The parser is shared with the sweep, so one text can yield several raw values, or a
           // range of them; a single run takes exactly one.
           if (!parse_grid_axis(text, &axis, why)) {
             return false;
           }
           if (axis.raws.size() != 1) {
             *why =
                 "one value per field in a single run (lists and ranges are for impact-sim "
                 "sweep): \"" +
                 text + "\"";
             return false;
           }
           // Fields are matched by pointer, not by the text typed. A repeated field is an error
           // here, so a later value never silently replaces an earlier one.
           for (const auto& s : o->settings) {
             if (s.first == axis.field) {
               *why = std::string(axis.field->name) + " named twice";
               return false;
             }
           }
           o->settings.emplace_back(axis.field, axis.raws.front());
           return true;
         });
  t.value("--noise", "Gaussian noise in g rms on each axis, 0 to 16 (e.g. --noise 0.02)", "G",
          [&noise](const std::string& text, std::string* why) {
            return parse_noise(text, &noise, why);
          });
  t.value(
      "--seed", "Seed of the noise and of line-noise faults, 64 bits (default 1)", "N",
      [o](const std::string& text, std::string* why) { return parse_seed(text, &o->seed, why); });
  app.add_flag("--accel-absent", o->accel_absent, "Nothing answers at the accelerometer's address");
  t.list("--fault",
         "Repeatable, any number of each: i2c-hang@T, accel-absent@T[:D] (silent for D, or for "
         "good), accel-brownout@T[:D] (power lost for D, 1 ms by default, then back with reset "
         "values), power-cut@T, power-cut-flash:K, line-noise@T:D (e.g. --fault i2c-hang@5s "
         "--fault accel-brownout@8s)",
         "FAULT", [o](const std::string& text, std::string* why) {
           Fault fault;
           if (!parse_fault(text, &fault, why)) {
             return false;
           }
           o->faults.push_back(fault);
           return true;
         });
  t.file("--vcd", "Digital lines as a VCD waveform, '-' for standard output (e.g. --vcd run.vcd)",
         Role::kOutput, &o->vcd_path);
  app.add_flag("--vcd-bus", o->vcd_bus,
               "With --vcd, also the serial line (uart_tx, uart_rx) and the I2C bus (i2c_scl, "
               "i2c_sda) at bit level, for a logic analyser's protocol decoders");
  t.file("--events",
         "Readable event log with device time, '-' for standard output (e.g. --events -)",
         Role::kOutput, &o->events_path);
  t.file("--image",
         "Run the chip image itself on the emulated SAML21 instead of the PC "
         "build (e.g. --image build/saml21/impacto.elf)",
         Role::kInput, &o->image);
  app.add_flag("--stats", o->stats,
               "With --image: stack high-water mark, handler cycles and latency, CPU share of "
               "each handler, the UART bit rate, on standard error at the end");
  t.value("--cpu",
          "With --image, the engine that executes it: m0plus (our Cortex-M0+ core, the default) "
          "or unicorn (the reference engine; e.g. --cpu unicorn)",
          "NAME", [o](const std::string& text, std::string* why) {
            if (text != "m0plus" && text != "unicorn") {
              *why = "m0plus or unicorn, not \"" + text + "\"";
              return false;
            }
            o->cpu = text;
            return true;
          });
  t.value("--cpu-jitter",
          "With --image on m0plus: take each pending interrupt up to CYCLES late (64 unless "
          "given), by seeded draws, so that a missing interrupt lock shows; a lost update stops "
          "the run naming it (e.g. --cpu-jitter 7, --cpu-jitter 7:2000)",
          "SEED[:CYCLES]", [o](const std::string& text, std::string* why) {
            const size_t colon = text.find(':');
            // Without a colon, substr gets npos as its length and takes the whole text as the
            // seed. "7:2000" gives seed 7 and 2000 cycles, while "7" keeps the default cycles.
            if (!parse_seed(text.substr(0, colon), &o->cpu_jitter, why)) {
              return false;
            }
            uint64_t cycles = o->cpu_jitter_cycles;
            // parse_seed serves for the cycle count too. It fills *why when it fails, so an empty
            // *why means the number was read but is above the limit. That limit also makes the
            // cast to unsigned lossless.
            if (colon != std::string::npos &&
                (!parse_seed(text.substr(colon + 1), &cycles, why) || cycles > 1000000)) {
              if (why->empty()) {
                *why = "at most 1000000 cycles";
              }
              return false;
            }
            o->cpu_jitter_cycles = static_cast<unsigned>(cycles);
            return true;
          });
  app.add_flag("--cpu-fault-handler", o->cpu_fault_handler,
               "With --image: a HardFault enters the image's own handler instead of stopping the "
               "run");
  t.value("--motion-at",
          "Device time at which the acceleration source's time 0 plays, pulses and noise "
          "included; before it the source holds its start (e.g. --motion-at 1s)",
          "DURATION", [o](const std::string& text, std::string* why) {
            return parse_duration(text, impact::BareNumber::kRefused, &o->motion_at, why);
          });
  t.file("--report",
         "Report of the run as one self-contained HTML page: signals, detections, FIFO figures, "
         "configuration (e.g. --report run.html)",
         Role::kOutput, &o->report_path);
  t.file("--report-json",
         "The report's figures as JSON, '-' for standard output, then without the console text "
         "(e.g. --report-json run.json)",
         Role::kOutput, &o->report_json_path);
  t.value("--phases",
          "With --report or --report-json: the run K times, the motion started later by an even "
          "share of one main-loop pass each time, and the report shows how many raised each "
          "alarm and the spread of margin and latency (1 to 64, default 1; e.g. --phases 8)",
          "K", [o](const std::string& text, std::string* why) {
            // strtoul accepts a minus sign and wraps the value, hence the test of the first
            // character. A number too large for it comes back as the maximum and fails the limit
            // of 64.
            char* end = nullptr;
            const unsigned long k = strtoul(text.c_str(), &end, 10);
            *why = "expected a whole number of phases from 1 to 64, got \"" + text + "\"";
            o->phases = static_cast<unsigned>(k);
            return !text.empty() && *end == '\0' && k >= 1 && k <= 64 && text[0] != '-';
          });
  app.add_flag(
      "--demo", o->demo,
      "Demonstration: fresh flash, a light then a severe impact in 30 s of device time, events "
      "and a VCD");

  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the general one; behind it they would end as bad input with status
  // 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *message = app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    *message = std::string("impact-sim ") + impact::kToolsVersion;
    return 0;
  } catch (const CLI::ParseError& e) {
    *message = std::string("impact-sim: ") + e.what() + "\nRun with --help for the options.";
    return 2;
  }

  // Rebuilt from argv with a fixed program name and quoted argument by argument, so that an
  // argument with spaces stays one argument.
  o->command_line = "impact-sim";
  for (int i = 1; i < argc; ++i) {
    o->command_line += ' ' + shell_quoted(argv[i]);
  }
  std::map<std::string, std::vector<std::string>> fallback;
  if (o->demo) {
    // Options given on the command line win over the demonstration's.
    o->reset_flash = app.count("--flash") == 0;
    // The debug console on, so that the detections print their values.
    o->serial_script = app.count("--serial-in") == 0 ? "1s \"@DBG\\r\\n\"\n" : "";
    // Substitution is per option, not per value: a single --pulse on the command line replaces
    // both pulses here. The 30 s limit leaves 13 s after the second impact for the device to
    // react.
    fallback = {{"--flash", {kDemoFlash}},
                {"--vcd", {kDemoVcd}},
                {"--events", {"-"}},
                {"--for", {"30s"}},
                {"--pulse", {"z:3.0:400@5s", "z:5.5:300@17s"}}};
  }
  // The checks below rely on this having run: they look at final values, fallbacks included, and
  // at combinations that no single option's check can see.
  const std::string error = t.apply(fallback);
  if (!error.empty()) {
    *message = "impact-sim: " + error;
    return 2;
  }
  // `recording` is set only by a csv: source that loaded, so "--accel rest" with either option is
  // refused too.
  if ((!o->columns.empty() || o->motion_from_file_start) && o->recording.empty()) {
    *message = std::string("impact-sim: ") +
               (o->columns.empty() ? "--motion-from-file-start" : "--columns") +
               ": needs --accel csv:FILE, the recording it applies to";
    return 2;
  }
  if (!o->pty_link.empty() && !o->pty) {
    *message = "impact-sim: --pty-link: needs --pty, the pseudo-terminal it links to";
    return 2;
  }
  // The engine is compared with its default, so an explicit "--cpu m0plus" passes without an
  // image, as does a jitter seed of 0, which means off. If several options need the image, the
  // first in this chain is named.
  if (o->image.empty()) {
    const char* needs_image = o->stats               ? "--stats"
                              : o->cpu != "m0plus"   ? "--cpu"
                              : o->cpu_jitter != 0   ? "--cpu-jitter"
                              : o->cpu_fault_handler ? "--cpu-fault-handler"
                                                     : nullptr;
    if (needs_image != nullptr) {
      *message = std::string("impact-sim: ") + needs_image + ": needs --image, the chip image it " +
                 (o->stats ? "measures" : "runs");
      return 2;
    }
  }
  // Tested after the fallbacks, so --demo with --vcd-bus is accepted and uses the demonstration's
  // waveform file.
  if (o->vcd_bus && o->vcd_path.empty()) {
    *message = "impact-sim: --vcd-bus: needs --vcd FILE, the waveform it goes into";
    return 2;
  }
  // The demonstration has filled in its flash path by now, so --set is refused with --demo as
  // well; the message tells the two cases apart.
  if (!o->settings.empty() && !o->flash_path.empty()) {
    *message = std::string("impact-sim: --set: not with ") +
               (o->demo ? "--demo, which keeps its own flash file" : "--flash") +
               " (a flash file holds its own configuration: change it with impact-cfg, or run "
               "without --flash)";
    return 2;
  }
  if (o->flash_path == "-") {
    *message = "impact-sim: --flash: needs a file, not standard input or output";
    return 2;
  }
  // The conditions are tried in order and the first one broken gives the message. Standard input
  // can be read only once, so it cannot feed several runs, whereas a script file can be opened
  // again for each.
  if (o->phases > 1) {
    // The other phases run beside this one, with no console, line or file of their own.
    const char* why = o->report_path.empty() && o->report_json_path.empty()
                          ? "needs --report or --report-json, where the spread goes"
                      : o->pty || o->realtime
                          ? "runs in virtual time only, not with --pty or --realtime"
                      : o->serial_in == "-" ? "needs a --serial-in file, not standard input"
                                            : nullptr;
    if (why != nullptr) {
      *message = std::string("impact-sim: --phases: ") + why;
      return 2;
    }
  }
  // Comes after all checks because the --accel check replaces the source, and the seed may come
  // from a later option. With zero noise the source is left as it is.
  if (noise > 0) {
    o->accel.with_noise(noise, o->seed);
  }
  // A program at the other end of the pseudo-terminal lives in wall-clock time, so device time has
  // to keep pace with it.
  if (o->pty) {
    o->realtime = true;
  }
  return -1;
}

}  // namespace impact_sim
