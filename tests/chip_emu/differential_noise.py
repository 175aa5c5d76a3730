#!/usr/bin/env python3
"""How far the differential table's edges move for a change that does nothing, and whether
changes that do something still fail it.

Each variant is a scratch copy of the chip code with one change, built as an image of its own
(never shipped) and compared by the differential table against the unchanged PC build:
  no-op  harmless no-op instructions planted in one part of the chip code (the start-up, the
         tick, the main cycle, the FIFO read, the averaging, the reception, the flash save):
         the table must pass. The largest shift per kind of edge over these and the image
         itself is the table's noise; its tolerances are that plus a margin (RULE below).
  fault  a mistake that a user of the device would see: the table must fail.

Usage: differential_noise.py IMPACT_SIM [--quick] [--scenarios A,B,...] [VARIANT...]
  --quick      the variants and scenarios marked for the ctest (a minute on the sanitizer build)
Prints a line per variant and the largest shift per kind, and exits 1 when a no-op variant
fails the table or a fault passes it."""
import math
import os
import shutil
import subprocess
import sys
import tempfile

import differential
from planted import build, copy_source

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NOP = '  __asm__ volatile("nop");\n'

# name | part of the chip code | file | line after which the no-ops go (found once) | in --quick
PLACES = [
    # Under the 32 kHz clock with 15 wait states, where an instruction costs most (~0.5 ms).
    ("startup", "start-up, on the 32 kHz clock", "board/saml21/startup.cpp",
     "  MCLK.CPUDIV = MCLK_CPUDIV_DIV1;\n", True),
    ("tick", "tick handler", "firmware/impacto.cpp",
     'extern "C" void TC0_Handler() {\n', True),
    ("loop", "main cycle", "firmware/impacto.cpp",
     "  static uint32_t t_actuacion_test = 0;  // millis() at which the next test step is due\n",
     False),
    ("fifo", "FIFO read, per byte", "firmware/adxl345.cpp",
     "    const int byte = Wire.read();\n", True),
    ("i2c", "I2C interrupt", "board/saml21/wire.cpp",
     'extern "C" void SERCOM5_Handler() {\n', False),
    ("average", "averaging, per sample", "firmware/adxl345.cpp",
     "    lmedia_x += acPromedio[i].acc_x;\n", False),
    ("rx", "serial reception, per byte", "firmware/impacto.cpp",
     "    const int dato = Serial1.read();\n", False),
    ("uart", "USART interrupt", "board/saml21/uart.cpp",
     "  const uint8_t flags = u.INTFLAG;\n", False),
    ("save", "flash save, per command", "firmware/flash_storage.cpp",
     "  nvm.CTRLA = static_cast<uint16_t>(board::NVMCTRL_CTRLA_CMDEX_KEY | cmd);\n", False),
]
COUNTS = (1, 4)  # no-ops per variant

# name | what a user would see | file | text found once | its replacement | the table must
# fail it (False: at the noise's size, shown only) | in --quick
FAULTS = [
    ("threshold", "the severe alarm compared against the light threshold",
     "firmware/impacto.cpp",
     "  detector_impacto(config_impacto.cenable_grave, config_impacto.fumbral_impacto_grave,\n",
     "  detector_impacto(config_impacto.cenable_grave, config_impacto.fumbral_impacto_leve,\n",
     True, True),
    ("lost-tick", "the 10 ms divider one tick long: each 10 ms step loses a tick",
     "firmware/impacto.cpp",
     "  if (c10 <= 9) {\n", "  if (c10 <= 10) {\n", True, True),
    ("alarm-step", "the alarm's countdown one 100 ms step long",
     "firmware/impacto.cpp",
     "      itemporizado = static_cast<uint16_t>(ctiempo_alarma * 10);\n",
     "      itemporizado = static_cast<uint16_t>(ctiempo_alarma * 10 + 1);\n", True, True),
    ("led-pattern", "the resting LED lit for three steps of ten, not two",
     "firmware/impacto.cpp",
     "      nivel_6 = fase < 2 ? LOW : HIGH;\n", "      nivel_6 = fase < 3 ? LOW : HIGH;\n",
     True, True),
    # One sample (a pass that reads the FIFO) late: as far as four no-ops per FIFO byte move a
    # detection, so no tolerance can tell it from them.
    ("sample-late", "the measure taken before the new sample: detection one sample late",
     "firmware/impacto.cpp",
     "    tomar_muestra(TIMEOUT_ACELEROMETRO);\n"
     "    if (config_impacto.cenable_leve == 1 || config_impacto.cenable_grave == 1) {\n"
     "      fmedida = calcular_medida();\n    }\n",
     "    if (config_impacto.cenable_leve == 1 || config_impacto.cenable_grave == 1) {\n"
     "      fmedida = calcular_medida();\n    }\n"
     "    tomar_muestra(TIMEOUT_ACELEROMETRO);\n", False, False),
]
# The scenarios --quick runs: each kind of edge, and each fault shown.
QUICK_SCENARIOS = ("banner", "light-pulse", "severe-pulse", "i2c-hang", "test-modes",
                   "flash-cut-44")


