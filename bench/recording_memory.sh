#!/usr/bin/env bash
# Peak memory of one run of impact-sim on a generated 100 MB recording (about 2.9 million rows
# at 1600 Hz, half an hour of motion), read as --accel csv:FILE with a report: the figure the
# README states. Several simulators given are measured side by side on the same file.
# Usage: bench/recording_memory.sh [IMPACT_SIM ...]   (default build/host-release/sim/impact-sim)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (scripts/deps.sh host)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/big.csv" <<'PY'
import math, sys
with open(sys.argv[1], "w") as f:
    f.write("time (s),x (g),y (g),z (g)\n")
    size, i = 0, 0
    while size < 100_000_000:
        t = i / 1600
        row = f"{t:.6f},{0.01 * math.sin(t):.4f},{0.01 * math.cos(t):.4f},{1 + 0.02 * math.sin(7 * t):.4f}\n"
        f.write(row)
        size += len(row)
        i += 1
PY
echo "recording: $(du -m "$tmp/big.csv" | cut -f1) MB, $(($(wc -l < "$tmp/big.csv") - 1)) rows"
for sim in "${@:-build/host-release/sim/impact-sim}"; do
  /usr/bin/time -v "$sim" --for 10s --accel "csv:$tmp/big.csv" --report-json "$tmp/run.json" \
    >/dev/null 2>"$tmp/time.txt"
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time.txt")
  wall=$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$tmp/time.txt")
  echo "$sim: peak RSS $((rss / 1024)) MB, wall $wall"
done
