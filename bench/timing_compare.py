#!/usr/bin/env python3
"""The PC build's timing against the chip image's, side by side: for each example recording
(played at 1 s) and the standard light and severe pulses, the FIFO samples lost, the mean sample
age and the alarm latencies with 0 ms delays, from impact-sim --report-json on both engines.
The last columns are the differences, against the bounds the PC build is held to.

With --phases K the motion starts at K instants spread over one FIFO watermark period (10
samples at 1600 Hz, 6.25 ms) from 1 s, and the figures are the means over them: a latency moves
by a pass of the main cycle (some 12 ms) when the phase decides which pass first averages
samples above the threshold, on either engine.

With --before OTHER_IMPACT_SIM the same figures for another PC build (an older one) come
first, against the same image runs, so that a change is measured side by side in one run.

The pulses start a millisecond after the motion's start: before it the acceleration holds the
source's value at 0, and a square pulse at 0 would be felt from power-on.

Usage: bench/timing_compare.py [--phases K] [--before OTHER_IMPACT_SIM] [IMPACT_SIM [IMAGE]]
       (default build/host-release/sim/impact-sim and build/saml21/impacto.elf)"""
import concurrent.futures
import glob
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
RUN_FOR = "5s"
WATERMARK_PERIOD_US = 6250
# Bounds: lost samples in percentage points, mean age and latency in ms.
BOUND_LOST = 2.0
BOUND_AGE = 2.0
BOUND_LATENCY = 3.0


def zero_delays_script():
    """The serial script that sets both delays to 0 ms, as the cycle table's scenarios use it."""
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    from impact_frames import ZERO_DELAYS  # pylint: disable=import-outside-toplevel
    return ZERO_DELAYS


ZERO_DELAYS = zero_delays_script()


def scenarios():
    out = []
    for path in sorted(glob.glob(os.path.join(ROOT, "examples", "recordings", "*.csv"))):
        out.append((os.path.basename(path)[:-4], ["--accel", "csv:" + os.path.abspath(path)]))
    out.append(("light-pulse", ["--pulse", "z:3.0:400@1"]))
    out.append(("severe-pulse", ["--pulse", "z:5.5:300@1:halfsine"]))
    return out


def run(sim, image, args, work, zero_delays, motion_at_us):
    d = tempfile.mkdtemp(dir=work)
    cmd = [sim] + args + ["--motion-at", "%dus" % motion_at_us, "--for", RUN_FOR, "--flash",
                          os.path.join(d, "dev.bin"), "--report-json", os.path.join(d, "r.json")]
    if zero_delays:
        with open(os.path.join(d, "delays.txt"), "w") as f:
            f.write(ZERO_DELAYS)
        cmd += ["--serial-in", os.path.join(d, "delays.txt")]
    if image:
        cmd += ["--image", image]
    subprocess.run(cmd, check=True, capture_output=True, timeout=600)
    with open(os.path.join(d, "r.json")) as f:
        return json.load(f)


def figures(pairs):
    """Means over the phases of (report with the factory delays, report with 0 ms delays)."""
    lost = [100.0 * r["fifo"]["lost"] / max(1, r["fifo"]["produced"]) for r, _ in pairs]
    out = {"lost": sum(lost) / len(lost),
           "age": sum(r["fifo"]["age_mean_ms"] for r, _ in pairs) / len(pairs)}
    for detector in ("light", "severe"):
        lat = []
        for _, z in pairs:
            first = [d["latency_ms"] for d in z["detections"]
                     if d["detector"] == detector and d.get("latency_ms") is not None]
            lat.append(first[0] if first else None)
        # A detector raised at some phases only has no mean: shown as missing.
        out[detector] = None if None in lat else sum(lat) / len(lat)
    return out


def table(by, starts, pc_build):
    """Prints the PC build against the image; true when every figure is within its bound."""

    def cell(v, fmt):
        return "-" if v is None else fmt % v

    print("%-14s | %13s | %13s | %15s | %15s | worst of the differences" %
          ("scenario", "lost % pc/img", "age ms pc/img", "light lat pc/img", "severe lat pc/img"))
    worst = {"lost": 0.0, "age": 0.0, "lat": 0.0}
    ok = True
    for name, _ in scenarios():
        pc = figures([(by[(name, pc_build, False, at)], by[(name, pc_build, True, at)])
                      for at in starts])
        img = figures([(by[(name, None, False, at)], by[(name, None, True, at)]) for at in starts])
        dl, da = abs(pc["lost"] - img["lost"]), abs(pc["age"] - img["age"])
        dlat = []
        for k in ("light", "severe"):
            if (pc[k] is None) != (img[k] is None):
                dlat.append(float("inf"))
            elif pc[k] is not None:
                dlat.append(abs(pc[k] - img[k]))
        dt = max(dlat) if dlat else 0.0
        worst["lost"], worst["age"] = max(worst["lost"], dl), max(worst["age"], da)
        worst["lat"] = max(worst["lat"], dt)
        within = dl <= BOUND_LOST and da <= BOUND_AGE and dt <= BOUND_LATENCY
        ok = ok and within
        print("%-14s | %5.1f / %5.1f | %5.1f / %5.1f | %6s / %6s | %6s / %6s | "
              "lost %.1f pt, age %.1f ms, latency %s ms%s" %
              (name, pc["lost"], img["lost"], pc["age"], img["age"],
               cell(pc["light"], "%.1f"), cell(img["light"], "%.1f"), cell(pc["severe"], "%.1f"),
               cell(img["severe"], "%.1f"), dl, da, "%.1f" % dt, "" if within else "  OVER"))
    print("worst: lost %.1f pt (bound %.0f), age %.1f ms (bound %.0f), latency %.1f ms (bound %.0f)"
          % (worst["lost"], BOUND_LOST, worst["age"], BOUND_AGE, worst["lat"], BOUND_LATENCY))
    return ok


def main():
    args = sys.argv[1:]
    phases = 1
    before = None
    while args[:1] in (["--phases"], ["--before"]):
        if args[0] == "--phases":
            phases = int(args[1])
        else:
            before = os.path.abspath(args[1])
        args = args[2:]
    sim = os.path.abspath(args[0] if args else
                          os.path.join(ROOT, "build/host-release/sim/impact-sim"))
    image = os.path.abspath(args[1] if len(args) > 1 else
                            os.path.join(ROOT, "build/saml21/impacto.elf"))
    work = tempfile.mkdtemp(prefix="impact-timing-")
    starts = [1000000 + k * WATERMARK_PERIOD_US // phases for k in range(phases)]
    # (scenario, the PC build or None for the image, 0 ms delays, motion start)
    builds = ([before] if before else []) + [sim]
    jobs = [(name, a, build, zero, at) for name, a in scenarios() for build in builds + [None]
            for zero in (False, True) for at in starts]
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(
            lambda j: run(j[2] or sim, None if j[2] else image, j[1], work, j[3], j[4]), jobs))
    subprocess.run(["rm", "-rf", work], check=False)
    by = {(j[0], j[2], j[3], j[4]): r for j, r in zip(jobs, results)}
    if phases > 1:
        print("means over %d phases of the motion's start within %.2f ms" %
              (phases, WATERMARK_PERIOD_US / 1000))
    if before:
        print("before: %s" % before)
        table(by, starts, before)
        print("after: %s" % sim)
    return 0 if table(by, starts, sim) else 1


if __name__ == "__main__":
    sys.exit(main())
