#!/usr/bin/env python3
"""Runs each scenario of the table on the PC build and on the chip image (impact-sim --image)
and compares what a user of the device sees: the serial output byte for byte, the flash file
byte for byte at the end, and every output and LED edge within the tolerance of its kind.
Differences that come from real timing are named in the table, never hidden.

Each edge is timed from what causes it. The start (the first pin set-up after a power-on or a
restart) counts from the power-on or the restart itself. What the tick's 100 ms steps change
(the LEDs, an alarm's end) follows the tick, which starts in setup(): it counts from its own
build's start, so a longer or shorter start-up on one build does not move every later LED edge
against the other. An alarm's rise and the test modes' outputs answer what comes from outside
(a pulse, a request) at an absolute time: they count from time 0.

Usage: differential.py IMPACT_SIM IMAGE [--cpu ENGINE] [NAME...]
(--cpu: the engine that executes the image, m0plus by default or unicorn)"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# Serial scripts: the board guard's (serial.txt, tests.txt, debug.txt) and this table's own.
INPUTS = [os.path.join(HERE, "..", "guard", "inputs"), os.path.join(HERE, "inputs")]

# name, arguments, named differences. Each name is a difference that comes from real timing:
# the PC build charges the image's measured cycles per firmware function (a fixed part and a
# part per pass of its loops, board/host/src/image_cycles.inc) and the image's I2C byte times
# (by the alarms' state), the image its real instruction count. The PC board takes from the image what does not
# depend on the firmware's code: the start-up before setup(), the CPU held while a flash
# erase or page write runs (the tick's compares over it make one tick), the cost of a printed
# byte and of a word into the page buffer. Passes of the main cycle that read the FIFO take as
# long on both (the samples lost agree within 0.2 points, bench/timing_compare.py), but where
# each pass falls still differs by a fraction of one.
#   console   console text depends on where a pass ends: "@DBG" toggles when a frame's bytes
#             straddle a pass, raw print lines carry millis(), the count of "no responde"
#             retries before the watchdog. The response frames are compared instead.
#   cut       the image's first commit comes some 4 ms later (its blank-memory check and the
#             copy before it against their charged cycles), so more of the banner has gone out
#             when the power is cut: one serial output is a prefix of the other.
#   tests     the outputs follow the test modes' steps, not a detection (kind "test" below).
SCENARIOS = [
    ("banner", "--for 2s", set()),
    ("read-21", "--for 2s --serial-in read21.txt", set()),
    ("write-dump-debug", "--for 3s --serial-in serial.txt", {"console"}),
    ("crc-recovery", "--for 5s --serial-in crc.txt", set()),
    # The severe one long enough for its alarm (10 s in the factory configuration) to end.
    ("light-pulse", "--for 6s --pulse z:3.0:400@2s --serial-in debug.txt", {"console"}),
    ("severe-pulse", "--for 13s --pulse z:5.5:300@2s:halfsine --serial-in debug.txt",
     {"console"}),
    ("accel-absent", "--for 4s --accel-absent", set()),
    ("accel-lost", "--for 5s --fault accel-absent@2s", {"console"}),
    ("i2c-hang", "--for 6s --fault i2c-hang@2s", set()),
    ("test-modes", "--for 10s --serial-in tests.txt", {"console", "tests"}),
    ("junk", "--for 3s --serial-in junk.txt", set()),
] + [("flash-cut-%d" % k, "--for 1s --fault power-cut-flash:%d" % k, {"cut"})
     for k in (1, 2, 5, 11, 21, 22, 23, 44)]
# After a power cut, the next start from the flash file the cut left.
NEXT_START = "--for 1500ms"

# Kinds of edge and how far apart the two builds may put one, in s. Each is the largest shift
# that tests/chip_emu/differential_noise.py measures on images with harmless no-ops planted in
# every part of the chip code (and on the image itself), plus a margin of a quarter of it and
# 0.5 ms, rounded up to 0.5 ms. Where the no-ops move nothing, what is left is how far the two
# builds are apart anyway (the pass a step or a sample falls in).
#   start  the first pin set-up after a power-on or restart, from the power-on or restart:
#          the start-up runs on the image only, the PC board waits a fixed time taken from it.
#   step   what the tick's 100 ms steps change, from their build's start: the LEDs, and an
#          output's fall at the end of its alarm. Each changes at the end of the first pass of
#          the main cycle after the step, up to a pass (some 12 ms) apart where the passes
#          fall otherwise against the step.
#   alarm  an output's rise at a detection, from time 0: the samples are averaged as each FIFO
#          read ends, and a read ends at another time (the passes above).
#   test   output edges of the test modes, from time 0: each step comes a second after the
#          one before, in a pass the cycle table does not measure (a cheap one that only
#          looks at the time), and moves by up to a pass.
# The table's scenarios keep the factory configuration, where no output is inverted.
KINDS = ("start", "step", "alarm", "test")
TOLERANCE = {"start": 0.0020, "step": 0.0220, "alarm": 0.0140, "test": 0.0080}

# How close the PC build's step edges aim to come to the image's. Where a step falls between the
# two builds' ends of a pass, the edge comes a whole pass (some 12 ms) later on one of them: the
# image against itself with one no-op planted in the tick or the averaging does that on the
# severe pulse and in the test modes (differential_noise.py). The table names those edges
# apart from the others; the tolerance above holds them all.
STEP_AIM = 0.003

LEDS = ("led6", "led7")
OUTPUTS = ("light_out", "severe_out", "tilt_perm_out", "tilt_rock_out")
EDGE = re.compile(r"^\s*([0-9.]+)\s+(light_out|severe_out|tilt_perm_out|tilt_rock_out|led6|led7)"
                  r" (high|low)")
# A power-on or a restart: the next edge is the start's pin set-up.
START = re.compile(r"^\s*[0-9.]+\s+(power-on|restart:)")


def run(sim, image, name, args, work, engine=()):
    """Runs a scenario on the PC build (image None) or on the image, with impact-sim's --cpu
    arguments in engine."""
    d = os.path.join(work, name + ("-image" if image else "-pc"))
    os.makedirs(d)
    for inputs in INPUTS:
        for f in os.listdir(inputs):
            shutil.copy(os.path.join(inputs, f), d)
    runs = [(args, "out.bin")]
    if "power-cut" in args:
        runs.append((NEXT_START, "next.bin"))
    for run_args, out_name in runs:
        cmd = [sim] + run_args.split() + ["--flash", "dev.bin", "--serial-out", out_name,
                                          "--events", "events.txt"]
        if image:
            cmd += ["--image", image] + list(engine)
        p = subprocess.run(cmd, cwd=d, capture_output=True, timeout=300)
        if p.returncode != 0:
            return None, "exit %d: %s" % (p.returncode, p.stderr.decode(errors="replace")[-2000:])
        if out_name == "out.bin":
            shutil.copy(os.path.join(d, "dev.bin"), os.path.join(d, "cut.bin"))
            shutil.copy(os.path.join(d, "events.txt"), os.path.join(d, "events-cut.txt"))
    out = {"next.bin": None, "cut.bin": None}
    for f in ["out.bin", "dev.bin"] + (["next.bin", "cut.bin"] if len(runs) > 1 else []):
        with open(os.path.join(d, f), "rb") as fh:
            out[f] = fh.read()
    # (time, line, level, its reference): a start's pin set-up counts from the power-on or
    # restart (its reference then is a string), every other edge from that pin set-up
    edges, start, origin = [], 0.0, None
    with open(os.path.join(d, "events-cut.txt" if len(runs) > 1 else "events.txt")) as fh:
        for line in fh:
            m = EDGE.match(line)
            if line.rstrip().endswith("end of run"):
                out["end"] = float(line.split()[0])
            if START.match(line):
                origin = float(line.split()[0])
            if m:
                t = float(m.group(1))
                if origin is not None:
                    edges.append((t, m.group(2), m.group(3), ("start", origin)))
                    start, origin = t, None
                else:
                    edges.append((t, m.group(2), m.group(3), start))
    out["edges"] = edges
    return out, None


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def frames(out):
    """The response frames "#IMP" in a serial output, in order."""
    found, i = [], out.find(b"#IMP")
    while i >= 0 and i + 4 < len(out):
        n = out[i + 4]
        found.append(out[i:i + n])
        i = out.find(b"#IMP", i + max(n, 1))
    return found


def kind_of(edge, named):
    if isinstance(edge[3], tuple):
        return "start"
    if "tests" in named and edge[1] in OUTPUTS:
        return "test"
    return "alarm" if edge[1] in OUTPUTS and edge[2] == "high" else "step"


def when(edge, kind):
    """The edge's time as its kind compares it: from the power-on or restart for a start, from
    the start for a step's edge, from time 0 for the others."""
    if kind == "start":
        return edge[0] - edge[3][1]
    return edge[0] - edge[3] if kind == "step" else edge[0]


