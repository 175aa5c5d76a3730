#!/usr/bin/env python3
"""The figures the README quotes about the chip image, measured on the emulated chip.

Usage: bench/readme_figures.py [IMPACT_SIM] [IMAGE]
(defaults: build/host-release/sim/impact-sim and build/saml21/impacto.elf)

Prints each figure on a line of its own, in the words the README uses: the tick's interrupt
latency at rest and the CPU share of the serial handlers, what the first save on blank flash
costs (erases and page writes, the tick's delay, the ticks lost), the erases and page writes of
a save of one written byte, the start-up time before setup(), and how much later the image's
first save comes than the PC build's.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from impact_frames import write_request_text  # noqa: E402

SIM = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/host-release/sim/impact-sim")
IMAGE = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build/saml21/impacto.elf")
CPU_HZ = 8_000_000


# At 1 s, a request that writes one byte of the user area: a save of the smallest kind.
WRITE_ONE = "1s " + write_request_text(300, [0x5A]) + "\n"


def run(args, tmp):
    r = subprocess.run([SIM] + args, cwd=tmp, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{SIM} {' '.join(args)}: exit status {r.returncode}\n{r.stderr}")
    return r


def stats(text):
    latency = int(re.search(r"worst latency (\d+) cycles", text).group(1))
    runs = int(re.search(r"TC0 handler: (\d+) runs", text).group(1))
    sercom = sum(float(x) for x in re.findall(r"SERCOM\d+\s+([\d.]+) % of the CPU", text))
    return latency, runs, sercom


def first_event(path, pattern):
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*([\d.]+)\s+(.*)", line)
            if m and re.search(pattern, m.group(2)):
                return float(m.group(1)), m.group(2)
    sys.exit(f"{path}: no event matching {pattern}")


def commits(path):
    with open(path) as f:
        return [int(n) for n in re.findall(r"flash commit \((\d+) erases and page writes\)", f.read())]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        run(["--for", "1s", "--flash", "rest.bin"], tmp)  # the first save done: a device at rest
        at_rest = stats(run(["--image", IMAGE, "--flash", "rest.bin", "--for", "10s", "--stats"],
                            tmp).stderr)
        rest3 = stats(run(["--image", IMAGE, "--flash", "rest.bin", "--for", "3s", "--stats"],
                          tmp).stderr)
        blank3 = stats(run(["--image", IMAGE, "--flash", "blank.bin", "--for", "3s", "--stats",
                            "--events", "image-events.txt"], tmp).stderr)
        run(["--flash", "pc.bin", "--for", "3s", "--events", "pc-events.txt"], tmp)
        with open(os.path.join(tmp, "one.txt"), "w") as f:
            f.write(WRITE_ONE)
        run(["--image", IMAGE, "--flash", "rest.bin", "--for", "3s", "--serial-in", "one.txt",
             "--events", "one-events.txt"], tmp)

        first_save = commits(os.path.join(tmp, "image-events.txt"))[0]
        one_byte = commits(os.path.join(tmp, "one-events.txt"))
        start_up, _ = first_event(os.path.join(tmp, "image-events.txt"), r"^led7 ")
        image_commit, _ = first_event(os.path.join(tmp, "image-events.txt"), r"^flash commit")
        pc_commit, _ = first_event(os.path.join(tmp, "pc-events.txt"), r"^flash commit")

    latency, _, sercom = at_rest
    print(f"interrupt latency at rest, worst over 10 s: {latency} CPU cycles "
          f"({latency / CPU_HZ * 1e6:.1f} us); SERCOM handlers {sercom:.0f} % of the CPU")
    print(f"first save on blank flash: {first_save} erases and page writes; the tick delayed by "
          f"up to {blank3[0]} cycles ({blank3[0] / CPU_HZ * 1e3:.2f} ms); "
          f"{rest3[1] - blank3[1]} of {rest3[1]} ticks lost in the first 3 s")
    print(f"save of one written byte: {one_byte[0] if one_byte else 0} erases and page writes")
    print(f"start-up before setup() on the image (first pin set-up): {start_up * 1e3:.1f} ms")
    print(f"first save on blank flash, image against PC build: "
          f"{(image_commit - pc_commit) * 1e3:.0f} ms later")


if __name__ == "__main__":
    main()
