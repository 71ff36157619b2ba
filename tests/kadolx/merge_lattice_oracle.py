#!/usr/bin/env python3
"""Independent base-10 forward-backward over a merged lattice.

Reads a lattice description (stdin or the file named first) and prints the
total and the posterior of every link, a link being a word identity (its
spelling and baseform keys) over the times of an arc's two states.  Scores
are 32-bit floats: every stored value is rounded to float, sums of
probabilities are log-additions in double precision with the 300 cut-offs.

Input lines:
  apost <weight>
  state <time>                  one per state, in state order
  arc <from> <to> <score> <spelling> <baseform> <transparent 0|1>
                                in stored order (scanning from the last arc
                                to the first visits every arc entering a
                                state before any arc leaving it)
  final <state> <score>
  initial <state>
Output lines:
  total <value>
  link <spelling> <baseform> <start> <end> <posterior>   (sorted)
"""
import math
import struct
import sys

FLT_MAX = 3.4028234663852886e38


def f32(v):
    """v rounded to a 32-bit float."""
    return struct.unpack("<f", struct.pack("<f", v))[0]


def logadd(a, x):
    d = x - a
    if d > 300:
        return x
    if d <= -300:
        return a
    return f32(a + math.log10(1.0 + 10.0 ** d))


def main():
    text = open(sys.argv[1]).read() if len(sys.argv) > 1 else sys.stdin.read()
    apost = 0.5
    times, arcs, finals = [], [], []
    initial = 0
    for line in text.splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == "apost":
            apost = f32(float(f[1]))
        elif f[0] == "state":
            times.append(int(f[1]))
        elif f[0] == "arc":
            arcs.append((int(f[1]), int(f[2]), f32(float(f[3])), f[4], f[5], f[6] != "0"))
        elif f[0] == "final":
            finals.append((int(f[1]), f32(float(f[2]))))
        elif f[0] == "initial":
            initial = int(f[1])
    n = len(times)
    low = -FLT_MAX
    fw = [low] * n
    bw = [low] * n
    fw[initial] = 0.0
    for s, v in finals:
        bw[s] = v
    for a, b, score, _, _, _ in reversed(arcs):
        fw[b] = logadd(fw[b], f32(f32(apost * score) + fw[a]))
    for a, b, score, _, _, _ in arcs:
        bw[a] = logadd(bw[a], f32(f32(apost * score) + bw[b]))
    total = bw[initial]
    links = {}
    for a, b, score, spelling, baseform, transparent in arcs:
        if transparent:
            continue
        p = apost * score + f32(bw[b] + fw[a]) - total
        if p < -3:
            continue
        key = (spelling, baseform, times[a], times[b])
        links[key] = links.get(key, 0.0) + 10.0 ** p
    print("total %.9g" % total)
    for key in sorted(links):
        print("link %s %s %d %d %.9g" % (key + (links[key],)))


if __name__ == "__main__":
    main()
