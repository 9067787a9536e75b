"""QELTARegressor.importance: checks, data choice, titles, kinds, table and stored state."""
import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor
from qelta_free.importance import ghost
from qelta_free.solvers.turbosolve import turbosolve

from importance_helpers import quiet

NO_CHARTS = dict(plot=False, ALE_plot=None)


@pytest.mark.parametrize("kwargs, message", [
    (dict(kind="Direct"), r"kind must be one of \{'direct', 'systemic', 'model_class'\}"),
    (dict(X=np.zeros((3, 5))), "X and y go together"),
    (dict(X=np.zeros((3, 4)), y=np.zeros(3)), "X has 4 columns; the model expects 5"),
    (dict(X=np.zeros((3, 5)), y=pd.Series(np.zeros(3))), "X and y must be of one kind"),
    (dict(X=np.zeros((3, 5)), y=np.zeros(4)), "y has 4 values for 3 rows"),
    (dict(ALE_plot=[0, 7]), "ALE_plot must be 'auto', None or a sequence of feature positions"),
    (dict(ALE_plot=(0, 1.5)), "ALE_plot must be"),
])
def test_bad_input_is_refused_before_any_output(fitted, capsys, kwargs, message):
    est = fitted[0]
    with pytest.raises(ValueError, match=message):
        est.importance(**{**NO_CHARTS, **kwargs})
    assert capsys.readouterr().out == ""


def test_unfitted_estimator():
    with pytest.raises(AttributeError):
        QELTARegressor().importance()


def test_bad_metric_is_reported_after_the_title(fitted, capsys):
    with pytest.raises(ValueError, match="metric must be one of"):
        fitted[0].importance(metric="mad", **NO_CHARTS)
    assert "Direct Variable Importance" in capsys.readouterr().out


@pytest.mark.parametrize("kind, length", [("direct", 71), ("systemic", 73), ("model_class", 64)])
def test_titles_and_underlines(fitted, capsys, kind, length):
    table = fitted[0].importance(kind=kind, **NO_CHARTS)
    lines = capsys.readouterr().out.splitlines()
    i = next(k for k, line in enumerate(lines) if line.startswith("\U0001f4ca QELTA\u2122 "))
    assert len(lines[i]) == length and lines[i + 1] == "=" * length
    assert list(table.columns) == ["Importance"] and table["Importance"].is_monotonic_decreasing
    assert table["Importance"].sum() == pytest.approx(1, abs=0.03)


def test_training_data_and_same_new_rows_agree_and_caller_data_unchanged(fitted):
    est, X, y = fitted
    X_enc = np.asarray(est._get_X_encoded()[0])
    Xn = pd.DataFrame(X_enc, columns=[f"other{j}" for j in range(5)], index=np.arange(400) + 1000)
    yn = pd.Series(est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -2].to_numpy(), index=Xn.index)
    X_before, y_before = Xn.copy(), yn.copy()
    a = quiet(est.importance, **NO_CHARTS, rnd=6)
    b = quiet(est.importance, X=Xn, y=yn, **NO_CHARTS, rnd=6)
    pd.testing.assert_frame_equal(a, b)
    pd.testing.assert_frame_equal(Xn, X_before)
    pd.testing.assert_series_equal(yn, y_before)
    assert list(b.index) != list(Xn.columns) and set(b.index) == set(est.colnamesX)


@pytest.mark.parametrize("kind", ["direct", "systemic"])
def test_training_table_unchanged(fitted, kind):
    est = fitted[0]
    before = est.df_Leaf_X_train_original_Y_Yhat.copy()
    quiet(est.importance, kind=kind, **NO_CHARTS)
    pd.testing.assert_frame_equal(est.df_Leaf_X_train_original_Y_Yhat, before)


