#!/usr/bin/env python3
"""Independent reader of the server's saved-audio files.

    saved_audio_read.py FILE [--samples OUT] [FILE [--samples OUT]]...

Reads each file in turn and prints "file FILE", then its fields.  A WAV file
is read as the server writes it (mu-law, format tag 7, or IMA ADPCM, format
tag 17; chunks back to back, the data chunk not padded), one line per field:

    riff_size, format_tag, channels, rate, bytes_per_second, block_align,
    bits, extra (the value after the extra size, when there is one),
    fact (the "fact" count, when there is one), data_size, data_offset,
    tail_offset, file_size, cue_size, cues (the count), one
    "cue <id> <position> <sample offset>" line per point, list_size,
    list_type, one "label <cue id> <text>" line per label

With a raw linear file ("PCM8    " first) it prints raw_tag and raw_count
(the big-endian count).  With --samples the stored data is decoded to
16-bit little-endian samples in OUT: mu-law through the standard library's
table (g711_decode.py), IMA ADPCM block by block: a block begins with the
first sample and the step index (16-bit little-endian each; an index above
88 restarts from index 0 and predictor 0), then two codes a byte, the low
nibble first.  Exits with 1 on a file that does not follow the layout.
"""
import struct
import sys

import g711_decode

STEP = [
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45,
    50, 55, 60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230,
    253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963,
    1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327,
    3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442,
    11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794,
    32767,
]
INDEX_MOVE = [-1, -1, -1, -1, 2, 4, 6, 8]


class Malformed(Exception):
    pass


def adpcm_decode(data, block_align):
    """The samples of whole IMA ADPCM blocks of block_align bytes."""
    out = []
    for at in range(0, len(data) - block_align + 1, block_align):
        block = data[at:at + block_align]
        first, index = struct.unpack_from("<hH", block, 0)
        out.append(first)
        predictor = first
        if index > 88:
            index, predictor = 0, 0
        for byte in block[4:]:
            for code in (byte & 0x0F, byte >> 4):
                step = STEP[index]
                difference = step >> 3
                if code & 4:
                    difference += step
                if code & 2:
                    difference += step >> 1
                if code & 1:
                    difference += step >> 2
                predictor += -difference if code & 8 else difference
                predictor = max(-32768, min(32767, predictor))
                out.append(predictor)
                index = max(0, min(88, index + INDEX_MOVE[code & 7]))
    return out


def read_wave(raw, lines):
    if len(raw) < 12 or raw[0:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise Malformed("not a RIFF WAVE file")
    lines.append(("riff_size", struct.unpack_from("<I", raw, 4)[0]))
    at = 12
    fmt = None
    data = None
    while at + 8 <= len(raw):
        cid = raw[at:at + 4]
        size = struct.unpack_from("<I", raw, at + 4)[0]
        body_at = at + 8
        # A chunk holds what its size says, and its fields lie inside it.
        if body_at + size > len(raw):
            raise Malformed("chunk %r past the end" % cid)
        if cid == b"cue ":
            # The size counts the count field and the points.
            count = struct.unpack_from("<I", raw, body_at)[0] if size >= 4 else 0
            if size < 4 or 4 + 24 * count > size:
                raise Malformed("cue points past their chunk")
            lines.append(("cue_size", size))
            lines.append(("cues", count))
            for i in range(count):
                ident, position, chunk, _, _, offset = struct.unpack_from(
                    "<II4sIII", raw, body_at + 4 + 24 * i)
                if chunk != b"data":
                    raise Malformed("cue point not in the data chunk")
                lines.append(("cue", "%d %d %d" % (ident, position, offset)))
        elif cid == b"LIST":
            if size < 4:
                raise Malformed("LIST chunk without its type")
            lines.append(("list_size", size))
            lines.append(("list_type", raw[body_at:body_at + 4].decode("latin-1")))
            label_at = body_at + 4
            while label_at + 8 <= body_at + size:
                lid, lsize = struct.unpack_from("<4sI", raw, label_at)
                if lid != b"labl" or lsize < 4 or label_at + 8 + lsize > body_at + size:
                    raise Malformed("bad label")
                cue = struct.unpack_from("<I", raw, label_at + 8)[0]
                text = raw[label_at + 12:label_at + 8 + lsize].split(b"\0")[0]
                lines.append(("label", "%d %s" % (cue, text.decode("latin-1"))))
                label_at += 8 + lsize
        elif cid == b"fmt ":
            if size < 16:
                raise Malformed("fmt chunk of %d bytes" % size)
            (tag, channels, rate, per_second, align,
             bits) = struct.unpack_from("<HHIIHH", raw, body_at)
            fmt = (tag, align)
            lines += [("format_tag", tag), ("channels", channels), ("rate", rate),
                      ("bytes_per_second", per_second), ("block_align", align),
                      ("bits", bits)]
            if size >= 20:
                lines.append(("extra", struct.unpack_from("<H", raw, body_at + 18)[0]))
        elif cid == b"fact":
            if size < 4:
                raise Malformed("fact chunk of %d bytes" % size)
            lines.append(("fact", struct.unpack_from("<I", raw, body_at)[0]))
        elif cid == b"data":
            data = raw[body_at:body_at + size]
            lines += [("data_size", size), ("data_offset", body_at),
                      ("tail_offset", body_at + size)]
        at = body_at + size
    if fmt is None or data is None:
        raise Malformed("no fmt or data chunk")
    lines.append(("file_size", len(raw)))
    return fmt, data


def read_file(path, samples_out):
    """Prints the fields of one file; writes its samples when asked."""
    with open(path, "rb") as f:
        raw = f.read()
    lines = []
    if raw[:8] == b"PCM8    ":
        if len(raw) < 16:
            raise Malformed("short raw header")
        lines += [("raw_tag", raw[:8].decode("latin-1").rstrip()),
                  ("raw_count", struct.unpack_from(">I", raw, 8)[0]),
                  ("file_size", len(raw))]
        samples = list(struct.unpack_from("=%dh" % ((len(raw) - 16) // 2), raw, 16))
    else:
        (tag, align), data = read_wave(raw, lines)
        if tag == 7:
            table = g711_decode.mulaw_values()
            samples = [table[b] for b in data]
        elif tag == 17:
            if align < 4:
                raise Malformed("ADPCM blocks of %d bytes, less than their header" % align)
            samples = adpcm_decode(data, align)
        else:
            raise Malformed("format tag %d" % tag)
    print("file", path)
    for key, value in lines:
        print(key, value)
    if samples_out:
        with open(samples_out, "wb") as f:
            f.write(struct.pack("<%dh" % len(samples), *samples))


def main():
    args = sys.argv[1:]
    files = []
    while args:
        if args[0] == "--samples":
            if not files or files[-1][1] or len(args) < 2:
                files = []
                break
            files[-1][1] = args[1]
            args = args[2:]
        else:
            files.append([args[0], None])
            args = args[1:]
    if not files:
        sys.exit("usage: saved_audio_read.py FILE [--samples OUT] [FILE [--samples OUT]]...")
    for path, samples_out in files:
        try:
            read_file(path, samples_out)
        except (Malformed, struct.error) as e:
            print("malformed: %s: %s" % (path, e), file=sys.stderr)
            sys.exit(1)


if __name__ == "__main__":
    main()
