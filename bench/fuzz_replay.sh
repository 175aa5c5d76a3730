#!/usr/bin/env bash
# Inputs per second of fuzz_reception builds on one fixed corpus, side by side: each input of
# CORPUS is run RUNS times (no mutation, so every build runs the same inputs), by JOBS
# processes at once, the builds taking turns for ROUNDS rounds. A build is BINARY or
# BINARY=FIRMWARE (the firmware module it loads, for a build kept from before a change).
# Usage: bench/fuzz_replay.sh CORPUS RUNS JOBS ROUNDS BUILD...
# A corpus: the corpus directories of a run of bench/fuzz_bench.sh, copied into one.
set -euo pipefail
if [ $# -lt 5 ]; then
  echo "usage: $0 CORPUS RUNS JOBS ROUNDS BUILD..." >&2
  exit 2
fi
corpus=$1 runs=$2 jobs=$3 rounds=$4
shift 4
files=("$corpus"/*)
inputs=$((${#files[@]} * runs * jobs))
run_build() {
  local bin=$1 fw=$2 build=$3 pids=() j p
  for ((j = 0; j < jobs; j++)); do
    if [ "$fw" != "$build" ]; then
      IMPACT_FIRMWARE=$fw "$bin" -runs="$runs" "${files[@]}" >/dev/null 2>&1 &
    else
      "$bin" -runs="$runs" "${files[@]}" >/dev/null 2>&1 &
    fi
    pids+=($!)
  done
  for p in "${pids[@]}"; do
    wait "$p" || return 1
  done
}
for ((r = 1; r <= rounds; r++)); do
  for build in "$@"; do
    bin=${build%%=*}
    fw=${build#*=}
    # Wall time, and the processes' CPU time: on a loaded machine the second is the steadier.
    TIMEFORMAT='%R %U %S'
    t=$({ time run_build "$bin" "$fw" "$build"; } 2>&1) || { echo "$bin failed on the corpus" >&2; exit 1; }
    read -r wall user sys <<<"$t"
    awk -v b="$bin" -v n="$inputs" -v j="$jobs" -v w="$wall" -v u="$user" -v s="$sys" \
      -v r="$r" 'BEGIN { printf "round %d %s: %d inputs in %.2f s, %d per second (%d per process)," \
      " %d per CPU second\n", r, b, n, w, n / w, n / w / j, n / (u + s) }'
  done
done
