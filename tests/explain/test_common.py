import itertools
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from qelta_free.explain import common
from qelta_free.model.node import Node


# -- rows --------------------------------------------------------------------
def test_row_forms_agree(model_cat_missing):
    est, X, _ = model_cat_missing
    row = X.iloc[3]
    forms = [row.tolist(), row.to_numpy(), row, X.iloc[[3]], np.array([row.to_numpy(dtype=object)])]
    arrays = [common.normalise_row(est, f) for f in forms]
    for a in arrays[1:]:
        assert a.dtype == object
        assert all((u == v) or (pd.isna(u) and pd.isna(v)) for u, v in zip(arrays[0], a))
    assert arrays[0][4] in {"north", "south", "west"}
    assert isinstance(arrays[0][0], float)


def test_reordered_named_row_is_read_by_name_as_predict_reads_it(model_cat_missing):
    est, X, _ = model_cat_missing
    reordered = X.iloc[[3], ::-1]
    expected = common.normalise_row(est, X.iloc[3])
    for form in (reordered, reordered.iloc[0]):
        got = common.normalise_row(est, form)
        assert all((u == v) or (pd.isna(u) and pd.isna(v)) for u, v in zip(expected, got))
    assert est.predict(reordered)[0] == est.predict(X.iloc[[3]])[0]


def test_numeric_row_is_float(model_depth0):
    est, X, _ = model_depth0
    out = common.normalise_row(est, [1, 2, None, "3.5"])
    assert out.dtype == np.float64
    assert np.isnan(out[2]) and out[3] == 3.5


@pytest.mark.parametrize("row", [[1.0, 2.0, 3.0], [1.0] * 5, np.ones((2, 4))])
def test_wrong_length_names_p_root(model_depth0, row):
    est, _, _ = model_depth0
    with pytest.raises(ValueError, match="p_root = 4"):
        common.normalise_row(est, row)


def test_text_in_numeric_column(model_cat_missing):
    est, X, _ = model_cat_missing
    row = X.iloc[0].tolist()
    row[1] = "high"
    with pytest.raises(ValueError, match="'x1' is numeric"):
        common.normalise_row(est, row)


# -- missing values ----------------------------------------------------------
def test_fill_uses_predictor_statistics(model_cat_missing):
    est, _, _ = model_cat_missing
    X_enc, _ = est._get_X_encoded()
    values = common.fill_values(est, X_enc)
    assert np.allclose(values[:4], est.stat_vals)
    assert np.isnan(values[4])
    filled = common.fill_missing(np.asarray(X_enc, dtype=float), values)
    assert not np.isnan(filled).any()
    assert np.allclose(filled, est._fill_NAs(np.asarray(X_enc, dtype=float)))


def test_fill_without_training_missing_values(model_depth0):
    est, X, _ = model_depth0
    assert est.df_NAs is None  # trained without a gap; the fit still keeps its fill values
    values = common.fill_values(est, X.to_numpy())
    assert np.allclose(values, X.median().to_numpy())
    row = common.fill_missing([np.nan, 1.0, np.nan, 2.0], values)
    assert row[0] == values[0] and row[2] == values[2] and row[1] == 1.0


# -- leaf models -------------------------------------------------------------
def _est(p, scaling="robs"):
    return SimpleNamespace(p_root=p, scaling=scaling)


@pytest.mark.parametrize("scaling, expect", [("robs", [0.5, 0, 2.0, 0, -1.0]), ("none", [1.0, 0, 4.0, 0, -3.0])])
def test_compact_coefficients_spread_over_columns(scaling, expect):
    node = Node(betas=np.array([1.0, 4.0, -3.0]), betas_orig=np.array([0.5, 2.0, -1.0]), nc_ix=np.array([1, 3]))
    assert np.array_equal(common.full_coefficients(_est(4, scaling), node), expect)
    assert np.array_equal(common.compact_coefficients(_est(4, scaling), node), np.array(expect)[[0, 2, 4]])


def test_full_coefficients_kept_with_short_nc_ix():
    # A depth-0 root holds all p coefficients although a column is constant.
    node = Node(betas=np.arange(5.0), betas_orig=np.array([1.0, 2.0, 0.0, 3.0, 4.0]), nc_ix=np.array([0, 1, 3]))
    full = common.full_coefficients(_est(4), node)
    assert np.array_equal(full, [1.0, 2.0, 0.0, 3.0, 4.0])
    assert np.array_equal(common.compact_coefficients(_est(4), node), [1.0, 2.0, 0.0, 4.0])


def test_no_non_constant_columns_gives_zeros():
    node = Node(betas=np.array([2.5]), betas_orig=np.array([2.5]), nc_ix=np.array([], dtype=int))
    assert np.array_equal(common.full_coefficients(_est(3), node), np.zeros(4))


def test_inconsistent_layout_raises():
    node = Node(betas=np.ones(3), betas_orig=np.ones(3), nc_ix=np.array([0, 1, 2]), node_id=7)
    with pytest.raises(ValueError, match="node 7"):
        common.full_coefficients(_est(4), node)


# -- filter and size words ---------------------------------------------------
@pytest.mark.parametrize("ix, full, cats, expect", [
    ([], [0, 1], {1}, ([], [])),
    ([1, 0], [0, 1], set(), ([1, 0], [])),
    ([0, 0], [4], {4}, ([], [0, 0])),
    ([2, 0, 1], [0, 3, 5], {5}, ([0, 1], [2])),
    (np.array([2, 0]), np.array([0, 3, 5], dtype=np.int32), {np.int64(5)}, ([0], [2])),
])
def test_filter_numeric(ix, full, cats, expect):
    assert common.filter_numeric(ix, full, cats) == expect
    assert common.make_filter_numeric(cats, full)(ix) == expect


