#!/usr/bin/env bash
# Static checks of the chip image: instruction set, vector table, no heap or exception runtime,
# the storage areas of the emulated EEPROM, and the code and RAM budgets.
# Usage: scripts/check-image.sh BUILD_DIR   (the saml21 build directory holding impacto.elf/.bin)
# Prints one line per check and exits non-zero when any fails.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
dir=$1
for f in impacto.elf impacto.bin; do
  if [ ! -f "$dir/$f" ]; then
    echo "FAIL: $dir/$f is missing (build the saml21 preset first)"
    exit 1
  fi
done
for t in readelf objdump nm size; do
  command -v "arm-none-eabi-$t" >/dev/null || { echo "FAIL: arm-none-eabi-$t not found"; exit 1; }
done

exec python3 - "$dir/impacto.elf" "$dir/impacto.bin" <<'PY'
import re
import struct
import subprocess
import sys

elf, binfile = sys.argv[1], sys.argv[2]
CODE_BUDGET = 12 * 1024  # code and constants; the storage rows are not counted
RAM_BUDGET = 2512
STACK_TOP = 0x20004000
AREA_SIZE = 1280
ROW = 256
# NVIC line -> handler that must own it
IRQ_HANDLERS = {1: "WDT_Handler", 4: "NVMCTRL_Handler", 9: "SERCOM1_Handler",
                13: "SERCOM5_Handler", 17: "TC0_Handler"}
FORBIDDEN = ["malloc", "free", "_sbrk", "__cxa_throw", "__gxx_personality_v0"]

failures = 0


def report(ok, what):
    global failures
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures += 1


def tool(name, *args):
    return subprocess.run(["arm-none-eabi-" + name, *args], check=True, capture_output=True,
                          text=True).stdout


# ---- instruction set
attrs = tool("readelf", "-A", elf)
arch = re.search(r"Tag_CPU_arch: (\S+)", attrs)
profile = re.search(r"Tag_CPU_arch_profile: (\S+)", attrs)
thumb = re.search(r"Tag_THUMB_ISA_use: (\S+)", attrs)
arm_isa = re.search(r"Tag_ARM_ISA_use: (\S+)", attrs)
report(arch is not None and arch.group(1) in ("v6-M", "v6S-M") and profile is not None
       and profile.group(1) == "Microcontroller" and thumb is not None
       and thumb.group(1) == "Thumb-1" and (arm_isa is None or arm_isa.group(1) == "No"),
       "Thumb code for the v6-M profile (CPU_arch %s, profile %s, Thumb %s)" % (
           arch.group(1) if arch else "?", profile.group(1) if profile else "?",
           thumb.group(1) if thumb else "?"))

# ---- symbols: address and binding of every defined one
symbols = {}
undefined = set()
for line in tool("nm", elf).splitlines():
    parts = line.split()
    if len(parts) == 2 and parts[0] in ("U", "w", "v"):
        undefined.add(parts[1])
    elif len(parts) == 3:
        symbols[parts[2]] = (int(parts[0], 16), parts[1])

# ---- sections, with load addresses
sections = []
lines = tool("objdump", "-h", elf).splitlines()
for i, line in enumerate(lines):
    m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
    if m and i + 1 < len(lines):
        flags = lines[i + 1]
        sections.append({"name": m.group(1), "size": int(m.group(2), 16),
                         "vma": int(m.group(3), 16), "lma": int(m.group(4), 16),
                         "alloc": "ALLOC" in flags, "load": "LOAD" in flags})

with open(binfile, "rb") as f:
    image = f.read()
loaded = [s for s in sections if s["load"] and s["size"] > 0]
base = min(s["lma"] for s in loaded) if loaded else 0
print("      image: %d bytes from 0x%08x" % (len(image), base))


def vector(n):
    return struct.unpack_from("<I", image, 4 * n)[0] if len(image) >= 4 * (n + 1) else None


# ---- vector table
report("__vectors" in symbols and symbols["__vectors"][0] == base,
       "vector table at the start of the image (0x%08x)" % base)
