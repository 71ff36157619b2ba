#!/usr/bin/env python3
"""The engine server's dictionary compressor, as an independent reference.

Codes are 12 bits, packed most significant bit first: 0 ends the data, 1 to
256 are the byte code - 1, 257 is read as the byte 0, 258 to 4095 name
dictionary entries.  Every code after the first defines an entry: the string
of the code before followed by the string of this code.  Entries are handed
out from 258 upwards; when all are in use, the oldest entry that no other
entry names is recycled (the entries it named each lose a reference and,
left unnamed, become the newest unnamed ones).  A new entry is the newest
unnamed one; an unnamed entry that gains a reference leaves that order.

Compressing: at each position the longest string of the dictionary (or the
single byte) that the remaining input begins with, over at most 2047 bytes,
the earliest defined of equal strings; the entry of a step is taken before
the match, so a recycled string is not matched in that step.  After the last
string, the code 0; only whole bytes are written.

Expanding: a stream that ends inside a code gives that code from the bits
left, right-aligned; past the end codes are 0.  A code naming an entry not
in use, or one longer than 2047 bytes, makes the stream invalid.

Matching here is naive: every string of the dictionary is kept in full.

usage: dictionary_compress.py compress|expand INPUT OUTPUT [INPUT OUTPUT]...
Exit status 3 for an invalid stream (its output is not written).
"""
import collections
import sys

FIRST_ENTRY = 258
CODES = 4096
LOOK_AHEAD = 2047


class InvalidStream(Exception):
    pass


class Dictionary:
    def __init__(self):
        self.next_free = FIRST_ENTRY
        self.strings = {}  # code in use -> bytes
        self.parts = {}  # entry in use -> (prefix code, suffix code)
        self.named = {}  # entry in use -> how many entries name it
        self.unnamed = collections.OrderedDict()  # oldest first

    def string(self, code):
        if code == 0:
            return b""
        if code < FIRST_ENTRY:
            return bytes([(code - 1) & 0xFF])
        return self.strings[code]

    def in_use(self, code):
        return code < FIRST_ENTRY or code in self.strings

    def take(self):
        """The entry of this step, and the string it stood for when
        recycled (else None)."""
        if self.next_free < CODES:
            self.next_free += 1
            return self.next_free - 1, None
        entry, _ = self.unnamed.popitem(last=False)
        old = self.strings.pop(entry)
        prefix, suffix = self.parts.pop(entry)
        del self.named[entry]
        for code in (prefix, suffix):
            if code >= FIRST_ENTRY:
                self.named[code] -= 1
                if self.named[code] == 0:
                    self.unnamed[code] = True
        return entry, old

    def define(self, entry, prev, cur):
        for code in (prev, cur):
            if code >= FIRST_ENTRY:
                if self.named[code] == 0:
                    del self.unnamed[code]
                self.named[code] += 1
        self.strings[entry] = self.string(prev) + self.string(cur)
        self.parts[entry] = (prev, cur)
        self.named[entry] = 0
        self.unnamed[entry] = True


def pack(codes):
    bits = "".join(format(code, "012b") for code in codes)
    bits = bits[:len(bits) - len(bits) % 8]
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def compress(data):
    dictionary = Dictionary()
    by_string = {}  # string -> entries with it, in order of definition
    lengths = collections.Counter()  # lengths of the strings that can match

    def longest(pos):
        if pos >= len(data):
            return 0, 0
        room = min(LOOK_AHEAD, len(data) - pos)
        for length in sorted((n for n in lengths if n <= room), reverse=True):
            entries = by_string.get(data[pos:pos + length])
            if entries:
                return entries[0], length
        return data[pos] + 1, 1

    codes = []
    prev, length = longest(0)
    codes.append(prev)
    prev_pos, pos = 0, length
    while True:
        entry, old = dictionary.take()
        if old is not None and len(old) <= LOOK_AHEAD:
            by_string[old].remove(entry)
            lengths[len(old)] -= 1
            if lengths[len(old)] == 0:
                del lengths[len(old)]
        cur, length = longest(pos)
        if cur == 0:
            break
        dictionary.define(entry, prev, cur)
        new = dictionary.string(entry)
        assert new == data[prev_pos:pos + length]
        if len(new) <= LOOK_AHEAD:
            by_string.setdefault(new, []).append(entry)
            lengths[len(new)] += 1
        codes.append(cur)
        prev, prev_pos, pos = cur, pos, pos + length
    codes.append(0)
    return pack(codes)


def read_codes(stream):
    bits = "".join(format(byte, "08b") for byte in stream)
    for i in range(0, len(bits), 12):
        yield int(bits[i:i + 12], 2)
    while True:
        yield 0


def expand(stream):
    dictionary = Dictionary()
    codes = read_codes(stream)
    out = bytearray()

    def string(code):
        if not dictionary.in_use(code):
            raise InvalidStream("code %d names no entry in use" % code)
        s = dictionary.string(code)
        if len(s) > LOOK_AHEAD:
            raise InvalidStream("code %d stands for %d bytes" % (code, len(s)))
        return s

    prev = next(codes)
    out += string(prev)
    if prev == 0:
        return bytes(out)
    while True:
        cur = next(codes)
        entry, _ = dictionary.take()
        out += string(cur)
        dictionary.define(entry, prev, cur)
        if cur == 0:
            return bytes(out)
        prev = cur


def main(argv):
    if len(argv) < 4 or len(argv) % 2 != 0 or argv[1] not in ("compress", "expand"):
        sys.stderr.write(__doc__)
        return 2
    status = 0
    for source, target in zip(argv[2::2], argv[3::2]):
        with open(source, "rb") as f:
            data = f.read()
        try:
            result = compress(data) if argv[1] == "compress" else expand(data)
        except InvalidStream as e:
            sys.stderr.write("dictionary_compress.py: %s: %s\n" % (source, e))
            status = 3
            continue
        with open(target, "wb") as f:
            f.write(result)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
