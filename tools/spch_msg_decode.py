#!/usr/bin/env python3
"""Decodes one protocol message from a file and prints its fields.

The message is a 40-byte header (magic "Lx80", int32 total length, int32
type, 8-byte language, int32 application id, int32 connection handle,
int32 reference count, int16 return code, int16 synch flag, int32 link),
a body up to byte 116 and a data area.  Body fields that refer to items of
the data area hold the item's offset from the start of the message.  All
integers are little-endian.

Usage: spch_msg_decode.py FILE [ITEM ...]
       spch_msg_decode.py --list LIST

With --list, each line of LIST is "FILE ITEM ..."; the output of each
message follows a line "--- FILE", and the status is 1 when any failed.

Each ITEM names a body (or record) field and how to read what it refers to:

  string:OFF             int32 at OFF is the offset of a NUL-terminated string
  strings:OFF:COUNT      int32 at OFF is the offset of a table of COUNT string offsets
  ints:OFF:COUNT         ... of COUNT int32 values
  shorts:OFF:COUNT       ... of COUNT int16 values
  bytes:OFF:COUNT        ... of COUNT raw bytes (printed in hex)
  words:OFF:COUNT        ... of COUNT 24-byte word records
  vocwords:OFF:COUNT     ... of COUNT 12-byte vocabulary-word records
  eventwords:OFF:COUNT   ... of COUNT 36-byte event-word records
  annots:OFF:COUNT       ... of COUNT 8-byte annotation records
  word@POS               a 24-byte word record that lies at byte POS itself
  inline:OFF:SIZE        a NUL-terminated text kept in the body itself, in
                         the SIZE bytes from OFF

Output: one "name=value" line per field; texts are printed with bytes
outside 0x20-0x7e as \\xNN.  Any reference outside [116, length), a table
that is not on a 4-byte boundary or does not fit, or a string without its
NUL before the length, prints "error=..." and exits with status 1.
"""

import struct
import sys

DATA_START = 116


class Bad(Exception):
    pass


def text(raw):
    out = []
    for b in raw:
        if 0x20 <= b <= 0x7E and b != 0x5C:
            out.append(chr(b))
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


class Message:
    def __init__(self, data):
        if len(data) < DATA_START:
            raise Bad("message shorter than 116 bytes")
        if data[0:4] != b"Lx80":
            raise Bad("magic is not Lx80")
        self.length = struct.unpack_from("<i", data, 4)[0]
        if self.length != len(data):
            raise Bad("length field %d differs from the %d bytes" % (self.length, len(data)))
        self.data = data

    def i32(self, pos):
        return struct.unpack_from("<i", self.data, pos)[0]

    def u32(self, pos):
        return struct.unpack_from("<I", self.data, pos)[0]

    def i16(self, pos):
        return struct.unpack_from("<h", self.data, pos)[0]

    def ref_at(self, pos):
        ref = self.i32(pos)
        if ref < DATA_START or ref >= self.length:
            raise Bad("reference %d at byte %d outside [116, %d)" % (ref, pos, self.length))
        return ref

    def string(self, ref):
        if ref < DATA_START or ref >= self.length:
            raise Bad("string reference %d outside [116, %d)" % (ref, self.length))
        end = self.data.find(b"\0", ref)
        if end < 0:
            raise Bad("string at %d has no NUL before the length" % ref)
        return self.data[ref:end]

    def table(self, pos, count, size):
        ref = self.ref_at(pos)
        if ref % 4:
            raise Bad("table at %d is not on a 4-byte boundary" % ref)
        if ref + count * size > self.length:
            raise Bad("table at %d of %d x %d bytes does not fit" % (ref, count, size))
        return ref

    def header(self):
        language = self.data[12:20].split(b"\0", 1)[0]
        return [
            ("magic", "Lx80"),
            ("length", self.length),
            ("type", self.i32(8)),
            ("language", text(language)),
            ("appid", self.i32(20)),
            ("handle", self.i32(24)),
            ("refcount", self.i32(28)),
            ("rc", self.i16(32)),
            ("synch", self.i16(34)),
            ("link", self.i32(36)),
        ]

    def word(self, name, pos):
        return [
            (name + ".tag", self.i32(pos)),
            (name + ".value", self.i32(pos + 4)),
            (name + ".score", self.i16(pos + 8)),
            (name + ".spelling_size", self.i16(pos + 10)),
            (name + ".spelling", text(self.string(self.i32(pos + 12)))),
            (name + ".text_size", self.i16(pos + 16)),
            (name + ".text", text(self.string(self.i32(pos + 20)))),
        ]


