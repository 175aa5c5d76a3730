#!/usr/bin/env bash
# A sweep at scale, for one or more builds side by side (e.g. before and after a change):
# runs per second and peak memory of sweeps of 1,000 and 10,000 runs of 10 s of device time
# (the truck ride recording under light thresholds x light delays, one phase each), then the
# time a stop (SIGINT) takes to end a sweep of 10,000 runs 5 s after its start, and the runs it
# kept. RUNS=N sets the larger sweep's runs (a multiple of 1000, the smaller one a tenth; e.g. RUNS=1000
# with --image).
# Usage: bench/sweep_scale_bench.sh [--image ELF] BUILD_DIR...   (default build/host-release)
set -euo pipefail
cd "$(dirname "$0")/.."
image=()
if [ "${1:-}" = "--image" ]; then
  image=(--image "$2")
  shift 2
fi
[ $# -gt 0 ] || set -- build/host-release
jobs=${JOBS:-8}
runs=${RUNS:-10000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "cores: $(nproc), jobs: $jobs, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
grid() {  # $1 runs: 100 thresholds x $1/100 delays
  echo --set light.threshold=1.0..10.9/0.1 --set "light.delay=0ms..$((($1 / 100 - 1) * 10))ms/10ms"
}
# Options a build before the sweep's limit did not know are left out for it.
limit_opts() { "$1/sim/impact-sim" sweep --help | grep -q -- --yes && echo --yes; }
for n in $((runs / 10)) "$runs"; do
  for b in "$@"; do
    # shellcheck disable=SC2046
    /usr/bin/time -f "%e %M" -o "$out/time" "$b/sim/impact-sim" sweep \
      examples/recordings/truck-ride.csv --settle 0s --for 10s $(grid "$n") --phases 1 \
      "${image[@]}" --jobs "$jobs" $(limit_opts "$b") --csv "$out/sweep.csv" 2>/dev/null
    read -r wall rss <"$out/time"
    rows=$(($(grep -vc '^#' "$out/sweep.csv") - 1))
    echo "$b: $rows runs in $wall s: $(echo "scale=1; $rows / $wall" | bc) runs/s, peak RSS of the largest process $rss KiB"
  done
done
for b in "$@"; do
  start=$(date +%s.%N)
  # shellcheck disable=SC2046
  "$b/sim/impact-sim" sweep examples/recordings/truck-ride.csv --settle 0s --for 10s \
    $(grid "$runs") --phases 1 "${image[@]}" --jobs "$jobs" $(limit_opts "$b") \
    --csv "$out/stop.csv" 2>/dev/null &
  pid=$!
  sleep 5
  sent=$(date +%s.%N)
  kill -INT "$pid"
  status=0
  wait "$pid" || status=$?
  ended=$(date +%s.%N)
  kept=$(grep -v '^#' "$out/stop.csv" | tail -n +2 | grep -c ',$' || true)
  echo "$b: stop after $(echo "$sent - $start" | bc | cut -c1-4) s: ended in $(echo "$ended - $sent" | bc | cut -c1-5) s, exit $status, $kept finished runs kept"
done
