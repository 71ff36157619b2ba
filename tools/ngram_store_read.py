#!/usr/bin/env python3
"""Decodes a stack-decoder n-gram store and scores words after histories,
independently of the engine's code: the reference of its tests.

Usage: ngram_store_read.py INDEX DATA LAMBDAS CLASSES INCLASS BOUNDARY TRIPLES

INDEX and DATA are the store's two images, LAMBDAS the lambda table (12
bytes an entry), CLASSES the class table (int32 per word), INCLASS the
in-class table (int16), BOUNDARY the sentence-boundary token (0 for none).
TRIPLES holds one "u t w" of word numbers a line; for each the score of w
after the history (u, t) is printed, one a line, on the scale of 256 per
decade, with the default out-of-vocabulary and transparent-word scores.
"""
import math
import struct
import sys

LOG_ZERO = -32512
NO_SCORE = -32768


def iadd(a, b):
    return max(-32768, min(32767, a + b))


LOGADP = [int(math.floor(256.0 * math.log10(1.0 + 10.0 ** (-d / 256.0)) + 0.5)) for d in range(601)]


def logadd(a, b):
    if a == NO_SCORE:
        return b
    if b == NO_SCORE:
        return a
    hi, d = max(a, b), abs(a - b)
    if d >= len(LOGADP):
        return hi
    return min(32767, hi + LOGADP[d])


def prob_score(p):
    if p <= 0:
        return LOG_ZERO
    return int(256.0 * math.log10(p) - 0.5)


class Store:
    def __init__(self, index, data):
        word, size, self.unigram_at, unigram_bytes = struct.unpack_from("<iiiI", index, 0)
        self.version = -word if word < 0 else (2 if word > 0 or size != self.unigram_at else 1)
        if size and size != len(data):
            raise ValueError("data size %d, index expects %d" % (len(data), size))
        self.index, self.data = index, data
        self.tokens = unigram_bytes // 2
        if 16 + 8 * self.tokens > len(index) or self.unigram_at + 2 * self.tokens > len(data):
            raise ValueError("index or unigrams outside their images")

    def unigram(self, t):
        return struct.unpack_from("<h", self.data, self.unigram_at + 2 * t)[0]

    def successor(self, at):
        (w,) = struct.unpack_from("<I", self.data, at)
        if self.version >= 5:
            return w & 0xFFFFF, (w >> 20) - 4095
        token, score = struct.unpack_from("<Hh", self.data, at)
        return token, score

    def record(self, at):
        """An 8-byte record: (end offset in bytes, token or count, key)."""
        w0, w1 = struct.unpack_from("<II", self.data, at)
        if self.version >= 5:
            return (w0 & 0x0FFFFFFF) * 4, w1 & 0xFFFFF, ((w0 >> 28) << 12) | (w1 >> 20)
        return w0, w1 & 0xFFFF, w1 >> 16

    def block(self, t):
        """(K2, bigram list, {u: (K1, trigram list)}) or None."""
        if t < 0 or t >= self.tokens:
            return None
        offset, length = struct.unpack_from("<II", self.index, 16 + 8 * t)
        if length < 8 or offset + length > len(self.data):
            return None
        first_end, h, key2 = self.record(offset)
        if self.version < 5:
            first_end = 0
        count = length // 4 - 2 * h - 2
        if count < 0:
            return None
        bigrams = [self.successor(offset + 8 * (h + 1) + 4 * k) for k in range(count)]
        histories = {}
        previous = first_end
        for i in range(1, h + 1):
            end, u, key1 = self.record(offset + 8 * i)
            start_at = offset + length + previous
            histories[u] = (key1, [self.successor(start_at + 4 * k) for k in range((end - previous) // 4)])
            previous = end
        return key2, bigrams, histories


def choose_lambda(table, k1, k2):
    """The walk from the first entry, stopping on the end marker."""
    last = len(table) - 1
    i = 0
    while i < last and table[i][0] < k1:
        i += 1
    if i < last and table[i][0] == k1:
        while i < last and table[i][1] < k2:
            i += 1
            if i >= last or table[i][0] != k1:
                break
    return table[i]


def main(argv):
    if len(argv) != 8:
        sys.stderr.write(__doc__)
        return 2
    read = lambda name: open(name, "rb").read()
    store = Store(read(argv[1]), read(argv[2]))
    raw = read(argv[3])
    table = [list(struct.unpack_from("<HHhhhh", raw, 12 * k)) for k in range(len(raw) // 12)]
    if not (table[-1][0] >= 0xFFE0 and table[-1][1] >= 0xFFE0):
        table[-1][0] = table[-1][1] = 0xFFFF
    raw = read(argv[4])
    classes = list(struct.unpack("<%di" % (len(raw) // 4), raw))
    raw = read(argv[5])
    inclass = list(struct.unpack("<%dh" % (len(raw) // 2), raw))
    boundary = int(argv[6])
    words = sum(1 for t in range(store.tokens) if store.unigram(t) != NO_SCORE)
    word_score = prob_score(1.0 / words) if words else 0
    oov, transparent = prob_score(0.05), prob_score(0.01)

    def token(word):
        return classes[word] & 0xFFFFF if 0 <= word < len(classes) else 0

    for line in open(argv[7]):
        if not line.strip():
            continue
        u, t, w = (token(int(x)) for x in line.split())
        word = int(line.split()[2])
        bigrams, trigrams, keys = [], [], (0, 0)
        block = store.block(t)
        if boundary and t == boundary:
            if block:
                bigrams, keys = block[1], (0, block[0])
        elif block and block[1]:
            key1, trigrams = block[2].get(u, (0, []))
            bigrams, keys = block[1], (key1, block[0])
        elif block:
            keys = (block[0], block[0])
        lam = choose_lambda(table, *keys)
        if w >= store.tokens:
            d = transparent if w == 0xFFFFF else LOG_ZERO
        else:
            a = iadd(lam[3], store.unigram(w))
            for entries, weight in ((bigrams, lam[4]), (trigrams, lam[5])):
                found = [s for (c, s) in entries if c == w]
                if found and found[0] <= 0:
                    a = logadd(a, iadd(weight, found[0]))
            d = logadd(a, iadd(lam[2], word_score))
            if w < len(inclass):
                d = iadd(d, oov if w == 0 else inclass[w])
        print(d)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