def test_signed_table_and_stored_state(fitted):
    est = fitted[0]
    table = quiet(est.importance, show_direction=True, prescreen=True, **NO_CHARTS, rnd=9)
    assert list(table.columns) == ["Signed Importance", "colors"]
    assert est.feature_colors.shape == (5,)
    ignored = [k for k, c in enumerate(est.feature_colors) if c == 0]
    assert ignored and all(table.loc[est.colnamesX[k], "Signed Importance"] == 0 for k in ignored)
    np.testing.assert_array_equal(np.sign(table["Signed Importance"]), np.sign(table["colors"]))
    assert est.importance_local.shape[1] == 5 - len(ignored)


def test_one_feature_reports_correlation(capsys):
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"only": rng.normal(size=200)})
    y = pd.Series(np.abs(X["only"]) + X["only"] + rng.normal(0, 0.1, 200), name="y")
    for depth, word, method in ((0, "Pearson", "pearson"), (2, "Kendall", "kendall")):
        est = quiet(QELTARegressor(max_depth=depth, CV="none").fit, X, y)
        capsys.readouterr()
        out = est.importance(rnd=3)
        assert capsys.readouterr().out == f"Only 1 feature present. Reporting {word} correlation with response:\n"
        expected = round(pd.concat([X, y], axis=1).corr(method=method).iloc[-1, 0], 3)
        assert list(out.columns) == ["Correlation"] and out.loc["only", "Correlation"] == expected


def test_ghost_importance_two_features_by_hand():
    rng = np.random.default_rng(1)
    X = pd.DataFrame({"a": rng.normal(size=300)})
    X["b"] = 0.5 * X["a"] + rng.normal(size=300)
    y = pd.Series(np.where(X["a"] > 0, 2 * X["b"], -X["a"]) + rng.normal(0, 0.2, 300), name="y")
    est = quiet(QELTARegressor(max_depth=1, CV="none").fit, X, y)
    table = quiet(est.importance, kind="model_class", show_direction=True, **NO_CHARTS, rnd=12)
    Xe = X.to_numpy()
    y_hat = est._predict2(Xe)
    mspe = np.sum((y.to_numpy() - y_hat) ** 2) / 300
    imp, colors = [], []
    for v in (0, 1):
        other = Xe[:, [1 - v]]
        ghost_v = other @ turbosolve(other, Xe[:, v], fit_intercept=False, SSE=False)
        Xg = Xe.copy()
        Xg[:, v] = ghost_v
        delta = est._predict2(Xg) - y_hat
        imp.append(np.sum(delta ** 2) / 300 / mspe)
        s = np.sign(ghost_v - Xe[:, v])
        colors.append(np.sum(s * delta) / np.mean(s != 0) / int(np.ceil(300 * np.mean(s != 0))))
    shares = np.array(imp) / sum(imp)
    for v, name in enumerate("ab"):
        assert table.loc[name, "Signed Importance"] == pytest.approx(shares[v] * np.sign(colors[v]), abs=1e-12)
    np.testing.assert_allclose(est.feature_colors, colors, rtol=1e-10)


def test_ghost_with_zero_error_keeps_shares_and_notes(capsys):
    class Exact:
        catvar = None
        df_NAs = None

        def _predict2(self, X):
            return X[:, 0] * 2.0 + X[:, 1]

        def _SSE(self, y, y_hat):
            return (y - y_hat) @ (y - y_hat)

        def _fill_NAs(self, X):
            return X

    rng = np.random.default_rng(2)
    X = rng.normal(size=(50, 3))
    IMP, rel = ghost.ghost_importance(Exact(), X, X[:, 0] * 2.0 + X[:, 1], False)
    assert np.isfinite(rel).all() and rel.sum() == pytest.approx(1) and rel[2] == 0
    assert np.isinf(IMP[0]) and "mean squared prediction error 0" in capsys.readouterr().out


def test_ghost_categorical_feature_uses_classifier(fitted_na_cat):
    est = fitted_na_cat[0]
    table = quiet(est.importance, kind="model_class", **NO_CHARTS)
    assert table.loc["c", "Importance"] > 0.05
    X_enc = np.asarray(est._get_X_encoded()[0])
    g = est._get_categ_predic(np.delete(np.nan_to_num(X_enc), 5, axis=1), X_enc[:, 5])
    assert set(np.unique(g)) <= set(np.unique(X_enc[:, 5]))


