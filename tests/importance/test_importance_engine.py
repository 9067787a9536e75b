"""FeatureImportance on lambda models: names, permutations, scores, threshold and propagation."""
import numpy as np
import pandas as pd
import pytest
from PIL import Image

from qelta_free import FeatureImportance, _core
from qelta_free.importance import perturb


def linear(coefs):
    coefs = np.asarray(coefs, dtype=float)
    return lambda X: np.asarray(X, dtype=float) @ coefs


def test_names_from_frame_and_array():
    X = np.arange(12.0).reshape(6, 2)
    fi = FeatureImportance().fit(linear([1, 1]), pd.DataFrame(X, columns=["a", "b"]), None)
    assert fi.feature_names_ == ["a", "b"] and fi.feature_names_used_ == ["a", "b"]
    assert FeatureImportance().fit(linear([1, 1]), X, None).feature_names_ == ["x0", "x1"]
    assert fi.mask_used_.all()


@pytest.mark.parametrize("as_frame", [False, True])
def test_fit_keeps_its_own_table(as_frame):
    # The engine reads the table after fit returns: a later change by the caller must not reach it.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 3))
    X[:, 1] += X[:, 0]
    given = pd.DataFrame(X.copy(), columns=list("abc")) if as_frame else X.copy()
    fi = FeatureImportance().fit(linear([1, 2, -1]), given, None)
    reference = FeatureImportance().fit(linear([1, 2, -1]), X, None)
    if as_frame:
        given.iloc[:, :] = 0.0
    else:
        given[:] = 0.0
    for kind in ("direct_importance", "systemic_importance"):
        np.testing.assert_array_equal(getattr(fi, kind)(), getattr(reference, kind)())


@pytest.mark.parametrize("col, expected", [
    ([10, 30, 20, 40], [30, 10, 40, 20]),
    ([10, 30, 20, 40, 50], [30, 50, 40, 10, 20]),
    ([7], [7]),
    ([1, 2], [2, 1]),
    ([5, np.nan, 1, 3], [1, 3, 5, np.nan]),
    ([2, 1, 2, 1], [1, 2, 1, 2]),
])
def test_rank_shift(col, expected):
    col = np.asarray(col, dtype=float)
    np.testing.assert_array_equal(perturb.rank_shift(col), expected)
    np.testing.assert_array_equal(_core.rank_shift_column(col), expected)


@pytest.mark.parametrize("seed", range(4))
def test_core_rank_shift_equals_numpy_with_ties_zeros_and_gaps(seed):
    rng = np.random.default_rng(seed)
    col = np.round(rng.normal(size=3001), 1)
    col[rng.random(3001) < 0.05] = np.nan
    col[rng.random(3001) < 0.05] = -0.0
    np.testing.assert_array_equal(_core.rank_shift_column(col), perturb.rank_shift(col))
    assert sorted(np.nan_to_num(col, nan=99)) == sorted(np.nan_to_num(perturb.rank_shift(col), nan=99))


def _near_ties(rng, n):
    # Values that differ only in their last bits, in runs of equal leading bits.
    return rng.permutation(1.0 + np.arange(n) * 2.0 ** -50) * rng.choice([-1.0, 1.0], n)


def _mixed(rng, n):
    col = rng.normal(size=n)
    col[rng.random(n) < 0.05] = np.nan
    col[rng.random(n) < 0.05] = -0.0
    col[rng.random(n) < 0.05] = 0.0
    col[rng.random(n) < 0.02] = np.inf
    col[rng.random(n) < 0.02] = -np.inf
    col[rng.random(n) < 0.1] = 3.25
    return col


@pytest.mark.parametrize("make, n", [
    (_near_ties, 5000),
    (_mixed, 2),
    (_mixed, 3),
    (_mixed, 70_001),
    (lambda rng, n: np.full(n, 2.5), 1000),
    (lambda rng, n: rng.integers(0, 3, n).astype(float), 4097),
])
def test_core_rank_shift_moves_the_very_values_numpy_moves(make, n):
    col = make(np.random.default_rng(n), n)
    # Bit for bit: the signs of zeros and the missing values travel with their rows.
    np.testing.assert_array_equal(_core.rank_shift_column(col).view(np.int64), perturb.rank_shift(col).view(np.int64))


