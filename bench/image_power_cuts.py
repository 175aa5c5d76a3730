#!/usr/bin/env python3
"""Random power cuts across a save on the chip image (impact-sim --image), as bench/campaign.cpp
power-cuts does on the PC build: configuration A stored whole in both areas, the PC writes
configuration B (21 bytes), the power goes at a random instant of the save (torn operations
included); half the time a second cut falls in the next start's first 150 ms, where a restore of
the copy would run. Then a last start from the flash file the cuts left, and its primary must
hold A or B whole.

Usage: bench/image_power_cuts.py RUNS SEED [IMPACT_SIM] [IMAGE]
  defaults: build/host-release/sim/impact-sim, build/saml21/impacto.elf
Prints one summary line: runs, old, new, other (configurations lost), restores cut."""
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from impact_frames import write_request  # noqa: E402

ROW = 256
AREA = 1280
CONFIG_A = [1, 3, 1, 45, 0, 100, 10, 0, 1, 50, 0, 100, 10, 0, 2, 0, 45, 0, 100, 0, 0]
CONFIG_B = [2, 1, 1, 60, 0, 150, 20, 1, 1, 80, 0, 200, 30, 1, 3, 0, 40, 1, 50, 1, 1]
SIGNATURE = bytes([0x55, 0xDA, 0xBA, 0x00])
# The request is in about 1.5 s after power-on (after the start and the first samples); the save
# it starts takes some 125 ms on the image.
SEND_MS = 1500
SAVE_FROM_MS, SAVE_TO_MS = 1500, 1650


def committed(config, fill):
    data = bytes(config) + bytes([fill]) * (1024 - len(config))
    return data + bytes([0x01, 0, 0, 0]) + SIGNATURE + b"\xFF" * (AREA - 1032)


def whole(area):
    return area[1024] == 0x01 and area[1028:1032] == SIGNATURE


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    runs, seed = int(sys.argv[1]), int(sys.argv[2])
    sim = sys.argv[3] if len(sys.argv) > 3 else "build/host-release/sim/impact-sim"
    image = sys.argv[4] if len(sys.argv) > 4 else "build/saml21/impacto.elf"
    rng = random.Random(seed)
    stored = committed(CONFIG_A, 0x5A)
    old_data = stored[:1024]
    new_data = bytes(CONFIG_B) + old_data[len(CONFIG_B):]
    old = new = other = restores_cut = 0
    with tempfile.TemporaryDirectory() as work:
        flash = os.path.join(work, "dev.bin")
        script = os.path.join(work, "write.txt")
        with open(script, "w") as f:
            f.write("%dms %s\n" % (SEND_MS, " ".join("%02X" % b for b in
                                                     write_request(0, CONFIG_B))))

        def run(*args):
            p = subprocess.run([sim, "--image", image, "--flash", flash, *args],
                               capture_output=True, timeout=300)
            if p.returncode != 0:
                sys.exit("impact-sim failed (%d): %s" % (p.returncode, p.stderr.decode()[-2000:]))
            return p.stdout.decode(errors="replace")

        for _ in range(runs):
            with open(flash, "wb") as f:
                f.write(stored + stored)
            cut = rng.uniform(SAVE_FROM_MS, SAVE_TO_MS)
            run("--for", "%dms" % (SAVE_TO_MS + 100), "--serial-in", script,
                "--fault", "power-cut@%.3fms" % cut)
            if rng.random() < 0.5:
                with open(flash, "rb") as f:
                    before = f.read()
                run("--for", "300ms", "--fault", "power-cut@%.3fms" % rng.uniform(0, 150))
                with open(flash, "rb") as f:
                    if f.read() != before and not whole(before[:AREA]):
                        restores_cut += 1
            run("--for", "1500ms")
            with open(flash, "rb") as f:
                primary = f.read()[:AREA]
            if whole(primary) and primary[:1024] == old_data:
                old += 1
            elif whole(primary) and primary[:1024] == new_data:
                new += 1
            else:
                other += 1
    print("image power-cuts: runs %d, seed %d, old %d, new %d, other %d, restores cut %d" %
          (runs, seed, old, new, other, restores_cut))
    return 0


if __name__ == "__main__":
    sys.exit(main())
