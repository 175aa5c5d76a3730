#!/usr/bin/env bash
# What a configuration save costs the detection: a 2-byte write (bytes 300 and 301, new values)
# whose last byte arrives at 1508.9 ms starts a save; a light pulse (3.0 g on z, light delay
# 100 ms as in the factory configuration) starts every 5 ms from FROM to TO ms, 150 ms and
# 200 ms long. For each length: the starts that raise nothing, and the worst latency from the
# pulse's start to the alarm. Then the ticks the save costs: the tick handler's runs in 2.5 s
# with and without the write (the image only: --stats counts them).
# Usage: bench/save_sweep.sh [IMPACT_SIM] [--image ELF] [FROM TO]
#   defaults: build/host-release/sim/impact-sim, the PC build, 1300 1700
# IMPACT_FIRMWARE=path/libfirmware.so runs another PC build of the firmware (one built before a
# change, say). JOBS processes at a time (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
sim=build/host-release/sim/impact-sim
if [ $# -gt 0 ] && [ "$1" != --image ]; then
  sim=$1
  shift
fi
image=()
if [ "${1:-}" = --image ]; then
  image=(--image "$2")
  shift 2
fi
from=${1:-1300} to=${2:-1700}
jobs=${JOBS:-6}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 15 bytes at 38400 baud from 1505 ms: the last one arrives at 1508.906 ms.
printf '1505ms 40 49 4D 50 0F 01 00 00 01 2C 02 5A A5 53 63\n' >"$work/write.txt"

run() {  # LENGTH START: prints "LENGTH START ALARM_S" (ALARM_S "-" when nothing was raised)
  local events alarm
  if ! events=$("$sim" "${image[@]}" --for 2500ms --serial-in "$work/write.txt" \
    --pulse "z:3.0:$1ms@$2ms" --events - 2>"$work/stderr.$1.$2"); then
    echo "save_sweep: impact-sim failed for a $1 ms pulse at $2 ms:" >&2
    cat "$work/stderr.$1.$2" >&2
    exit 1
  fi
  alarm=$(awk '/light alarm raised/ { print $1; exit }' <<<"$events")
  echo "$1 $2 ${alarm:--}"
}
export -f run
export sim work
export image_args="${image[*]}"

for len in 150 200; do
  for ((s = from; s <= to; s += 5)); do
    echo "$len $s"
  done
done | xargs -P "$jobs" -n 2 bash -c 'image=($image_args); run "$0" "$1"' >"$work/unsorted.txt" ||
  exit 1
sort -n -k1,1 -k2,2 "$work/unsorted.txt" >"$work/results.txt"

echo "build: $sim ${image[*]:-(PC build)}${IMPACT_FIRMWARE:+ firmware $IMPACT_FIRMWARE}"
for len in 150 200; do
  awk -v len="$len" '
    $1 == len && $3 == "-" {
      if (open && $2 == last + 5) { last = $2; next }
      if (open) { ranges = ranges sep (first == last ? first : first "-" last); sep = ", " }
      first = last = $2; open = 1
    }
    $1 == len && $3 != "-" {
      if (open) { ranges = ranges sep (first == last ? first : first "-" last); sep = ", "; open = 0 }
      late = $3 * 1000 - $2
      if (late > worst) { worst = late; at = $2 }
    }
    END {
      if (open) ranges = ranges sep (first == last ? first : first "-" last)
      printf "%d ms pulses: nothing raised for starts %s; worst latency %.1f ms (start %d ms)\n",
        len, ranges == "" ? "none" : ranges " ms", worst, at
    }' "$work/results.txt"
done

if [ ${#image[@]} -gt 0 ]; then
  ticks() {
    "$sim" "${image[@]}" --for 2500ms "$@" --stats 2>&1 >/dev/null |
      awk '/^TC0 handler:/ { print $3; exit }'
  }
  without=$(ticks)
  with=$(ticks --serial-in "$work/write.txt")
  echo "tick handler runs in 2.5 s: $without without the save, $with with it: $((without - with)) lost in the save"
fi
