#!/usr/bin/env python3
"""Mistakes a real SAML21 punishes, each planted in a copy of the chip code: the copy is built
as an image and run on impact-sim --image, which must stop with exit status 1 and name the
mistake. The shipped image is never touched: every case edits a scratch copy of the sources.

Usage: planted_mistakes.py IMPACT_SIM [CASE...]
Prints one line per case (ok/FAIL, the class, what the emulator said) and exits 1 on a miss.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from planted import build, copy_source

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# name | class | file | text found once | its replacement | text the emulator must print (None:
# nothing the chip refuses, but the bus stays held and the watchdog restarts the chip)
CASES = [
    ("rx-pin-unmuxed", "SERCOM pads after ENABLE", "board/saml21/uart.cpp",
     "  g_enabled = true;\n",
     "  PORT.PINCFG[19] = 0;  // planted: RX pad unmuxed while the receiver runs\n"
     "  g_enabled = true;\n",
     "SERCOM1 drives RX on PA19, which is not multiplexed"),
    ("rx-wrong-pad", "SERCOM receiver on a muxed pad that is not the line's",
     "board/saml21/chip.h",
     "constexpr uint32_t USART_CTRLA_PA18_PA19 = 0x40310004;",
     "constexpr uint32_t USART_CTRLA_PA18_PA19 = 0x40210004;  // planted: RXPO = 2 (PA18)",
     "SERCOM1 listens for RX on pad 2 (PA18, CTRLA.RXPO = 2), which is multiplexed to it but "
     "is not the serial line's RX"),
    ("tc0-count8", "TC0 MODE (8-bit)", "firmware/impacto.cpp",
     "  tc.CTRLA = cprescaler << board::TC_CTRLA_PRESCALER_Pos;  // MODE 0: COUNT16\n",
     "  tc.CTRLA = (cprescaler << board::TC_CTRLA_PRESCALER_Pos) | (1u << 2);\n",
     "wrong-width write to TC0.CC0 (2 bytes at 0x4200201c)"),
    ("tc0-count32", "TC0 MODE (32-bit)", "firmware/impacto.cpp",
     "  tc.CTRLA = cprescaler << board::TC_CTRLA_PRESCALER_Pos;  // MODE 0: COUNT16\n",
     "  tc.CTRLA = (cprescaler << board::TC_CTRLA_PRESCALER_Pos) | (2u << 2);\n",
     "MODE = COUNT32 pairs TC0 with TC1"),
    ("tc0-reserved-command", "TC0 CTRLB commands", "firmware/impacto.cpp",
     "  NVIC.ISER = 1u << board::TC0_IRQn;\n}\n",
     "  tc.CTRLBSET = 5u << 5;\n  NVIC.ISER = 1u << board::TC0_IRQn;\n}\n",
     "CTRLBSET.CMD = 5 is reserved"),
    ("tc0-count-unsynced", "TC0 read synchronisation", "firmware/impacto.cpp",
     "  NVIC.ISER = 1u << board::TC0_IRQn;\n}\n",
     "  const uint16_t count = tc.COUNT;\n  (void)count;\n"
     "  NVIC.ISER = 1u << board::TC0_IRQn;\n}\n",
     "COUNT read while the counter runs without a READSYNC"),
    ("tc0-write-during-sync", "SYNCBUSY", "firmware/impacto.cpp",
     "  tc.CTRLA &= ~board::TC_CTRLA_ENABLE;\n  while (tc.SYNCBUSY != 0) {\n  }\n",
     "  tc.CTRLA &= ~board::TC_CTRLA_ENABLE;\n",
     "to TC0.CTRLA while its synchronisation is busy"),
    ("tc0-intflag-reserved", "reserved bits of a shared unit", "firmware/impacto.cpp",
     "  TC0.INTFLAG = board::TC_INT_MC0;\n  interrupcion",
     "  TC0.INTFLAG = 0xFF;\n  interrupcion",
     "write of reserved bits 0x000000cc to TC0.INTFLAG"),
    ("i2c-baud-0", "I2C SCL rate", "board/saml21/wire.cpp",
     "  m.BAUD = kI2cBaud100kHz;\n", "  m.BAUD = 0;\n",
     "SERCOM5 drives SCL at 645161 Hz"),
    ("i2c-ack-last-byte", "I2C ACK of the last byte", "board/saml21/wire.cpp",
     "    command(I2CM_CTRLB_ACKACT | I2CM_CTRLB_CMD_STOP);\n",
     "    command(I2CM_CTRLB_CMD_STOP);\n",
     None),
    ("gclk-channel-rewrite", "generic clock channel rewritten while enabled",
     "board/saml21/uart.cpp",
     "  u.CTRLA = SERCOM_CTRLA_SWRST;\n",
     "  GCLK.PCHCTRL[GCLK_PCHCTRL_ID_SERCOM1_CORE] = board::GCLK_PCHCTRL_CHEN | 1u;\n"
     "  u.CTRLA = SERCOM_CTRLA_SWRST;\n",
     "PCHCTRL[19].GEN changed from 0 to 1 while the channel is enabled"),
    ("vtor-128", "VTOR alignment", "board/saml21/startup.cpp",
     "  chip::SCB.VTOR = reinterpret_cast<uint32_t>(&__vectors);\n",
     "  chip::SCB.VTOR = reinterpret_cast<uint32_t>(&__vectors) + 128;\n",
     "is not aligned to 256 bytes"),
    ("nvic-ipr-byte", "NVIC IPR byte write", "board/saml21/uart.cpp",
     "  board::nvic_set_priority(NVIC, SERCOM1_IRQn, kSercomPriority);\n",
     "  reinterpret_cast<volatile uint8_t*>(&NVIC.IPR[SERCOM1_IRQn / 4])[SERCOM1_IRQn % 4] =\n"
     "      kSercomPriority << 6;\n",
     "wrong-width write to NVIC.IPR (1 bytes at 0xe000e409)"),
]


def run(cmd, cwd, log):
    with open(log, "w") as f:
        return subprocess.run(cmd, cwd=cwd, stdout=f, stderr=subprocess.STDOUT).returncode


def main():
    sim = os.path.abspath(sys.argv[1])
    only = set(sys.argv[2:])
    work = tempfile.mkdtemp(prefix="planted-")
    try:
        src = os.path.join(work, "src")
        copy_source(REPO, src)
        build_dir = os.path.join(work, "build")
        log = os.path.join(work, "log")
        failed = 0
        for name, cls, path, old, new, expect in CASES:
            if only and name not in only:
                continue
            target = os.path.join(src, path)
            original = open(target).read()
            if original.count(old) != 1:
                print(f"FAIL {name:24} the text to plant the mistake in is not there once")
                failed = 1
                continue
            open(target, "w").write(original.replace(old, new))
            try:
                try:
                    elf = build(src, build_dir)  # the same build tree: only what the plant touches
                except (RuntimeError, subprocess.CalledProcessError) as e:
                    print(f"FAIL {name:24} the planted copy does not build: {e}")
                    failed = 1
                    continue
                status = run([sim, "--image", elf, "--for", "4s"], work, log)
                out = open(log).read()
                if expect is None:
                    starts = out.count("Sensor de impactos")
                    ok = status == 0 and starts >= 2
                    said = (f"the next transaction never starts; the watchdog restarts the "
                            f"chip ({starts} starts in 4 s)")
                else:
                    hit = [l for l in out.splitlines() if expect in l]
                    ok = status == 1 and bool(hit)
                    said = hit[0].strip() if hit else out.strip().splitlines()[-1:]
                print(f"{'ok  ' if ok else 'FAIL'} {name:24} {cls}: {said}")
                failed |= not ok
            finally:
                open(target, "w").write(original)
        return failed
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
