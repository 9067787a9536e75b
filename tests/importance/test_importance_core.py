"""The estimator's own batch predictor runs the perturbed predictions in the core:
the same numbers as the generic numpy path, whatever the thread count."""
import warnings

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from importance_helpers import make_data

from qelta_free import FeatureImportance, QELTARegressor, _core
from qelta_free.importance import perturb


def _tables(est):
    X = np.asarray(est._get_X_encoded()[0], dtype=np.float64)
    return pd.DataFrame(X, columns=list(est.colnamesX))


def _run(predict_fn, X_df, perm, kind, threads):
    with threadpool_limits(limits=threads, user_api="openmp"):
        fi = FeatureImportance().fit(predict_fn, X_df, None, perm_optimal=perm)
        if kind == "direct":
            s = fi.direct_importance()
        elif kind == "systemic":
            s = fi.systemic_importance(tau=0.2)
        else:
            s = fi.systemic_importance(corr_quantile=0.5)
    return s, fi.local_importance_matrix, fi.colors_toPlot


def test_own_predictor_is_recognised(fitted):
    est = fitted[0]
    assert perturb.own_predictor(est._predict2) is est
    assert perturb.own_predictor(lambda M: est._predict2(M)) is None

    class Custom(QELTARegressor):
        def _predict2(self, X, truncation=True):
            return super()._predict2(X, truncation) + 1.0

    other = Custom()
    other.__dict__.update(est.__dict__)
    assert perturb.own_predictor(other._predict2) is None


@pytest.mark.parametrize("perm", [True, False])
@pytest.mark.parametrize("kind", ["direct", "systemic", "systemic_derived"])
@pytest.mark.parametrize("model", ["fitted", "fitted_na_cat", "fitted_global_clip"])
def test_core_equals_generic_path_and_thread_counts(request, model, kind, perm):
    est = request.getfixturevalue(model)[0]
    X_df = _tables(est)
    ref = _run(lambda M: est._predict2(M), X_df, perm, kind, 1)
    for threads in (1, 3):
        got = _run(est._predict2, X_df, perm, kind, threads)
        for a, b in zip(got, ref):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind", ["direct", "systemic_derived"])
@pytest.mark.parametrize("n", [1, 7, 130, 3001])
def test_core_equals_generic_path_on_new_rows_of_any_length(fitted_global_clip, kind, n):
    # Rows in many blocks (and very few): the blocks cover whole pieces of the
    # pairwise sums, so every block count gives numpy's sums.
    est = fitted_global_clip[0]
    X, _ = make_data(n=n, seed=11, missing=0.03)
    X_df = pd.DataFrame(X.to_numpy(), columns=list(est.colnamesX))
    ref = _run(lambda M: est._predict2(M), X_df, True, kind, 1)
    for threads in (1, 3):
        for a, b in zip(_run(est._predict2, X_df, True, kind, threads), ref):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 127, 128, 129, 136, 255, 1000, 8193, 100_003])
def test_core_sum_is_numpys(n):
    rng = np.random.default_rng(n)
    a = rng.normal(size=n) * 10.0 ** rng.integers(-8, 8, n)
    a[rng.random(n) < 0.1] = -0.0
    col = np.asfortranarray(np.column_stack([a, a]))[:, 1]
    assert _core.numpy_sum(a) == np.sum(col) and np.signbit(_core.numpy_sum(a)) == np.signbit(np.sum(col))
    assert _core.numpy_sum(-np.abs(a) * 0.0) == np.sum(-np.abs(a) * 0.0)


def test_core_result_is_not_trivial(fitted_na_cat):
    est = fitted_na_cat[0]
    s, local, colors = _run(est._predict2, _tables(est), True, "systemic", 2)
    assert s.sum() == pytest.approx(1) and (s > 0).sum() >= 3
    # A row whose permuted value is missing before or after gets no direction.
    assert np.isnan(local).any(axis=0).sum() <= 5


def test_known_sort_order_gives_the_same_scores(fitted_na_cat):
    est = fitted_na_cat[0]
    X = np.array(_tables(est).to_numpy(), order="F")
    X[0, 1] = np.inf
    base = est._predict2(X)
    args = (X, X, list(range(X.shape[1])), None, False, None, None, None, 0.0, False, base, False)
    ref = est._predict2_permuted(*args)
    good = np.asfortranarray(np.column_stack([np.argsort(X[:, j], kind="stable") for j in range(X.shape[1])]))
    # A stale order (here: the roll of every column) is checked and not used.
    stale = np.asfortranarray(np.column_stack([np.roll(good[:, j], 1) for j in range(X.shape[1])]))
    for order in (good, stale, _core_order(X)):
        for a, b in zip(est._predict2_permuted(*args, sorted_order=order), ref):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("layout", ["C", "strided"])
def test_core_reads_any_table_layout_alike(fitted_na_cat, layout):
    est = fitted_na_cat[0]
    X = np.array(_tables(est).to_numpy(), order="F")
    base = est._predict2(X)
    args = (list(range(X.shape[1])), None, False, None, None, None, 0.0, False, base, True)
    ref = est._predict2_permuted(X, X, *args)
    other = np.ascontiguousarray(X) if layout == "C" else np.repeat(X, 2, axis=1)[:, ::2]
    for a, b in zip(est._predict2_permuted(other, other, *args), ref):
        np.testing.assert_array_equal(a, b)


def _core_order(X):
    """The rank correlation's orders, which put infinities with the missing values."""
    return _core.spearman_with_null(X)[2]


@pytest.mark.parametrize("column", [
    [1.0, 2.0, 4.0, 8.0, 16.0],
    [1.0, np.nan, 4.0, np.nan, 16.0],
    [3.0, 3.0, 3.0, 3.0, 3.0],
    [np.nan] * 5,
    [np.nan, 2.0, np.nan, np.nan, np.nan],
    [1.0, np.inf, 2.0, 3.0, 4.0],
])
def test_core_standardisation_equals_numpy_nan_aware(column):
    rng = np.random.default_rng(0)
    X = np.asfortranarray(np.column_stack([np.array(column), rng.normal(size=5)]))
    mu, sd, Z = _core.standardize_columns(X)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        mu_np, sd_np = np.nanmean(X, axis=0), np.nanstd(X, axis=0)
    mu_np = np.where(np.isnan(mu_np), 0.0, mu_np)
    sd_np = np.where((sd_np == 0) | np.isnan(sd_np), 1.0, sd_np)
    np.testing.assert_allclose(mu, mu_np, rtol=1e-14)
    np.testing.assert_allclose(sd, sd_np, rtol=1e-14)
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(Z, (X - mu) / sd)
    np.testing.assert_array_equal(X, np.asfortranarray(np.column_stack([np.array(column), X[:, 1]])))
