"""The split scorer's least-squares fit in exact rational arithmetic.

The same fit as the solver's Gram route (intercept, automatic ridge of
1e-12 times the mean diagonal of the uncentred Gram matrix, intercept
included), solved without rounding from the float64 inputs, with the fitted
values clipped to [lo, hi]. Slow: for blocks of a few dozen rows, as the
reference that fits of values far from zero are held against.
"""
from fractions import Fraction

import numpy as np


def _solve(A, b):
    n = len(A)
    M = [row[:] + [b[i]] for i, row in enumerate(A)]
    for i in range(n):
        piv = max(range(i, n), key=lambda r: abs(M[r][i]))
        M[i], M[piv] = M[piv], M[i]
        for r in range(i + 1, n):
            f = M[r][i] / M[i][i]
            for c in range(i, n + 1):
                M[r][c] -= f * M[i][c]
    x = [Fraction(0)] * n
    for i in reversed(range(n)):
        x[i] = (M[i][n] - sum(M[i][c] * x[c] for c in range(i + 1, n))) / M[i][i]
    return x


def ridge_fit_sse(X, y, lo, hi, ridge_scale=1e-12):
    """(clipped SSE, betas) of the ridge-penalised fit of y on [1, X], exactly."""
    X = np.asarray(X, dtype=np.float64)
    rows = [[Fraction(1)] + [Fraction(float(v)) for v in row] for row in X]
    Y = [Fraction(float(v)) for v in y]
    k = X.shape[1] + 1
    G = [[sum(r[i] * r[j] for r in rows) for j in range(k)] for i in range(k)]
    Gy = [sum(r[i] * t for r, t in zip(rows, Y)) for i in range(k)]
    lam = Fraction(ridge_scale) * sum(G[i][i] for i in range(k)) / k
    for i in range(k):
        G[i][i] += lam
    b = _solve(G, Gy)
    lo_f = Fraction(float(lo)) if np.isfinite(lo) else None
    hi_f = Fraction(float(hi)) if np.isfinite(hi) else None
    sse = Fraction(0)
    for r, t in zip(rows, Y):
        fit = sum(a * c for a, c in zip(r, b))
        if lo_f is not None and fit < lo_f:
            fit = lo_f
        if hi_f is not None and fit > hi_f:
            fit = hi_f
        sse += (t - fit) ** 2
    return float(sse), [float(v) for v in b]
