#!/usr/bin/python3
"""Boots impacto.bin in an instruction-set emulator with a crude model of the peripherals it
touches, and checks that start-up reaches the main cycle: the banner leaves on SERCOM1, the
accelerometer's silence (no device on the bus) is reported, loop() runs and kicks the
watchdog, and no exception lands on the default handler. Timing is approximate (one cycle per
instruction); this is a smoke check of the image, not a model of the chip.

Usage: smoke_boot.py BUILD_DIR      Exit 77 (skipped) when the unicorn module is missing."""
import struct
import subprocess
import sys

try:
    from unicorn import Uc, UcError, UC_ARCH_ARM, UC_MODE_THUMB, UC_MODE_MCLASS
    from unicorn import UC_HOOK_MEM_READ, UC_HOOK_MEM_WRITE, UC_HOOK_CODE
    from unicorn import arm_const as A
except ImportError:
    print("skipped: python3-unicorn is not installed")
    sys.exit(77)

build = sys.argv[1]
image = open(build + "/impacto.bin", "rb").read()
syms = {}
for line in subprocess.run(["arm-none-eabi-nm", build + "/impacto.elf"], check=True,
                           capture_output=True, text=True).stdout.splitlines():
    p = line.split()
    if len(p) == 3:
        syms[p[2]] = int(p[0], 16)
base = syms["__vectors"]
area = next(int(l.split()[3], 16) for l in subprocess.run(
    ["arm-none-eabi-objdump", "-h", build + "/impacto.elf"], check=True, capture_output=True,
    text=True).stdout.splitlines() if " .eeprom_area " in l)

CYCLES_PER_MS = 8000
SLICE = 500
RUN_MS = 2500

uc = Uc(UC_ARCH_ARM, UC_MODE_THUMB | UC_MODE_MCLASS)
uc.mem_map(0, 128 * 1024)
uc.mem_write(base, image)
uc.mem_map(0x20000000, 16 * 1024)
for start, size in ((0x40000000, 0x4000), (0x41000000, 0x8000), (0x42000000, 0x4000),
                    (0x43000000, 0x2000), (0xE000E000, 0x1000)):
    uc.mem_map(start, size)


def r32(a):
    return struct.unpack("<I", uc.mem_read(a, 4))[0]


def w(a, v, size):
    uc.mem_write(a, v.to_bytes(size, "little"))


# Reset values that matter
w(0x41004004, 0x80, 4)         # NVMCTRL.CTRLB: MANW
w(0x41004008, 0x00030800, 4)   # NVMCTRL.PARAM: 2048 pages of 64 bytes
w(0x40000C14, 0x82, 1)         # OSCCTRL.OSC16MCTRL: on, 4 MHz
w(0x40000C0C, 0x10, 4)         # OSCCTRL.STATUS: OSC16MRDY

tx = bytearray()
kicks = [0]
i2c_addresses = []


inten = {0x42000400: 0, 0x43000400: 0}  # SERCOM interrupt enables (set/clear registers)


def on_read(uc_, access, addr, size, value, _):
    if addr - 0x16 in inten or addr - 0x14 in inten:
        w(addr, inten[addr & ~0xFF], 1)
    elif addr == 0x40000C0C:  # OSC16MRDY follows ENABLE
        w(addr, 0x10 if uc.mem_read(0x40000C14, 1)[0] & 2 else 0, 4)
    elif addr == 0x41004014:  # NVMCTRL.INTFLAG: always ready
        w(addr, 1, 1)
    elif addr == 0x42002000:  # TC0.CTRLA: reset done at once
        w(addr, r32(addr) & ~1, 4)
    elif addr == 0x42000418:  # SERCOM1.INTFLAG: transmitter always ready, nothing received
        w(addr, 0x01, 1)


def on_write(uc_, access, addr, size, value, _):
    if addr - 0x16 in inten:
        inten[addr - 0x16] |= value
    elif addr - 0x14 in inten:
        inten[addr - 0x14] &= ~value
    elif addr == 0x42000428:
        tx.append(value & 0xFF)
    elif addr == 0x40001C0C and value == 0xA5:
        kicks[0] += 1
    elif addr == 0x43000424:  # SERCOM5.ADDR: nobody answers
        i2c_addresses.append(value >> 1)
        w(0x43000418, 0x01, 1)         # MB
        w(0x4300041A, 0x24, 2)         # RXNACK, bus owner
    elif addr == 0x43000404 and (value >> 16) & 3 == 3:  # CMD = STOP
        w(0x43000418, 0, 1)
        w(0x4300041A, 0x10, 2)         # idle
    elif addr == 0x41004000 and (value & 0x7F) == 0x02:  # ER: the row reads erased
        row = (r32(0x4100401C) * 2) & ~0xFF
        uc.mem_write(row, b"\xff" * 256)


nvic_enabled = [0]  # ISER/ICER are write-1-to-set/clear, not memory


def on_nvic_write(uc_, access, addr, size, value, _):
    if addr == 0xE000E100:
        nvic_enabled[0] |= value
    elif addr == 0xE000E180:
        nvic_enabled[0] &= ~value


uc.hook_add(UC_HOOK_MEM_WRITE, on_nvic_write, begin=0xE000E100, end=0xE000E183)
uc.hook_add(UC_HOOK_MEM_READ, on_read, begin=0x40000000, end=0x43FFFFFF)
uc.hook_add(UC_HOOK_MEM_WRITE, on_write, begin=0x40000000, end=0x43FFFFFF)

