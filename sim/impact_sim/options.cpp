#include "options.h"

#include <CLI/CLI.hpp>

namespace impact_sim {

namespace {

bool parse_count(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  *out = static_cast<uint32_t>(std::stoul(text));
  return true;
}

// Demonstration files and pulses: a light impact at 5 s, a severe one at 17 s.
constexpr const char* kDemoFlash = "impact-demo-flash.bin";
constexpr const char* kDemoVcd = "impact-demo.vcd";

}  // namespace

bool parse_fault(const std::string& text, Fault* out, std::string* error) {
  struct Timed {
    const char* prefix;
    Fault::Kind kind;
  };
  static const Timed kTimed[] = {{"i2c-hang@", Fault::kI2cHang},
                                 {"accel-absent@", Fault::kAccelAbsent},
                                 {"accel-brownout@", Fault::kAccelBrownout},
                                 {"power-cut@", Fault::kPowerCut},
                                 {"line-noise@", Fault::kLineNoise}};
  const std::string kFlash = "power-cut-flash:";
  if (text.rfind(kFlash, 0) == 0) {
    out->kind = Fault::kPowerCutFlash;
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
    const bool takes_duration = t.kind == Fault::kLineNoise || t.kind == Fault::kAccelAbsent ||
                                t.kind == Fault::kAccelBrownout;
    const size_t colon = rest.find(':');
    if (t.kind == Fault::kLineNoise && colon == rest.npos) {
      *error = "line-noise needs a start and a duration, e.g. line-noise@2s:500ms: " + text;
      return false;
    }
    out->duration = t.kind == Fault::kAccelBrownout ? kCyclesPerMs : 0;
    if (takes_duration && colon != rest.npos) {
      if (!parse_duration(rest.substr(colon + 1), &out->duration, error)) {
        return false;
      }
      if (out->duration == 0) {
        *error = "the duration of a fault must be more than 0: " + text;
        return false;
      }
      rest = rest.substr(0, colon);
    }
    return parse_duration(rest, &out->at, error);
  }
  *error = "unknown fault \"" + text +
           "\" (i2c-hang@T, accel-absent@T[:D], accel-brownout@T[:D], power-cut@T, "
           "power-cut-flash:K, line-noise@T:D)";
  return false;
}

int parse_options(int argc, char** argv, Options* o, std::string* message) {
  CLI::App app{
      "impact-sim: the impact sensor firmware on a simulated board.\n"
      "Durations are written 250ms, 2s, 1.5s or 10min; a plain number is milliseconds.\n"
      "Example: impact-sim --for 10s --pulse z:3.0:400@3000 --events -",
      "impact-sim"};
  std::string run_for;
  std::string accel = "rest";
  std::vector<std::string> pulses;
  std::vector<std::string> faults;
  double noise = 0;
  app.add_option("--flash", o->flash_path,
                 "Flash storage areas, 2560 bytes (the primary, then its second copy), kept up "
                 "to date; created as 0x00 bytes when missing; a file of 1280 bytes holds the "
                 "primary alone and grows at the first save (e.g. --flash device.bin)")
      ->type_name("FILE");
  app.add_option("--for", run_for,
                 "Stop after this much device time since power-on (e.g. --for 30s); without it "
                 "the device runs until Ctrl-C")
      ->type_name("DURATION");
  app.add_flag("--realtime", o->realtime, "Pace device time to the wall clock");
  auto* pty = app.add_flag("--pty", o->pty,
                           "Serve the serial line on a pseudo-terminal, printed as 'serial: "
                           "/dev/pts/N' on standard error (implies --realtime)");
  app.add_option("--pty-link", o->pty_link,
                 "Also make a symbolic link to the pseudo-terminal (e.g. --pty-link /tmp/impact)")
      ->type_name("PATH")
      ->needs(pty);
  app.add_option("--serial-in", o->serial_in,
                 "Timed script of what the PC sends: lines like '3s \"@DBG\\r\\n\"' or "
                 "'1500 40 49 4D 50 ...' (e.g. --serial-in requests.txt)")
      ->type_name("FILE");
  app.add_option("--serial-out", o->serial_out,
                 "Every byte the device sends, raw (e.g. --serial-out out.bin)")
      ->type_name("FILE");
  app.add_option("--serial-log", o->serial_log,
                 "Both directions with device time, one line per burst (e.g. --serial-log "
                 "line.txt)")
      ->type_name("FILE");
  app.add_option("--accel", accel,
                 "Acceleration felt: rest, const:X,Y,Z in g, or csv:FILE with columns t_ms, "
                 "x_g, y_g, z_g (e.g. --accel const:0,0,1)")
      ->type_name("SOURCE");
  app.add_option("--pulse", pulses,
                 "Add a pulse AXIS:G:D@T[:square|:halfsine], repeatable (e.g. --pulse "
                 "z:3.0:400@3000)")
      ->type_name("PULSE");
  app.add_option("--noise", noise, "Gaussian noise in g rms on each axis (e.g. --noise 0.02)")
      ->type_name("G")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--seed", o->seed, "Seed of the noise and of line-noise faults (default 1)")
      ->type_name("N");
  app.add_flag("--accel-absent", o->accel_absent, "Nothing answers at the accelerometer's address");
  app.add_option("--fault", faults,
                 "Repeatable, any number of each: i2c-hang@T, accel-absent@T[:D] (silent for D, "
                 "or for good), accel-brownout@T[:D] (power lost for D, 1 ms by default, then "
                 "back with reset values), power-cut@T, power-cut-flash:K, line-noise@T:D (e.g. "
                 "--fault i2c-hang@5s --fault accel-brownout@8s)")
      ->type_name("FAULT");
  app.add_option("--vcd", o->vcd_path, "Digital lines as a VCD waveform (e.g. --vcd run.vcd)")
      ->type_name("FILE");
  app.add_option("--events", o->events_path,
                 "Readable event log with device time, '-' for standard output (e.g. --events -)")
      ->type_name("FILE");
  app.add_flag("--demo", o->demo,
               "Demonstration: fresh flash, a light then a severe impact, 30 s, events and a VCD");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *message = app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    *message = std::string("impact-sim: ") + e.what() + "\nRun with --help for the options.";
    return 2;
  }

