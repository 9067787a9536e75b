import numpy as np
import pandas as pd

from qelta_free.explain.compare import run_compare
from qelta_free.explain.compare.context import CompareContext


class Lines:
    """Collects what a comparison prints, as ``print`` would write it."""

    def __init__(self):
        self.parts = []

    def __call__(self, text="", end="\n"):
        self.parts.append(text + end)

    @property
    def text(self):
        return "".join(self.parts)

    @property
    def lines(self):
        return self.text.split("\n")


def report(est, x1, x2, mode="report", **kwargs):
    out = Lines()
    result = run_compare(est, x1, x2, mode=mode, out=out, **kwargs)
    assert result is None
    return out.lines


def context(est, mode="report", prop_explained=1.0, filename=None, rnd=2, **fields):
    out = Lines()
    ctx = CompareContext(est=est, mode=mode, prop_explained=prop_explained, filename=filename, rnd=rnd, out=out)
    for name, value in fields.items():
        setattr(ctx, name, value)
    return ctx, out


X1 = np.array([0.2, 0.8, 0.3, 0.5])   # leaf 2: 1 + 1.6 - 0.3 = 2.3
X2 = np.array([0.4, 0.3, 0.6, 0.1])   # leaf 2: 1 + 0.6 - 0.6 = 1.0
X3 = np.array([0.9, 0.1, 0.1, 0.1])   # leaf 3: 1.2


def piecewise(n=300, p=5, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({f"x{i}": rng.normal(size=n).round(3) for i in range(p)})
    y = np.where(X.x0 > 0, 2 * X.x1 + 1, -X.x2) + 0.1 * rng.normal(size=n)
    return X, pd.Series(y, name="y")
