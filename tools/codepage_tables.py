#!/usr/bin/env python3
"""Checks the server's code-page tables against Python's codecs.

usage: codepage_tables.py KIND TABLE_FILE

TABLE_FILE holds the table's 256 bytes.  KIND is one of:

  tolower1252   lower-case table of code page 1252
  tolower850    lower-case table of code page 850
  850to1252     conversion of code-page-850 bytes to the code-page-1252 byte
                that shows the same character

Prints one line per entry that differs and exits with 1 when any does.
"""
import sys

# Where the server's 850-to-1252 table keeps values of its own on purpose:
# three control codes trade places, and the eth capital (850 0xD1) and the
# macron (850 0xEE) are swapped against the codec; clients rely on these.
CONVERSION_KEPT = {0x1A: 0x1C, 0x1C: 0x7F, 0x7F: 0x1A, 0xD1: 0xAF, 0xEE: 0xD0}


def expected_tolower(codec):
    table = list(range(256))
    for byte in range(256):
        try:
            char = bytes([byte]).decode(codec)
        except UnicodeDecodeError:
            continue
        lower = char.lower()
        if lower == char or len(lower) != 1:
            continue
        try:
            encoded = lower.encode(codec)
        except UnicodeEncodeError:
            continue
        table[byte] = encoded[0]
    return table


def check_conversion(table):
    errors = []
    if sorted(table) != list(range(256)):
        errors.append("not a permutation of the byte values")
    for byte in range(256):
        if byte in CONVERSION_KEPT:
            want = CONVERSION_KEPT[byte]
        else:
            char = bytes([byte]).decode("cp850")
            try:
                want = char.encode("cp1252")[0]
            except UnicodeEncodeError:
                continue  # 1252 lacks it: any free position will do
        if table[byte] != want:
            errors.append("%02X: table %02X, expected %02X" % (byte, table[byte], want))
    return errors


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[2], "rb") as f:
        table = list(f.read())
    if len(table) != 256:
        print("table has %d bytes, not 256" % len(table))
        return 1
    kind = argv[1]
    if kind == "tolower1252":
        want = expected_tolower("cp1252")
        errors = ["%02X: table %02X, expected %02X" % (b, table[b], want[b])
                  for b in range(256) if table[b] != want[b]]
    elif kind == "tolower850":
        want = expected_tolower("cp850")
        errors = ["%02X: table %02X, expected %02X" % (b, table[b], want[b])
                  for b in range(256) if table[b] != want[b]]
    elif kind == "850to1252":
        errors = check_conversion(table)
    else:
        sys.stderr.write(__doc__)
        return 2
    for line in errors:
        print(line)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
