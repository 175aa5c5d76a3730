// --phases of a single run: phases 1 to K-1 in processes forked from this one, each with its
// JSON figures alone, read back into the options for the report of phase 0, which is the run
// as asked for.
#pragma once

#include <string>

#include "options.h"

namespace impact_sim {

// False with the reason when a phase could not be run.
bool run_other_phases(Options* o, std::string* message);

}  // namespace impact_sim
