#!/usr/bin/env bash
# Wall time of a sweep of 1,000 runs of 10 s of device time: the truck ride recording under
# 100 light thresholds x 10 light delays, one phase each, on every core (or JOBS); on the PC
# build, or with --image on the chip image on the emulated SAML21.
# Usage: bench/sweep_bench.sh [--image ELF] [BUILD_DIR]   (default build/host-release)
set -euo pipefail
cd "$(dirname "$0")/.."
image=()
if [ "${1:-}" = "--image" ]; then
  image=(--image "$2")
  shift 2
fi
build=${1:-build/host-release}
jobs=${JOBS:-$(nproc)}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "cores: $(nproc), jobs: $jobs, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/time -f "wall %e s, user %U s, system %S s, peak RSS of one process %M KiB" \
  "$build/sim/impact-sim" sweep examples/recordings/truck-ride.csv --settle 0s --for 10s \
  --set light.threshold=1.0..10.9/0.1 --set light.delay=0ms..90ms/10ms --phases 1 \
  "${image[@]}" --jobs "$jobs" --csv "$out/sweep.csv" --html "$out/sweep.html"
echo "matrix: $(($(grep -vc '^#' "$out/sweep.csv") - 1)) runs, HTML $(stat -c %s "$out/sweep.html") bytes"
echo "$(head -1 "$out/sweep.csv")"
