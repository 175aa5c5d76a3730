#!/usr/bin/env bash
# The HTML report in a real browser: headless Chromium loads it from the file with every host
# name unresolvable, and the test checks that the page loaded without a console message, that
# every plotted series holds the points the run's JSON figures give, and keeps a screenshot.
# Usage: report_in_browser.sh IMPACT_SIM CHROMIUM OUT_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/in_browser.sh"
sim=$1 chromium=$2 out=$3
rm -rf "$out"
mkdir -p "$out"

printf '500ms "@DBG\\r\\n"\n' >"$out/debug.txt"
"$sim" --for 4s --serial-in "$out/debug.txt" --pulse z:3.0:200ms@1s --pulse z:2.5:60ms@2s \
  --pulse z:6.0:150ms@3s --noise 0.02 --report "$out/report.html" \
  --report-json "$out/report.json" >/dev/null

in_browser "$chromium" "$out/report.html" "$out" report.png 1400,1500

PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 python3 - "$out" <<'PY'
import json, sys
from page_check import page_of

out = sys.argv[1]
page = page_of(out, "report.png")
want = json.load(open(f"{out}/report.json"))["series_points"]
assert page["series"] == want, f"page {page['series']} != figures {want}"
assert all(n >= 2 for n in want.values()), want
print(f"{len(want)} series, {sum(want.values())} points; screenshot {out}/report.png")
PY
