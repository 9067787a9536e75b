import numpy as np
import pytest
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler

from qelta_free import _core

from leaf_helpers import make_est

SK = {
    "robs": lambda: RobustScaler(),
    "stds": lambda: StandardScaler(),
    "minmaxs": lambda: MinMaxScaler(feature_range=(-1, 1)),
}
ATTRS = {
    "robs": ["center_", "scale_"],
    "stds": ["mean_", "var_", "scale_"],
    "minmaxs": ["data_min_", "data_max_", "data_range_", "scale_", "min_"],
}


def _blocks(rng):
    n = 37
    X = np.column_stack([
        rng.normal(3, 2, n),
        np.round(rng.normal(0, 1, n), 1),    # ties
        np.full(n, 0.1),                      # constant, not exact in binary
        np.r_[np.zeros(n - 3), [1.0, 2.0, 5.0]],  # zero IQR, nonzero range
        rng.exponential(1e6, n),
        rng.normal(1e8, 1e-3, n),             # large mean, tiny spread
    ])
    return {"mixed": X, "even": X[:36], "one row": X[:1], "two rows": X[:2]}


@pytest.mark.parametrize("scaling", ["robs", "stds", "minmaxs"])
def test_statistics_and_transform_match_sklearn(scaling, rng):
    est = make_est(scaling=scaling)
    for name, X in _blocks(rng).items():
        mine = est._scale_X(X)
        theirs = SK[scaling]().fit(X)
        assert type(mine) is type(theirs)
        for attr in ATTRS[scaling]:
            np.testing.assert_allclose(getattr(mine, attr), getattr(theirs, attr), rtol=1e-13, atol=0,
                                       err_msg=f"{name}: {attr}")
        np.testing.assert_allclose(mine.transform(X), theirs.transform(X), rtol=1e-12, atol=1e-12)
        # The scaler a node keeps transforms exactly as the core did.
        stats = _core.leaf_scaler_fit(scaling, X)
        np.testing.assert_array_equal(_core.leaf_scaler_transform(stats, X), mine.transform(X))


def test_zero_scales_become_one(rng):
    X = _blocks(rng)["mixed"]
    assert make_est(scaling="robs")._scale_X(X).scale_[[2, 3]].tolist() == [1.0, 1.0]
    assert make_est(scaling="stds")._scale_X(X).scale_[2] == 1.0
    mm = make_est(scaling="minmaxs")._scale_X(X)
    assert mm.data_range_[2] == 0 and mm.scale_[2] == 2.0


def test_none_and_bad_option():
    est = make_est(scaling="none")
    assert est._scale_X("not even an array") is None
    for bad in ["RobS", "stds ", "standard"]:
        est.scaling = bad
        with pytest.raises(ValueError, match=r"^scaling must be one of \{'RobS', 'StdS', 'MinMaxS', 'none'\}$"):
            est._scale_X(np.ones((3, 2)))
    assert make_est(scaling="MinMaxS").scaling == "minmaxs"


@pytest.mark.parametrize("scaling", ["robs", "stds", "minmaxs"])
@pytest.mark.parametrize("subset", [None, [0, 2]])
def test_unscaled_model_reproduces_scaled_model(scaling, subset, rng):
    est = make_est(scaling=scaling)
    X = rng.normal(5, 3, (40, 3)) * [1, 100, 0.01]
    sc = est._scale_X(X)
    cols = list(range(3)) if subset is None else subset
    b = rng.normal(size=len(cols))
    orig = est._unscale_betas(0.7, b, len(cols), sc, subset)
    rows = rng.normal(5, 30, (25, 3))  # well outside the fitted range too
    scaled_model = 0.7 + sc.transform(rows)[:, cols] @ b
    np.testing.assert_allclose(orig[0] + rows[:, cols] @ orig[1:], scaled_model, rtol=1e-10, atol=1e-10)


def test_unscale_subset_never_reads_other_columns():
    est = make_est(scaling="robs")
    sc = RobustScaler()
    sc.center_ = np.array([1.0, np.nan, 3.0])
    sc.scale_ = np.array([2.0, np.nan, 4.0])
    out = est._unscale_betas(1.0, [2.0, 8.0], 2, sc, np.array([0, 2]))
    np.testing.assert_allclose(out, [1 - 1 * 1 - 3 * 2, 1, 2])


def test_minmax_worked_example():
    # A column on [2, 6] scaled onto [-1, 1] with coefficient b: slope 2b / 4,
    # intercept moved by -b - 2b * 2 / 4.
    est = make_est(scaling="minmaxs")
    sc = est._scale_X(np.array([[2.0], [3.0], [6.0]]))
    out = est._unscale_betas(10.0, [3.0], 1, sc)
    np.testing.assert_allclose(out, [10 - 3 - 3.0, 1.5])


def test_minmax_constant_column_gets_zero_coefficient():
    est = make_est(scaling="minmaxs")
    X = np.array([[1.0, 4.0], [2.0, 4.0], [3.0, 4.0]])
    sc = est._scale_X(X)
    out = est._unscale_betas(1.0, [2.0, 5.0], 2, sc)
    assert np.all(np.isfinite(out)) and out[2] == 0
    np.testing.assert_allclose(out[0] + X @ out[1:], 1.0 + sc.transform(X) @ [2.0, 5.0])


