#!/usr/bin/env python3
"""Runs each scenario of the table on the PC build and on the chip image (impact-sim --image)
and compares what a user of the device sees: the serial output byte for byte, the flash file
byte for byte at the end, and every output and LED edge within 1 ms. Differences that come
from real timing are named in the table, never hidden.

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
TOLERANCE = 0.001  # s

# name, arguments, named differences. Each name is a difference that comes from real timing:
# the PC build charges the image's measured cycles per firmware function (a fixed part and a
# part per pass of its loops, board/host/src/image_cycles.inc) and the image's I2C byte times,
# the image its real instruction count. The PC board takes from the image what does not
# depend on the firmware's code: the start-up before setup(), the CPU held while a flash
# erase or page write runs (the tick's compares over it make one tick), the cost of a printed
# byte and of a word into the page buffer. Passes of the main cycle that read the FIFO take as
# long on both (the samples lost agree within 0.2 points, bench/timing_compare.py), but where
# each pass falls still differs by a fraction of one.
#   leds      the LEDs change at the end of a pass of the main cycle, the first after the
#             tick's 100 ms step: up to a pass (some 12 ms) apart where the passes fall
#             otherwise against the step. LED edges within LED_TOLERANCE.
#   console   console text depends on where a pass ends: "@DBG" toggles when a frame's bytes
#             straddle a pass, raw print lines carry millis(), the count of "no responde"
#             retries before the watchdog. The response frames are compared instead.
#   cut       the image's first commit comes some 4 ms later (its blank-memory check and the
#             copy before it against their charged cycles), so more of the banner has gone out
#             when the power is cut: one serial output is a prefix of the other.
#   detection the samples are averaged as each FIFO read ends, and a read ends at another
#             time (the passes above): detection edges within DETECTION_TOLERANCE, not 1 ms
#             (the values printed differ too); the LED patterns of the alarms follow them.
#             The test modes run passes the cycle table does not measure (cheap ones that
#             only look at the time), and their edges move by up to a pass.
SCENARIOS = [
    ("banner", "--for 2s", {"leds"}),
    ("read-21", "--for 2s --serial-in read21.txt", {"leds"}),
    ("write-dump-debug", "--for 3s --serial-in serial.txt", {"leds", "console"}),
    ("crc-recovery", "--for 5s --serial-in crc.txt", {"leds"}),
    ("light-pulse", "--for 6s --pulse z:3.0:400@2s --serial-in debug.txt",
     {"leds", "console", "detection"}),
    ("severe-pulse", "--for 6s --pulse z:5.5:300@2s:halfsine --serial-in debug.txt",
     {"leds", "console", "detection"}),
    ("accel-absent", "--for 4s --accel-absent", {"leds"}),
    ("accel-lost", "--for 5s --fault accel-absent@2s", {"leds", "console"}),
    ("i2c-hang", "--for 6s --fault i2c-hang@2s", {"leds"}),
    ("test-modes", "--for 10s --serial-in tests.txt", {"leds", "console", "detection"}),
    ("junk", "--for 3s --serial-in junk.txt", {"leds"}),
] + [("flash-cut-%d" % k, "--for 1s --fault power-cut-flash:%d" % k, {"cut"})
     for k in (1, 2, 5, 11, 21, 22, 23, 44)]
# After a power cut, the next start from the flash file the cut left.
NEXT_START = "--for 1500ms"
# Measured worst shifts over the table: LEDs 17.6 ms; the outputs' edges 1.8 ms on the pulses,
# 12.2 ms in the test modes (before the PC build charged the firmware's own cycles: LEDs 19.1
# ms, detection edges 23.6 ms).
LED_TOLERANCE = 0.020  # s
DETECTION_TOLERANCE = 0.020  # s

EDGE = re.compile(r"^\s*([0-9.]+)\s+(light_out|severe_out|tilt_perm_out|tilt_rock_out|led6|led7)"
                  r" (high|low)")


ENGINE = []  # impact-sim's --cpu for the image runs


def run(sim, image, name, args, work):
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
            cmd += ["--image", image] + ENGINE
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
    edges = []
    with open(os.path.join(d, "events-cut.txt" if len(runs) > 1 else "events.txt")) as fh:
        for line in fh:
            m = EDGE.match(line)
            if line.rstrip().endswith("end of run"):
                out["end"] = float(line.split()[0])
            if m:
                edges.append((float(m.group(1)), m.group(2), m.group(3)))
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


def worst_shift(pc, img, lines):
    """Largest time difference of matched edges on the given lines, in ms (None: no edges)."""
    worst = None
    for line in lines:
        a = [e for e in pc["edges"] if e[1] == line]
        b = [e for e in img["edges"] if e[1] == line]
        for x, y in zip(a, b):
            d = abs(x[0] - y[0]) * 1000
            worst = d if worst is None or d > worst else worst
    return worst


def compare(name, named, pc, img):
    problems = []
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
    for line in ("light_out", "severe_out", "tilt_perm_out", "tilt_rock_out", "led6", "led7"):
        # The LED patterns of an alarm follow its detection edge.
        if "detection" in named:
            tolerance = DETECTION_TOLERANCE
        elif line in ("led6", "led7") and "leds" in named:
            tolerance = LED_TOLERANCE
        else:
            tolerance = TOLERANCE
        # An edge that one build makes just before the end of the run may fall after it on
        # the other.
        end = min(pc.get("end", 1e9), img.get("end", 1e9)) - tolerance
        a = [e for e in pc["edges"] if e[1] == line and e[0] <= end]
        b = [e for e in img["edges"] if e[1] == line and e[0] <= end]
        if len(a) != len(b):
            problems.append("%s: %d edges on the PC build, %d on the image" % (line, len(a),
                                                                                len(b)))
            continue
        for x, y in zip(a, b):
            if x[2] != y[2] or abs(x[0] - y[0]) > tolerance:
                problems.append("%s: %s at %.6f s on the PC build, %s at %.6f s on the image" %
                                (line, x[2], x[0], y[2], y[0]))
                break
    return problems


def check(sim, image, work, name, args, named):
    pc, why = run(sim, None, name, args, work)
    img, why_img = run(sim, image, name, args, work) if pc else (None, None)
    if pc is None or img is None:
        return False, "FAIL %-18s %s" % (name, why or why_img)
    problems = compare(name, named, pc, img)
    outputs = worst_shift(pc, img, ("light_out", "severe_out", "tilt_perm_out", "tilt_rock_out"))
    leds = worst_shift(pc, img, ("led6", "led7"))
    shifts = "; edges: outputs %s, LEDs %s" % ("-" if outputs is None else "%.2f ms" % outputs,
                                               "-" if leds is None else "%.1f ms" % leds)
    return not problems, "%s %-18s %s" % (
        "FAIL" if problems else "ok  ", name,
        "; ".join(problems) if problems else "serial output, flash and output edges match" +
        (" (named: %s)" % ", ".join(sorted(named)) if named else "") + shifts)


def main():
    sim, image = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rest = sys.argv[3:]
    if "--cpu" in rest:
        i = rest.index("--cpu")
        ENGINE.extend(rest[i:i + 2])
        del rest[i:i + 2]
    only = set(rest)
    work = tempfile.mkdtemp(prefix="impact-diff-")
    try:
        # The scenarios are independent: a few at a time.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda s: check(sim, image, work, *s),
                                    [s for s in SCENARIOS if not only or s[0] in only]))
    finally:
        shutil.rmtree(work)
    for _, line in results:
        print(line)
    return 0 if all(ok for ok, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
