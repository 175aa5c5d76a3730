#!/usr/bin/env bash
# The fast fuzz target of the serial reception on every core for a given time: prints the
# inputs run, the coverage reached and the inputs per second (in all and per worker).
# Usage: bench/fuzz_bench.sh SECONDS [JOBS]   (JOBS defaults to the number of cores)
# Builds the fuzz preset first (clang). Its work directory is build/fuzz/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: bench/fuzz_bench.sh SECONDS [JOBS]}
jobs=${2:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_reception >/dev/null
exec tests/firmware/run_fuzz.sh build/fuzz/tests/firmware/fuzz_reception "$seconds" "$jobs" \
  build/fuzz/bench
