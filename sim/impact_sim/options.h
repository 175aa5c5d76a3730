// The command line of impact-sim.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "duration.h"
#include "impact/config_map.h"
#include "run_trace.h"
#include "sim/acceleration.h"
#include "sim/recording.h"

namespace impact_sim {

struct Fault {
  enum Kind {
    kI2cHang,
    kAccelAbsent,
    kAccelBrownout,
    kPowerCut,
    kPowerCutFlash,
    kLineNoise
  } kind = kI2cHang;
  Cycles at = 0;  // device time it starts
  // line-noise; accel-absent (0: for good); accel-brownout (power off that long, 1 ms if not given)
  Cycles duration = 0;
  uint32_t flash_ops = 0;  // power-cut-flash only: cut after this many erases or page writes
};

// "i2c-hang@T", "accel-absent@T[:D]", "accel-brownout@T[:D]", "power-cut@T",
// "power-cut-flash:K", "line-noise@T:D". Any number of each in one run.
bool parse_fault(const std::string& text, Fault* out, std::string* error);

struct Options {
  std::string flash_path;  // empty: the flash area lives in memory only
  bool has_limit = false;
  Cycles run_for = 0;
  bool realtime = false;
  bool pty = false;
  std::string pty_link;
  std::string serial_in;
  std::string serial_script;  // script text used when no --serial-in file is given
  std::string serial_out;
  std::string serial_log;
  sim::Acceleration accel;
  sim::ColumnMap columns;                    // --columns, for the recording of --accel csv:FILE
  bool motion_from_file_start = false;       // a recording plays from its first row, not its time
  std::string recording;                     // the file of --accel csv:FILE
  std::string recording_how;                 // how it was read: columns, units, rate, start
  std::vector<std::string> recording_notes;  // what was assumed, for standard error
  // --set: fields of the configuration the run starts with, on top of the factory one.
  std::vector<std::pair<const impact::config::Field*, uint16_t>> settings;
  bool accel_absent = false;
  std::vector<Fault> faults;
  std::string vcd_path;
  bool vcd_bus = false;     // the serial line and the I2C bus at bit level in the waveform
  std::string events_path;  // "-" is standard output
  uint64_t seed = 1;
  bool demo = false;
  bool reset_flash = false;         // start from a freshly programmed image (the demonstration)
  std::string image;                // run this chip image on the emulated SAML21 instead
  bool stats = false;               // print the emulator's measurements at the end
  std::string cpu = "m0plus";       // the engine that executes the image: m0plus or unicorn
  uint64_t cpu_jitter = 0;          // seed of the interrupt jitter (0: off)
  unsigned cpu_jitter_cycles = 64;  // its reach: a few instructions' worth
  bool cpu_fault_handler = false;   // a HardFault enters the image's handler instead of stopping
  Cycles motion_at = 0;             // device time at which the acceleration source's time 0 plays
  std::string report_path;          // HTML report of the run
  std::string report_json_path;     // the same figures as JSON, "-" for standard output
  std::string command_line;         // as given, for the report
  unsigned phases = 1;              // --phases: the run repeated with the motion shifted
  std::vector<PhaseFigures> other_phases;  // what phases 1.. gave, for the report of phase 0
};

// An argument as a POSIX shell reads it back: bare when safe, else in single quotes.
std::string shell_quoted(const std::string& arg);

// Parses argv. Returns -1 when the program should run; otherwise the exit status (0 after
// --help, 2 for a bad argument) with the text to print in *message.
int parse_options(int argc, char** argv, Options* options, std::string* message);

}  // namespace impact_sim
