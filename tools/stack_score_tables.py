#!/usr/bin/env python3
"""Independent reference of the stack decoder's integer score scale.

Usage:
  tools/stack_score_tables.py logadp
      prints the 601 entries of the log-add correction table, one a line:
      round(256 * log10(1 + 10 ** (-d / 256))) for d = 0 .. 600.
  tools/stack_score_tables.py convert KIND VALUE...
      prints the stored value of each VALUE under a conversion of the
      decoder parameters, one a line.  KIND is one of
        x256       256 * value, rounded half away from zero
        log        trunc(256 * log10(value) - 0.5) for value > 0, else -32512
        negated    trunc(-value)
        truncated  trunc(value)
        int16      the low 16 bits of an integer, sign-extended
        tail       trunc(256 * log10(1 / x)) in single precision for x > 0,
                   0 for x < 0 (the rank data's tail scales)

Single precision is emulated by rounding through a 4-byte float.
"""
import math
import sys

import struct


def logadp():
    return [int(math.floor(256.0 * math.log10(1.0 + 10.0 ** (-d / 256.0)) + 0.5))
            for d in range(601)]


def single(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def trunc(x):
    return int(math.trunc(x))


def convert(kind, value):
    if kind == "x256":
        v = float(value)
        return trunc(256.0 * v + 0.5) if v > 0 else trunc(256.0 * v - 0.5)
    if kind == "log":
        v = float(value)
        return trunc(256.0 * math.log10(v) - 0.5) if v > 0 else -32512
    if kind == "negated":
        return trunc(-float(value))
    if kind == "truncated":
        return trunc(float(value))
    if kind == "int16":
        low = int(value) & 0xFFFF
        return low - 0x10000 if low >= 0x8000 else low
    if kind == "tail":
        x = single(float(value))
        if x < 0:
            return 0
        y = single(1.0 / x)
        return trunc(single(single(math.log10(y)) * 256.0))
    raise SystemExit("unknown conversion: " + kind)


def main(argv):
    if len(argv) == 2 and argv[1] == "logadp":
        for entry in logadp():
            print(entry)
        return 0
    if len(argv) >= 3 and argv[1] == "convert":
        for value in argv[3:]:
            print(convert(argv[2], value))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
