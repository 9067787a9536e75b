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


def msleep_like(n=160, seed=3):
    """A table like the mammal-sleep data: text columns `vore` (gaps as None) and `conservation`
    (gaps as NaN), numeric columns with gaps; and its target. The tree fitted on it at depth 2
    splits first on conservation, with the missing category on the side the diagrams name."""
    rng = np.random.default_rng(seed)
    vore = rng.choice(np.array(["herbi", "carni", "omni", "insecti", None], dtype=object), size=n,
                      p=[.35, .25, .2, .1, .1])
    cons = rng.choice(np.array(["lc", "domesticated", "vu", "en", np.nan], dtype=object), size=n,
                      p=[.3, .15, .1, .1, .35])
    bodywt = np.round(np.exp(rng.normal(1, 2, n)), 2)
    brainwt = np.where(rng.random(n) < .3, np.nan, np.round(bodywt * 0.01 * np.exp(rng.normal(0, .3, n)), 4))
    rem = np.where(rng.random(n) < .2, np.nan, np.round(rng.gamma(2, 1, n), 1))
    X = pd.DataFrame({"vore": vore, "conservation": cons, "bodywt": bodywt, "brainwt": brainwt, "sleep_rem": rem})
    shift = pd.Series(vore).map({"herbi": -6, "carni": 4, "omni": -5, "insecti": 5}).fillna(-6).to_numpy()
    cshift = pd.Series(cons).map({"lc": 0, "domesticated": -3, "vu": 0, "en": 2}).fillna(-3).to_numpy()
    y = 12 + shift + cshift * (shift > 0) - 0.5 * np.log(bodywt) + np.nan_to_num(rem, nan=1.0) \
        + rng.normal(0, 1, n)
    return X, pd.Series(y, name="sleep_total")


def gap_free_table(nullable=False, n=300, seed=0):
    """Three features without a gap, the tree's root splitting on `a` (whole numbers; pandas'
    nullable Int64 when `nullable`); and its target. A gap in `a` at prediction goes down the
    root's missing-value branch, into another leaf than the training median of `a` would."""
    rng = np.random.default_rng(seed)
    a = np.rint(rng.normal(size=n) * 5)
    X = pd.DataFrame({"a": pd.array(a.astype(int), dtype="Int64") if nullable else a,
                      "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = np.where(a > 1, 2 + X.b, -1 - X.c) + 0.05 * rng.normal(size=n)
    return X, pd.Series(y, name="y")
