#!/usr/bin/env python3
"""Independent decoder of the library's typed object files, for tests.

Reads the file header and the vector or matrix body with Python's struct
module and prints, for each file named on the command line, one "key=value"
line per item:

    file=<the name as given>
    type=vector_float
    little=0
    version=1
    params=<the parameter text, as a Python repr>
    header_size=24
    count=2                      (vectors)       cols=3 / rows=2 (matrices)
    values=1 2                   (plain vectors and matrices)
    values[0]=...                (vectors of vectors: one line per inner vector)
    trailing=0                   bytes after the body

Numbers are printed with "%.9g" (floats), "%.17g" (doubles) or as integers.
Exit status 1 with a message on standard error when the file is malformed.
"""
import struct
import sys

ELEMENTS = {
    "float": ("f", 4),
    "double": ("d", 8),
    "char": ("b", 1),
    "signed_char": ("b", 1),
    "unsigned_char": ("B", 1),
    "short": ("h", 2),
    "unsigned_short": ("H", 2),
    "int": ("i", 4),
    "unsigned_int": ("I", 4),
    "long": ("i", 4),
    "unsigned_long": ("I", 4),
}


def fail(msg):
    sys.stderr.write("object_file_dump: %s\n" % msg)
    sys.exit(1)


def fmt(code, value):
    if code == "f":
        return "%.9g" % value
    if code == "d":
        return "%.17g" % value
    return "%d" % value


class Reader:
    def __init__(self, data, pos, order):
        self.data = data
        self.pos = pos
        self.order = order

    def take(self, code, n=1):
        size = struct.calcsize("<" + code) * n
        if self.pos + size > len(self.data):
            fail("file ends inside the body")
        values = struct.unpack_from(self.order + code * n, self.data, self.pos)
        self.pos += size
        return values

    def count(self):
        (n,) = self.take("i")
        if n < 1:
            fail("count below 1: %d" % n)
        return n


def cstring(data, pos):
    end = data.find(b"\0", pos)
    if end < 0:
        fail("unterminated string in header")
    return data[pos:end].decode("latin-1"), end + 1


def dump(name):
    with open(name, "rb") as f:
        data = f.read()
    print("file=%s" % name)
    if len(data) < 4 or data[0] != 0x9A:
        fail("no file header")
    if data[1:2] not in (b"0", b"1"):
        fail("bad byte-order character")
    order = "<" if data[1:2] == b"1" else ">"
    (size,) = struct.unpack_from(order + "H", data, 2)
    type_name, pos = cstring(data, 4)
    version = data[pos]
    params, pos = cstring(data, pos + 1)
    if size % 8 != 0 or pos > size or any(data[pos:size]):
        fail("bad header size or padding")
    print("type=%s" % type_name)
    print("little=%d" % (1 if order == "<" else 0))
    print("version=%d" % version)
    print("params=%r" % params)
    print("header_size=%d" % size)
    r = Reader(data, size, order)
    kind, _, element = type_name.partition("_")
    if kind == "vector" and element.startswith("vector_"):
        inner = ELEMENTS[element[len("vector_"):]][0]
        n = r.count()
        print("count=%d" % n)
        for i in range(n):
            m = r.count()
            print("values[%d]=%s" % (i, " ".join(fmt(inner, v) for v in r.take(inner, m))))
    elif kind == "vector":
        code = ELEMENTS[element][0]
        n = r.count()
        print("count=%d" % n)
        print("values=%s" % " ".join(fmt(code, v) for v in r.take(code, n)))
    elif kind == "matrix":
        code = ELEMENTS[element][0]
        cols, rows = r.take("i", 2)
        if cols < 1 or rows < 1:
            fail("bad matrix dimensions")
        print("cols=%d" % cols)
        print("rows=%d" % rows)
        print("values=%s" % " ".join(fmt(code, v) for v in r.take(code, cols * rows)))
    else:
        fail("unknown object type %s" % type_name)
    print("trailing=%d" % (len(data) - r.pos))


def main():
    if len(sys.argv) < 2:
        fail("usage: object_file_dump.py FILE...")
    for name in sys.argv[1:]:
        dump(name)


if __name__ == "__main__":
    main()
