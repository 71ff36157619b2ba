#!/usr/bin/env python3
"""Decodes a compiled grammar buffer ("SACOVR") of the stack decoder,
independently of the engine's code: the reference of the writer's tests.

Usage: sacovr_read.py [--server] BUFFER

With --server, the layout the server's grammar readers take: 8-byte arcs
whatever the version, and no tag table after them with version "03".

Prints, one item a line:
  layout wide|narrow|server VERSION
  option WORD            (only when section A has entries)
  states S
  arc FROM WORD NEXT SCORE TAG     (A lines, in buffer order; TAG is the
                                    narrow tag index or the wide tag)
  tags T0 T1 ...         (narrow, and server unless "03")
  word K SPELLING        (K from 1)
Exits with 1 and a message on a malformed buffer.
"""
import struct
import sys


def fail(message):
    print("malformed: " + message)
    sys.exit(1)


def main():
    args = sys.argv[1:]
    server = bool(args) and args[0] == "--server"
    if server:
        args = args[1:]
    data = open(args[0], "rb").read()
    if len(data) < 64:
        fail("short header")
    (total, _, magic, version, header, _, size_a, count_a, size_b, _, size_c, count_c, size_d,
     words, size_e, _) = struct.unpack_from("<ii6s2siiiiiiiiiiii", data, 0)
    if magic != b"SACOVR" or count_c > 0:
        fail("magic")
    if header < 64 or total > len(data) or total < header + size_a + size_b + size_c + size_d + size_e:
        fail("sizes")
    wide = version == b"03" and not server
    has_tags = version != b"03" if server else not wide
    print("layout %s %s" % ("server" if server else "wide" if wide else "narrow",
                            version.decode("latin-1")))
    at = header
    if count_a > 0:
        print("option %d" % struct.unpack_from("<i", data, at)[0])
    b = header + size_a
    (states,) = struct.unpack_from("<i", data, b)
    print("states %d" % states)
    index = struct.unpack_from("<%di" % states, data, b + 4)
    (arcs,) = struct.unpack_from("<i", data, b + 4 + 4 * states)
    pos = b + 8 + 4 * states
    state = 0
    for i in range(arcs):
        while state + 1 < states and index[state + 1] <= i:
            state += 1
        if wide:
            word, nxt, tag, _, score = struct.unpack_from("<iiihh", data, pos)
            pos += 16
        else:
            word, nxt, score, tag = struct.unpack_from("<HHhH", data, pos)
            pos += 8
        print("arc %d %d %d %d %d" % (state, word, nxt, score, tag))
    if has_tags:
        (count,) = struct.unpack_from("<i", data, pos)
        tags = struct.unpack_from("<%di" % count, data, pos + 4)
        print("tags" + "".join(" %d" % t for t in tags))
        pos += 4 + 4 * count
    if pos != b + size_b:
        fail("section B holds %d bytes, its tables %d" % (size_b, pos - b))
    d = b + size_b + size_c
    section = data[d:d + size_d]
    spellings = section.split(b"\0")
    if len(spellings) < words + 1:
        fail("spellings")
    for k in range(words):
        print("word %d %s" % (k + 1, spellings[k].decode("latin-1")))


if __name__ == "__main__":
    main()