def test_roll_permutation_and_tiny_tables():
    np.testing.assert_array_equal(perturb.roll_order(5), [3, 4, 0, 1, 2])
    fi = FeatureImportance().fit(linear([1.0, 2.0]), np.array([[1.0, 2.0]]), None, perm_optimal=False)
    np.testing.assert_array_equal(fi.direct_importance(normalize=False), [0, 0])
    for perm in (True, False):
        fi = FeatureImportance().fit(linear([1.0, 2.0]), np.array([[1.0, 2.0], [3.0, 5.0]]), None, perm_optimal=perm)
        # Both permutations swap two rows: changes of 2 and 3, times the coefficients.
        np.testing.assert_allclose(fi.direct_importance(normalize=False), [2.0, 6.0])


def test_prescreen_leaves_out_ignored_and_constant_columns():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 4))
    X[:, 3] = 2.0
    fi = FeatureImportance().fit(linear([1.0, 0.0, -2.0, 5.0]), X, None, prescreen=True)
    np.testing.assert_array_equal(fi.mask_used_, [True, False, True, False])
    scores = fi.direct_importance()
    assert scores[1] == scores[3] == 0 and scores.sum() == pytest.approx(1)
    assert fi.colors_toPlot.shape == (2,) and fi.local_importance_matrix.shape == (50, 2)
    assert fi.colors_toPlot[0] > 0 > fi.colors_toPlot[1]


def test_probability_output_uses_second_column():
    X = np.random.default_rng(1).normal(size=(40, 2))
    proba = lambda M: np.column_stack([1 - M[:, 0] * 0.1, M[:, 1] * 0.1])  # noqa: E731
    fi = FeatureImportance().fit(proba, X, None, prescreen=True)
    assert fi.mask_used_.all()  # both probability columns count in the detection
    np.testing.assert_array_equal(fi.y_pred_orig_, X[:, 1] * 0.1)
    assert fi.direct_importance()[0] == 0


def test_metrics_against_hand_computation():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(30, 2))
    fi = FeatureImportance().fit(linear([3.0, -1.0]), X, None)
    raw = {m: fi.direct_importance(metric=m, normalize=False) for m in ("MAE", "mse", "rmse")}
    d0 = 3.0 * (perturb.rank_shift(X[:, 0]) - X[:, 0])
    assert raw["MAE"][0] == pytest.approx(np.mean(np.abs(d0)))
    assert raw["mse"][0] == pytest.approx(np.mean(d0 ** 2))
    assert raw["rmse"][0] == pytest.approx(np.sqrt(np.mean(d0 ** 2)))
    np.testing.assert_allclose(fi.local_importance_matrix[:, 0], d0 ** 2)  # rmse keeps squared rows
    assert fi.directions[0] == 1 and fi.directions[1] == -1


@pytest.mark.parametrize("call, message", [
    (lambda fi: fi.direct_importance(metric="mad"), "metric must be one of {mae, mse, rmse}"),
    (lambda fi: fi.systemic_importance(metric="r2"), "metric must be one of {mae, mse, rmse}"),
    (lambda fi: fi.systemic_importance(corr_quantile=1.2, tau=0.3), r"corr_quantile must be in \[0,1\]"),
    (lambda fi: fi.systemic_importance(corr_quantile=-0.1), r"corr_quantile must be in \[0,1\]"),
    (lambda fi: fi.get_importance_dict(metric="x"), "metric must be one of {mae, mse, rmse}"),
])
def test_bad_arguments(call, message):
    fi = FeatureImportance().fit(linear([1.0, 1.0]), np.random.default_rng(0).normal(size=(10, 2)), None)
    with pytest.raises(ValueError, match=message):
        call(fi)


