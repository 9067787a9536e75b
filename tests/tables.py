"""Small tables that tests of several areas fit models on."""
import contextlib
import io

import numpy as np
import pandas as pd

from qelta_free import QELTARegressor


def labelled_table(n=300, seed=11, target="sales"):
    """A table as `pd.DataFrame(array)` gives it: integer column labels 0 to 4, numbers in
    columns 0, 1, 3 and 4 and a categorical column at position 2; and its target."""
    rng = np.random.default_rng(seed)
    num = rng.normal(size=(n, 4))
    grp = rng.choice(np.array(["a", "b", "c"], dtype=object), size=n)
    values = np.empty((n, 5), dtype=object)
    values[:, [0, 1, 3, 4]] = num
    values[:, 2] = grp
    X = pd.DataFrame(values).astype({0: float, 1: float, 3: float, 4: float})
    shift = pd.Series(grp).map({"a": 0.0, "b": 2.0, "c": -1.5}).to_numpy()
    y = np.where(num[:, 0] > 0, 2 * num[:, 1] + 1, -1.5 * num[:, 2]) + 0.5 * num[:, 3] + shift
    return X, pd.Series(y + rng.normal(scale=0.1, size=n), name=target)


def two_feature_tree():
    """Eight features; the tree splits on s0 and its leaves use s1 only, so
    the explainer gives the other six values of about 1e-16."""
    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.normal(size=(300, 8)), columns=[f"s{j}" for j in range(8)])
    y = np.where(X.s0 > 0, 3 * X.s1 + 2, -2 * X.s1) + 0.01 * rng.normal(size=300)
    with contextlib.redirect_stdout(io.StringIO()):
        est = QELTARegressor(max_depth=1, CV="none").fit(X, y)
    return est, X


def years_table(n=240, seed=7):
    """Cars of two model years (1999, 2008), a Unix-seconds stamp in whole days near 1.7e9 and a
    boolean: neighbours that the compact number form writes alike (2.0K, 1.7B, 1.70e+09)."""
    rng = np.random.default_rng(seed)
    year = rng.choice([1999.0, 2008.0], size=n)
    day = rng.integers(0, 60, size=n)
    X = pd.DataFrame({"year": year, "stamp": 1.7e9 + 86400.0 * day, "displ": rng.uniform(1.5, 6.5, n).round(1),
                      "manual": rng.random(n) < 0.4})
    y = 30 - 2.5 * X.displ + 1.4 * (X.year - 1999) / 9 + 0.05 * day + 0.8 * X.manual + rng.normal(scale=0.3, size=n)
    return X, pd.Series(y, name="hwy")


def years_pair(X):
    """Positions of a 1999 car and a 2008 car stamped one day later, with the other gearbox."""
    i = int(np.flatnonzero(X.year == 1999)[0])
    j = int(np.flatnonzero((X.year == 2008) & (X.stamp == X.stamp.iloc[i] + 86400)
                           & (X.manual != X.manual.iloc[i]))[0])
    return i, j