def test_unscale_without_scaler_copies():
    est = make_est(scaling="robs")
    out = est._unscale_betas(2, np.array([1.0, -1.0]), 2, None)
    assert out.dtype == np.float64 and out.tolist() == [2.0, 1.0, -1.0]


@pytest.mark.parametrize("scaling", ["robs", "stds", "minmaxs"])
def test_missing_values_are_skipped_like_sklearn(scaling, rng):
    X = rng.normal(size=(30, 3))
    X[[1, 5, 9], 0] = np.nan
    X[0, 2] = np.nan
    mine = make_est(scaling=scaling)._scale_X(X)
    theirs = SK[scaling]().fit(X)
    for attr in ATTRS[scaling]:
        np.testing.assert_allclose(getattr(mine, attr), getattr(theirs, attr), rtol=1e-13, err_msg=attr)


def _robust_oracle(X):
    """Median and interquartile range of every column by numpy's own sort-based
    statistics, missing values skipped, a zero range counted as 1."""
    centre = np.nanmedian(X, axis=0)
    iqr = np.nanquantile(X, 0.75, axis=0) - np.nanquantile(X, 0.25, axis=0)
    return centre, np.where(iqr < 10 * np.finfo(float).eps, 1.0, iqr)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 101, 20_001])
@pytest.mark.parametrize("threads", [1, 3])
def test_robust_statistics_equal_numpy_sorted_ones_exactly(n, threads, rng):
    from threadpoolctl import threadpool_limits

    X = np.column_stack([
        rng.normal(size=n),
        np.round(rng.normal(size=n), 1),        # many ties
        rng.integers(0, 3, n).astype(float),    # a few distinct values
        np.where(rng.random(n) < 0.3, np.nan, rng.exponential(size=n)),
        np.sort(rng.normal(size=n))[::-1],      # descending
        np.sort(rng.normal(size=n)),            # ascending
    ] * 2)  # twelve columns: large blocks share the columns out among threads
    with threadpool_limits(threads, user_api="openmp"):
        stats = _core.leaf_scaler_fit("robs", X)
    centre, scale = _robust_oracle(X)
    np.testing.assert_array_equal(stats["center"], centre)
    np.testing.assert_array_equal(stats["scale"], scale)


def _awkward_columns(rng, n):
    """Columns whose order statistics are hard to find without a sort: heavy
    tails, long runs of ties, ranges at the ends of the doubles."""
    tail = rng.random(n) < 0.01
    return {
        "cauchy": rng.standard_cauchy(n),
        "binary": rng.integers(0, 2, n).astype(float),
        "half constant": np.r_[rng.normal(size=n - n // 2), np.full(n // 2, 0.3)],
        "wide range": np.where(tail, 1e308, -1e308 * rng.random(n)),
        "infinite": np.where(tail, np.inf, rng.normal(size=n)),
        "subnormal": rng.normal(size=n) * 1e-310,
        "lognormal": rng.lognormal(0, 6, n),
        "one missing": np.r_[np.nan, rng.normal(size=n - 1)],
    }


@pytest.mark.parametrize("n", [511, 512, 513, 4096, 20_001])
def test_robust_statistics_of_awkward_columns_equal_numpy_ones(n, rng):
    cols = _awkward_columns(rng, n)
    X = np.column_stack(list(cols.values()))
    stats = _core.leaf_scaler_fit("robs", X)
    with np.errstate(invalid="ignore", over="ignore"):
        centre, scale = _robust_oracle(X)
    for j, name in enumerate(cols):
        assert stats["center"][j] == centre[j], name
        assert stats["scale"][j] == scale[j], name


@pytest.mark.parametrize("scaling", ["robs", "stds", "minmaxs"])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("owned", [False, True])
def test_transform_owned_equals_the_scaler_transform(scaling, order, owned, rng):
    from qelta_free.tree.leaf import transform_owned

    X = np.asarray(_blocks(rng)["mixed"], order=order)
    sc = make_est(scaling=scaling)._scale_X(X)
    expected = sc.transform(X)
    given = X.copy(order="K")
    got = transform_owned(sc, given, owned)
    np.testing.assert_array_equal(got, expected)
    assert (got.flags.c_contiguous, got.flags.f_contiguous) == (expected.flags.c_contiguous,
                                                                 expected.flags.f_contiguous)
    # Scaled in place only when the caller gave the block away.
    assert (got is given) is owned
    if not owned:
        np.testing.assert_array_equal(given, X)


@pytest.mark.parametrize("scaler", [RobustScaler(with_centering=False), StandardScaler(with_mean=False),
                                    MinMaxScaler(feature_range=(-1, 1), clip=True)])
def test_transform_owned_leaves_other_scalers_to_their_transform(scaler, rng):
    from qelta_free.tree.leaf import transform_owned

    X = _blocks(rng)["mixed"]
    scaler.fit(X[:20])
    given = X.copy()
    got = transform_owned(scaler, given, True)
    np.testing.assert_array_equal(got, scaler.transform(X))
    np.testing.assert_array_equal(given, X)
