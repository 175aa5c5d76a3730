#!/usr/bin/env bash
# Wall time of a sweep of 1,000 runs of 10 s of device time: the truck ride recording under
# 100 light thresholds x 10 light delays, on every core (or JOBS).
# Usage: bench/sweep_bench.sh [BUILD_DIR]   (default build/host-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host-release}
jobs=${JOBS:-$(nproc)}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "cores: $(nproc), jobs: $jobs"
/usr/bin/time -f "wall %e s, user %U s, system %S s, peak RSS of one process %M KiB" \
  "$build/sim/impact-sim" sweep examples/recordings/truck-ride.csv --settle 0s --for 10s \
  --set light.threshold=1.0..10.9/0.1 --set light.delay=0ms..90ms/10ms --jobs "$jobs" \
  --csv "$out/sweep.csv" --html "$out/sweep.html"
echo "matrix: $(($(wc -l <"$out/sweep.csv") - 1)) runs, HTML $(stat -c %s "$out/sweep.html") bytes"
