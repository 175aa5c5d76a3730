#!/usr/bin/env python3
"""Faults planted in copies of the chip code, each built as an image of its own (never shipped)
and run on the emulated chip: each must stop the run naming it, exit status 1, where the
unplanted image runs on. Unicorn's figures are noted: it runs the first two cleanly.

  misaligned   the storage's signature read as one word right after the valid byte, at an
               odd address (as if the record were packed)
  cortex-m3    the whole image built for a Cortex-M3: Thumb-2 instructions the M0+ lacks
  no-lock      the interrupt lock left out of liberar_datos_ready(): a rise of INT1 that the
               tick completes between the test and the clear is wiped out. A normal run does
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
  const uint32_t signature = *reinterpret_cast<const volatile uint32_t*>(
      &area[offsetof(EEPROM_EMULATION, valid) + 1]);"""
    assert old in text, "flash_eeprom.cpp: the signature loop moved"
    # Out of line, so that the compiler cannot see the address and split the load.
    text = text.replace("bool registro_completo(", "__attribute__((noinline)) bool registro_completo(")
    open(path, "w").write(text.replace(old, new))


def plant_cortex_m3(src):
    path = os.path.join(src, "cmake", "arm-none-eabi.cmake")
    text = open(path).read()
    assert "-mcpu=cortex-m0plus" in text
    open(path, "w").write(text.replace("-mcpu=cortex-m0plus", "-mcpu=cortex-m3"))


def plant_no_lock(src):
    path = os.path.join(src, "firmware", "impacto.cpp")
    text = open(path).read()
    old = """void liberar_datos_ready() {
  InterruptLock lock;
"""
    assert old in text, "impacto.cpp: liberar_datos_ready moved"
    open(path, "w").write(text.replace(old, "void liberar_datos_ready() {\n"))


# name, plant, [(impact-sim arguments, expected status, text the messages must hold)]
PLANTS = [
    ("misaligned", plant_misaligned, [
        ("--for 2s", 1, ["HardFault: unaligned access", "registro_completo"]),
        ("--for 2s --cpu unicorn", 0, []),
    ]),
    ("cortex-m3", plant_cortex_m3, [
        ("--for 2s", 1, ["HardFault: undefined instruction", ", instruction "]),
        ("--for 2s --cpu unicorn", 0, []),
    ]),
    ("no-lock", plant_no_lock, [
        ("--for 20s", 0, []),
        ("--for 20s --cpu-jitter 1", 1, ["lost update", "cdatos_ready", "liberar_datos_ready",
                                         "interrupt lock is missing"]),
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
    for args, status, texts in runs:
        p = subprocess.run([sim, "--image", elf] + args.split(), cwd=os.path.join(work, name),
                           capture_output=True, timeout=600)
        err = p.stderr.decode(errors="replace")
        missing = [t for t in texts if t not in err]
        good = p.returncode == status and not missing
        ok = ok and good
        first = err.strip().splitlines()
        lines.append("%s %-11s %-26s exit %d%s" % (
            "ok  " if good else "FAIL", name, args, p.returncode,
            (": " + first[1].strip() if len(first) > 1 and status else "") if good else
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
