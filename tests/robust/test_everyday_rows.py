"""Everyday rows handed to a fitted model, settings, and the errors that
must say what is wrong: each input gives a number (or the result of a
reference input) or a one-line error naming what to change.

Also the tables whose repeated columns `fit` dropped: the table `fit` was
given reads as the narrower table it kept, in every entry point and in a
scikit-learn pipeline.
"""
import contextlib
import functools
import io
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from outcomes import assert_outcome
from qelta_free import AdaptiveNetCV, QELTARegressor, Zanil

N = 150


def _quiet(call):
    """(result, printed text) of call()."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = call()
    return result, out.getvalue()


def _data():
    rng = np.random.default_rng(7)
    X = rng.uniform(-2, 2, size=(N, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.05 * rng.normal(size=N)
    return rng, X, y


def _fit(X, y, **kw):
    settings = {"max_depth": 2, "CV": "none", "verboseCV": 0, **kw}
    catvar = settings.pop("catvar", None)
    return _quiet(lambda: QELTARegressor(**settings).fit(X, y, catvar=catvar))[0]


@functools.cache
def _models():
    """Fitted models the table's rows only read: a tree and a single model on
    the frame, a one-feature tree, and a tree with an object column of whole
    numbers as categories."""
    _, X, y = _data()
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    with_cat = frame.assign(s=np.where(X[:, 0] > 0, 1, 2).astype(object))
    return {"tree": _fit(frame, y), "single": _fit(frame, y, max_depth=0), "one": _fit(X[:, :1], y, max_depth=1),
            "cat": _fit(with_cat, y, catvar=[3]), "with_cat": with_cat}


def _scope():
    rng, X, y = _data()
    return {"np": np, "pd": pd, "sp": sp, "QELTARegressor": QELTARegressor, "Zanil": Zanil,
            "AdaptiveNetCV": AdaptiveNetCV, "fit": _fit, "rng": rng, "X": X, "y": y,
            "frame": pd.DataFrame(X, columns=["a", "b", "c"]), **_models()}


def _outcome(code):
    scope = _scope()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _quiet(lambda: exec(code, scope))
    except Exception as e:  # noqa: BLE001 - the table asserts the kind
        return ("error", type(e).__name__, str(e))
    return ("value", scope["result"])


def _finite(n):
    return lambda v: np.shape(v) == (n,) and np.isfinite(np.asarray(v, dtype=float)).all()


def _zero(v):
    return np.array_equal(np.asarray(v), np.zeros(np.shape(v)))


# (name, code setting `result`, expected): an expected pair is (error type, a
# word of its message); a callable checks the value.
CASES = [
    # Infinite cells: the column named, as fit names it.
    ("predict inf, tree", "X[4, 2] = np.inf\nresult = tree.predict(X)", ("ValueError", "'c' (position 2)")),
    ("predict -inf, single model", "frame.loc[9, 'b'] = -np.inf\nresult = single.predict(frame)",
     ("ValueError", "'b' (position 1) holds an infinite value (row 9)")),
    ("predict inf, one row", "result = tree.predict(np.array([0.5, np.inf, 0.1]))", ("ValueError", "'b'")),
    ("predict inf, row as a series", "result = tree.predict(frame.iloc[3].replace(frame.iloc[3, 0], np.inf))",
     ("ValueError", "'a'")),
    ("predict inf as text", "rows = frame.iloc[:5].astype(object)\nrows.iloc[2, 1] = 'inf'\n"
     "result = tree.predict(rows)", ("ValueError", "'b'")),
    ("predict inf in a list of rows", "rows = X[:3].tolist()\nrows[1][0] = float('-inf')\nresult = tree.predict(rows)",
     ("ValueError", "'a'")),
    ("predict inf, one-feature scalar", "result = one.predict(np.inf)", ("ValueError", "infinite")),
    ("predict inf beside categories", "rows = with_cat.iloc[:5].copy()\nrows.loc[1, 'c'] = np.inf\n"
     "result = cat.predict(rows)", ("ValueError", "'c'")),
    # An infinite category is a category like any other.
    ("inf as a category", "frame['s'] = np.where(X[:, 0] > 0, np.inf, 1.0)\n"
     "result = fit(frame, y, catvar=[3]).predict(frame)", _finite(N)),
    ("NaN is still a gap", "X[4, 2] = np.nan\nresult = tree.predict(X)", _finite(N)),
    # Rows of the wrong length.
    ("list of two values, tree", "result = tree.predict([1.0, 2.0])", ("ValueError", "one row of 2 values")),
    ("list of two values, single model", "result = single.predict([1.0, 2.0])",
     ("ValueError", "one row of 2 values")),
    ("1-D array of two values", "result = tree.predict(np.array([1.0, 2.0]))", ("ValueError", "expects 3")),
    ("1-D array of four values, single model", "result = single.predict(X[0].tolist() + [1.0])",
     ("ValueError", "one row of 4 values")),
    ("list of dicts", "result = tree.predict([{'a': 1.0, 'b': 2.0, 'c': 3.0}])",
     ("ValueError", "pd.DataFrame(records)")),
    ("list of three dicts, single model", "result = single.predict([{'a': 1.0}, {'b': 2.0}, {'c': 3.0}])",
     ("ValueError", "dict")),
    ("dict in a cell", "rows = frame.iloc[:4].copy()\nrows['c'] = [0.5, {'v': 1}, 0.1, 0.2]\n"
     "result = tree.predict(rows)", ("ValueError", "'c' (position 2) of X holds non-scalar values (a dict in row 1)")),
    # A 1-D input on a one-feature model is a column of rows; of p values, one row.
    ("1-D array on one feature", "result = one.predict(X[:7, 0]) - one.predict(X[:7, :1])", _zero),
    ("series on one feature", "result = one.predict(pd.Series(X[:7, 0])) - one.predict(X[:7, :1])", _zero),
    ("list on one feature", "result = one.predict(list(X[:7, 0])) - one.predict(X[:7, :1])", _zero),
    ("one value in a 1-D array", "result = one.predict(X[3, :1]) - one.predict(X[3:4, :1])[0]", _zero),
    ("a row of three values", "result = tree.predict(X[5]) - tree.predict(X[5:6])[0]", _zero),
    # A repeated column before a category: the wide table reads as the kept one, by name or by position.
    ("repeat before a category, frame", "t = frame.assign(a2=frame['a'], s=np.where(X[:, 0] > 0, 'u', 'v'))\n"
     "m = fit(t, y, catvar=[4])\nresult = m.predict(t) - m.predict(t.drop(columns='a2'))", _zero),
    ("repeat before a category, array", "t = frame.assign(a2=frame['a'], s=np.where(X[:, 0] > 0, 'u', 'v'))\n"
     "m = fit(t, y, catvar=[4])\nresult = m.predict(t.to_numpy(dtype=object)) - m.predict(t.drop(columns='a2'))",
     _zero),
    # pd.NA in an object column of categories, with the out-of-distribution report.
    ("OOD report with pd.NA in a category", "rows = with_cat.iloc[:6].copy()\nrows.loc[2, 's'] = pd.NA\n"
     "result = cat.predict(rows, OOD_info=True, verbose=True) - cat.predict(rows)", _zero),
    ("OOD report with pd.NA, array", "rows = with_cat.iloc[:6].to_numpy(dtype=object)\nrows[2, 3] = pd.NA\n"
     "result = cat.predict(rows, OOD_info=True) - cat.predict(rows)", _zero),
    # Settings refused at the start of fit.
    ("seEN nan", "result = fit(X, y, seEN=float('nan'))", ("ValueError", "seEN must be a finite number")),
    ("seEN inf", "result = fit(X, y, seEN=float('inf'))", ("ValueError", "seEN")),
    ("seEN text", "result = fit(X, y, seEN='1')", ("ValueError", "seEN")),
    ("zanil tol negative", "result = Zanil(tol=-1).fit(X, y)", ("ValueError", "tol must be None")),
    ("zanil tol nan", "result = Zanil(tol=float('nan')).fit(X, y)", ("ValueError", "tol")),
    ("zanil se_mult nan", "result = Zanil(se_mult=float('nan')).fit(X, y)", ("ValueError", "se_mult")),
    ("adaptive gamma negative", "result = AdaptiveNetCV(gamma=-1).fit(X, y)", ("ValueError", 'gamma must be "cv"')),
    ("adaptive gamma nan", "result = AdaptiveNetCV(gamma=float('nan')).fit(X, y)", ("ValueError", "gamma")),
    # Settings still accepted.
    ("seEN 0", "result = fit(X, y, max_depth=0, seEN=0).predict(X)", _finite(N)),
    ("zanil tol 0.001, se_mult 0", "result = Zanil(tol=1e-3, se_mult=0).fit(X, y).predict(X)", _finite(N)),
    ("adaptive gamma 1", "result = AdaptiveNetCV(gamma=1).fit(X, y).predict(X)", _finite(N)),
    # Errors that say what is wrong.
    ("repeated label on a category", "frame['s'] = np.where(X[:, 0] > 0, 'u', 'v')\n"
     "frame['t'] = np.where(X[:, 1] > 0, 'p', 'q')\nframe.columns = ['a', 'b', 'c', 's', 's']\n"
     "result = fit(frame, y, catvar=[3, 4])", ("ValueError", "'s' is repeated")),
    ("repeated label on numbers", "frame.columns = ['a', 'a', 'c']\nresult = fit(frame, y).predict(frame)", _finite(N)),
    ("sparse at predict", "result = tree.predict(sp.csr_matrix(X))", ("ValueError", "X.toarray()")),
    ("sparse at fit", "result = fit(sp.csr_matrix(X), y)", ("ValueError", "X.toarray()")),
    ("sparse target at fit", "result = fit(X, sp.csr_matrix(y.reshape(-1, 1)))", ("ValueError", "Y.toarray()")),
    ("sparse at _predict2", "result = tree._predict2(sp.csr_matrix(X))", ("ValueError", "sparse")),
    ("sparse at explain", "result = tree.explain(sp.csr_matrix(X[:1]))", ("ValueError", "x_original.toarray()")),
    ("sparse at compare", "result = tree.compare(X[0], sp.csr_matrix(X[1:2]))", ("ValueError", "x2.toarray()")),
    ("sparse at importance", "result = tree.importance(X=sp.csr_matrix(X), y=y, plot=False, ALE_plot=None)",
     ("ValueError", "X.toarray()")),
    ("fit without a target", "result = fit(X, None)", ("ValueError", "Y is missing")),
    ("fit a frame without a target", "result = fit(frame, None)", ("ValueError", "Y is missing")),
    ("dicts in a column", "frame['d'] = [{'k': 1}] * 150\nresult = fit(frame, y)",
     ("ValueError", "'d' (position 3) holds non-scalar values")),
    ("lists in a category column", "frame['d'] = [[1, 2]] * 150\nresult = fit(frame, y, catvar=[3])",
     ("ValueError", "'d'")),
    ("explain before fit", "result = QELTARegressor().explain(X[0])", ("AttributeError", "call fit before explain")),
    ("compare before fit", "result = QELTARegressor().compare(X[0], X[1])",
     ("AttributeError", "call fit before compare")),
    ("importance before fit", "result = QELTARegressor().importance()",
     ("AttributeError", "call fit before importance")),
    ("predict before fit", "result = QELTARegressor().predict(X)", ("AttributeError", "call fit before predict")),
    ("max_depth too deep", "result = fit(X, y, max_depth=6)",
     ("ValueError", "n = 150 rows to 2 per leaf; a leaf needs more than p + 1 = 4 (p = 3 features), and the "
                    "largest depth this table allows is 4")),
    ("depth list too deep", "result = fit(X, y, CV='standard', max_depth=None, depth_list=[0, 6])",
     ("ValueError", "largest depth this table allows is 4")),
    ("the largest depth named is accepted", "result = fit(X, y, max_depth=4).predict(X)", _finite(N)),
    # Importance with an array beside a table: refused, with both kinds and the way out.
    ("importance frame and array", "result = tree.importance(X=frame, y=y, plot=False, ALE_plot=None)",
     ("ValueError", "X is a pandas DataFrame but y is a numpy array; give pd.Series(y, index=X.index)")),
    ("importance array and series", "result = tree.importance(X=X, y=pd.Series(y), plot=False, ALE_plot=None)",
     ("ValueError", "X is a numpy array but y is a pandas Series; give pd.DataFrame(X)")),
    ("importance frame and series",
     "result = tree.importance(X=frame, y=pd.Series(y), plot=False, ALE_plot=None).shape", lambda v: v == (3, 1)),
]


@pytest.mark.parametrize("code, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_everyday_row(code, expected, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # explain and compare draw their charts in the working directory
    assert_outcome(_outcome(code), expected)


def test_a_row_of_the_wrong_length_gets_one_message_in_every_form_and_depth():
    models = _models()
    messages = set()
    for model in (models["tree"], models["single"]):
        for form in ([1.0, 2.0], (1.0, 2.0), np.array([1.0, 2.0]), pd.Series([1.0, 2.0])):
            with pytest.raises(ValueError) as err:
                model.predict(form)
            messages.add(str(err.value))
    assert messages == {"X is one row of 2 values; the model expects 3, one per training feature in training order"}


def test_the_out_of_distribution_report_counts_pd_na_as_a_gap():
    models = _models()
    rows = models["with_cat"].iloc[:6].copy()
    rows.loc[2, "s"] = pd.NA
    rows.loc[4, "a"] = np.nan
    got, text = _quiet(lambda: models["cat"].predict(rows, OOD_info=True, verbose=True))
    assert "Number of instances with >= 1 missing value: 2 (33.3%)" in text
    assert "Indices of such instances:[2, 4]" in text
    gap = rows.copy()
    gap.loc[2, "s"] = np.nan
    np.testing.assert_array_equal(got, models["cat"].predict(gap))


# -- tables whose repeated columns fit dropped ----------------------------------
def _one_hot_table(n=300, seed=3):
    """Two categorical columns whose rare levels fall in the same rows, so
    that their one-hot columns are identical; and the target."""
    rng = np.random.default_rng(seed)
    a = rng.choice(np.array(["p", "q", "r"], dtype=object), n)
    b = rng.choice(np.array(["u", "v", "w"], dtype=object), n)
    rare = rng.choice(n, 12, replace=False)
    a[rare], b[rare] = "rare_a", "rare_b"
    X = pd.DataFrame({"a": a, "b": b})
    y = pd.Series(np.where(a == "p", 2.0, -1.0) + np.where(b == "u", 1.5, 0.0) + 0.1 * rng.normal(size=n))
    return X, y


@pytest.fixture(scope="module")
def one_hot():
    from sklearn.preprocessing import OneHotEncoder

    X, y = _one_hot_table()
    encoder = OneHotEncoder(sparse_output=False).fit(X)
    wide = pd.DataFrame(encoder.transform(X), columns=encoder.get_feature_names_out()).assign(
        t=np.random.default_rng(5).normal(size=len(X)))
    est, text = _quiet(lambda: QELTARegressor(max_depth=1, CV="none", verboseCV=0).fit(wide, y))
    assert "removed: ['b_rare_b']" in text
    kept = wide[list(est.colnamesX)]
    assert kept.shape[1] == wide.shape[1] - 1
    return est, wide, kept, y


def test_predict_reads_the_table_fit_was_given_as_the_table_it_kept(one_hot):
    est, wide, kept, _ = one_hot
    expected = est.predict(kept)
    assert np.isfinite(expected).all()
    renamed = wide.set_axis([f"f{j}" for j in range(wide.shape[1])], axis=1)
    for got in (est.predict(wide), est.predict(wide[wide.columns[::-1]]), est.predict(wide.to_numpy()),
                est.predict(wide.to_numpy().tolist()), est.predict(renamed), est._predict2(wide),
                est.predict(kept.to_numpy())):
        np.testing.assert_array_equal(got, expected)
    for row in (wide.iloc[7], wide.to_numpy()[7], list(wide.to_numpy()[7]), wide.iloc[[7]]):
        np.testing.assert_array_equal(np.ravel(est.predict(row)), expected[7:8])
    # Another width is still refused.
    with pytest.raises(ValueError, match="expects 8"):
        est.predict(wide.iloc[:, :-2])


def test_explain_compare_and_importance_read_the_wide_table_as_predict_does(one_hot, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    est, wide, kept, y = one_hot
    for wide_row, kept_row in ((wide.iloc[7], kept.iloc[7]), (wide.to_numpy()[7], kept.to_numpy()[7])):
        assert _quiet(lambda: est.explain(wide_row, mode="report")) == _quiet(
            lambda: est.explain(kept_row, mode="report"))
        assert _quiet(lambda: est.compare(wide_row, wide.iloc[40], mode="report")) == _quiet(
            lambda: est.compare(kept_row, kept.iloc[40], mode="report"))
    expected = _quiet(lambda: est.importance(X=kept, y=y, plot=False, ALE_plot=None))
    for X_new, y_new in ((wide, y), (wide.to_numpy(), y.to_numpy())):
        got = _quiet(lambda: est.importance(X=X_new, y=y_new, plot=False, ALE_plot=None))
        pd.testing.assert_frame_equal(got[0], expected[0])
        assert got[1] == expected[1]


def test_cross_validation_of_a_one_hot_pipeline_gives_numbers():
    from sklearn.model_selection import KFold, cross_validate
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    X, y = _one_hot_table()
    pipe = make_pipeline(OneHotEncoder(sparse_output=False, handle_unknown="ignore"),
                         QELTARegressor(max_depth=1, CV="none", verboseCV=0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the encoder warns of levels a fold never saw
        result, _ = _quiet(lambda: cross_validate(pipe, X, y, cv=KFold(5, shuffle=True, random_state=0),
                                                  scoring="r2", return_estimator=True, error_score="raise"))
    scores = result["test_score"]
    assert np.isfinite(scores).all() and (scores > 0.9).all()
    # Every fold dropped the repeated one-hot column and predicted the encoder's full width.
    assert all(fitted[-1].kept_columns_ix is not None for fitted in result["estimator"])


def test_without_the_data_check_nothing_is_dropped(one_hot):
    _, wide, _, y = one_hot
    est = _quiet(lambda: QELTARegressor(max_depth=1, CV="none", verboseCV=0).fit(wide, y, check_data=False))[0]
    assert est.p_root == wide.shape[1] and getattr(est, "kept_columns_ix", None) is None
    assert np.isfinite(est.predict(wide)).all()
    with pytest.raises(ValueError, match="expects 9"):
        est.predict(wide.iloc[:, 1:])


def test_a_refit_without_repeats_forgets_the_dropped_columns(one_hot):
    est, wide, kept, y = one_hot
    refit = _quiet(lambda: QELTARegressor(max_depth=1, CV="none", verboseCV=0).fit(wide, y).fit(kept, y))[0]
    assert getattr(refit, "kept_columns_ix", None) is None
    with pytest.raises(ValueError, match="expects 8"):
        refit.predict(wide)