@pytest.mark.parametrize("rnd, expected", [
    # Exact binary halves: rounding half up would give 0.13 and 0.3.
    (2, [0.38, 0.25, 0.12, 0.12, 0.12]),
    (1, [0.4, 0.2, 0.1, 0.1, 0.1]),
])
def test_rounding_is_numpy_round_half_even(fitted, monkeypatch, rnd, expected):
    from qelta_free.importance import engine

    real = engine.FeatureImportance.direct_importance

    def halves(self, *args, **kwargs):
        real(self, *args, **kwargs)
        return np.array([0.125, 0.375, 0.25, 0.125, 0.125])

    monkeypatch.setattr(engine.FeatureImportance, "direct_importance", halves)
    t = quiet(fitted[0].importance, **NO_CHARTS, rnd=rnd)
    assert t["Importance"].tolist() == expected


def test_raw_permutation_importance_restores_the_matrix(fitted):
    est, X, y = fitted
    Xm = X.to_numpy().copy()
    before = Xm.copy()
    mspe = np.mean((y.to_numpy() - est.predict(Xm)) ** 2)
    np.random.seed(0)
    assert quiet(est._get_Perm_raw_imp, 0, len(Xm), Xm, before[:, 0], y.to_numpy(), mspe) > 0
    np.testing.assert_array_equal(Xm, before)
    assert quiet(est._get_Perm_raw_imp, 4, len(Xm), Xm, before[:, 4], y.to_numpy(), mspe) == 0

    class Failing(type(est)):
        def predict(self, *a, **k):
            raise RuntimeError("boom")

    bad = Failing()
    bad.__dict__.update(est.__dict__)
    with pytest.raises(RuntimeError):
        bad._get_Perm_raw_imp(0, len(Xm), Xm, before[:, 0], y.to_numpy(), mspe)
    np.testing.assert_array_equal(Xm, before)


def test_new_rows_with_categories_are_encoded_like_training(fitted_na_cat):
    est, X, y = fitted_na_cat
    train = est.df_Leaf_X_train_original_Y_Yhat
    X_raw = train.iloc[:, 1:-2].reset_index(drop=True)
    y_raw = train.iloc[:, -2]
    a = quiet(est.importance, **NO_CHARTS, rnd=9)
    b = quiet(est.importance, X=X_raw, y=y_raw, **NO_CHARTS, rnd=9)
    pd.testing.assert_frame_equal(a, b)
    c = quiet(est.importance, X=X_raw.to_numpy(), y=y_raw.to_numpy(), **NO_CHARTS, rnd=9)
    pd.testing.assert_frame_equal(a, c)


def test_ghost_with_missing_cells_predicts_tables_that_keep_them_missing():
    """Each ghost table is the rows as given with only column v replaced, and
    column v stays missing where it was."""
    rng = np.random.default_rng(6)
    X = rng.normal(size=(200, 3))
    X[:, 2] = 0.6 * X[:, 0] + rng.normal(size=200)
    X[rng.random(X.shape) < 0.1] = np.nan
    seen = []

    class Recorder:
        catvar = None
        df_NAs = None

        def _predict2(self, M):
            seen.append(np.array(M))
            return np.nan_to_num(M) @ np.array([1.0, -2.0, 0.5])

        def _SSE(self, y, y_hat):
            return (y - y_hat) @ (y - y_hat)

        def _fill_NAs(self, M):
            return np.where(np.isnan(M), 0.0, M)

    ghost.ghost_importance(Recorder(), X, rng.normal(size=200), False)
    filled = np.where(np.isnan(X), 0.0, X)
    np.testing.assert_array_equal(seen[0], X)
    for v in range(3):
        others = np.delete(filled, v, axis=1)
        expected = X.copy()
        g = others @ turbosolve(others, filled[:, v], fit_intercept=False, SSE=False)
        expected[:, v] = np.where(np.isnan(X[:, v]), np.nan, g)
        np.testing.assert_array_equal(seen[v + 1], expected)
