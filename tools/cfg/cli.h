#pragma once

namespace impact::cfg {

// The whole program: parses the command line, runs one command, returns the exit status
// (0 done, 1 refused by the device or no working link, 2 bad usage or value out of range).
int run(int argc, char** argv);

}  // namespace impact::cfg
