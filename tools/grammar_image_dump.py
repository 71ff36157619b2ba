#!/usr/bin/env python3
"""Independent decoder of compiled grammar graph images ("VITIMCMP" and
"VITIMGM0"), written with nothing but struct.

Usage: grammar_image_dump.py IMAGE

Prints one line per item of every section, in this order:
  magic M
  header nstates nnull narcs narcbytes nfinals start reserved flex_bytes
  offset S UNITS                     state offset table, entries 0 .. N
  arc S TARGET EXIT LAST WEIGHT LABEL  every arc of every state with arcs
  final I STATE COST
  flexrun K COUNT START              per null state nstates + K
  flex I LEXEME CODE TARGET          every forward-lexeme record
  vocab W0 .. W15                    the vocabulary header
  lexeme J TRANSPARENT OFFSET BASEFORM NPHONES PHONES... SPELLING
  reentry_state I STATE              "VITIMGM0" only, with the next two
  reentry_offset S VALUE
  garbage_lexeme G
Floats are printed with %.9g.  Exits with status 1 on a malformed image.
"""

import struct
import sys


class Malformed(Exception):
    pass


class Image:
    def __init__(self, data):
        self.data = data

    def i32(self, pos):
        if pos < 0 or pos + 4 > len(self.data):
            raise Malformed("int32 at %d past the end" % pos)
        return struct.unpack_from("<i", self.data, pos)[0]

    def u32(self, pos):
        return self.i32(pos) & 0xFFFFFFFF

    def f32(self, pos):
        if pos < 0 or pos + 4 > len(self.data):
            raise Malformed("float at %d past the end" % pos)
        return struct.unpack_from("<f", self.data, pos)[0]

    def u16(self, pos):
        if pos < 0 or pos + 2 > len(self.data):
            raise Malformed("unit at %d past the end" % pos)
        return struct.unpack_from("<H", self.data, pos)[0]

    def i16(self, pos):
        if pos < 0 or pos + 2 > len(self.data):
            raise Malformed("int16 at %d past the end" % pos)
        return struct.unpack_from("<h", self.data, pos)[0]


def g(value):
    return "%.9g" % value


def decode_arcs(img, stream, state, begin, end):
    """The arcs of one state between unit offsets begin and end."""
    arcs = []
    u = begin
    while True:
        if u >= end:
            raise Malformed("state %d has no last arc" % state)
        first = img.u16(stream + 2 * u)
        if first & 0x8000:
            arcs.append((state + 1, 0, 1, 0.0, first & 0x7FFF))
            u += 1
            last = True
        else:
            word = (first << 16) | img.u16(stream + 2 * (u + 1))
            u += 2
            weight = 0.0
            if not word & 0x20000000:
                weight = img.f32(stream + 2 * u)
                u += 2
            lab = img.u16(stream + 2 * u)
            if lab & 0x8000:
                label = lab & 0x7FFF
                u += 1
            else:
                label = (lab << 16) | img.u16(stream + 2 * (u + 1))
                u += 2
            last = bool(word & 0x10000000)
            arcs.append((word & 0x0FFFFFFF, 1 if word & 0x40000000 else 0,
                         1 if last else 0, weight, label))
        if last:
            if u != end:
                raise Malformed("state %d: arcs after its last arc" % state)
            return arcs


def c_string(data, pos, end):
    stop = data.find(b"\0", pos, end)
    if stop < 0:
        raise Malformed("spelling at %d without its NUL" % pos)
    return data[pos:stop].decode("latin-1")


def dump(data, out):
    img = Image(data)
    magic = data[:8]
    if magic not in (b"VITIMCMP", b"VITIMGM0"):
        raise Malformed("bad magic")
    out.append("magic %s" % magic.decode())
    h = [img.i32(1024 + 4 * i) for i in range(8)]
    nstates, nnull, narcs, narcbytes, nfinals, start, reserved, flex_bytes = h
    out.append("header " + " ".join(str(v) for v in h))
    n = nstates + nnull
    stream = 1060
    pos = stream + narcbytes + 4
    offsets = [img.i32(pos + 4 * s) for s in range(n + 1)]
    for s, v in enumerate(offsets):
        out.append("offset %d %d" % (s, v))
    for s in range(n):
        if offsets[s] == offsets[s + 1]:
            continue
        for target, exit_flag, last, weight, label in decode_arcs(
                img, stream, s, offsets[s], offsets[s + 1]):
            out.append("arc %d %d %d %d %s %d" % (s, target, exit_flag, last, g(weight), label))
    pos += 4 * (n + 1)
    finals_at = pos + 4
    pos += 4 + 4 * nfinals
    costs_at = pos + 4
    pos += 4 + 4 * nfinals
    for i in range(nfinals):
        out.append("final %d %d %s" % (i, img.i32(finals_at + 4 * i), g(img.f32(costs_at + 4 * i))))
    m = img.i32(pos)
    records = pos + 4
    pos = records + 8 * m
    k1 = img.i32(pos)
    counts = pos + 4
    pos = counts + 4 * k1
    k2 = img.i32(pos)
    starts = pos + 4
    pos = starts + 4 * k2
    for k in range(k1):
        out.append("flexrun %d %d %d" % (k, img.i32(counts + 4 * k), img.i32(starts + 4 * k)))
    for i in range(m):
        w0 = img.u32(records + 8 * i)
        out.append("flex %d %d %d %d" % (i, w0 & 0xFFFFFF, w0 >> 24, img.i32(records + 8 * i + 4)))
    length = img.i32(pos)
    block = pos + 4
    if length < 64 or block + length > len(data):
        raise Malformed("vocabulary block past the end")
    v = [img.i32(block + 4 * i) for i in range(16)]
    out.append("vocab " + " ".join(str(x) for x in v))
    count = v[3]
    table = block + v[1]
    baseforms = table + 8 * (count + v[8])
    spellings = baseforms + v[7] + (4 * count if v[15] == 1 else 0)
    text_end = spellings + v[5] + v[10]
    if text_end > block + length:
        raise Malformed("spelling text past the vocabulary block")
    for j in range(count):
        w0 = img.u32(table + 8 * j)
        index = img.i32(table + 8 * j + 4)
        nph = img.i16(baseforms + 2 * index)
        if 2 * (index + 1 + nph) > v[7]:
            raise Malformed("baseform past its area")
        phones = [img.i16(baseforms + 2 * (index + 1 + p)) for p in range(nph)]
        spelling = c_string(data, spellings + (w0 & 0x7FFFFFFF), text_end)
        out.append("lexeme %d %d %d %d %d%s %s" % (
            j, w0 >> 31, w0 & 0x7FFFFFFF, index, nph,
            "".join(" %d" % p for p in phones), spelling))
    pos = block + length
    if magic == b"VITIMGM0":
        g1 = img.i32(pos)
        for i in range(g1):
            out.append("reentry_state %d %d" % (i, img.i32(pos + 4 + 4 * i)))
        pos += 4 + 4 * g1
        g2 = img.i32(pos)
        for i in range(g2):
            out.append("reentry_offset %d %d" % (i, img.i32(pos + 4 + 4 * i)))
        pos += 4 + 4 * g2
        out.append("garbage_lexeme %d" % img.i32(pos))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    out = []
    try:
        dump(data, out)
    except Malformed as e:
        sys.stderr.write("grammar_image_dump: %s\n" % e)
        return 1
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