def rule(noise):
    """The tolerance for a measured noise, in s: a quarter more, plus 0.5 ms, rounded up to
    0.5 ms."""
    return math.ceil((noise * 1.25 + 0.0005) / 0.0005 - 1e-9) * 0.0005


def variants(quick):
    """(name, what the table must say: True pass, False fail, None either, description,
    [(file, old, new)])."""
    out = []
    for name, where, path, line, in_quick in PLACES:
        for n in COUNTS:
            if not quick or (in_quick and n == COUNTS[-1]):
                out.append(("nop%d-%s" % (n, name), True, "%d no-op%s: %s" % (
                    n, "s" if n > 1 else "", where), [(path, line, line + NOP * n)]))
    for name, what, path, old, new, caught, in_quick in FAULTS:
        if not quick or in_quick:
            out.append((name, False if caught else None, what, [(path, old, new)]))
    return out


def plant(src, edits):
    """Makes the edits; returns the files' texts before them."""
    before = {}
    for path, old, new in edits:
        target = os.path.join(src, path)
        text = open(target).read()
        before.setdefault(target, text)
        if text.count(old) != 1:
            raise RuntimeError("%s: the text to plant in is not there once: %r" % (path, old))
        open(target, "w").write(text.replace(old, new))
    return before


def main():
    args = sys.argv[1:]
    sim = os.path.abspath(args.pop(0))
    quick = "--quick" in args
    if quick:
        args.remove("--quick")
    scenarios = set(QUICK_SCENARIOS) if quick else set()
    if "--scenarios" in args:
        i = args.index("--scenarios")
        scenarios = set(args[i + 1].split(","))
        del args[i:i + 2]
    only = set(args)
    work = tempfile.mkdtemp(prefix="impact-noise-")
    pc_runs = {}  # the PC build does not change: one set of runs for every image
    noise, failed = {}, 0
    try:
        src = os.path.join(work, "src")
        copy_source(REPO, src)
        # --quick leaves out the image itself: the differential table's own test runs it.
        todo = ([] if quick else [("image", True, "the image as it is", [])]) + variants(quick)
        for name, harmless, what, edits in todo:
            if only and name not in only and name != "image":
                continue
            before = {}
            try:
                before = plant(src, edits)
                # One build tree for all: only what the plant touches is built again.
                elf = build(src, os.path.join(work, "build"))
            except (RuntimeError, subprocess.CalledProcessError) as e:
                print("FAIL %-12s does not build: %s" % (name, e))
                failed = 1
                continue
            finally:
                # Written back, not copied: a newer time stamp, so the next build sees it.
                for target, text in before.items():
                    open(target, "w").write(text)
            results = differential.table(sim, elf, scenarios, pc_runs=pc_runs)
            bad = [(n, p) for n, p, _ in results if p]
            worst = {}
            for _, _, shifts in results:
                for kind in differential.KINDS:
                    if kind in shifts:
                        worst[kind] = max(worst.get(kind, 0.0), shifts[kind])
            if harmless:
                for kind, shift in worst.items():
                    noise[kind] = max(noise.get(kind, 0.0), shift)
            ok = harmless is None or harmless == (not bad)
            failed |= not ok
            said = ("passes" if not bad else "fails: %s: %s" % (bad[0][0], bad[0][1][0]))
            print("%s %-12s %-58s %s; shifts: %s" % (
                "ok  " if ok else "FAIL", name, what, said, differential.shifts_text(worst)))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("largest shift per kind over the %sno-op variants, against the tolerance (and what "
          "the rule gives):" % ("" if quick else "image and its "))
    for kind in differential.KINDS:
        if kind in noise:
            print("  %-6s %6.2f ms  tolerance %6.2f ms  (rule %.1f ms)" % (
                kind, noise[kind] * 1000, differential.TOLERANCE[kind] * 1000,
                rule(noise[kind]) * 1000))
    return failed


if __name__ == "__main__":
    sys.exit(main())