def test_tolerance_cut_and_silent_model():
    X = np.random.default_rng(3).normal(size=(40, 3))
    fi = FeatureImportance().fit(linear([1.0, 1e-20, 2.0]), X, None)
    s = fi.direct_importance(tol=1e-10)
    assert s[1] == 0 and s.sum() == pytest.approx(1)
    fi = FeatureImportance().fit(lambda M: np.zeros(len(M)), X, None)
    np.testing.assert_array_equal(fi.direct_importance(), np.zeros(3))
    np.testing.assert_array_equal(fi.systemic_importance(tau=0.1), np.zeros(3))


def _corr_data(n=300, seed=4):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    return np.column_stack([a, 0.8 * a + 0.6 * rng.normal(size=n), rng.normal(size=n), rng.normal(size=n)])


def test_derived_threshold_matches_numpy_pandas_oracle():
    X = _corr_data()
    fi = FeatureImportance().fit(linear([1, 1, 1, 1]), pd.DataFrame(X, columns=list("abcd")), None)
    fi.systemic_importance(corr_quantile=0.9)
    Z = (X - X.mean(axis=0)) / X.std(axis=0)
    rng = np.random.default_rng(123)
    Zn = np.column_stack([rng.permutation(Z[:, j]) for j in range(4)])
    R = pd.DataFrame(Zn).corr(method="spearman").to_numpy()
    tau = np.quantile(np.abs(R[np.triu_indices(4, 1)]), 0.9, method="inverted_cdf")
    assert fi.corr_tol_ == tau
    C = pd.DataFrame(Z).corr(method="spearman").to_numpy(copy=True)
    np.fill_diagonal(C, 0)
    np.testing.assert_array_equal(fi.corr_, C)
    np.testing.assert_array_equal(fi.corr_masked_, np.where(np.abs(C) >= tau, np.abs(C), 0))


def test_propagation_moves_correlated_feature_by_rho_times_change():
    X = _corr_data()
    tables = []

    def model(M):
        tables.append(M.copy())
        return M @ np.ones(4)

    fi = FeatureImportance().fit(model, X, None)
    tables.clear()
    fi.systemic_importance(tau=0.5)
    rho = fi.corr_[0, 1]
    assert abs(rho) > 0.5 and fi._has_active_propagation
    mu, sd = X.mean(axis=0), X.std(axis=0)
    dz0 = (tables[0][:, 0] - X[:, 0]) / sd[0]
    np.testing.assert_allclose((tables[0][:, 1] - X[:, 1]) / sd[1], rho * dz0, atol=1e-12)
    np.testing.assert_array_equal(tables[0][:, 2:], X[:, 2:])  # untouched columns keep their values exactly
    np.testing.assert_array_equal(tables[2][:, [0, 1, 3]], X[:, [0, 1, 3]])


def test_threshold_at_a_correlation_is_masked_but_not_propagated():
    X = _corr_data()
    fi = FeatureImportance().fit(linear([1, 1, 1, 1]), X, None)
    fi.systemic_importance(tau=0.0)
    tau = float(np.max(np.abs(fi.corr_)))
    s_direct = fi.direct_importance()
    s = fi.systemic_importance(tau=tau)
    assert fi._has_active_propagation
    np.testing.assert_allclose(s, s_direct, rtol=1e-12)


def test_no_surviving_correlation_equals_direct_and_skips_heatmap(capsys, in_tmp):
    X = np.random.default_rng(5).normal(size=(200, 3))
    fi = FeatureImportance().fit(linear([1, 2, 3]), X, None)
    d = fi.direct_importance()
    s = fi.systemic_importance(tau=0.99, plot_heatmap=True)
    np.testing.assert_array_equal(s, d)
    assert not fi._standardized
    assert "No correlations exceeded the threshold; skipping heatmap." in capsys.readouterr().out


def test_constant_column_and_gaps_keep_threshold_defined():
    X = _corr_data()
    X[:, 3] = 1.0
    X[5, 2] = np.nan
    fi = FeatureImportance().fit(lambda M: np.nan_to_num(M) @ np.ones(4), X, None)
    fi.systemic_importance()
    assert np.isfinite(fi.corr_tol_)
    assert fi.corr_masked_[0, 1] > 0 and not fi.corr_masked_[3].any()
    assert np.isfinite(fi.mu_).all()


