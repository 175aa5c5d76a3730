#!/usr/bin/env python3
"""Faults planted in copies of the chip code, each built as an image of its own (never shipped)
and run on the emulated chip: each must stop the run naming it, exit status 1, where the
unplanted image runs on. Unicorn's figures are noted: it runs the first two cleanly.

  misaligned   the storage's signature read as one word right after the valid byte, at an
               odd address (as if the record were packed)
  cortex-m3    the whole image built for a Cortex-M3: Thumb-2 instructions the M0+ lacks
  no-lock      a meter of main-cycle passes added without its interrupt lock: the cycle
               increments a count that the tick takes and clears every millisecond, so a clear
               that falls between the increment's load and store is lost. A normal run does
               not show it; the interrupt jitter (--cpu-jitter) does.

Usage: planted.py IMPACT_SIM SOURCE_DIR [NAME...]"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile


def plant_misaligned(src):
    path = os.path.join(src, "firmware", "flash_eeprom.cpp")
    text = open(path).read()
    old = """  uint32_t signature = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    signature |= static_cast<uint32_t>(area[firma + i]) << (8 * i);
  }"""
    new = """  (void)firma;
  static volatile uintptr_t at;
  at = reinterpret_cast<uintptr_t>(area) + offsetof(EEPROM_EMULATION, valid) + 1;
  const uint32_t signature = *reinterpret_cast<const volatile uint32_t*>(at);"""
    assert old in text, "flash_eeprom.cpp: the signature loop moved"
    # Out of line and through a volatile address, so that the compiler cannot see the
    # address's alignment and split the load into bytes.
    text = text.replace("bool registro_completo(", "__attribute__((noinline)) bool registro_completo(")
    open(path, "w").write(text.replace(old, new))


def plant_cortex_m3(src):
    path = os.path.join(src, "cmake", "arm-none-eabi.cmake")
    text = open(path).read()
    assert "-mcpu=cortex-m0plus" in text
    open(path, "w").write(text.replace("-mcpu=cortex-m0plus", "-mcpu=cortex-m3"))


def plant_no_lock(src):
    # A meter of main-cycle passes per millisecond, as one would add it: the cycle counts, the
    # tick takes the count and starts it again. The count's increment is a read-modify-write
    # of a variable the tick writes, and it lacks its interrupt lock.
    path = os.path.join(src, "firmware", "impacto.cpp")
    text = open(path).read()
    old_loop = """extern "C" void loop() {
  static uint32_t t_actuacion_test = 0;  // millis() at which the next test step is due
  wdt_reset();
"""
    old_tick = """void interrupcion_timer_cada_miliseg() {
"""
    assert old_loop in text and old_tick in text, "impacto.cpp: loop() or the tick moved"
    text = text.replace(old_tick, """volatile uint16_t cpasadas_ciclo = 0;
volatile uint16_t cpasadas_por_ms = 0;

void interrupcion_timer_cada_miliseg() {
  cpasadas_por_ms = cpasadas_ciclo;
  cpasadas_ciclo = 0;
""")
    text = text.replace(old_loop, old_loop + "  cpasadas_ciclo = static_cast<uint16_t>(cpasadas_ciclo + 1);\n")
    open(path, "w").write(text)


# name, plant, [(impact-sim arguments, expected status, text the messages must hold, text
# they must not hold)]. "--cpu-jitter 1:0" watches for lost updates without perturbing.
PLANTS = [
    ("misaligned", plant_misaligned, [
        ("--for 2s", 1, ["HardFault: unaligned access", "registro_completo"], []),
        ("--for 2s --cpu unicorn", 0, [], []),  # Unicorn reads it unaligned
    ]),
    ("cortex-m3", plant_cortex_m3, [
        ("--for 2s", 1, ["HardFault: undefined instruction", ", instruction f"], []),
        # Unicorn executes the Thumb-2 code as a Cortex-M3 would and goes astray later.
        ("--for 2s --cpu unicorn", None, [], ["HardFault"]),
    ]),
    ("no-lock", plant_no_lock, [
        ("--for 20s --cpu-jitter 1:0", 0, [], []),
        ("--for 20s --cpu-jitter 1", 1, ["lost update", "cpasadas_ciclo", "(loop+",
                                         "TC0 handler", "interrupt lock is missing"], []),
    ]),
]


def copy_source(src, dst):
    keep = ["CMakeLists.txt", "CMakePresets.json", "cmake", "board", "firmware", "scripts",
            "sim", "tools", "tests", "bench"]
    os.makedirs(dst)
    for name in keep:
        s = os.path.join(src, name)
        if os.path.isdir(s):
            shutil.copytree(s, os.path.join(dst, name), ignore=shutil.ignore_patterns("build"))
        elif os.path.exists(s):
            shutil.copy(s, dst)


def build(src, out):
    subprocess.run(["cmake", "-S", src, "-B", out, "-G", "Ninja",
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "cmake", "arm-none-eabi.cmake"),
                    "-DCMAKE_BUILD_TYPE=MinSizeRel"], check=True, capture_output=True)
    p = subprocess.run(["cmake", "--build", out, "--target", "impacto"], capture_output=True)
    if p.returncode != 0:
        raise RuntimeError(p.stdout.decode(errors="replace")[-3000:])
    return os.path.join(out, "impacto.elf")


def check(sim, source, work, name, plant, runs):
    src = os.path.join(work, name, "src")
    copy_source(source, src)
    plant(src)
    try:
        elf = build(src, os.path.join(work, name, "build"))
    except (RuntimeError, subprocess.CalledProcessError) as e:
        return False, "FAIL %-11s the planted copy does not build: %s" % (name, e)
    lines, ok = [], True
    for args, status, texts, absent in runs:
        p = subprocess.run([sim, "--image", elf] + args.split(), cwd=os.path.join(work, name),
                           capture_output=True, timeout=600)
        err = p.stderr.decode(errors="replace")
        missing = [t for t in texts if t not in err] + ["no " + t for t in absent if t in err]
        good = (status is None or p.returncode == status) and not missing
        ok = ok and good
        first = err.strip().splitlines()
        lines.append("%s %-11s %-26s exit %d%s" % (
            "ok  " if good else "FAIL", name, args, p.returncode,
            (": " + first[0].strip()[:150] if first and status else "") if good else
            " (expected %d; missing %r)\n%s" % (status, missing, err[-1500:])))
    return ok, "\n".join(lines)


def main():
    sim, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    only = set(sys.argv[3:])
    work = tempfile.mkdtemp(prefix="impact-planted-")
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(lambda p: check(sim, source, work, *p),
                                    [p for p in PLANTS if not only or p[0] in only]))
    finally:
        shutil.rmtree(work)
    for _, text in results:
        print(text)
    return 0 if all(ok for ok, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
