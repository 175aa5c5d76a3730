#!/usr/bin/env bash
# The reliability campaigns, long, split across JOBS processes (default: the number of cores):
# each prints its summary line per process; the power cuts and the accelerometer faults are
# split by seed, the serial abuse and the soak each run as one continuous device.
# Usage: bench/campaigns.sh [POWER_CUTS] [ACCEL_FAULTS] [SERIAL_SECONDS] [SOAK_SECONDS] [JOBS]
#   defaults: 1000 power cuts, 1000 accelerometer faults, 24 h of serial abuse, 7 days of soak
# Builds the host-release preset first. Work files go to build/host-release/campaigns.
set -euo pipefail
cd "$(dirname "$0")/.."
cuts=${1:-1000} faults=${2:-1000} serial=${3:-86400} soak=${4:-604800} jobs=${5:-$(nproc)}
cmake --preset host-release >/dev/null
cmake --build --preset host-release --target campaign >/dev/null
bin=$PWD/build/host-release/bench/campaign
work=build/host-release/campaigns
mkdir -p "$work"
cd "$work"
# The two long devices first, then the runs by seed on the cores left.
"$bin" serial-abuse "$serial" 1 >serial.txt &
"$bin" soak "$soak" >soak.txt &
split=$((jobs > 2 ? jobs - 2 : 1))
for what in power-cuts accel-faults; do
  total=$([ "$what" = power-cuts ] && echo "$cuts" || echo "$faults")
  pids=()
  for ((j = 1; j <= split; j++)); do
    "$bin" "$what" $(((total + split - 1) / split)) "$j" >"$what$j.txt" &
    pids+=($!)
  done
  wait "${pids[@]}"
done
wait
cat power-cuts*.txt accel-faults*.txt serial.txt soak.txt
