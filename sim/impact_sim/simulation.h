// One run of the simulated device as the command line describes it.
#pragma once

#include <string>

#include "options.h"

namespace impact_sim {

// Runs the device to the end of --for, a power cut or a stop request; returns the exit status
// (0 done, 2 bad input such as an unreadable script, 1 internal failure, 128 + the signal after
// a stop request) and, for 1 and 2, the reason in *message.
int run_simulation(const Options& options, std::string* message);

// Asks a running simulation to stop at the next safe point because of `signal_number`
// (async-signal-safe).
void request_stop(int signal_number);

}  // namespace impact_sim
