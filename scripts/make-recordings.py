#!/usr/bin/env python3
"""Writes the example recordings of examples/recordings/: synthetic motion, in three of the
forms accelerometer loggers write, so that each shows one way the simulator reads a CSV.

    scripts/make-recordings.py [DIR]        (default: examples/recordings)

The output is the same at every run (fixed seeds)."""
import math
import os
import random
import sys

G = 9.80665


def half_sine(t, start, duration, peak):
    if start <= t < start + duration:
        return peak * math.sin(math.pi * (t - start) / duration)
    return 0.0


def drop_concrete(rng):
    """A packed box falls 0.8 m flat onto concrete, bounces once and comes to rest tilted."""
    rate, length = 1600, 2.5
    fall_at = 0.5
    fall = math.sqrt(2 * 0.8 / G)  # 0.40 s
    hit = fall_at + fall
    rows = []
    for n in range(int(rate * length)):
        t = n / rate
        if t < fall_at:
            x, y, z = 0.0, 0.0, 1.0
        elif t < hit:
            x, y, z = 0.0, 0.0, 0.02  # free fall: almost nothing felt
        else:
            # the crush of the packing, a bounce, then ringing of the box at 60 Hz
            z = 1.0 + half_sine(t, hit, 0.030, 8.5) + half_sine(t, hit + 0.11, 0.018, 2.8)
            x = half_sine(t, hit, 0.030, 1.2)
            ring = math.exp(-(t - hit) / 0.05) * 0.8 * math.sin(2 * math.pi * 60 * (t - hit))
            z += ring
            if t > hit + 0.2:  # lands leaning 20 degrees on its x side
                a = math.radians(20) * min(1.0, (t - hit - 0.2) / 0.1)
                x, z = x + math.sin(a), z - 1.0 + math.cos(a)
        rows.append((t, x + rng.gauss(0, 0.01), y + rng.gauss(0, 0.01), z + rng.gauss(0, 0.01)))
    with open_out("drop-concrete.csv") as f:
        f.write("# synthetic: 0.8 m drop of a packed box onto concrete, 1600 Hz\n")
        f.write("time (s),x (g),y (g),z (g)\n")
        for t, x, y, z in rows:
            f.write(f"{t:.6f},{x:.4f},{y:.4f},{z:.4f}\n")


def knock(rng):
    """Two knocks of a hand tool on the side of a crate: short, sharp, ringing."""
    rate, length = 1000, 2.0
    with open_out("knock.csv") as f:
        f.write("# synthetic: two knocks on the side of a crate, 1000 Hz, m/s^2, semicolons\n")
        f.write("Timestamp [ms];X [m/s^2];Y [m/s^2];Z [m/s^2]\n")
        for n in range(int(rate * length)):
            t = n / rate
            x = 0.0
            for at, peak in ((0.6, 4.5), (1.3, 6.0)):
                if t >= at:
                    x += half_sine(t, at, 0.004, peak)
                    x += math.exp(-(t - at) / 0.01) * 0.3 * peak * math.sin(
                        2 * math.pi * 180 * (t - at)) * (t > at + 0.004)
            y, z = 0.0, 1.0
            vals = [(v + rng.gauss(0, 0.01)) * G for v in (x, y, z)]
            f.write(f"{t * 1000:.1f};" + ";".join(f"{v:.3f}".replace(".", ",") for v in vals) +
                    "\n")


def truck_ride(rng):
    """Ten seconds on a truck bed: engine and road vibration, braking, two potholes."""
    rate, length = 400, 10.0
    with open_out("truck-ride.csv") as f:
        f.write("# synthetic: 10 s on a truck bed, 400 Hz, seconds and g, tabs\n")
        f.write("time\tax\tay\taz\n")
        for n in range(int(rate * length)):
            t = n / rate
            z = 1.0 + 0.25 * math.sin(2 * math.pi * 11 * t) + 0.08 * math.sin(2 * math.pi * 37 * t)
            z += half_sine(t, 3.2, 0.07, 2.6) + half_sine(t, 3.32, 0.05, -1.2)
            z += half_sine(t, 7.5, 0.16, 2.2)
            x = 0.06 * math.sin(2 * math.pi * 3 * t)
            if 5.0 <= t < 6.5:  # braking
                x -= 0.45 * min(1.0, (t - 5.0) / 0.3)
            y = 0.05 * math.sin(2 * math.pi * 1.7 * t + 1)
            f.write(f"{t:.4f}\t{x + rng.gauss(0, 0.03):.4f}\t{y + rng.gauss(0, 0.03):.4f}\t"
                    f"{z + rng.gauss(0, 0.05):.4f}\n")


def open_out(name):
    return open(os.path.join(OUT, name), "w", newline="\n")


if __name__ == "__main__":
    OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "examples", "recordings")
    os.makedirs(OUT, exist_ok=True)
    drop_concrete(random.Random(1))
    knock(random.Random(2))
    truck_ride(random.Random(3))
