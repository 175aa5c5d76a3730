// impact-sim: the unchanged firmware on the simulated board, for a person at a terminal, a
// configuration program on the PC (--pty) or a scripted test run.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <exception>
#include <iostream>
#include <string>

#include "options.h"
#include "phases.h"
#include "simulation.h"
#include "sweep.h"

namespace {

// Runs in signal context, so it does no more than pass the number on; anything added here must be
// async-signal-safe.
void on_signal(int signal_number) {
  impact_sim::request_stop(signal_number);
}

// realpath fails for a path that does not exist, and the text is then returned as it was given.
std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

void demo_epilogue(const impact_sim::Options& o) {
  // On Linux this link resolves to the running binary, so the printed command works from any
  // directory.
  const std::string sim = absolute("/proc/self/exe");
  std::cout << "\nDemonstration over.\n"
            << "  waveform (GTKWave, PulseView): " << absolute(o.vcd_path) << "\n"
            << "  flash storage area:            " << absolute(o.flash_path) << "\n"
            << "To talk to the device yourself, run\n"
            << "  " << sim << " --pty --pty-link /tmp/impact --flash " << absolute(o.flash_path)
            << " --events -\n"
            << "and in another terminal the configuration tool, built in tools/ beside sim/\n"
            << "  impact-cfg --port /tmp/impact show\n"
            << "(or open the /dev/pts/N it prints at 38400 baud 8N1 with a serial terminal); "
               "Ctrl-C stops it.\n";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Shifting argv by one puts "sweep" where the program name would stand, so its own options
    // start at index 1 as usual.
    if (argc > 1 && std::string(argv[1]) == "sweep") {
      return impact_sim::sweep_main(argc - 1, argv + 1);
    }
    impact_sim::Options options;
    std::string message;
    // A negative result means go on with the run. Otherwise it is the exit status: 0 for help or
    // version text, which goes to standard output, and 2 for bad input, which goes to standard
    // error.
    const int parsed = impact_sim::parse_options(argc, argv, &options, &message);
    if (parsed >= 0) {
      (parsed == 0 ? std::cout : std::cerr) << message << '\n';
      return parsed;
    }
    // How a recording was read, and what had to be assumed, before the run.
    if (!options.recording.empty()) {
      std::cerr << "impact-sim: --accel " << options.recording << ": " << options.recording_how
                << '\n';
      for (const std::string& note : options.recording_notes) {
        std::cerr << "impact-sim: note: " << note << '\n';
      }
    }
    // Zeroed flags leave SA_RESTART off, so a blocking call that a signal interrupts can return
    // with EINTR instead of resuming.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Comes before the main run and gets the options by pointer, so what it stores in them is
    // there for run_simulation.
    if (!impact_sim::run_other_phases(&options, &message)) {
      std::cerr << message << '\n';
      return 1;
    }
    const int status = impact_sim::run_simulation(options, &message);
    // A status other than 0 may come without a message; it is then returned silently.
    if (status != 0) {
      if (!message.empty()) {
        std::cerr << message << '\n';
      }
      return status;
    }
    if (options.demo) {
      demo_epilogue(options);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "impact-sim: internal failure: " << e.what() << '\n';
    return 1;
  }
}
