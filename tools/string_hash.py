#!/usr/bin/env python3
"""The engine server's string hash, as an independent reference.

The constants: 64 values of the linear congruential sequence
x' = x * 1664525 + 1013904223 (mod 2**32) from x = 1, the first value after
the seed being constant 0.

hash(text, start): the text is cut into groups of 7 bytes; when its length
is not a multiple of 7 the first group holds the first (length mod 7) bytes
behind leading zero bytes.  Group k (from 0), bytes b0..b6, gives
U = (b0 >> 4) << 24 | b1 << 16 | b3 << 8 | b5 and
G = (b0 & 15) << 24 | b2 << 16 | b4 << 8 | b6; with i = (start & 31) +
(2k mod 16), x = U + c[i] and y = G + c[i + 1] (mod 2**32), and the term is
x * y folded as below.  The hash is the sum of the terms, folded after each
addition.  Folding: a 32-bit value with bit 31 set becomes its low 31 bits
plus 1.  An empty text hashes to 0.

usage: string_hash.py FILE START,LENGTH...
Prints for each pair the hash of the first LENGTH bytes of FILE from START,
one a line, as a signed 32-bit number.
"""
import sys

MASK = 0xFFFFFFFF


def constants():
    out = []
    x = 1
    for _ in range(64):
        x = (x * 1664525 + 1013904223) & MASK
        out.append(x)
    return out


CONSTANTS = constants()


def fold(value):
    if value & 0x80000000:
        return (value & 0x7FFFFFFF) + 1
    return value


def term(x, y):
    lo = ((x & 0xFFFF) * (y & 0xFFFF)) & MASK
    mid = ((x & 0xFFFF) * (y >> 16) + (y & 0xFFFF) * (x >> 16) + (lo >> 16)) & MASK
    t = (((mid & 0x7FFF) << 16) + (lo & 0xFFFF) + (mid >> 15)
         + 2 * (x >> 16) * (y >> 16)) & MASK
    return fold(t)


def string_hash(text, start):
    if not text:
        return 0
    head = len(text) % 7
    padded = bytes(7 - head) + text if head else text
    first = start & 31
    total = 0
    for k in range(len(padded) // 7):
        b = padded[7 * k:7 * k + 7]
        u = (b[0] >> 4) << 24 | b[1] << 16 | b[3] << 8 | b[5]
        g = (b[0] & 15) << 24 | b[2] << 16 | b[4] << 8 | b[6]
        i = first + (2 * k) % 16
        x = (u + CONSTANTS[i]) & MASK
        y = (g + CONSTANTS[i + 1]) & MASK
        total = fold((total + term(x, y)) & MASK)
    return total - (1 << 32) if total & 0x80000000 else total


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    for pair in argv[2:]:
        start, length = (int(v) for v in pair.split(","))
        print(string_hash(data[:length], start))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
