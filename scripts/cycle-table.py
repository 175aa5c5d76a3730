#!/usr/bin/env python3
"""Measures the chip image's cycles by function on the emulated chip and writes the PC build's
cycle table (board/host/src/image_cycles.inc): the image runs a fixed set of scenarios of
normal operation (the example recordings and the standard light and severe pulses, with the
factory delays and with 0 ms delays, the serial protocol and the debug console) under bench's
cycle_profile, on our own core (the engine impact-sim --image runs by default); a function's
cost per call is fitted over all its calls as a fixed part and a part per backward jump taken
inside its own code (a pass of one of its loops: the root by odd-number subtraction in loop(),
whose passes grow with the acceleration, the bit count of the rounding of a value in g), the
own cycles of a function without such loops before each of its calls, and the I2C
transactions' lengths as a fixed part and a part per byte, over all of them and by the alarms'
state at their start (the tick stretches a byte less while an alarm is up).

loop() holds most of the main cycle inlined on the image, and its fixed part is that of a pass
in normal operation, which reads the FIFO: the test modes run cheap passes (most of them only
look at the time), and fitted with them the fixed part would no longer be what a pass that
reads the FIFO costs. They are left out, and the PC build's passes in the test modes are slower
than the image's.

Usage: scripts/cycle-table.py [--check] CYCLE_PROFILE IMAGE
  writes the table, or with --check compares it with the one in the tree (exit 1 when stale)."""
import concurrent.futures
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from impact_frames import ZERO_DELAYS  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TABLE = os.path.join(ROOT, "board", "host", "src", "image_cycles.inc")
GUARD_INPUTS = os.path.join(ROOT, "tests", "guard", "inputs")
RECORDINGS = ["drop-concrete", "knock", "truck-ride"]
# The standard light and severe pulses, a millisecond after the motion's start: before it the
# acceleration holds the source's value at 0, and a square pulse at 0 would hold from power-on.
PULSES = ["z:3.0:400@1", "z:5.5:300@1:halfsine"]
# The chip's I2C driver: run() starts a transaction and waits for its end, once per
# transaction; the others serve it. Their cycles outside the transactions (setting one up, the
# stop's synchronisation, back to the caller after it) are what the PC board's Wire service
# charges per transaction on top of the bus time: on the PC the driver is the board's own code.
BUS_DRIVER = "(anonymous namespace)::run"
BUS_DRIVER_HELPERS = ["(anonymous namespace)::sync_sysop", "(anonymous namespace)::finish",
                      "(anonymous namespace)::step", "SERCOM5_Handler",
                      "TwoWire::endTransmission", "TwoWire::requestFrom", "TwoWire::bus_write",
                      "TwoWire::bus_read"]
FLASH_STORE = "board::flash_store_word"
# A page buffer clear, row erase or page write command: a register store on both builds, whose
# time decides when the flash holds the CPU or raises READY. The caller's code before it falls
# due before the store on the PC, whether or not the caller is charged per loop pass.
FLASH_COMMANDS = ["board::flash_clear_command", "board::flash_erase_command",
                  "board::flash_write_command"]
# A function's loops count per pass only where they change its cost from call to call by more
# than this share of its mean (one standard deviation). The rounding's bit count changes it by
# 3 to 5 % (a pass at 0 g is some 50 us shorter than one at rest), the FIFO read's loops by 3 %
# (and counted per pass, its cost falls due sample by sample, as on the chip).
LOOP_SHARE = 0.025
# Transactions a state of the alarms needs in the scenarios for lengths of its own.
BUS_STATE_MIN = 400


def scenarios(work):
    zero = os.path.join(work, "zero-delays.txt")
    with open(zero, "w") as f:
        f.write(ZERO_DELAYS)
    motions = [["--accel", "csv:" + os.path.join(ROOT, "examples", "recordings", r + ".csv")]
               for r in RECORDINGS]
    motions += [["--pulse", p] for p in PULSES]
    out = []
    for m in motions:
        out.append(m + ["--for", "5000"])
        out.append(m + ["--for", "5000", "--serial-in", zero])
    out.append(["--for", "3000", "--serial-in", os.path.join(GUARD_INPUTS, "serial.txt")])
    out.append(["--for", "4000", "--pulse", "z:3.0:400@500", "--serial-in",
                os.path.join(GUARD_INPUTS, "debug.txt")])
    return out


def profile(tool, image, args):
    p = subprocess.run([tool, image] + args, capture_output=True, text=True, timeout=900)
    if p.returncode != 0:
        sys.exit("cycle-table: %s %s failed: %s" % (tool, " ".join(args), p.stderr))
    return p.stdout


def fit(points):
    """Least squares of cycles = fixed + per_byte * bytes over (bytes, count, total cycles)."""
    n = sum(c for _, c, _ in points)
    sx = sum(c * b for b, c, _ in points)
    sxx = sum(c * b * b for b, c, _ in points)
    sy = sum(t for _, _, t in points)
    sxy = sum(b * t for b, _, t in points)
    den = n * sxx - sx * sx
    if den == 0:
        sys.exit("cycle-table: the scenarios gave transactions of one length only")
    per_byte = (n * sxy - sx * sy) / den
    return round((sy - per_byte * sx) / n), round(per_byte)


