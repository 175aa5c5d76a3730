#!/usr/bin/env bash
# Builds the simulator and the configuration tool, and runs the demonstration: a fresh device
# at rest, a light impact and later a severe one, about 30 s of device time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh host
cmake --preset host-release >/dev/null
cmake --build --preset host-release -j "$(nproc)" --target impact-sim impact-cfg firmware
exec build/host-release/sim/impact-sim --demo "$@"
