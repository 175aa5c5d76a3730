#!/usr/bin/env bash
# Builds the simulator and the configuration tool, and runs the demonstration: a fresh device
# at rest, a light impact and later a severe one, 30 s of device time. Its files (the flash
# image and the waveform) go into one folder, build/demo unless IMPACT_DEMO_DIR names another.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh host
cmake --preset host-release >/dev/null
cmake --build --preset host-release -j "$(nproc)" --target impact-sim impact-cfg firmware
sim="$PWD/build/host-release/sim/impact-sim"
dir="${IMPACT_DEMO_DIR:-build/demo}"
mkdir -p "$dir"
cd "$dir"
echo "The demonstration's files go into $PWD"
exec "$sim" --demo "$@"
