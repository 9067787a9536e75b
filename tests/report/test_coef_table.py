"""Coefficient summary table: OLS inference against statsmodels, codes, labels, headings and notes."""
import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

from qelta_free import Node, QELTARegressor
from qelta_free.report.coef_table import LEGEND, LEGEND_TITLE, POSITIVE_SIGN_NOTE, significance_code


def ols_case(n=60, p=4, zero=(), intercept=True, seed=0):
    """A least-squares model on p columns whose listed slopes are dropped (set to zero)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = 1.5 + X @ np.linspace(0.2, 1.0, p) + rng.normal(0, 0.8, n)
    keep = [j for j in range(p) if j not in zero]
    design = X[:, keep]
    if intercept:
        design = sm.add_constant(design, has_constant="add")
    res = sm.OLS(y, design).fit()
    betas = np.zeros(p + 1)
    params = np.asarray(res.params)
    if intercept:
        betas[0] = params[0]
        betas[1 + np.array(keep)] = params[1:]
    else:
        betas[1 + np.array(keep)] = params
    node = Node(n=n, SSE=float(res.ssr), keepEN=False)
    return X, betas, node, res


def model(**kw):
    est = QELTARegressor(**kw)
    est.colnamesX = pd.Index(["a", "b", "c", "d"])
    est.max_depth = 1
    est.n_folds = 5
    return est


@pytest.mark.parametrize("zero,intercept", [((), True), ((1, 3), True), ((), False), ((0,), False)])
def test_matches_statsmodels_ols(zero, intercept, capsys):
    X, betas, node, res = ols_case(zero=zero, intercept=intercept)
    est = model()
    names = ["a", "b", "c", "d"]
    df_out, pos, n_cat, labels, shown = est._make_coef_summary_table(np.arange(4), X, names, betas, node, 3)
    nz = np.flatnonzero(betas)
    # statsmodels' residual degrees of freedom count the intercept only when it is in the model;
    # the table always subtracts it, so a model without intercept has one degree fewer.
    dof = max(1, 60 - np.count_nonzero(betas[1:]) - 1)
    scale = np.sqrt(res.df_resid / dof)
    np.testing.assert_allclose(df_out["Estimate"].to_numpy()[nz], np.asarray(res.params), rtol=1e-12)
    np.testing.assert_allclose(df_out["Std. Error"].to_numpy()[nz], np.asarray(res.bse) * scale, rtol=1e-9)
    np.testing.assert_allclose(df_out["t value"].to_numpy()[nz], np.asarray(res.tvalues) / scale, rtol=1e-9)
    if intercept:
        np.testing.assert_allclose(df_out["P(>|t|)"].to_numpy()[nz], np.asarray(res.pvalues), rtol=1e-8)
    zeros = np.setdiff1d(np.arange(5), nz)
    assert np.all(np.isinf(df_out["Std. Error"].to_numpy()[zeros]))
    assert np.all(df_out["t value"].to_numpy()[zeros] == 0)
    assert np.all(df_out["P(>|t|)"].to_numpy()[zeros] == 1)
    assert list(df_out["Significance"].to_numpy()[zeros]) == [" "] * len(zeros)
    assert list(pos) == [0, 1, 2, 3, 4]
    assert names[0] == "[Intercept]" and len(names) == 5
    assert list(shown.index) == labels == [
        (f"({n})" if p > 0.5 else n) for n, p in zip(np.array(names)[nz], df_out["P(>|t|)"].to_numpy()[nz])]
    assert n_cat == 0
    assert list(shown.columns) == ["Estimate", "Std. Error", "t value", "P(>|t|)", "Significance"]
    np.testing.assert_array_equal(shown["Estimate"].to_numpy(), np.round(betas[nz], 3))


def test_fitted_leaf_with_plain_refit_matches_statsmodels(hand):
    """The hand tree's leaves are OLS refits on their own rows."""
    leaf = hand.hand["leaves"][4]
    Xl = hand._fill_NAs(leaf.X_node)[:, leaf.nc_ix]
    res = sm.OLS(hand.hand["y"][hand.hand["rows"][4]], sm.add_constant(Xl)).fit()
    df_out, *_ = hand._make_coef_summary_table(leaf.nc_ix, Xl, hand._get_names(hand.colnamesX), leaf.betas,
                                               leaf, 2, print_table=False)
    np.testing.assert_allclose(df_out["Std. Error"], res.bse, rtol=1e-9)
    np.testing.assert_allclose(df_out["t value"], res.tvalues, rtol=1e-9)
    np.testing.assert_allclose(df_out["P(>|t|)"], res.pvalues, rtol=1e-8, atol=1e-300)


