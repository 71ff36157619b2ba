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

The fMLLR requests take a transform W of d rows of E = d + 1 values, each
row [b_j, A_j1 .. A_jd] (the offset first), the statistics G (d symmetric
E x E matrices, upper triangles read), K (d x E) and beta, and the prior
D (d E values), Y (I rows of d E values) and k (d E values):

  fmap_cost d I beta G K D Y k W      the cost
                                        F = -2 beta log |det A| + sum_j (w_j^T G_j w_j
                                            - 2 K_j^T w_j) + sum D W W - |Y vec W|^2
                                            - 2 k^T vec W,
                                      then its gradient (d E values)
  fmap_direction d I beta G K D Y k W the proposal with A^-T held at W's: the
                                      solution w of (H - Y^T Y) w = beta [0, A^-T]
                                      + K + k, H = diag(G_j + diag(D_j)) (d E values)
  stoch_steps d n iters lr mu P V X Q L
                                      the stochastic estimator's steps on one block
                                      of n frames X (n x d) with the weights Q and L
                                      (n x d), from the increment V (d x E) with the
                                      preconditioner P (d E values) and momentum mu:
                                      each iteration adds to theta = V / P the step
                                      lr g, g = P (grad of sum_s sum_i (l_si y_si -
                                      q_si y_si^2 / 2) + n log |det A_V|) + mu g_prev,
                                      y_s = V [1, x_s]; prints V after every
                                      iteration (iters d E values)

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


def fmllr_problem(tok):
    """The operands of the fMLLR requests: (d, beta, G, K, D, Y, k, W)."""
    d, basis = tok.int(), tok.int()
    e = d + 1
    beta = tok.float()
    g = [symmetric(tok.matrix(e, e)) for _ in range(d)]
    kstat = tok.matrix(d, e)
    dprior = tok.matrix(d, e)
    y = tok.matrix(basis, d * e)
    kprior = tok.matrix(d, e)
    w = tok.matrix(d, e)
    return d, beta, g, kstat, dprior, y, kprior, w


def inverse_transpose(w):
    """A^-T of the linear part of a transform, or None when A is singular."""
    result = invert([row[1:] for row in w])
    if result is None:
        return None
    return transpose(result[0]), result[1]


def fmap_cost(tok):
    d, beta, g, kstat, dprior, y, kprior, w = fmllr_problem(tok)
    inv = inverse_transpose(w)
    if inv is None:
        return None
    a_inv_t, logdet = inv
    vec = flat(w)
    yw = [sum(a * b for a, b in zip(row, vec)) for row in y]
    yty_w = [sum(y[r][i] * yw[r] for r in range(len(y))) for i in range(len(vec))]
    cost = -2.0 * beta * logdet
    grad = []
    for j in range(d):
        gw = [sum(a * b for a, b in zip(row, w[j])) for row in g[j]]
        cost += sum(a * b for a, b in zip(w[j], gw)) - 2.0 * sum(
            a * b for a, b in zip(kstat[j], w[j]))
        for i, wi in enumerate(w[j]):
            cost += dprior[j][i] * wi * wi - 2.0 * kprior[j][i] * wi
            log_term = a_inv_t[j][i - 1] if i > 0 else 0.0
            grad.append(-2.0 * beta * log_term + 2.0 * gw[i] - 2.0 * kstat[j][i] +
                        2.0 * dprior[j][i] * wi - 2.0 * yty_w[j * (d + 1) + i] -
                        2.0 * kprior[j][i])
    cost -= sum(v * v for v in yw)
    return [cost] + grad


def fmap_direction(tok):
    d, beta, g, kstat, dprior, y, kprior, w = fmllr_problem(tok)
    e = d + 1
    inv = inverse_transpose(w)
    if inv is None:
        return None
    a_inv_t = inv[0]
    n = d * e
    system = [[-sum(y[r][p] * y[r][q] for r in range(len(y))) for q in range(n)]
              for p in range(n)]
    rhs = []
    for j in range(d):
        for i in range(e):
            p = j * e + i
            for c in range(e):
                system[p][j * e + c] += g[j][i][c]
            system[p][p] += dprior[j][i]
            rhs.append(beta * (a_inv_t[j][i - 1] if i > 0 else 0.0) + kstat[j][i] +
                       kprior[j][i])
    result = invert(system)
    if result is None:
        return None
    return [sum(a * b for a, b in zip(row, rhs)) for row in result[0]]


def stoch_steps(tok):
    d, n, iters = tok.int(), tok.int(), tok.int()
    lr, mu = tok.float(), tok.float()
    e = d + 1
    p = tok.matrix(d, e)
    v = tok.matrix(d, e)
    x = tok.matrix(n, d)
    q = tok.matrix(n, d)
    l = tok.matrix(n, d)
    theta = [[v[j][i] / p[j][i] for i in range(e)] for j in range(d)]
    previous = [[0.0] * e for _ in range(d)]
    out = []
    for _ in range(iters):
        v = [[p[j][i] * theta[j][i] for i in range(e)] for j in range(d)]
        grad = [[0.0] * e for _ in range(d)]
        for s in range(n):
            ext = [1.0] + x[s]
            for j in range(d):
                ys = sum(a * b for a, b in zip(v[j], ext))
                scale = l[s][j] - q[s][j] * ys
                for i in range(e):
                    grad[j][i] += scale * ext[i]
        inv = inverse_transpose(v)
        if inv is None:
            return None
        for j in range(d):
            for c in range(d):
                grad[j][1 + c] += n * inv[0][j][c]
        for j in range(d):
            for i in range(e):
                step = p[j][i] * grad[j][i] + mu * previous[j][i]
                previous[j][i] = step
                theta[j][i] += lr * step
        out += [p[j][i] * theta[j][i] for j in range(d) for i in range(e)]
    return out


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
    if op == "fmap_cost":
        return fmap_cost(tok)
    if op == "fmap_direction":
        return fmap_direction(tok)
    if op == "stoch_steps":
        return stoch_steps(tok)
    raise SystemExit("unknown operation: " + op)


def main():
    with open(sys.argv[1], encoding="ascii") as f:
        tok = Tokens(f.read())
    while tok.more():
        values = run(tok)
        print("singular" if values is None else " ".join("%.17g" % v for v in values))


if __name__ == "__main__":
    main()