sp = vector(0)
report(sp == STACK_TOP, "first vector is 0x%08x (got %s)" % (
    STACK_TOP, "none" if sp is None else "0x%08x" % sp))
reset = vector(1)
reset_sym = symbols.get("Reset_Handler", (None,))[0]
report(reset is not None and reset & 1 == 1 and base <= (reset & ~1) < base + len(image)
       and (reset & ~1) == reset_sym,
       "reset vector is odd, inside the image and at Reset_Handler (%s)" % (
           "none" if reset is None else "0x%08x" % reset))
default = symbols.get("Default_Handler", (None,))[0]
for irq, name in sorted(IRQ_HANDLERS.items()):
    v = vector(16 + irq)
    addr, kind = symbols.get(name, (None, "?"))
    # Local ("t") once link-time optimisation has seen every use.
    report(v is not None and addr is not None and v == (addr | 1) and kind in ("T", "t")
           and addr != default,
           "line %d vector points at %s (vector %s, symbol %s %s)" % (
               irq, name, "none" if v is None else "0x%08x" % v,
               "none" if addr is None else "0x%08x" % addr, kind))

# ---- no heap, no exception runtime
present = [n for n in FORBIDDEN if n in symbols or n in undefined]
report(not present, "no %s in the image%s" % (
    ", ".join(FORBIDDEN), "" if not present else " (found: %s)" % ", ".join(present)))

# ---- storage areas of the emulated EEPROM: the primary in the main array, programmed as
# 0x00; the second copy in the read-while-write section, not part of the programmed image
RWW_BASE, RWW_SIZE = 0x00400000, 4096
for name, what in ((".eeprom_area", "storage area"), (".eeprom_copy", "copy's area")):
    area = next((s for s in sections if s["name"] == name), None)
    if area is None:
        report(False, "%s section %s exists" % (what, name))
        continue
    start, size = area["lma"], area["size"]
    report(size == AREA_SIZE, "%s is %d bytes (got %d)" % (what, AREA_SIZE, size))
    report(start % ROW == 0 and area["vma"] % ROW == 0,
           "%s at a %d-byte boundary (0x%08x)" % (what, ROW, area["vma"]))
    if name == ".eeprom_copy":
        report(RWW_BASE <= area["vma"] and area["vma"] + size <= RWW_BASE + RWW_SIZE,
               "%s inside the RWW section 0x%08x..0x%08x (0x%08x)" % (
                   what, RWW_BASE, RWW_BASE + RWW_SIZE - 1, area["vma"]))
        report(area["alloc"] and not area["load"],
               "%s not loaded: the programmed image leaves the RWW section alone" % what)
    else:
        off = start - base
        inside = 0 <= off and off + size <= len(image)
        report(inside and all(b == 0 for b in image[off:off + size]),
               "%s all 0x00 in the .bin (offset 0x%x)" % (what, off))
    row_lo, row_hi = start - start % ROW, -(-(start + size) // ROW) * ROW
    sharing = [s["name"] for s in sections
               if s is not area and s["alloc"] and s["size"] > 0
               and any(a < row_hi and a + s["size"] > row_lo
                       for a in {s["lma"], s["vma"]})]
    report(not sharing, "nothing else in the rows 0x%08x..0x%08x of the %s%s" % (
        row_lo, row_hi - 1, what, "" if not sharing else " (found: %s)" % ", ".join(sharing)))

# ---- budgets (also the linker script's regions)
text, data, bss = map(int, tool("size", "--format=berkeley", elf).splitlines()[1].split()[:3])
primary = next((s for s in sections if s["name"] == ".eeprom_area"), None)
if primary is not None:
    code = sum(s["size"] for s in loaded if s["lma"] < primary["lma"])
    report(code <= CODE_BUDGET, "code and constants %d B (flash %d B, storage rows not counted) "
           "<= %d B" % (code, text + data, CODE_BUDGET))
report(data + bss <= RAM_BUDGET, "static RAM %d B (data %d + bss %d) <= %d B" % (
    data + bss, data, bss, RAM_BUDGET))

if failures:
    print("%d check(s) failed" % failures)
    sys.exit(1)
print("all image checks passed")
PY