@pytest.mark.parametrize("p_value,code", [
    (0.0, "***"), (0.000999, "***"), (0.001, "**"), (0.0099, "**"), (0.01, "*"), (0.049, "*"),
    (0.05, "."), (0.0999, "."), (0.1, " "), (0.7, " "), (np.nan, " "),
])
def test_significance_code_boundaries(p_value, code):
    assert significance_code(p_value) == code


def test_label_in_parentheses_only_above_one_half():
    # One slope whose t value gives a p-value of exactly 0.5 and one far above it.
    est = model()
    n = 12
    rng = np.random.default_rng(1)
    X = rng.normal(size=(n, 2))
    X -= X.mean(axis=0)
    node = Node(n=n, SSE=9.0, keepEN=False)
    dof = n - 2 - 1
    from scipy.stats import t
    t_half = t.isf(0.25, dof)
    A = np.column_stack([np.ones(n), X])
    se = np.sqrt(9.0 / dof * np.diag(np.linalg.inv(A.T @ A)))
    betas = np.array([0.0, t_half * se[1], 0.01 * se[2]])
    _, _, _, labels, shown = est._make_coef_summary_table(np.array([0, 1]), X, ["a", "b"], betas, node, 2,
                                                          print_table=False)
    p = shown["P(>|t|)"].to_numpy()
    assert p[0] == pytest.approx(0.5, abs=1e-12)
    assert labels == ["a" if p[0] <= 0.5 else "(a)", "(b)"]


def test_zero_intercept_keeps_dof_and_has_no_intercept_row():
    X, betas, node, res = ols_case(intercept=False)
    est = model()
    df_out, _, _, labels, _ = est._make_coef_summary_table(np.arange(4), X, ["a", "b", "c", "d"], betas, node, 2,
                                                           print_table=False)
    assert "[Intercept]" not in labels and "([Intercept])" not in labels
    A = X
    var = res.ssr / (60 - 4 - 1) * np.diag(np.linalg.inv(A.T @ A))
    np.testing.assert_allclose(df_out["Std. Error"].to_numpy()[1:], np.sqrt(var), rtol=1e-9)


def test_intercept_only_model():
    n = 9
    y = np.arange(n, dtype=float)
    sse = float(np.sum((y - y.mean()) ** 2))
    est = model()
    df_out, _, _, labels, shown = est._make_coef_summary_table(
        np.array([0, 1]), np.zeros((n, 2)), ["a", "b"], np.array([y.mean(), 0.0, 0.0]),
        Node(n=n, SSE=sse, keepEN=False), 4, print_table=False)
    assert labels == ["[Intercept]"]
    assert df_out["Std. Error"].iloc[0] == pytest.approx(np.sqrt(sse / ((n - 1) * n)))


def test_perfect_fit_reads_as_significant():
    n = 20
    rng = np.random.default_rng(2)
    X = rng.normal(size=(n, 2))
    betas = np.array([1.0, -2.0, 0.0])
    est = model()
    df_out, _, _, labels, shown = est._make_coef_summary_table(
        np.array([0, 1]), X, ["a", "b"], betas, Node(n=n, SSE=0.0, keepEN=False), 2, print_table=False)
    assert list(shown["Std. Error"]) == [0.0, 0.0]
    assert list(shown["t value"]) == [np.inf, -np.inf]
    assert list(shown["P(>|t|)"]) == [0.0, 0.0]
    assert list(shown["Significance"]) == ["***", "***"]
    assert labels == ["[Intercept]", "a"]
    # The dropped slope keeps the zero-coefficient row of the full table.
    assert df_out.iloc[2].tolist() == [0.0, np.inf, 0.0, 1.0, " "]


def test_estimates_only_when_rows_do_not_exceed_slopes(capsys):
    n = 3
    X = np.arange(12, dtype=float).reshape(n, 4) ** 1.5
    betas = np.array([0.5, 1.0, -1.0, 2.0, 0.0])
    est = model()
    names = ["a", "b", "c", "d"]
    result = est._make_coef_summary_table(np.arange(4), X, names, betas, Node(n=n, SSE=1.0, keepEN=True), 2)
    out = capsys.readouterr().out
    assert out.startswith("Note: as n \u2264 p_nonzero, only (nonzero) beta estimates are provided\n")
    assert out.splitlines()[1].split() == ["Estimate"]
    assert [line.split()[0] for line in out.splitlines()[2:]] == ["0", "1", "2", "3"]
    assert "Significance" not in out and LEGEND not in out
    df_out, pos, n_cat, labels, shown = result
    assert labels == ["[Intercept]", "a", "b", "c"]
    assert shown["Std. Error"].isna().all() and shown["P(>|t|)"].isna().all()
    assert list(shown["Significance"]) == [" "] * 4
    assert n_cat == 0