def compare(name, named, pc, img):
    """The problems found, and the largest shift of matched edges per kind, in s."""
    problems, shifts = [], {}
    if "cut" in named:
        a, b = pc["out.bin"], img["out.bin"]
        if not (a.startswith(b) or b.startswith(a)):
            problems.append("serial output up to the cut differs at byte %d" %
                            first_difference(a, b))
        if pc["cut.bin"] != img["cut.bin"]:
            problems.append("flash file after the cut differs at byte %d" %
                            first_difference(pc["cut.bin"], img["cut.bin"]))
        if pc["next.bin"] != img["next.bin"]:
            i = first_difference(pc["next.bin"], img["next.bin"])
            problems.append("serial output of the next start differs at byte %d: PC %r, image %r"
                            % (i, pc["next.bin"][max(0, i - 20):i + 40],
                               img["next.bin"][max(0, i - 20):i + 40]))
    elif "console" in named:
        a, b = frames(pc["out.bin"]), frames(img["out.bin"])
        if a != b:
            problems.append("response frames differ: PC %r, image %r" % (a[:4], b[:4]))
    elif pc["out.bin"] != img["out.bin"]:
        i = first_difference(pc["out.bin"], img["out.bin"])
        problems.append("serial output differs at byte %d: PC %r, image %r" % (
            i, pc["out.bin"][max(0, i - 20):i + 40], img["out.bin"][max(0, i - 20):i + 40]))
    if pc["dev.bin"] != img["dev.bin"]:
        problems.append("flash file differs at byte %d" % first_difference(pc["dev.bin"],
                                                                          img["dev.bin"]))
    end = min(pc.get("end", 1e9), img.get("end", 1e9))
    steps, near, apart = 0, 0.0, 0
    for line in OUTPUTS + LEDS:
        a = [e for e in pc["edges"] if e[1] == line]
        b = [e for e in img["edges"] if e[1] == line]
        # An edge that one build makes just before the end of the run (or of its power) may
        # fall after it on the other: a start's tolerance, and a step's edge's on top of it.
        n = min(len(a), len(b))
        late = [e for e in a[n:] + b[n:] if e[0] < end - TOLERANCE[kind_of(e, named)] -
                (TOLERANCE["start"] if kind_of(e, named) == "step" else 0.0)]
        if late:
            problems.append("%s: %d edges on the PC build, %d on the image" % (line, len(a),
                                                                                len(b)))
        failed = False
        for x, y in zip(a, b):
            kind = kind_of(x, named)
            if kind != kind_of(y, named):
                problems.append("%s: %s at %.6f s is a start's on one build only" %
                                (line, x[2], x[0]))
                break
            shift = abs(when(x, kind) - when(y, kind))
            shifts[kind] = max(shifts.get(kind, 0.0), shift)
            if kind == "step":
                steps += 1
                if shift > STEP_AIM:
                    apart += 1
                else:
                    near = max(near, shift)
            if not failed and (x[2] != y[2] or shift > TOLERANCE[kind]):
                problems.append("%s: %s at %.6f s on the PC build, %s at %.6f s on the image "
                                "(%s: %.2f ms apart%s, tolerance %.2f ms)" % (
                                    line, x[2], x[0], y[2], y[0], kind, shift * 1000,
                                    " from their starts" if kind == "step" else
                                    " from their power-on or restart" if kind == "start" else "",
                                    TOLERANCE[kind] * 1000))
                failed = True
    if apart:
        # Not a kind: how many of the step edges lie further apart than STEP_AIM, and how close
        # the others are.
        shifts["step-near"] = near
        shifts["step-apart"] = (apart, steps)
    return problems, shifts


