#!/usr/bin/env bash
# The sweep page in a real browser: headless Chromium loads it from the file with every host
# name unresolvable; the test checks that the page loaded without a console message, that each
# map cell holds the share of runs the CSV gives for its two values, that the detailed table
# has a row per configuration and recording, and keeps a screenshot.
# Usage: sweep_in_browser.sh IMPACT_SIM CHROMIUM OUT_DIR
set -euo pipefail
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

flags=(--headless --disable-gpu --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --host-resolver-rules="MAP * ~NOTFOUND")
# Chromium's sandbox refuses to run as root.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)

timeout 60 "$chromium" "${flags[@]}" --user-data-dir="$out/profile-dom" --enable-logging=stderr \
  --v=0 --dump-dom "file://$out/sweep.html" >"$out/dom.html" 2>"$out/browser.log"
timeout 60 "$chromium" "${flags[@]}" --user-data-dir="$out/profile-shot" --hide-scrollbars \
  --window-size=1400,1600 --screenshot="$out/sweep.png" "file://$out/sweep.html" \
  >/dev/null 2>>"$out/browser.log"
rm -rf "$out/profile-dom" "$out/profile-shot"

python3 - "$out" <<'PY'
import collections, csv, html, json, re, sys
out = sys.argv[1]
log = open(f"{out}/browser.log", errors="replace").read()
console = [l for l in log.splitlines() if ":CONSOLE" in l]
assert not console, "console messages:\n" + "\n".join(console)
dom = open(f"{out}/dom.html").read()
m = re.search(r'<pre id="page-check">([^<]*)</pre>', dom)
assert m and m.group(1), "the page's own check did not run"
page = json.loads(html.unescape(m.group(1)))
assert page["errors"] == [], page["errors"]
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
png = open(f"{out}/sweep.png", "rb").read(8)
assert png == b"\x89PNG\r\n\x1a\n", "no screenshot"
print(f"{len(page['maps'])} maps, {cells} cells; {page['rows']} rows; {page['passing']} passing; "
      f"screenshot {out}/sweep.png")
PY
