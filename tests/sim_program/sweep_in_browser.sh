#!/usr/bin/env bash
# The sweep page in a real browser: headless Chromium loads it from the file with every host
# name unresolvable; the test checks that the page loaded without a console message, that each
# map cell holds the share of runs the CSV gives for its two values, that the detailed table
# has a row per configuration and recording, and keeps a screenshot.
# Usage: sweep_in_browser.sh IMPACT_SIM CHROMIUM OUT_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/in_browser.sh"
sim=$1 chromium=$2 out=$3
rm -rf "$out"
mkdir -p "$out"

# 60 ms at 4 g, a 9 g knock on x (beyond the sensor's full scale), and rest.
printf 'time (s),x (g),y (g),z (g)\n0,0,0,1\n0.5,0,0,1\n0.5,0,0,4\n0.56,0,0,4\n0.56,0,0,1\n1,0,0,1\n' \
  >"$out/bump.csv"
printf 'time (s),x (g),y (g),z (g)\n0,0,0,1\n0.5,0,0,1\n0.5,9,0,1\n0.7,9,0,1\n0.7,0,0,1\n1,0,0,1\n' \
  >"$out/knock.csv"
printf 't_ms,x,y,z\n0,0,0,1\n1000,0,0,1\n' >"$out/rest.csv"
"$sim" sweep "$out/bump.csv" "$out/knock.csv" "$out/rest.csv" --set light.delay=20ms,50ms,100ms \
  --set severe.threshold=3.5,5.0 --set axis=z,modulus --phases 2 --expect 'bump*=light' \
  --expect rest.csv=none --expect knock.csv=both --html "$out/sweep.html" --csv "$out/sweep.csv" \
  2>"$out/sweep.err"

in_browser "$chromium" "$out/sweep.html" "$out" sweep.png 1400,1600

PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 python3 - "$out" <<'PY'
import collections, csv, sys
from page_check import page_of

out = sys.argv[1]
page = page_of(out, "sweep.png")
with open(f"{out}/sweep.csv", newline="") as f:
    lines = [l for l in f if not l.startswith("#")]
rows = list(csv.DictReader(lines))
fields = ["light.delay", "severe.threshold", "axis"]
# every pair of swept fields has its map, each cell the met share of its runs
assert len(page["maps"]) == 3, page["maps"]
cells = 0
for mp in page["maps"]:
    want = collections.Counter(), collections.Counter()
    for r in rows:
        if r["expected"]:
            key = (r[mp["rows"]], r[mp["cols"]])
            want[0][key] += r["met"] == "1"
            want[1][key] += 1
    got = {(c["row"], c["col"]): (c["met"], c["total"]) for c in mp["cells"]}
    assert got == {k: (want[0][k], want[1][k]) for k in want[1]}, (mp["rows"], mp["cols"], got)
    cells += len(got)
combos = {tuple(r[f] for f in fields) + (r["recording"],) for r in rows}
assert page["rows"] == page["shown"] == len(combos), (page["rows"], len(combos))
# the configurations that met every expectation at every phase
met_all = collections.defaultdict(lambda: True)
for r in rows:
    if r["expected"]:
        met_all[tuple(r[f] for f in fields)] &= r["met"] == "1"
assert page["passing"] == sum(met_all.values()), (page["passing"], dict(met_all))
print(f"{len(page['maps'])} maps, {cells} cells; {page['rows']} rows; {page['passing']} passing; "
      f"screenshot {out}/sweep.png")
PY
