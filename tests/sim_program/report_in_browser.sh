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

# A view linked by its address: 100 ms at full detail, the acceleration from 0 to 5 g.
dom_of "$chromium" "file://$out/report.html#t=1000,1100&g=0,5" "$out" dom-zoom.html
PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 python3 - "$out" <<'PY'
import html, json, re, sys
from page_check import page_of

out = sys.argv[1]
page = page_of(out, "report.png")
want = json.load(open(f"{out}/report.json"))["series_points"]
assert page["series"] == want, f"page {page['series']} != figures {want}"
assert all(n >= 2 for n in want.values()), want
# Zoomed in, every sample of the 100 ms is plotted (1600 Hz), not the run's decimation, and the
# value scale labels the 0 to 5 g it shows.
dom = open(f"{out}/dom-zoom.html").read()
m = re.search(r'<pre id="page-check">([^<]*)</pre>', dom)
assert m and m.group(1), "the zoomed page's own check did not run"
zoom = json.loads(html.unescape(m.group(1)))
assert zoom["errors"] == [], zoom["errors"]
for name in ("accel_x", "accel_y", "accel_z", "accel_magnitude"):
    assert 155 <= zoom["series"][name] <= 170, (name, zoom["series"][name])
labels = re.findall(r'font-size="11" text-anchor="end">([\d.-]+)</text>', dom)
assert "1" in labels and "4" in labels and "10" not in labels, labels
print(f"{len(want)} series, {sum(want.values())} points; screenshot {out}/report.png")
PY
