"""Small synthetic data and a quiet call for the importance tests."""
import contextlib
import io

import numpy as np
import pandas as pd


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


def make_data(n=400, p=5, seed=0, missing=0.0, cat=False):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, 1] = 0.8 * X[:, 0] + 0.6 * X[:, 1]
    y = np.where(X[:, 0] > 0, 2.0 * X[:, 2], -X[:, min(3, p - 1)]) + rng.normal(0, 0.1, n)
    df = pd.DataFrame(X, columns=[f"f{j}" for j in range(p)])
    if cat:
        df["c"] = rng.choice(np.array(["a", "b", "c"], dtype=object), size=n)
        y = y + df["c"].map({"a": -1.0, "b": 0.0, "c": 1.5}).to_numpy()
    if missing:
        for j in range(p):
            df.loc[rng.random(n) < missing, f"f{j}"] = np.nan
    return df, pd.Series(y, name="y")