def test_underivable_threshold_is_noted(capsys):
    X = np.column_stack([np.random.default_rng(6).normal(size=50), np.ones(50)])
    fi = FeatureImportance().fit(linear([1, 1]), X, None)
    s = fi.systemic_importance()
    assert "propagation threshold cannot be derived" in capsys.readouterr().out
    np.testing.assert_array_equal(s, fi.direct_importance())


def test_observed_cells_survive_a_given_threshold_with_gaps():
    X = _corr_data()
    X[3, 1] = np.nan
    tables = []
    fi = FeatureImportance().fit(lambda M: tables.append(M.copy()) or np.nan_to_num(M).sum(axis=1), X, None)
    tables.clear()
    fi.systemic_importance(tau=0.5)
    for t in tables:
        assert np.isnan(t).sum() == 1  # only the moved gap, no column turned missing


def test_heatmap_file_title_and_dpi(in_tmp):
    X = _corr_data()
    fi = FeatureImportance().fit(linear([1, 1, 1, 1]), pd.DataFrame(X, columns=list("abcd")), None)
    fi.systemic_importance(tau=0.5, plot_heatmap=True, filename="run1")
    img = Image.open(in_tmp / "Impact_Propagation_Heatmap_run1.png")
    assert round(img.info["dpi"][0]) == 500
    from qelta_free.importance.heatmap import heatmap_title
    assert heatmap_title(fi) == "Impact Propagation Heatmap (User-defined \u03c4 = 0.50)"
    fi.systemic_importance()
    assert heatmap_title(fi).endswith(", \u03b1 = 0.05)")


def test_non_numeric_columns_are_refused_for_systemic():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": ["x", "y", "z"]})
    fi = FeatureImportance().fit(lambda M: np.zeros(len(M)), X, None)
    with pytest.raises(ValueError, match="Because SVI relies on correlations"):
        fi.systemic_importance()


def test_dict_and_refit_leave_no_trace():
    X = _corr_data()
    fi = FeatureImportance().fit(linear([1, 2, 3, 4]), pd.DataFrame(X, columns=list("abcd")), None)
    d = fi.get_importance_dict(systemic=True, tau=0.5)
    assert list(d) == list("abcd") and sum(d.values()) == pytest.approx(1)
    fi.fit(linear([1, 1]), X[:10, :2], None)
    assert fi.X_full_.shape == (10, 2) and fi.Z_.shape == (10, 2) and not fi._standardized


def _rank_table(n, p, missing, seed=7):
    rng = np.random.default_rng(seed)
    X = np.round(rng.normal(size=(n, p)), 1)
    X[:, 4] = 3.0
    X[:, 5] = np.round(0.7 * X[:, 0] + rng.normal(size=n), 2)
    X[rng.random(X.shape) < missing] = np.nan
    return X


@pytest.mark.parametrize("n, missing, gaps_in_one", [
    (500, 0.08, False), (500, 0.0, False), (20_000, 0.0, False), (20_000, 0.001, False), (500, 0.0, True)])
def test_spearman_core_equals_pandas(n, missing, gaps_in_one):
    X = _rank_table(n, 6, missing)
    if gaps_in_one:  # complete columns paired with one that has gaps
        X[::7, 1] = np.nan
    np.testing.assert_array_equal(_core.spearman_matrix(X), pd.DataFrame(X).corr(method="spearman").to_numpy())


@pytest.mark.parametrize("missing", [0.0, 0.05])
def test_spearman_null_from_one_sort_equals_pandas_on_the_shuffled_table(missing):
    X = np.asfortranarray(_rank_table(2_000, 6, missing, seed=11))
    X[3, 2] = np.inf
    rng = np.random.default_rng(5)
    perm = np.asfortranarray(np.column_stack([rng.permutation(len(X)) for _ in range(X.shape[1])]))
    C, C_null, order = _core.spearman_with_null(X, perm)
    np.testing.assert_array_equal(C, pd.DataFrame(X).corr(method="spearman").to_numpy())
    shuffled = np.take_along_axis(X, perm, axis=0)
    np.testing.assert_array_equal(C_null, pd.DataFrame(shuffled).corr(method="spearman").to_numpy())
    for j in (0, 1, 3, 4, 5):  # the infinity sorts with the missing values in column 2
        np.testing.assert_array_equal(order[:, j], np.argsort(X[:, j], kind="stable"))
    assert _core.spearman_with_null(X)[1] is None
    # Row orders handed over late, by a callable, give the same answers.
    late = _core.spearman_with_null(X, lambda: perm)
    for got, want in zip(late, (C, C_null, order)):
        np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError, match="not a permutation"):
        _core.spearman_with_null(X, np.zeros_like(perm))