hits = {"loop": 0, "Default_Handler": 0}


def counter(name):
    def hook(uc_, addr, size, _):
        hits[name] += 1
    return hook


for name in hits:
    a = syms[name] & ~1
    uc.hook_add(UC_HOOK_CODE, counter(name), begin=a, end=a + 1)

# ---- exception entry and return, done by hand (the emulator has no interrupt controller).
# Handlers return to a trampoline in unused flash instead of the EXC_RETURN value.
RETURN_TRAMPOLINE = 0x1FF00
returned = [False]


def on_return(uc_, addr, size, _):
    returned[0] = True
    uc.emu_stop()


uc.hook_add(UC_HOOK_CODE, on_return, begin=RETURN_TRAMPOLINE, end=RETURN_TRAMPOLINE + 1)
vectors = struct.unpack_from("<45I", image, 0)
PRIO_SHIFT = {17: 1, 9: 3, 13: 3}  # NVIC line -> priority; SysTick (-1) at 2


def pending(now, next_tick, next_tc0):
    iser = nvic_enabled[0]
    out = []
    if r32(0xE000E010) & 3 == 3 and now >= next_tick[0]:
        out.append((2, 15, "systick"))
    tc_on = r32(0x42002000) & 2 and uc.mem_read(0x42002009, 1)[0] & 0x10 and iser >> 17 & 1
    if tc_on and now >= next_tc0[0]:
        out.append((1, 16 + 17, "tc0"))
    flags = {9: 0x01, 13: uc.mem_read(0x43000418, 1)[0]}  # SERCOM1: DRE, always
    for line, base_addr in ((9, 0x42000400), (13, 0x43000400)):
        if iser >> line & 1 and inten[base_addr] & flags[line]:
            out.append((3, 16 + line, "sercom"))
    return sorted(out)


regs = [A.UC_ARM_REG_R0, A.UC_ARM_REG_R1, A.UC_ARM_REG_R2, A.UC_ARM_REG_R3,
        A.UC_ARM_REG_R12, A.UC_ARM_REG_LR, A.UC_ARM_REG_PC, A.UC_ARM_REG_XPSR]
stack = []  # active handlers: (frame address, priority, SP before the frame)
now = 0
next_tick = [CYCLES_PER_MS]
next_tc0 = [8001]
pc = vectors[1]
uc.reg_write(A.UC_ARM_REG_SP, vectors[0])
fault = None
while now < RUN_MS * CYCLES_PER_MS and hits["Default_Handler"] == 0:
    try:
        uc.emu_start(pc | 1, 0xFFFFFFFF, count=SLICE)
    except UcError as e:
        fault = "%s at pc 0x%08x" % (e, uc.reg_read(A.UC_ARM_REG_PC))
        break
    if returned[0]:
        returned[0] = False
        sp, _, sp_before = stack.pop()  # exception return: unstack the frame
        frame = struct.unpack("<8I", uc.mem_read(sp, 32))
        for r, v in zip(regs, frame):
            uc.reg_write(r, v)
        uc.reg_write(A.UC_ARM_REG_SP, sp_before)
    now += SLICE
    pc = uc.reg_read(A.UC_ARM_REG_PC)
    masked = uc.reg_read(A.UC_ARM_REG_PRIMASK) & 1
    current = stack[-1][1] if stack else 4
    for prio, vec, what in pending(now, next_tick, next_tc0):
        if masked or prio >= current:
            break
        if what == "systick":
            next_tick[0] += CYCLES_PER_MS
        elif what == "tc0":
            next_tc0[0] += 8001
        sp_before = uc.reg_read(A.UC_ARM_REG_SP)
        sp = (sp_before - 32) & ~7  # the frame is 8-byte aligned
        frame = [uc.reg_read(r) for r in regs]
        frame[6] = pc
        uc.mem_write(sp, struct.pack("<8I", *frame))
        uc.reg_write(A.UC_ARM_REG_SP, sp)
        uc.reg_write(A.UC_ARM_REG_LR, RETURN_TRAMPOLINE | 1)
        stack.append((sp, prio, sp_before))
        pc = vectors[vec]
        break

text = tx.decode("latin-1")
stored = bytes(uc.mem_read(area, 1280))
checks = [
    (fault is None, "no emulation fault (%s)" % fault),
    (hits["Default_Handler"] == 0, "no exception on the default handler"),
    ("Sensor de impactos" in text, "banner on SERCOM1"),
    (0x53 in i2c_addresses, "the ADXL345 (0x53) was addressed on SERCOM5"),
    ("Acelerometro no responde" in text, "the silent accelerometer is reported"),
    (any(b not in (0x00, 0xFF) for b in stored), "a configuration was committed to the storage area"),
    (hits["loop"] > 10, "loop() runs (%d passes)" % hits["loop"]),
    (kicks[0] > 10, "the watchdog is kicked (%d kicks)" % kicks[0]),
]
print("serial output after %d ms: %r" % (now // CYCLES_PER_MS, text[:400]))
bad = 0
for ok, what in checks:
    print(("ok:   " if ok else "FAIL: ") + what)
    bad += not ok
sys.exit(1 if bad else 0)