def check(sim, image, engine, work, pc_runs, name, args, named):
    """(name, problems, shifts per kind). pc_runs keeps the PC build's runs by scenario."""
    if name not in pc_runs:
        pc_runs[name] = run(sim, None, name, args, work)
    pc, why = pc_runs[name]
    img, why_img = run(sim, image, name, args, work, engine) if pc else (None, None)
    if pc is None or img is None:
        return name, ["exit status: " + (why or why_img)], {}
    problems, shifts = compare(name, named, pc, img)
    return name, problems, shifts


def table(sim, image, only=(), engine=(), jobs=4, pc_runs=None):
    """Runs the scenarios named in only (all of them when empty): [(name, problems, shifts)].
    Pass the same dict as pc_runs to compare several images with one set of PC runs."""
    work = tempfile.mkdtemp(prefix="impact-diff-")
    pc_runs = {} if pc_runs is None else pc_runs
    try:
        # The scenarios are independent: a few at a time.
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            return list(pool.map(lambda s: check(sim, image, engine, work, pc_runs, *s),
                                 [s for s in SCENARIOS if not only or s[0] in only]))
    finally:
        shutil.rmtree(work)


def shifts_text(shifts):
    text = []
    for k in KINDS:
        if k in shifts:
            text.append("%s %.2f ms" % (k, shifts[k] * 1000))
            if k == "step" and "step-apart" in shifts:
                text[-1] += " (%d of %d more than 3 ms apart, the others within %.2f ms)" % (
                    shifts["step-apart"] + (shifts["step-near"] * 1000,))
    return ", ".join(text)


def main():
    sim, image = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rest = sys.argv[3:]
    engine = []
    if "--cpu" in rest:
        i = rest.index("--cpu")
        engine = rest[i:i + 2]
        del rest[i:i + 2]
    results = table(sim, image, set(rest), engine)
    named = {s[0]: s[2] for s in SCENARIOS}
    for name, problems, shifts in results:
        print("%s %-18s %s" % (
            "FAIL" if problems else "ok  ", name,
            "; ".join(problems) if problems else "serial output, flash and edges match" +
            (" (named: %s)" % ", ".join(sorted(named[name])) if named[name] else "") +
            "; shifts: " + shifts_text(shifts)))
    return 0 if all(not problems for _, problems, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