  auto fail = [&](const std::string& option, const std::string& why) {
    *message = "impact-sim: " + option + ": " + why;
    return 2;
  };
  if (o->demo) {
    // Options given on the command line win over the demonstration's.
    if (o->flash_path.empty()) {
      o->flash_path = kDemoFlash;
      o->reset_flash = true;
    }
    if (o->vcd_path.empty()) {
      o->vcd_path = kDemoVcd;
    }
    if (o->events_path.empty()) {
      o->events_path = "-";
    }
    if (run_for.empty()) {
      run_for = "30s";
    }
    if (pulses.empty()) {
      pulses = {"z:3.0:400@5s", "z:5.5:300@17s"};
    }
    if (o->serial_in.empty()) {
      // The debug console on, so that the detections print their values.
      o->serial_script = "1s \"@DBG\\r\\n\"\n";
    }
  }
  if (!run_for.empty()) {
    std::string why;
    if (!parse_duration(run_for, &o->run_for, &why)) {
      return fail("--for", why);
    }
    o->has_limit = true;
  }
  {
    std::string why;
    if (!sim::parse_accel_option(accel, &o->accel, &why)) {
      return fail("--accel", why);
    }
  }
  for (const std::string& p : pulses) {
    sim::Pulse pulse;
    std::string why;
    if (!sim::parse_pulse_option(p, &pulse, &why)) {
      return fail("--pulse", why);
    }
    o->accel.add(pulse);
  }
  if (noise > 0) {
    o->accel.with_noise(noise, o->seed);
  }
  for (const std::string& f : faults) {
    Fault fault;
    std::string why;
    if (!parse_fault(f, &fault, &why)) {
      return fail("--fault", why);
    }
    o->faults.push_back(fault);
  }
  if (o->pty) {
    o->realtime = true;
  }
  return -1;
}

}  // namespace impact_sim
