#!/usr/bin/env python3
"""Independent reader of grammar packages ("PKG1") and binary grammars
("LBG1", "LBG2"), written with nothing but struct.

Usage: grammar_package_dump.py FILE...

With several files, each file's lines follow a line "--- FILE".  A package
prints its directory, then its "bgf" member as a grammar; any
other file is read as a bare binary grammar.  One line per item:
  package D                        the directory size
  entry I NAME END                 directory entries 1 .. D/8 - 1
  member NAME START LENGTH         the extent of every entry
  grammar MARK START LENGTH        where the binary grammar lies
  header I VALUE                   header words 0 .. 19 (those present)
  token I VALUE                    every word of the token array
  string I HEX                     every string, its bytes in hex
  scan E K G                       tokens scanned, prologue, groups
  stringoffset I VALUE             "LBG2": the stored tables
  rulestart I VALUE
  groupstart I VALUE
  start I VALUE
Values are unsigned, in hex with 0x.  Exits with status 1 on a malformed
file (a word, a string or a table past the end).
"""

import struct
import sys


class Malformed(Exception):
    pass


def word(data, pos):
    if pos < 0 or pos + 4 > len(data):
        raise Malformed("word at %d past the end" % pos)
    return struct.unpack_from("<I", data, pos)[0]


def hexed(value):
    return "0x%x" % value


def dump_grammar(data, out):
    if len(data) < 12:
        raise Malformed("no mark")
    mark = data[8:12]
    if mark not in (b"LBG1", b"LBG2"):
        raise Malformed("mark %r" % mark)
    for i in range(min(20, len(data) // 4)):
        out.append("header %d %s" % (i, hexed(word(data, 4 * i))))
    tokens_at = word(data, 4)
    count = word(data, 12)
    strings = word(data, 24)
    pairs = struct.unpack("<i", struct.pack("<I", word(data, 68)))[0]
    tokens = [word(data, tokens_at + 4 * i) for i in range(count)]
    for i, t in enumerate(tokens):
        out.append("token %d %s" % (i, hexed(t)))
    pos = tokens_at + 4 * count
    area = pos
    for i in range(strings):
        end = data.find(b"\0", pos)
        if end < 0:
            raise Malformed("string %d without its NUL" % i)
        out.append("string %d %s" % (i, data[pos:end].hex()))
        pos = end + 1
    scanned = count - 2 * pairs if pairs > 0 else count
    prologue = next((i for i in range(scanned) if tokens[i] >> 24 in (0x90, 0x91)), -1)
    groups = sum(1 for t in tokens[:scanned] if t >> 24 == 0x91)
    out.append("scan %d %d %d" % (scanned, prologue, groups))
    if mark == b"LBG2":
        at = area + word(data, 20)
        for name, n in (("stringoffset", strings), ("rulestart", strings),
                        ("groupstart", groups), ("start", prologue + 4)):
            for i in range(n):
                out.append("%s %d %s" % (name, i, hexed(word(data, at))))
                at += 4


def dump(data, out):
    if data[:4] == b"PKG1" and len(data) >= 8 and word(data, 4) < 0x10000:
        size = word(data, 4)
        out.append("package %d" % size)
        start = size
        bgf = None
        for i in range(1, size // 8):
            raw = data[8 * i:8 * i + 4]
            if len(raw) < 4:
                raise Malformed("entry %d past the end" % i)
            name = raw.split(b"\0")[0].decode("latin-1")
            end = word(data, 8 * i + 4)
            out.append("entry %d %s %d" % (i, name, end))
            out.append("member %s %d %d" % (name, start, end - start))
            if name == "bgf" and bgf is None and end > start:
                bgf = (start, end)
            start = end
        if size // 8 - 1 > 0:
            if bgf is None:
                return
            if bgf[1] > len(data):
                raise Malformed("bgf past the end")
            out.append("grammar %s %d %d" % (data[bgf[0] + 8:bgf[0] + 12].decode("latin-1"),
                                             bgf[0], bgf[1] - bgf[0]))
            dump_grammar(data[bgf[0]:bgf[1]], out)
            return
    out.append("grammar %s 0 %d" % (data[8:12].decode("latin-1"), len(data)))
    dump_grammar(data, out)


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    status = 0
    for path in sys.argv[1:]:
        if len(sys.argv) > 2:
            print("--- %s" % path)
        with open(path, "rb") as f:
            data = f.read()
        out = []
        try:
            dump(data, out)
        except Malformed as e:
            out.append("malformed: %s" % e)
            status = 1
        print("\n".join(out))
    return status


if __name__ == "__main__":
    sys.exit(main())
