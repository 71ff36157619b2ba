#!/usr/bin/env python3
"""Double-precision reference of the adaptation code's matrix algebra.

Usage: matrix_reference.py REQUESTS

REQUESTS holds whitespace-separated requests, each an operation, its sizes
and scalars, then its row-major matrices (symmetric ones are read from their
upper triangle):

  gemm TA TB m n k alpha beta A B C   alpha op(A) op(B) + beta C (m x n);
                                      op(A) is m x k, op(B) k x n, T = transposed
  symm SIDE m n alpha beta S B C      alpha S B + beta C (SIDE L, S m x m) or
                                      alpha B S + beta C (SIDE R, S n x n)
  syrk TRANS n k alpha C A            C + alpha A A^T (TRANS N, A n x k) or
                                      C + alpha A^T A (TRANS T, A k x n);
                                      upper triangle, the lower one kept
  xtsx n m alpha S X OUT              OUT + alpha X^T S X (n x n), then S X (m x n)
  inverse n A                         A^-1, then log |det A|; "singular" for a
                                      singular matrix
  inverse_sym n A                     the inverse of the symmetric A

Prints one line per request with the result's values (%.17g).  Plain
Python, no third-party modules.
"""
import math
import sys


class Tokens:
    def __init__(self, text):
        self.items = text.split()
        self.at = 0

    def more(self):
        return self.at < len(self.items)

    def word(self):
        self.at += 1
        return self.items[self.at - 1]

    def int(self):
        return int(self.word())

    def float(self):
        return float(self.word())

    def matrix(self, rows, cols):
        return [[self.float() for _ in range(cols)] for _ in range(rows)]


def transpose(a):
    return [list(col) for col in zip(*a)] if a else []


def product(a, b):
    bt = transpose(b)
    return [[sum(x * y for x, y in zip(row, col)) for col in bt] for row in a]


def symmetric(s):
    n = len(s)
    return [[s[min(i, j)][max(i, j)] for j in range(n)] for i in range(n)]


def combine(alpha, p, beta, c):
    return [[alpha * x + beta * y for x, y in zip(prow, crow)] for prow, crow in zip(p, c)]


def invert(a):
    """Gauss-Jordan with partial pivoting: (inverse, log |det|) or None."""
    n = len(a)
    m = [row[:] + [1.0 if i == j else 0.0 for j in range(n)] for i, row in enumerate(a)]
    logdet = 0.0
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(m[r][col]))
        if m[pivot][col] == 0.0:
            return None
        m[col], m[pivot] = m[pivot], m[col]
        p = m[col][col]
        logdet += math.log(abs(p))
        m[col] = [v / p for v in m[col]]
        for r in range(n):
            if r != col and m[r][col] != 0.0:
                f = m[r][col]
                m[r] = [v - f * w for v, w in zip(m[r], m[col])]
    return [row[n:] for row in m], logdet


def flat(*matrices):
    return [v for mat in matrices for row in mat for v in row]


def run(tok):
    op = tok.word()
    if op == "gemm":
        ta, tb = tok.word(), tok.word()
        m, n, k = tok.int(), tok.int(), tok.int()
        alpha, beta = tok.float(), tok.float()
        a = tok.matrix(k, m) if ta == "T" else tok.matrix(m, k)
        b = tok.matrix(n, k) if tb == "T" else tok.matrix(k, n)
        c = tok.matrix(m, n)
        a = transpose(a) if ta == "T" else a
        b = transpose(b) if tb == "T" else b
        return flat(combine(alpha, product(a, b), beta, c))
    if op == "symm":
        side = tok.word()
        m, n = tok.int(), tok.int()
        alpha, beta = tok.float(), tok.float()
        s = symmetric(tok.matrix(m, m) if side == "L" else tok.matrix(n, n))
        b = tok.matrix(m, n)
        c = tok.matrix(m, n)
        p = product(s, b) if side == "L" else product(b, s)
        return flat(combine(alpha, p, beta, c))
    if op == "syrk":
        trans = tok.word()
        n, k = tok.int(), tok.int()
        alpha = tok.float()
        c = tok.matrix(n, n)
        a = tok.matrix(n, k) if trans == "N" else transpose(tok.matrix(k, n))
        p = product(a, transpose(a))
        return flat([[c[i][j] + alpha * p[i][j] if j >= i else c[i][j] for j in range(n)]
                     for i in range(n)])
    if op == "xtsx":
        n, m = tok.int(), tok.int()
        alpha = tok.float()
        s = symmetric(tok.matrix(m, m))
        x = tok.matrix(m, n)
        out = tok.matrix(n, n)
        sx = product(s, x)
        return flat(combine(alpha, product(transpose(x), sx), 1.0, out), sx)
    if op in ("inverse", "inverse_sym"):
        n = tok.int()
        a = tok.matrix(n, n)
        result = invert(symmetric(a) if op == "inverse_sym" else a)
        if result is None:
            return None
        inverse, logdet = result
        return flat(inverse) + ([logdet] if op == "inverse" else [])
    raise SystemExit("unknown operation: " + op)


def main():
    with open(sys.argv[1], encoding="ascii") as f:
        tok = Tokens(f.read())
    while tok.more():
        values = run(tok)
        print("singular" if values is None else " ".join("%.17g" % v for v in values))


if __name__ == "__main__":
    main()
