#!/usr/bin/env python3
"""Decodes a spelling-tree file and its baseform file, independently of the
engine's code: the reference of the writer's tests.

Usage: spelling_tree_read.py TREE [BASEFORMS]

Prints, one item a line:
  header VERSION ENTRIES FIRST CAP
  word SPELLING PHONES [TEXT]   (PHONES as hex bytes joined by ".", "-" for
                                 none; TEXT for version -4 when not empty)
in the order of the subtrees.  Exits with 1 and a message on a malformed
file.
"""
import struct
import sys


def fail(message):
    print("malformed: " + message)
    sys.exit(1)


def record(baseforms, offset, version):
    if offset == 0:
        return "-", ""
    if offset >= len(baseforms):
        fail("record offset %d past the baseform file" % offset)
    n = baseforms[offset]
    phones = baseforms[offset + 1:offset + 1 + n]
    if len(phones) != n:
        fail("record at %d cut" % offset)
    text = ""
    if version == -4:
        end = baseforms.find(b"\0", offset + 1 + n)
        if end < 0:
            fail("record text at %d without NUL" % offset)
        text = baseforms[offset + 1 + n:end].decode("latin-1")
    return (".".join("%02X" % p for p in phones) or "-"), text


def main():
    tree = open(sys.argv[1], "rb").read()
    baseforms = open(sys.argv[2], "rb").read() if len(sys.argv) > 2 else b""
    if len(tree) < 6:
        fail("short header")
    version, entries, first, cap = struct.unpack_from("<hhBB", tree, 0)
    if version not in (-2, -3, -4):
        fail("version %d" % version)
    if entries < 0 or len(tree) < 6 + 4 * entries:
        fail("short index")
    index = struct.unpack_from("<%di" % entries, tree, 6)
    print("header %d %d %d %d" % (version, entries, first, cap))
    width = 0 if version == -2 else 4
    for i in range(entries - 1):
        start, end = index[i], index[i + 1]
        if not 0 <= start <= end <= len(tree):
            fail("index pair %d" % i)
        sub = tree[start:end]
        if not sub:
            continue
        if sub[0] != 1:
            fail("subtree %d does not start with 1" % i)
        words = []   # [spelling, offset]
        word = b""
        pos = 0
        while pos < len(sub):
            marker = sub[pos]
            if marker > cap:
                fail("subtree %d: character where a marker was due" % i)
            if width:
                if pos + 1 + width > len(sub):
                    fail("subtree %d: offset cut" % i)
                (offset,) = struct.unpack_from("<i", sub, pos + 1)
                if words:
                    words[-1][1] = offset
            pos += 1 + width
            chars = bytearray()
            while pos < len(sub) and sub[pos] > cap:
                chars.append(sub[pos])
                pos += 1
            if width and pos >= len(sub) and not chars:
                break   # the closing marker of the last word
            word = word[:marker - 1] + bytes(chars)
            words.append([word, 0])
        for spelling, offset in words:
            phones, text = record(baseforms, offset, version) if width else ("-", "")
            line = "word %s %s" % (spelling.decode("latin-1"), phones)
            if text:
                line += " " + text
            print(line)


if __name__ == "__main__":
    main()