def test_print_table_off_prints_nothing_and_returns_the_same(capsys):
    X, betas, node, _ = ols_case()
    on = model()._make_coef_summary_table(np.arange(4), X, ["a", "b", "c", "d"], betas, node, 2)
    capsys.readouterr()
    off = model()._make_coef_summary_table(np.arange(4), X, ["a", "b", "c", "d"], betas, node, 2, False)
    assert capsys.readouterr().out == ""
    pd.testing.assert_frame_equal(on[0], off[0])
    pd.testing.assert_frame_equal(on[4], off[4])
    assert on[3] == off[3]


@pytest.mark.parametrize("keep_en,kind,split,heading,notes", [
    (True, "zanil", True, "Estimated nonzero Relaxed Net coefficients:",
     ["*Note 1: Estimates are only approximately Gaussian in Relaxed Net regression.",
      "*Note 2: p-values above not adjusted for variable selection, multiplicity or split search."]),
    (True, "adaptive", False, "Estimated nonzero Adaptive Net coefficients:",
     ["*Note 1: Estimates are only approximately Gaussian in Adaptive Net regression.",
      "*Note 2: p-values above not adjusted for variable selection or multiplicity."]),
    (False, "zanil", True, "Estimated linear model coefficients (OLS):",
     ["*Note: p-values above not adjusted for variable selection, multiplicity or split search."]),
    (False, "adaptive", False, "Estimated linear model coefficients (OLS):",
     ["*Note: p-values above not adjusted for variable selection or multiplicity."]),
])
def test_headings_and_notes(keep_en, kind, split, heading, notes, capsys):
    X, betas, node, _ = ols_case()
    node.keepEN = keep_en
    est = model(model_in_leaves=kind)
    est.max_depth = 1 if split else 0
    est.n_folds = 5 if split else "auto"
    _, _, _, _, shown = est._make_coef_summary_table(np.arange(4), X, ["a", "b", "c", "d"], betas, node, 2)
    lines = capsys.readouterr().out.splitlines()
    table_lines = shown.to_string().splitlines()
    assert lines[0] == heading
    assert lines[1:1 + len(table_lines)] == table_lines
    assert lines[1 + len(table_lines):] == notes + [LEGEND_TITLE, LEGEND]


@pytest.mark.parametrize("catvar,nc_ix,betas,line", [
    ([3], [0, 1, 3], [1.0, 0.5, 0.4, 0.9], "**Estimate for categorical variable d corresponds to its encoded values."),
    ([1, 3], [0, 1, 3], [1.0, 0.5, 0.4, 0.9], "**Estimates for categorical variables correspond to their encoded values."),
    ([2], [0, 1, 3], [1.0, 0.5, 0.4, 0.9], None),   # feature 2 is constant in the leaf
    ([3], [0, 1, 3], [1.0, 0.5, 0.4, 0.0], None),   # its slope is zero
])
def test_categorical_count_by_feature_index(catvar, nc_ix, betas, line, capsys):
    rng = np.random.default_rng(4)
    n = 50
    X = rng.normal(size=(n, 3))
    est = model()
    est.catvar = catvar
    _, _, n_cat, _, _ = est._make_coef_summary_table(np.array(nc_ix), X, ["a", "b", "c", "d"], np.array(betas),
                                                     Node(n=n, SSE=10.0, keepEN=False), 2)
    out = capsys.readouterr().out.splitlines()
    expected = len([c for c in catvar if c in [f for f, b in zip(nc_ix, betas[1:]) if b != 0]])
    assert n_cat == expected
    cat_lines = [s for s in out if s.startswith("**")]
    assert cat_lines == ([line] if line else [])
    assert POSITIVE_SIGN_NOTE in out


def test_no_categorical_lines_without_catvar(capsys):
    X, betas, node, _ = ols_case()
    model()._make_coef_summary_table(np.arange(4), X, ["a", "b", "c", "d"], betas, node, 2)
    lines = capsys.readouterr().out.splitlines()
    assert not [s for s in lines if s.startswith("**")] and POSITIVE_SIGN_NOTE not in lines


def test_rank_deficient_design_uses_the_stabilised_gram_inverse():
    n = 30
    rng = np.random.default_rng(5)
    x = rng.normal(size=n)
    X = np.column_stack([x, x])      # two identical columns: R is exactly singular
    betas = np.array([1.0, 0.5, 0.5])
    df_out, *_ = model()._make_coef_summary_table(np.array([0, 1]), X, ["a", "b"], betas,
                                                  Node(n=n, SSE=5.0, keepEN=False), 2, print_table=False)
    assert np.all(np.isfinite(df_out["Std. Error"]))
    assert df_out["Std. Error"].iloc[1] > 1e3