def decode(message, item):
    out = []
    if "@" in item:
        kind, pos = item.split("@")
        pos = int(pos)
        if kind != "word" or pos < 40 or pos + 24 > message.length:
            raise Bad("bad record item %s" % item)
        return message.word("word@%d" % pos, pos)
    parts = item.split(":")
    kind, pos = parts[0], int(parts[1])
    if pos < 40 or pos + 4 > DATA_START:
        raise Bad("field %d is not in the body" % pos)
    if kind == "string":
        return [("string:%d" % pos, text(message.string(message.ref_at(pos))))]
    count = int(parts[2])
    if kind == "inline":
        if pos + count > DATA_START:
            raise Bad("inline text at %d of %d bytes leaves the body" % (pos, count))
        field = message.data[pos:pos + count]
        end = field.find(b"\0")
        if end < 0:
            raise Bad("inline text at %d has no NUL in its %d bytes" % (pos, count))
        return [("inline:%d" % pos, text(field[:end]))]
    label = "%s:%d" % (kind, pos)
    if kind == "strings":
        ref = message.table(pos, count, 4)
        for i in range(count):
            out.append(("%s[%d]" % (label, i), text(message.string(message.i32(ref + 4 * i)))))
    elif kind == "ints":
        ref = message.table(pos, count, 4)
        out.append((label, " ".join(str(message.i32(ref + 4 * i)) for i in range(count))))
    elif kind == "shorts":
        ref = message.table(pos, count, 2)
        out.append((label, " ".join(str(message.i16(ref + 2 * i)) for i in range(count))))
    elif kind == "bytes":
        ref = message.ref_at(pos)
        if ref + count > message.length:
            raise Bad("bytes at %d do not fit" % ref)
        out.append((label, message.data[ref:ref + count].hex().upper()))
    elif kind == "words":
        ref = message.table(pos, count, 24)
        for i in range(count):
            out += message.word("%s[%d]" % (label, i), ref + 24 * i)
    elif kind == "vocwords":
        ref = message.table(pos, count, 12)
        for i in range(count):
            at = ref + 12 * i
            name = "%s[%d]" % (label, i)
            out.append((name + ".flags", message.i32(at)))
            out.append((name + ".attribute", message.i16(at + 4)))
            out.append((name + ".zero", message.i16(at + 6)))
            out.append((name + ".spelling", text(message.string(message.i32(at + 8)))))
    elif kind == "eventwords":
        ref = message.table(pos, count, 36)
        for i in range(count):
            at = ref + 36 * i
            name = "%s[%d]" % (label, i)
            out.append((name + ".tag", message.i32(at)))
            out.append((name + ".value", message.i32(at + 4)))
            out.append((name + ".score", message.i16(at + 8)))
            out.append((name + ".start", message.u32(at + 12)))
            out.append((name + ".end", message.u32(at + 16)))
            out.append((name + ".vocab", text(message.string(message.i32(at + 20)))))
            out.append((name + ".spelling", text(message.string(message.i32(at + 24)))))
            out.append((name + ".annotation", message.i32(at + 28)))
            out.append((name + ".soundslike", text(message.string(message.i32(at + 32)))))
    elif kind == "annots":
        ref = message.table(pos, count, 8)
        for i in range(count):
            at = ref + 8 * i
            out.append(("%s[%d]" % (label, i), "%d %d" % (message.i32(at), message.i32(at + 4))))
    else:
        raise Bad("unknown item kind %s" % kind)
    return out


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    if argv[1] == "--list" and len(argv) == 3:
        status = 0
        with open(argv[2]) as f:
            for line in f:
                words = line.split()
                if not words:
                    continue
                print("--- %s" % words[0])
                status |= decode_file(words[0], words[1:])
        return status
    return decode_file(argv[1], argv[2:])


def decode_file(path, items):
    with open(path, "rb") as f:
        data = f.read()
    try:
        message = Message(data)
        lines = message.header()
        for item in items:
            lines += decode(message, item)
    except (Bad, struct.error, ValueError, IndexError) as e:
        print("error=%s" % e)
        return 1
    for name, value in lines:
        print("%s=%s" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
