#pragma once

namespace impact::cfg {

// The whole program: parses the command line, runs one command, returns the exit status
// (0 done, 1 refused by the device, no working link or port busy, 2 bad usage, a bad value or
// an unreadable file, 128 + the signal when interrupted).
int run(int argc, char** argv);

}  // namespace impact::cfg
