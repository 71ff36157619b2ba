#!/usr/bin/env python3
"""Reference pitch tracker: the log-pitch feature and the lag of every window.

Usage: pitch_reference.py SAMPLES SHIFT RATE PREEMPHASIS [TRAINING]

SAMPLES is a file of little-endian 32-bit float samples, cut into blocks of
SHIFT samples (a short last block is dropped).  Window t is blocks t, t + 1
and t + 2 (3 * SHIFT samples); the last two blocks start no window.  With
PREEMPHASIS above 0 a window is pre-emphasised first, the sample before it
being the one before its first sample in the previous window's reckoning
(0 for the first).  For every window the program prints one line: the
feature and the lag (0 for an unvoiced window).  TRAINING is accepted for
symmetry and must be 0: the dither draws from the C library's generator.

Written from the description of the tracker, as an oracle for the engine's
own implementation; it shares no code with it.  The tracker keeps its values
in single precision as the engine does (every single-precision operation is
rounded here through struct); sums are taken in double.  Plain Python, so
that it runs on any python3.
"""
import math
import struct
import sys


def f32(x):
    """x rounded to the nearest single-precision float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def dot(a, b):
    return math.fsum(u * v for u, v in zip(a, b))


class Tracker:
    def __init__(self, rate, size):
        self.rate = f32(rate)
        self.n = size
        self.inv_n = f32(1.0 / size)
        self.smooth_coef = f32(math.exp(-0.32 * math.pi))
        self.decay = f32(math.exp(-0.01 * math.pi))
        self.half = f32(math.log10(f32(1.732)))
        self.margin = f32(math.log10(f32(1.25)))
        self.mean = f32(math.log10(160.0))
        self.prev = 0.0
        self.low = f32(self.mean - self.half)
        self.high = f32(self.mean + self.half)
        self.set_range()

    def set_range(self):
        shortest = self.rate * 10.0 ** (-self.high)
        longest = self.rate * 10.0 ** (-self.low)
        self.imin = max(1, int(math.floor(shortest))) if shortest >= 1.0 else 1
        self.imax = min(self.n - 1, int(longest))

    def step(self, x):
        n = self.n
        energy = dot(x, x)
        inverse = f32(1.0 / energy) if energy > 0.0 else math.inf
        rms = math.sqrt(energy / n)
        voiced_lag = 0
        if rms > 30.0:
            positive = [v > 0.0 for v in x]
            crossings = sum(1 for i in range(1, n) if positive[i] != positive[i - 1])
            z = f32(crossings * self.inv_n)
            r = dot(x[1:], x[:-1]) * inverse
            candidate = (r > f32(0.7) or z < f32(0.3)
                         or (z < f32(0.7) and r > f32(0.3)))
            if candidate:
                best, best_lag = 0.0, 0
                for lag in range(self.imin, self.imax + 1):
                    value = dot(x[lag:], x[:n - lag])
                    if value > best:
                        best, best_lag = value, lag
                if (best * inverse > f32(0.4) and self.imin < best_lag < self.imax):
                    voiced_lag = best_lag
        if voiced_lag:
            p = f32(math.log10(self.rate / voiced_lag))
            old = f32(self.decay * self.mean)
            self.mean = f32(old + f32(f32(1.0 - self.decay) * p))
            value = f32(p - self.mean)
            rate = f32(0.2)
            self.low = f32(self.low + f32(rate * f32(f32(p - self.margin) - self.low)))
            self.high = f32(self.high + f32(rate * f32(f32(p + self.margin) - self.high)))
        else:
            value = f32(self.prev * self.decay)
            self.low = f32(self.mean - self.half)
            self.high = f32(self.mean + self.half)
        self.set_range()
        c = self.smooth_coef
        self.prev = f32(f32(c * self.prev) + f32(f32(1.0 - c) * value))
        return self.prev, voiced_lag


def main():
    if len(sys.argv) not in (5, 6):
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    count = len(data) // 4
    samples = list(struct.unpack("<%df" % count, data[:4 * count]))
    shift = int(sys.argv[2])
    rate = int(sys.argv[3])
    a = f32(float(sys.argv[4]))
    if len(sys.argv) == 6 and int(sys.argv[5]) != 0:
        sys.stderr.write("training mode is not reproduced\n")
        return 2
    blocks = len(samples) // shift
    size = 3 * shift
    tracker = Tracker(rate, size)
    memory = 0.0
    out = []
    for t in range(blocks - 2):
        w = samples[t * shift:t * shift + size]
        if a > 0.0:
            before = [memory] + w[:-1]
            y = [f32(v - f32(a * u)) for v, u in zip(w, before)]
            memory = w[shift - 1]
        else:
            y = w
        feature, lag = tracker.step(y)
        out.append("%.9g %d" % (feature, lag))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
