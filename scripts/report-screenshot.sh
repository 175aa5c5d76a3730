#!/usr/bin/env bash
# Makes docs/report.png, the README's picture of a report: a recorded drop onto concrete played
# from 1 s, then a 200 ms push at 4 s, with the debug console on; the page shot by headless
# Chromium as the browser test does it.
# Usage: scripts/report-screenshot.sh [BUILD_DIR]   (default build/host-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host-release}
work=$build/report-screenshot
rm -rf "$work"
mkdir -p "$work"
printf '500ms "@DBG\\r\\n"\n' >"$work/debug.txt"
# Pulses play on the recording's clock: 3 s after its start is 4 s of device time.
"$build/sim/impact-sim" --for 6s --serial-in "$work/debug.txt" \
  --accel csv:examples/recordings/drop-concrete.csv --motion-at 1s \
  --pulse z:3.0:200ms@3s --report "$work/report.html" >/dev/null
flags=(--headless --disable-gpu --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --user-data-dir="$work/profile" --hide-scrollbars)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
chromium "${flags[@]}" --window-size=1200,1060 --screenshot="$work/report.png" \
  "file://$(realpath "$work")/report.html" 2>/dev/null
rm -rf "$work/profile"
mkdir -p docs
cp "$work/report.png" docs/report.png
echo "docs/report.png: $(stat -c %s docs/report.png) bytes"