@pytest.mark.parametrize("n, missing, seed", [(3_000, 0.05, 1), (3_000, 0.3, 2), (50, 0.2, 3), (7, 0.4, 4)])
def test_spearman_with_gaps_in_tied_and_untied_columns_equals_pandas(n, missing, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))  # columns 0 to 2 without ties
    X[:, 1] = 0.6 * X[:, 0] + X[:, 1]
    X[:, 3] = np.round(X[:, 3], 1)
    X[:, 4] = np.round(0.5 * X[:, 0] + X[:, 4])
    X[rng.random(X.shape) < missing] = np.nan
    X[:, 2][rng.random(n) < 0.5] = np.nan  # one column with many gaps
    X = np.asfortranarray(X)
    perm = np.asfortranarray(np.column_stack([rng.permutation(n) for _ in range(X.shape[1])]))
    C, C_null, _ = _core.spearman_with_null(X, perm)
    np.testing.assert_array_equal(C, pd.DataFrame(X).corr(method="spearman").to_numpy())
    shuffled = np.take_along_axis(X, perm, axis=0)
    np.testing.assert_array_equal(C_null, pd.DataFrame(shuffled).corr(method="spearman").to_numpy())


def test_spearman_with_gaps_diagonal_and_degenerate_columns_equal_pandas():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(400, 5))
    X[rng.random(X.shape) < 0.1] = np.nan
    X[:, 1] = 2.5  # constant where observed
    X[::3, 1] = np.nan
    X[:, 2] = np.nan  # a single observed value
    X[7, 2] = 1.0
    X[:, 4] = np.round(X[:, 4])  # few groups of equal values
    perm = np.asfortranarray(np.column_stack([rng.permutation(len(X)) for _ in range(X.shape[1])]))
    C, C_null, _ = _core.spearman_with_null(np.asfortranarray(X), perm)
    np.testing.assert_array_equal(C, pd.DataFrame(X).corr(method="spearman").to_numpy())
    shuffled = np.take_along_axis(X, perm, axis=0)
    np.testing.assert_array_equal(C_null, pd.DataFrame(shuffled).corr(method="spearman").to_numpy())


def _close_values(n, rng):
    """Values that agree in sign, exponent and the upper mantissa bits and differ below them."""
    base = 1.0 + rng.integers(0, 4, size=n) * 2.0 ** -20  # a few coarse levels
    return base + rng.integers(0, 50, size=n) * 2.0 ** -45  # fine steps, many of them equal


@pytest.mark.parametrize("missing", [0.0, 0.1])
def test_rank_order_and_spearman_of_values_close_in_their_leading_bits_equal_numpy_and_pandas(missing):
    rng = np.random.default_rng(21)
    n = 3_000
    signed_zeros = rng.choice([-0.0, 0.0, 5e-324, -5e-324, 1e-300], size=n)
    X = np.column_stack([_close_values(n, rng), -_close_values(n, rng), rng.normal(size=n),
                         np.round(rng.normal(size=n), 1), signed_zeros])
    X[rng.random(X.shape) < missing] = np.nan
    X = np.asfortranarray(X)
    perm = np.asfortranarray(np.column_stack([rng.permutation(n) for _ in range(X.shape[1])]))
    C, C_null, order = _core.spearman_with_null(X, perm)
    for j in range(X.shape[1]):
        np.testing.assert_array_equal(order[:, j], np.argsort(X[:, j], kind="stable"))
    np.testing.assert_array_equal(C, pd.DataFrame(X).corr(method="spearman").to_numpy())
    shuffled = np.take_along_axis(X, perm, axis=0)
    np.testing.assert_array_equal(C_null, pd.DataFrame(shuffled).corr(method="spearman").to_numpy())


