#!/usr/bin/env python3
"""Independent G.711 codings, beside the engine's own tables.

Without arguments: prints the 16-bit linear decoding of every G.711 code
byte, two lines: the 256 mu-law values, then the 256 A-law values, each in
byte order 0x00 to 0xFF, separated by blanks.  The decoding is the standard
library's.

With --encode-mulaw: prints, on one line in hexadecimal, the mu-law byte of
every 16-bit sample 0x0000 to 0xFFFF (as signed values, in that order) as the
saved-audio converter codes it: the three low bits of the sample are dropped
(the sample rounded down to a multiple of 8), then the magnitude is limited
to 32635, biased by 132 and split into a 3-bit exponent and a 4-bit mantissa,
and the byte is the complement of sign, exponent and mantissa.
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


def mulaw_values():
    """The 256 linear values of the mu-law bytes."""
    return decode(audioop.ulaw2lin)


def mulaw_byte(sample):
    """The mu-law byte of a signed 16-bit sample, low three bits dropped."""
    value = sample & ~7
    sign = 0x80 if value < 0 else 0
    magnitude = min(abs(value), 32635) + 132
    exponent = magnitude.bit_length() - 8
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return ~(sign | exponent << 4 | mantissa) & 0xFF


def main():
    if sys.argv[1:] == ["--encode-mulaw"]:
        codes = bytes(mulaw_byte(u - 0x10000 if u & 0x8000 else u) for u in range(0x10000))
        print(codes.hex())
        return
    if sys.argv[1:]:
        sys.exit("usage: g711_decode.py [--encode-mulaw]")
    print(" ".join(str(v) for v in mulaw_values()))
    print(" ".join(str(v) for v in decode(audioop.alaw2lin)))


if __name__ == "__main__":
    main()
