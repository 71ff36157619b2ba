#!/usr/bin/env python3
"""Prints the 16-bit linear decoding of every G.711 code byte.

Two lines: the 256 mu-law values, then the 256 A-law values, each in byte
order 0x00 to 0xFF, separated by blanks.  The decoding is the standard
library's, independent of the engine's own tables.
"""
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop


def decode(convert):
    codes = bytes(range(256))
    linear = convert(codes, 2)
    return [int.from_bytes(linear[2 * i:2 * i + 2], sys.byteorder, signed=True)
            for i in range(256)]


def main():
    print(" ".join(str(v) for v in decode(audioop.ulaw2lin)))
    print(" ".join(str(v) for v in decode(audioop.alaw2lin)))


if __name__ == "__main__":
    main()
