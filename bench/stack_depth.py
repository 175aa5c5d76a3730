#!/usr/bin/python3
"""Worst-case stack depth of the chip image, from the call graph the compiler writes at link
time (impacto.elf.ltrans*.ci, -fcallgraph-info=su; one .ci per object without link-time
optimisation): each function's frame, the deepest call
path from each entry point, and the sum over the levels that can preempt each other.

How it counts: the deepest path from Reset_Handler (the main context, setup and loop), plus for
each interrupt priority level in use the deepest of its handlers and the 8-word exception frame
with its alignment word (36 bytes). The constructors run from Reset_Handler through a function
pointer; they stand in for its indirect calls. Library routines (division, 64-bit shifts and
multiply, memcpy, memset) have no frame in the graph: each counts LIBRARY_FRAME bytes, more
than any of them pushes. A cycle in the graph (recursion) is reported as an error.

Usage: stack_depth.py BUILD_DIR    (the saml21 build directory)"""
import glob
import re
import sys

LIBRARY_FRAME = 32
EXCEPTION_FRAME = 36
# Handler -> NVIC priority (lower runs first and preempts higher numbers).
HANDLERS = {"TC0_Handler": 1, "SysTick_Handler": 2, "SERCOM1_Handler": 3,
            "SERCOM5_Handler": 3, "WDT_Handler": 3, "NVMCTRL_Handler": 3}

files = (glob.glob(sys.argv[1] + "/impacto.elf.ltrans*.ci")
         or glob.glob(sys.argv[1] + "/**/*.ci", recursive=True))  # without link-time optimisation
if not files:
    sys.exit("no call graph in %s (build the saml21 preset first)" % sys.argv[1])
frame, calls, names = {}, {}, {}
for path in files:
    for line in open(path):
        m = re.match(r'node: \{ title: "([^"]+)" label: "([^\\"]+)(?:\\n[^"]*?(\d+) bytes)?', line)
        if m:
            title = m.group(1).split(":")[-1]
            names[title] = m.group(2)
            frame[title] = int(m.group(3)) if m.group(3) else LIBRARY_FRAME
            continue
        m = re.match(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', line)
        if m:
            calls.setdefault(m.group(1).split(":")[-1], set()).add(m.group(2).split(":")[-1])

constructors = [t for t in frame if t.startswith("_GLOBAL__sub_I_")]
frame["__indirect_call"] = 0
calls["__indirect_call"] = set(constructors)


def deepest(f, seen=()):
    if f in seen:
        sys.exit("recursion through %s: no bound" % " -> ".join(names.get(s, s) for s in seen))
    below = [deepest(c, seen + (f,)) for c in calls.get(f, ())]
    best = max(below, key=lambda p: p[0], default=(0, []))
    return frame.get(f, LIBRARY_FRAME) + best[0], [f] + best[1]


total, level_depth = 0, {}
depth, path = deepest("Reset_Handler")
print("%-16s %5d B  %s" % ("main context", depth, " > ".join(names.get(p, p) for p in path)))
total += depth
for handler, level in sorted(HANDLERS.items(), key=lambda h: h[1]):
    if handler not in frame:
        continue
    d, p = deepest(handler)
    print("%-16s %5d B  %s" % (handler, d + EXCEPTION_FRAME,
                               " > ".join(names.get(x, x) for x in p)))
    level_depth[level] = max(level_depth.get(level, 0), d + EXCEPTION_FRAME)
total += sum(level_depth.values())
print("worst case, every priority level nested: %d B" % total)