def table(tool, image):
    work = tempfile.mkdtemp(prefix="impact-cycles-")
    try:
        runs = scenarios(work)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            outputs = list(pool.map(lambda a: profile(tool, image, a), runs))
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
    fns, idle, fits, segs, pieces, bus = {}, {}, {}, {}, {}, {"read": {}, "write": {}}
    states, bus_states = {}, {}
    for out in outputs:
        for line in out.splitlines():
            w = line.split(" ", 3)
            if w[0] == "fit":
                w = line.split(" ", 6)
                sums = fits.get(w[6], [0.0] * 5)
                fits[w[6]] = [a + float(b) for a, b in zip(sums, w[1:6])]
            elif w[0] == "fn":
                w = line.split(" ", 4)
                calls, cycles = fns.get(w[4], (0, 0))
                fns[w[4]] = (calls + int(w[1]), cycles + int(w[2]))
                idle[w[4]] = idle.get(w[4], 0) + int(w[3])
            elif w[0] == "seg":
                w = line.split(" ", 3)
                caller, callee = w[3].split("\t")
                calls, cycles = segs.get((caller, callee), (0, 0))
                segs[(caller, callee)] = (calls + int(w[1]), cycles + int(w[2]))
            elif w[0] == "piece":
                w = line.split(" ", 3)
                caller, before, after = w[3].split("\t")
                calls, cycles = pieces.get((caller, before, after), (0, 0))
                pieces[(caller, before, after)] = (calls + int(w[1]), cycles + int(w[2]))
            elif w[0] == "state":
                w = line.split(" ", 4)
                calls, cycles = states.get((w[4], int(w[3])), (0, 0))
                states[(w[4], int(w[3]))] = (calls + int(w[1]), cycles + int(w[2]))
            elif w[0] == "busstate":
                w = line.split()
                key = (int(w[1]), w[2], int(w[3]))
                count, cycles = bus_states.get(key, (0, 0))
                bus_states[key] = (count + int(w[4]), cycles + int(w[5]))
            elif w[0] == "bus":
                key = int(w[2])
                count, cycles = bus[w[1]].get(key, (0, 0))
                bus[w[1]][key] = (count + int(w[3].split()[0]), cycles + int(w[3].split()[1]))
    lines = [
        "// Generated by scripts/cycle-table.py from the chip image run on the emulated chip: do",
        "// not edit. By function_key, the cycles of 8 MHz of each function's own code (callees",
        "// excluded, the compiler's arithmetic helpers and memset/memcpy counted in their",
        "// callers): the mean per call, and per call a fixed part and a part per backward jump",
        "// inside it (a pass of one of its loops), in 1/256 cycle.",
        "constexpr Entry kFunctions[] = {",
    ]
    in_table, per_call = set(), set()
    # The store of a word into the flash page buffer: an instruction on the chip, a call of the
    # board layer on the PC, where the caller's code that packs the word falls due.
    for key in [FLASH_STORE] + FLASH_COMMANDS:
        fits.setdefault(key, [1.0, 0.0, 0.0, 0.0, 0.0])
    # A function that starts flash commands is charged piece by piece: its own cycles from its
    # entry or one call or command to the next or its return, by which those are (its paths
    # differ: a row erase, a page buffer clear, a page packed word by word and written), so
    # that each command starts when it does on the image. Its loops count in those pieces.
    piecewise = {caller for (caller, callee) in segs if callee in FLASH_COMMANDS}
    for key in sorted(fits, key=lambda k: k.encode()):
        n, si, ss, sii, sis = fits[key]
        if n == 0:
            continue
        den = n * sii - si * si
        per_jump = (n * sis - si * ss) / den if den > 1e-9 * n * n else 0.0
        fixed = (ss - per_jump * si) / n
        spread = per_jump * math.sqrt(max(0.0, sii / n - (si / n) ** 2))
        if per_jump < 0 or fixed < 0 or spread < LOOP_SHARE * ss / n or key in piecewise:
            # The loops change little from call to call (or no line makes sense): the mean,
            # which holds even where the PC's compiler lays the same loops out otherwise.
            per_jump, fixed = 0.0, ss / n
        lines.append('    {"%s", {%d, %d, %d}},' % (key, round(ss / n), round(fixed),
                                                 round(per_jump * 256)))
        in_table.add(key)
        if per_jump == 0.0:
            per_call.add(key)
    lines.append("};")
    # Where a function's own cycles fall between its calls: for each function of the table
    # without a part per loop pass, the mean of its own cycles before a call of another function
    # of the table (since its entry or its previous call). The PC build charges them as it
    # makes the calls it sees, and the rest of the mean as it returns.
    lines.append("// By caller and callee, both in the table above: the caller's own cycles before")
    lines.append("// each call (since its entry or its previous call), for callers charged per call.")
    lines.append("constexpr Segment kSegments[] = {")
    for (caller, callee) in sorted(segs, key=lambda k: (k[0].encode(), k[1].encode())):
        calls, cycles = segs[(caller, callee)]
        if caller in per_call and callee in in_table and round(cycles / calls) > 0:
            lines.append('    {"%s", "%s", %d},' % (caller, callee, round(cycles / calls)))
    lines.append("};")
    lines.append("// By caller charged piece by piece, the function or command it called before (\"\": its")
    lines.append("// entry) and the one it calls next (\"\": its return): its own cycles between them.")
    lines.append("constexpr Piece kPieces[] = {")
    for key in sorted(pieces, key=lambda k: tuple(x.encode() for x in k)):
        calls, cycles = pieces[key]
        caller, before, after = key
        if caller in piecewise and all(x == "" or x in in_table for x in (before, after)):
            lines.append('    {"%s", "%s", "%s", %d},' % (caller, before, after,
                                                       round(cycles / calls)))
    lines.append('    {"", "", "", 0},  // names no function: the table is never empty')
    lines.append("};")
    # The function whose cost follows the state it finds (which alarms are up): its mean own
    # cycles per state, in place of its fixed part.
    lines.append("// By function and state at its entry (bit 0, 1: the first, second of the bytes it is")
    lines.append("// keyed by non-zero): its mean own cycles per call.")
    lines.append("constexpr State kStates[] = {")
    for (name, state) in sorted(states, key=lambda k: (k[0].encode(), k[1])):
        calls, cycles = states[(name, state)]
        if name in in_table and calls > 0:
            lines.append('    {"%s", %d, %d},' % (name, state, round(cycles / calls)))
    lines.append('    {"", 0, 0},  // names no function: the table is never empty')
    lines.append("};")
    if fns.get(BUS_DRIVER, (0, 0))[0] == 0:
        sys.exit("cycle-table: the image has no I2C driver function %s" % BUS_DRIVER)
    lines.append("// The I2C driver's own cycles per transaction outside it.")
    # The driver's cycles less the transactions' lengths, plus what other code ran inside the
    # transactions (the tick interrupting a wait): the profile tells idle from busy a block at
    # a time, and a transaction starts and stops inside the driver's blocks.
    driver = [BUS_DRIVER] + BUS_DRIVER_HELPERS
    on_bus = sum(c for kind in bus.values() for _, c in kind.values())
    outside = (sum(fns[k][1] for k in driver if k in fns) - on_bus +
               sum(fns[k][1] - idle[k] for k in fns if k not in driver))
    lines.append("constexpr Cycles kBusDriver = %d;" % round(outside / fns[BUS_DRIVER][0]))
    lines.append("// I2C transactions from start to stop: a fixed part and a part per data byte.")
    timing = {}
    for kind in ("read", "write"):
        timing[kind] = fit([(b, c, t) for b, (c, t) in bus[kind].items()])
        lines.append("constexpr Cycles kBus%sFixed = %d;" % (kind.capitalize(), timing[kind][0]))
        lines.append("constexpr Cycles kBus%sPerByte = %d;" % (kind.capitalize(),
                                                            timing[kind][1]))
    # The same by the alarms' state at the transaction's start: the tick interrupts a byte for
    # less while an alarm is up (its detectors idle). A state the scenarios met too seldom, or
    # with transactions of one length only, keeps the part per byte of all of them.
    lines.append("// The same by the alarms' state at the transaction's start (the tick's state, as in")
    lines.append("// kStates): read fixed, per byte, write fixed, per byte.")
    lines.append("constexpr BusState kBusStates[] = {")
    for state in sorted({k[0] for k in bus_states}):
        parts = []
        for kind in ("read", "write"):
            points = [(b, c, t) for (st, kd, b), (c, t) in bus_states.items()
                      if st == state and kd == kind]
            if sum(c for _, c, _ in points) < BUS_STATE_MIN:
                parts = None
                break
            if len([p for p in points if p[1] >= BUS_STATE_MIN // 4]) >= 2:
                parts += list(fit(points))
            else:
                per_byte = timing[kind][1]
                n = sum(c for _, c, _ in points)
                parts += [round(sum(t - per_byte * b * c for b, c, t in points) / n), per_byte]
        if parts:
            lines.append("    {%d, {%d, %d}, {%d, %d}}," % tuple([state] + parts))
    lines.append("    {kNoState, {0, 0}, {0, 0}},  // names no state: the table is never empty")
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    args = sys.argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    if len(args) != 2:
        sys.exit(__doc__)
    text = table(os.path.abspath(args[0]), os.path.abspath(args[1]))
    if check:
        with open(TABLE) as f:
            if f.read() != text:
                print("cycle-table: board/host/src/image_cycles.inc is stale for this image; "
                      "run scripts/cycle-table.py %s %s" % (args[0], args[1]))
                return 1
        print("cycle-table: the table matches the image")
        return 0
    with open(TABLE, "w") as f:
        f.write(text)
    print("cycle-table: wrote %s" % os.path.relpath(TABLE, ROOT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
