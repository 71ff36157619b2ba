#!/usr/bin/env python3
"""Scrambles or unscrambles the stored form of stanza files.

The stream: a 32-bit state and a counter.  For each byte the state advances
as state = state * 1103515245 + 12345 (mod 2**32), the byte is XORed with
bits 16 to 23 of the state, and the counter drops by one; when it reaches 0
the state restarts from the stored (scrambled) byte and the counter becomes
that byte plus 3.  A stream starts with state = seed and counter = 2.

usage: stanza_scramble.py scramble|unscramble SEED INPUT OUTPUT
"""
import sys

STANZA_SEED = 48357


def run(data, seed, scramble):
    state = seed & 0xFFFFFFFF
    counter = 2
    out = bytearray()
    for byte in data:
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        result = byte ^ ((state >> 16) & 0xFF)
        stored = result if scramble else byte
        out.append(result)
        counter -= 1
        if counter <= 0:
            state = stored
            counter = stored + 3
    return bytes(out)


def main(argv):
    if len(argv) != 5 or argv[1] not in ("scramble", "unscramble"):
        sys.stderr.write(__doc__)
        return 2
    with open(argv[3], "rb") as f:
        data = f.read()
    result = run(data, int(argv[2]), argv[1] == "scramble")
    with open(argv[4], "wb") as f:
        f.write(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