@pytest.mark.parametrize("layout", [np.ascontiguousarray, lambda p: p.astype(np.int32), lambda p: p.tolist()])
def test_null_row_orders_in_any_layout_give_the_same_matrix(layout):
    X = np.asfortranarray(_rank_table(400, 6, 0.05, seed=3))
    rng = np.random.default_rng(9)
    perm = np.asfortranarray(np.column_stack([rng.permutation(len(X)) for _ in range(X.shape[1])]))
    want = _core.spearman_with_null(X, perm)[1]
    np.testing.assert_array_equal(_core.spearman_with_null(X, layout(perm))[1], want)
    with pytest.raises(ValueError, match="2-D array of row indices"):
        _core.spearman_with_null(X, perm[:, 0])


def _advanced(seed, draws):
    """A PCG64 generator after a few 32-bit draws (an odd count leaves half a 64-bit draw buffered)."""
    rng = np.random.default_rng(seed)
    rng.integers(0, 2 ** 32, size=draws, dtype=np.uint32)
    return rng


@pytest.mark.parametrize("n, q, seed, draws", [
    (0, 2, 1, 0), (1, 3, 1, 0), (2, 6, 2, 0), (3, 4, 123, 1), (1_000, 3, 123, 0), (4_099, 2, 7, 3)])
def test_core_permutations_follow_numpys_generator_stream(n, q, seed, draws):
    rng = _advanced(seed, draws)
    got = _core.generator_permutations(n, q, rng.bit_generator.state)
    want = np.column_stack([rng.permutation(n) for _ in range(q)]) if n else np.empty((0, q), dtype=np.int64)
    np.testing.assert_array_equal(got, want)
    assert got.flags.f_contiguous


def test_core_permutations_need_a_pcg64_state():
    with pytest.raises(ValueError, match="PCG64"):
        _core.generator_permutations(5, 2, np.random.Generator(np.random.MT19937(1)).bit_generator.state)


def test_spearman_with_gaps_past_exact_integer_sums_equals_pandas():
    """Past about 208,000 rows the rank sums leave the exact range of a double: the row-by-row sums serve."""
    rng = np.random.default_rng(2)
    n = 210_000
    X = rng.normal(size=(n, 3))
    X[:, 1] = np.round(X[:, 1], 1)
    X[rng.random(X.shape) < 0.05] = np.nan
    X = np.asfortranarray(X)
    perm = _core.generator_permutations(n, 3, np.random.default_rng(1).bit_generator.state)
    C, C_null, _ = _core.spearman_with_null(X, perm)
    np.testing.assert_array_equal(C, pd.DataFrame(X).corr(method="spearman").to_numpy())
    shuffled = np.take_along_axis(X, perm, axis=0)
    np.testing.assert_array_equal(C_null, pd.DataFrame(shuffled).corr(method="spearman").to_numpy())


@pytest.mark.parametrize("caller_setting", [True, False])
@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_huge_page_advice_off_during_scoring_and_restored(caller_setting, fails):
    # The scores' large working arrays are made without numpy's huge-page
    # request; the caller's own setting comes back however the call ends.
    multiarray = pytest.importorskip("numpy._core.multiarray")
    if not hasattr(multiarray, "_set_madvise_hugepage"):
        pytest.skip("this numpy has no huge-page switch")
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 3))
    X[:, 1] += X[:, 0]
    seen = []

    def predict(M):
        seen.append(multiarray._get_madvise_hugepage())
        if fails and len(seen) > 1:
            raise RuntimeError("model failed")
        return M @ np.array([1.0, 2.0, -1.0])

    before = multiarray._set_madvise_hugepage(caller_setting)
    try:
        fi = FeatureImportance().fit(predict, X, X[:, 0])
        for score in (fi.direct_importance, fi.systemic_importance):
            seen.clear()
            if fails:
                with pytest.raises(RuntimeError, match="model failed"):
                    score()
            else:
                score()
            assert seen and not any(seen)
            assert multiarray._get_madvise_hugepage() is caller_setting
    finally:
        multiarray._set_madvise_hugepage(before)
