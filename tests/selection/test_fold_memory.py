"""What a fit holds while a fold tree grows: the Dataset matrix and its
orders, not a second copy of the fold's training rows."""
import contextlib
import io
import tracemalloc

import numpy as np
import pytest

from qelta_free import QELTARegressor, _core


@pytest.mark.parametrize("cv", ["pro", "standard"])
def test_fold_growth_holds_no_copy_of_the_training_rows(cv, monkeypatch):
    rng = np.random.default_rng(5)
    # Sizes chosen so that no block of the whole data has the size of a fold block.
    n, p = 3000, 3
    X = rng.normal(size=(n, p))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.1 * rng.normal(size=n)
    X[rng.random(X.shape) < 0.05] = np.nan
    real = _core.grow_tree
    seen = []

    def watched(block, rows, *args, in_place=False, **kwargs):
        if in_place:
            m = len(rows)
            held = {t.size for t in tracemalloc.take_snapshot().traces}
            seen.append((block.shape, m, held & {m * p * 8, m * (p + 1) * 8}))
        return real(block, rows, *args, in_place=in_place, **kwargs)

    monkeypatch.setattr(_core, "grow_tree", watched)
    tracemalloc.start()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            QELTARegressor(CV=cv, depth_list=[1, 2, 3]).fit(X, y)
    finally:
        tracemalloc.stop()
    # Every fold tree grew on the Dataset matrix itself, which was all the
    # training rows' values the fit held.
    assert len(seen) == (3 if cv == "pro" else 5)
    for shape, m, copies in seen:
        assert shape == (n, p + 1) and m < n
        assert not copies