def test_filter_numeric_bad_position():
    with pytest.raises(IndexError):
        common.filter_numeric([0, 5], [1, 2], set())


def _ecdf_mid(values, v):
    from statsmodels.distributions.empirical_distribution import ECDF
    return (ECDF(values, side="left")(v) + ECDF(values, side="right")(v)) / 2


@pytest.mark.parametrize("v, word", [(-10, "very small"), (10, "very large"), (3.0, "intermediate")])
def test_size_words_at_the_ends(v, word):
    assert common.size_word(common.midrank_percentile(np.arange(7.0), v)) == word


@pytest.mark.parametrize("q, word", [(0.9, "large"), (0.6, "intermediate"), (0.4, "small"), (0.1, "very small"),
                                     (0.90001, "very large")])
def test_size_word_edges(q, word):
    assert common.size_word(q) == word


def _size_est(depth, catvar=None):
    return SimpleNamespace(tree_depth=depth, catvar=catvar)


def _df_out(pvals):
    return pd.DataFrame({"a": 0, "b": 0, "c": 0, "P(>|t|)": [0.0] + list(pvals)})


def test_size_reporter_rules():
    X = np.column_stack([np.arange(10.0), np.arange(10.0), np.arange(10.0), np.arange(10.0)])
    x = [9.5, np.nan, "red", 0.2]
    est = _size_est(2, catvar=[2])
    sizes, ix, cats, count_j, counter = common.size_reporter(
        est, 0.05, 4, [0, 1, 2, 3], _df_out([0.5, 0.01, 0.01, 0.05]), x, X, feat_ix_in_path=[0])
    assert sizes == ["very large", sizes[1], "red", "No"]
    assert np.isnan(sizes[1])
    assert ix == [0, 1, 2] and cats == [2] and count_j == 4 and counter == 3


def test_size_reporter_depth0_reads_only_pvalues():
    X = np.arange(20.0).reshape(10, 2)
    sizes, ix, _, _, _ = common.size_reporter(_size_est(0), 0.05, 2, [0, 1], _df_out([0.5, 0.05]), [1.0, 2.0], X,
                                              feat_ix_in_path=[0, 1])
    assert sizes == ["No", "No"] and ix == []


def test_size_reporter_empty():
    assert common.size_reporter(_size_est(1), 0.05, 3, [], _df_out([]), [1, 2, 3], np.zeros((2, 3)), []) == \
        (["No"] * 3, [], [], 0, 0)


def test_missing_category_not_in_catvars_reported():
    sizes, ix, cats, _, _ = common.size_reporter(_size_est(1, [0]), 0.05, 1, [0], _df_out([0.01]), [None],
                                                 np.zeros((3, 1)), [])
    assert sizes == [None] and ix == [0] and cats == []


def test_midrank_percentile_is_statsmodels():
    values = np.array([0.3, 0.1, 0.1, 0.7, 0.5, 0.5, 0.5])
    for v in [0.0, 0.1, 0.3, 0.5, 0.6, 0.7, 0.9]:
        assert common.midrank_percentile(values, v) == _ecdf_mid(values, v)


# -- Shapley values ----------------------------------------------------------
@pytest.mark.parametrize("fixture", ["model_cat_missing", "model_wide", "model_depth0"])
def test_batch_predictor_is_predict2(request, fixture):
    est, X, _ = request.getfixturevalue(fixture)
    X_enc, _ = est._get_X_encoded()
    X_enc = np.asarray(X_enc, dtype=float)
    assert np.array_equal(common.BatchPredictor(est)(X_enc), est._predict2(X_enc), equal_nan=True)


@pytest.mark.parametrize("fixture, row", [("model_cat_missing", 5), ("model_cat_missing", 0), ("model_wide", 7)])
def test_shapley_efficiency(request, fixture, row):
    est, X, _ = request.getfixturevalue(fixture)
    x = common.normalise_row(est, X.iloc[row])
    X_enc, x_enc, _ = est._get_X_encoded(x)
    explainer = common.make_explainer(est, X_enc, est.colnamesX)
    sv = common.shap_row(explainer, x_enc, est.colnamesX)
    assert sv.values.shape == (1, est.p_root)
    assert sv.values.sum() + sv.base_values[0] == pytest.approx(float(est.predict(x)), abs=1e-9)


def test_shapley_matches_brute_force(model_small):
    est, X, _ = model_small
    x = common.normalise_row(est, X.iloc[11])
    X_enc, x_enc, _ = est._get_X_encoded(x)
    explainer = common.make_explainer(est, X_enc, est.colnamesX)
    sv = common.shap_row(explainer, x_enc, est.colnamesX).values[0]
    background = np.asarray(explainer.masker.data, dtype=float)
    p = est.p_root

    def v(S):
        rows = background.copy()
        rows[:, list(S)] = x_enc[list(S)]
        return est._predict2(rows).mean()

    oracle = np.zeros(p)
    for j in range(p):
        others = [i for i in range(p) if i != j]
        for size in range(p):
            for S in itertools.combinations(others, size):
                w = math.factorial(size) * math.factorial(p - size - 1) / math.factorial(p)
                oracle[j] += w * (v(S + (j,)) - v(S))
    assert np.allclose(sv, oracle, atol=1e-9)
