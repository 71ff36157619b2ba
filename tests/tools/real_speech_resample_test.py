#!/usr/bin/env python3
"""real_speech_resample, the program: a recording list becomes 16 kHz mono
WAV files 1/1.1 as long and the list again with their paths (the other
fields kept); files in pairs; an ID that is no plain file name, a bad
speed and a broken command line are refused.  Skipped (77) when the build
has no such program."""
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

SKIP = 77


def write_tone(path, seconds, hz=1000.0, rate=16000):
    n = int(seconds * rate)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(n)))
    return n


def frames_of(path):
    with wave.open(path, "rb") as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 16000), path
        return w.getnframes()


def main():
    program = os.path.join(sys.argv[1], "real_speech_resample")
    if not os.path.exists(program):
        print("real_speech_resample_test: skipped: this build has no real_speech_resample")
        return SKIP
    failures = []

    def run(*args):
        return subprocess.run([program] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)

    with tempfile.TemporaryDirectory() as root:
        a = os.path.join(root, "a.wav")
        b = os.path.join(root, "b.wav")
        na = write_tone(a, 1.0)
        nb = write_tone(b, 0.37, 300.0)
        listing = os.path.join(root, "set.list")
        with open(listing, "w") as f:
            f.write("first\t%s\tone two\textra\n\nsecond\t%s\n" % (a, b))
        out = os.path.join(root, "out")
        os.makedirs(out)
        r = run("--list", listing, "--out", out)
        if r.returncode != 0:
            failures.append("list: status %d: %s" % (r.returncode, r.stderr))
        else:
            with open(os.path.join(out, "set.list")) as f:
                rows = [line.rstrip("\n").split("\t") for line in f]
            want = [["first", os.path.join(out, "first.wav"), "one two", "extra"],
                    ["second", os.path.join(out, "second.wav")]]
            if rows != want:
                failures.append("list: rewritten as %s" % rows)
            for (uid, n) in (("first", na), ("second", nb)):
                got = frames_of(os.path.join(out, uid + ".wav"))
                if abs(got - n / 1.1) > 1:
                    failures.append("%s: %d samples from %d, not %d / 1.1" % (uid, got, n, n))
        # Pairs, at another speed.
        c = os.path.join(root, "c.wav")
        r = run("--speed", "0.8", a, c)
        if r.returncode != 0 or abs(frames_of(c) - na / 0.8) > 1:
            failures.append("pair at 0.8: status %d: %s" % (r.returncode, r.stderr))
        # Refused.
        escape = os.path.join(root, "escape.list")
        with open(escape, "w") as f:
            f.write("../climbed\t%s\n" % a)
        refused = [
            ("an ID climbing out", ("--list", escape, "--out", out), 1),
            ("no such recording", (os.path.join(root, "none.wav"), c), 1),
            ("speed 5", ("--speed", "5", a, c), 2),
            ("speed text", ("--speed", "fast", a, c), 2),
            ("an odd file count", (a,), 2),
            ("a list without a folder", ("--list", listing), 2),
            ("an unknown option", ("--rate", "1", a, c), 2),
        ]
        for name, args, status in refused:
            r = run(*args)
            if r.returncode != status:
                failures.append("%s: status %d, not %d" % (name, r.returncode, status))
        if os.path.exists(os.path.join(root, "climbed.wav")):
            failures.append("a file was written outside the output folder")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
