/*
 * Passes the arguments to run; its result is the exit status.
 */
#include "cli.h"

int main(int argc, char** argv) {
  return impact::cfg::run(argc, argv);
}
