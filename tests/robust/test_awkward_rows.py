"""Awkward tables in fit and predict, settings refused before fit starts, and
refits that start from scratch.

A missing value may arrive as NaN, None or pandas' pd.NA, in a training table
or only in the rows to predict; each reads as the same gap everywhere.
"""
import contextlib
import copy
import io
import re

import numpy as np
import pandas as pd
import pytest

from outcomes import assert_outcome
from qelta_free import Node, QELTARegressor, turbosolve
from qelta_free.model.node import Deferred
from qelta_free.model.settings import check_settings

N = 150
GAPS = [3, 10, 41]


def _data():
    rng = np.random.default_rng(7)
    X = rng.uniform(-2, 2, size=(N, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.05 * rng.normal(size=N)
    return X, y


def _quiet(call):
    """(result, printed text) of call()."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = call()
    return result, out.getvalue()


def _fit(X, y, **kw):
    settings = {"max_depth": 2, "CV": "none", "verboseCV": 0, **kw}
    catvar = settings.pop("catvar", None)
    return _quiet(lambda: QELTARegressor(**settings).fit(X, y, catvar=catvar))[0]


def _without_times(text):
    return re.sub(r"(Time elapsed|time elapsed|time to completion|finished in)[^\n]*", "", text)


# -- one table of awkward inputs ----------------------------------------------
PRELUDE = """
rng = np.random.default_rng(7)
X = rng.uniform(-2, 2, size=(150, 3))
y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.05 * rng.normal(size=150)
frame = pd.DataFrame(X, columns=["a", "b", "c"])
def fit(X, y, **kw):
    kw = {"max_depth": 2, "CV": "none", "verboseCV": 0, **kw}
    catvar = kw.pop("catvar", None)
    return QELTARegressor(**kw).fit(X, y, catvar=catvar)
"""

T = 1_700_000_000_000_000_000  # a timestamp in nanoseconds: beyond 2**53


def _finite(n):
    return lambda v: np.shape(v) == (n,) and np.isfinite(np.asarray(v, dtype=float)).all()


def _equals(value):
    return lambda v: np.array_equal(np.asarray(v), np.asarray(value))


# (name, code setting `result`, expected): an expected pair is (error type, a
# word of its message); a callable checks the value.
CASES = [
    ("inf in a feature, one model", "X[4, 1] = np.inf\nresult = fit(X, y, max_depth=0)", ("ValueError", "'x1'")),
    ("inf in a feature, tree", "frame.loc[7, 'c'] = -np.inf\nresult = fit(frame, y)", ("ValueError", "'c'")),
    ("inf as text", "frame = frame.astype(object)\nframe.loc[7, 'b'] = 'inf'\nresult = fit(frame, y)",
     ("ValueError", "'b'")),
    ("inf beside categories",
     "frame['s'] = rng.choice(['u', 'v'], 150)\nframe.loc[9, 'a'] = np.inf\nresult = fit(frame, y, catvar=[3])",
     ("ValueError", "'a'")),
    ("inf in the target", "y[12] = np.inf\nresult = fit(X, y)", ("ValueError", "Y holds an infinite")),
    # An infinite category is a category like any other.
    ("inf as a category", "frame['s'] = np.where(X[:, 0] > 0, np.inf, 1.0)\n"
     "result = fit(frame, y, catvar=[3]).predict(frame)", _finite(N)),
    ("seDepth negative", "result = fit(X, y, CV='standard', max_depth=None, seDepth=-1)", ("ValueError", "seDepth")),
    ("seDepth nan", "result = fit(X, y, seDepth=float('nan'))", ("ValueError", "seDepth")),
    ("seDepth text", "result = fit(X, y, seDepth='0.5')", ("ValueError", "seDepth")),
    ("seDepth None", "result = fit(X, y, seDepth=None)", ("ValueError", "seDepth")),
    ("stoppingR2 nan", "result = fit(X, y, stoppingR2=float('nan'))", ("ValueError", "stoppingR2")),
    ("stoppingR2 text", "result = fit(X, y, stoppingR2='high')", ("ValueError", "stoppingR2")),
    ("min_samples_split 0", "result = fit(X, y, min_samples_split=0)", ("ValueError", "min_samples_split")),
    ("min_samples_split negative", "result = fit(X, y, min_samples_split=-5)", ("ValueError", "min_samples_split")),
    ("EN_tol negative", "result = fit(X, y, EN_tol=-1e-4)", ("ValueError", "EN_tol")),
    ("gamma negative", "result = fit(X, y, gamma=-1.0, model_in_leaves='adanet')", ("ValueError", "gamma")),
    ("gamma text", "result = fit(X, y, gamma='auto')", ("ValueError", "gamma")),
    ("CV unknown", "result = fit(X, y, CV='cross')", ("ValueError", "CV must be one of")),
    ("scaling unknown", "result = fit(X, y, scaling='zscore')", ("ValueError", "scaling must be one of")),
    ("NA_method unknown", "result = fit(X, y, NA_method='average')", ("ValueError", "median, mean, mode")),
    ("NA_method None", "result = fit(X, y, NA_method=None)", ("ValueError", "NA_method")),
    ("turbosolve nan in X", "X[5, 2] = np.nan\nresult = turbosolve(X, y)", ("ValueError", "finite")),
    ("turbosolve inf in y", "y[0] = -np.inf\nresult = turbosolve(X, y, SSE=False)", ("ValueError", "finite")),
    ("predict a list of rows", "m = fit(X, y)\nresult = m.predict(X[:4].tolist()) - m.predict(X[:4])",
     _equals(np.zeros(4))),
    ("predict a list of one row", "m = fit(X, y)\nresult = m.predict(list(X[5])) - m.predict(X[5])", _equals(0.0)),
    ("predict a list of rows with categories",
     "frame['s'] = np.where(X[:, 0] > 0, 'u', 'v')\nm = fit(frame, y, catvar=[3])\n"
     "rows = frame.iloc[:4].to_numpy(dtype=object)\n"
     "result = m.predict(rows.tolist()) - m.predict(rows)", _equals(np.zeros(4))),
    ("predict a list of rows, depth 0", "m = fit(X, y, max_depth=0)\n"
     "result = m.predict(X[:4].tolist()) - m.predict(X[:4])", _equals(np.zeros(4))),
    ("predict ragged rows", "m = fit(X, y)\nresult = m.predict([[1.0, 2.0, 3.0], [1.0]])", ("ValueError", "rows")),
    ("predict a scalar, three features", "m = fit(X, y)\nresult = m.predict(0.5)", ("ValueError", "single value")),
    ("predict a scalar, one feature", "m = fit(X[:, :1], y, max_depth=1)\n"
     "result = m.predict(0.5) - m.predict(np.array([[0.5]]))[0]", _equals(0.0)),
    # Missing categories as pd.NA or None are the category "NaN" (the data check compares them too).
    ("string category with pd.NA",
     "frame['s'] = pd.array(np.where(X[:, 0] > 0, 'u', 'v'), dtype='string')\nframe.loc[[2, 5], 's'] = pd.NA\n"
     "result = fit(frame, y, catvar=[3]).predict(frame)", _finite(N)),
    ("object category with pd.NA and None",
     "frame['s'] = np.where(X[:, 0] > 0, 'u', 'v').astype(object)\nframe.loc[2, 's'] = pd.NA\n"
     "frame.loc[5, 's'] = None\nresult = fit(frame, y, catvar=[3], max_depth=0).predict(frame)", _finite(N)),
    ("string category with pd.NA, no data check",
     "frame['s'] = pd.array(np.where(X[:, 0] > 0, 'u', 'v'), dtype='string')\nframe.loc[[2, 5], 's'] = pd.NA\n"
     "m = QELTARegressor(max_depth=1, CV='none', verboseCV=0).fit(frame, y, catvar=[3], check_data=False)\n"
     "result = m.predict(frame)", _finite(N)),
    ("target with pd.NA", "y = pd.Series(y, dtype='Float64')\ny[5] = pd.NA\nresult = fit(frame, y).n_root",
     _equals(149)),
    ("numbers as pandas text with pd.NA",
     "frame['b'] = pd.array([str(v) for v in X[:, 1]], dtype='string')\nframe.loc[[3, 9], 'b'] = pd.NA\n"
     "result = fit(frame, y).predict(frame)", _finite(N)),
    # Integers that differ only beyond 2**53 are different columns.
    ("nanosecond columns differ by one",
     "frame['t1'] = T + np.arange(150) * 10**9\nframe['t2'] = frame['t1'] + np.where(np.arange(150) == 7, 1, 0)\n"
     "result = fit(frame, y, max_depth=0).p_root", _equals(5)),
    ("nanosecond columns equal",
     "frame['t1'] = T + np.arange(150) * 10**9\nframe['t2'] = frame['t1'].copy()\n"
     "result = fit(frame, y, max_depth=0).p_root", _equals(4)),
]


def _outcome(code):
    scope = {"np": np, "pd": pd, "QELTARegressor": QELTARegressor, "turbosolve": turbosolve, "T": T}
    exec(PRELUDE, scope)
    try:
        _quiet(lambda: exec(code, scope))
    except Exception as e:  # noqa: BLE001 - the table asserts the kind
        return ("error", type(e).__name__, str(e))
    return ("value", scope["result"])


@pytest.mark.parametrize("code, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_awkward_input(code, expected):
    assert_outcome(_outcome(code), expected)


@pytest.mark.parametrize("settings", [
    {"seDepth": 0}, {"seDepth": 2}, {"stoppingR2": 1.5}, {"stoppingR2": 0}, {"min_samples_split": 1},
    {"min_samples_split": 6.5}, {"EN_tol": 1e-4}, {"EN_tol": 0.0}, {"gamma": 0}, {"gamma": 0.5}, {"gamma": "CV"},
    {"NA_method": "Mean"}, {"NA_method": "SD"}, {"n_folds": 1},
])
def test_accepted_settings_pass_the_check(settings):
    check_settings(QELTARegressor(**settings))


# -- pd.NA reads exactly as NaN ---------------------------------------------------
def _twin_frames(kind):
    """The same table twice: one column of pandas' nullable `kind` with pd.NA, and the float column with NaN."""
    X, _ = _data()
    if kind == "boolean":
        values = X[:, 0] > 0
        with_na, with_nan = pd.array(values, dtype="boolean"), values.astype(float)
    else:
        values = np.rint(X[:, 0] * 5)
        with_na = pd.array(values.astype(int) if kind == "Int64" else values, dtype=kind)
        with_nan = values
    a = pd.DataFrame({"a": with_na, "b": X[:, 1], "c": X[:, 2]})
    b = pd.DataFrame({"a": with_nan, "b": X[:, 1], "c": X[:, 2]})
    a.loc[GAPS, "a"] = pd.NA
    b.loc[GAPS, "a"] = np.nan
    return a, b


@pytest.mark.parametrize("depth", [0, 2])
@pytest.mark.parametrize("kind", ["Int64", "Float64", "boolean"])
def test_pd_na_gives_the_predictions_of_nan(kind, depth):
    with_na, with_nan = _twin_frames(kind)
    _, y = _data()
    m_na, text_na = _quiet(lambda: QELTARegressor(max_depth=depth, CV="none").fit(with_na, y))
    m_nan, text_nan = _quiet(lambda: QELTARegressor(max_depth=depth, CV="none").fit(with_nan, y))
    assert _without_times(text_na) == _without_times(text_nan)
    assert np.isfinite(m_na.modelR2) and m_na.modelR2 == m_nan.modelR2
    expected = m_nan.predict(with_nan)
    assert np.isfinite(expected).all()
    for got in (m_na.predict(with_na), m_nan.predict(with_na), m_na._predict2(with_na),
                m_na.ale_wrapper.predict(with_na), m_na.predict(with_na.to_numpy()),
                m_na.predict(with_na.to_numpy().tolist())):
        assert np.array_equal(got, expected)
    assert np.array_equal(m_na.predict(with_na.iloc[GAPS[0]]), expected[GAPS[0]])
    # Importance on new rows
    imp_na = _quiet(lambda: m_na.importance(X=with_na.iloc[:60], y=pd.Series(y[:60]), plot=False,
                                            ALE_plot=False))[0]
    imp_nan = _quiet(lambda: m_nan.importance(X=with_nan.iloc[:60], y=pd.Series(y[:60]), plot=False,
                                              ALE_plot=False))[0]
    assert imp_na.equals(imp_nan) and np.isfinite(imp_na.to_numpy()).all()


@pytest.mark.parametrize("depth", [0, 2])
@pytest.mark.parametrize("kind", ["Int64", "Float64"])
def test_pd_na_gives_the_reports_of_nan(kind, depth, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with_na, with_nan = _twin_frames(kind)
    _, y = _data()
    m_na, m_nan = _fit(with_na, y, max_depth=depth), _fit(with_nan, y, max_depth=depth)
    row = GAPS[0]
    for name, args_na, args_nan in [
        ("explain", (with_na.iloc[row],), (with_nan.iloc[row],)),
        ("compare", (with_na.iloc[row], with_na.iloc[7]), (with_nan.iloc[row], with_nan.iloc[7])),
    ]:
        _, text_na = _quiet(lambda: getattr(m_na, name)(*args_na, mode="report", filename="na"))
        _, text_nan = _quiet(lambda: getattr(m_nan, name)(*args_nan, mode="report", filename="nan"))
        assert text_na == text_nan.replace("nan.png", "na.png"), name
    assert getattr(m_na, "SHAP_table", None) == getattr(m_nan, "SHAP_table", None)


def test_pd_na_in_a_category_is_the_missing_category():
    X, y = _data()
    cat = np.where(X[:, 0] > 0.5, "u", np.where(X[:, 0] > -0.5, "v", "w"))
    with_na = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "s": pd.array(cat, dtype="string")})
    with_nan = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "s": cat.astype(object)})
    with_na.loc[GAPS, "s"] = pd.NA
    with_nan.loc[GAPS, "s"] = np.nan
    m_na, m_nan = _fit(with_na, y, catvar=[2]), _fit(with_nan, y, catvar=[2])
    expected = m_nan.predict(with_nan)
    assert np.isfinite(expected).all()
    assert np.array_equal(m_na.predict(with_na), expected)
    assert np.array_equal(m_na.predict(with_nan), expected)
    assert np.array_equal(m_nan.predict(with_na), expected)


# -- a gap at prediction in a feature that had none in training ------------------
@pytest.fixture(scope="module", params=[0, 2, "categories"])
def complete_fit(request):
    """A model trained on a table without any gap."""
    X, y = _data()
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    if request.param == "categories":
        frame["s"] = np.where(X[:, 2] > 0, "u", "v")
        return _fit(frame, y, catvar=[3]), frame, y
    return _fit(frame, y, max_depth=request.param), frame, y


def test_a_gap_at_prediction_takes_the_training_median(complete_fit, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    est, frame, y = complete_fit
    assert est.df_NAs is None
    rows = frame.iloc[[5, 6]].copy()
    rows.iloc[0, 1] = np.nan
    filled = rows.copy()
    filled.iloc[0, 1] = np.median(frame["b"])
    expected = est.predict(filled)
    assert np.isfinite(expected).all()
    encoded = rows.to_numpy(dtype=float) if est.catvar is None else est.fitted_encoder.transform(rows).to_numpy()
    for got in (est.predict(rows), est._predict2(encoded), est.ale_wrapper.predict(pd.DataFrame(encoded)),
                [est.predict(rows.iloc[0]), est.predict(rows.iloc[1])]):
        assert np.array_equal(got, expected)
    # explain and compare fill the row as the predictor does: the same number in the report.
    shown = est._smart_round_str(float(expected[0]))
    _, text = _quiet(lambda: est.explain(rows.iloc[0], mode="summary"))
    assert f"This prediction ({shown})" in text
    _, text = _quiet(lambda: est.compare(rows.iloc[0], rows.iloc[1], mode="summary"))
    assert f"The first profile's prediction ({shown})" in text


def test_importance_of_new_rows_with_a_gap_is_a_number(complete_fit):
    est, frame, y = complete_fit
    rows = frame.iloc[:60].copy()
    rows.iloc[3, 1] = np.nan
    for kind in ("direct", "systemic", "model_class"):
        table = _quiet(lambda: est.importance(kind=kind, X=rows, y=pd.Series(y[:60]), plot=False,
                                              ALE_plot=False))[0]
        assert np.isfinite(table.to_numpy(dtype=float)).all(), kind


# -- refits start from scratch ----------------------------------------------------
def test_a_refit_on_complete_data_equals_a_fresh_fit():
    X, y = _data()
    gappy = pd.DataFrame(X, columns=["a", "b", "c"])
    gappy["s"] = np.where(X[:, 2] > 0, "u", "v")
    gappy.loc[GAPS, "b"] = np.nan
    complete = pd.DataFrame(X[::-1] * 3 + 1, columns=["a", "b", "c"])
    est = _fit(gappy, y, catvar=[3])
    _fit_again = _quiet(lambda: est.fit(complete, y))[0]
    fresh = _fit(complete, y)
    assert vars(_fit_again).keys() == vars(fresh).keys()  # no encoder or gap table of the first fit
    assert np.array_equal(est.stat_vals, fresh.stat_vals)
    row = complete.iloc[[5]].copy()
    row.iloc[0, 1] = np.nan
    assert np.array_equal(est.predict(row), fresh.predict(row))
    assert np.array_equal(est.predict(complete), fresh.predict(complete))


def _probe_predictions(est, node, rows):
    return np.array([est._make_prediction2(r, node) for r in rows])


def _same(a, b, est, rows, where):
    """Deep comparison of one attribute's value before and after."""
    if isinstance(a, Deferred):
        # Held for computing when read: compared by what reading gives.
        assert isinstance(b, Deferred), where
        _same(a.value(), b.value(), est, rows, where)
    elif isinstance(a, Node):
        assert isinstance(b, Node), where
        assert np.array_equal(_probe_predictions(est, a, rows), _probe_predictions(est, b, rows),
                              equal_nan=True), where
    elif isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.shape == b.shape, where
        assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"), where
    elif isinstance(a, (pd.DataFrame, pd.Series, pd.Index)):
        assert type(a) is type(b) and a.equals(b), where
    elif isinstance(a, dict):
        assert a.keys() == b.keys(), where
        for k in a:
            _same(a[k], b[k], est, rows, f"{where}[{k!r}]")
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), where
        for i, (u, v) in enumerate(zip(a, b)):
            _same(u, v, est, rows, f"{where}[{i}]")
    elif hasattr(a, "__dict__") and not isinstance(a, type):
        assert type(a) is type(b), where
        _same(vars(a), vars(b), est, rows, where)
    else:
        assert a == b or (a != a and b != b), where


@pytest.mark.parametrize("change, new_data", [
    ({"seDepth": -1}, None), ({"seDepth": float("nan")}, None), ({"seDepth": "1"}, None), ({"seDepth": None}, None),
    ({"stoppingR2": float("nan")}, None), ({"min_samples_split": 0}, None), ({"EN_tol": -1.0}, None),
    ({"gamma": -2.0}, None), ({"NA_method": "average"}, None), ({"scaling": "zscore"}, None),
    ({"CV": "cross"}, None), ({}, "inf"),
], ids=["seDepth -1", "seDepth nan", "seDepth text", "seDepth None", "stoppingR2 nan", "min_samples_split 0",
        "EN_tol -1", "gamma -2", "NA_method average", "scaling zscore", "CV cross", "inf in X"])
def test_a_refused_refit_leaves_the_estimator_as_it_was(change, new_data, capsys):
    X, y = _data()
    est = _fit(X, y, CV="standard", max_depth=None)
    rows = X[:20].copy()
    rows[0, 1] = np.nan
    predictions = est.predict(rows)
    before = copy.deepcopy({k: v for k, v in vars(est).items() if not k.startswith("_") and k != "ale_wrapper"})
    wrapper = est.ale_wrapper
    capsys.readouterr()
    # Other data: a refit that got as far as the data would leave its traces.
    X2, y2 = X[::-1] * 2 + 5, y[::-1] * 3
    if new_data == "inf":
        X2 = X2.copy()
        X2[9, 2] = np.inf
    for name, value in change.items():
        setattr(est, name, value)
    with pytest.raises(ValueError) as info:
        est.fit(X2, y2)
    assert "\n" not in str(info.value)
    if change:
        assert list(change)[0] in str(info.value)
        assert capsys.readouterr().out == ""  # refused before the banner
    after = {k: v for k, v in vars(est).items() if not k.startswith("_") and k != "ale_wrapper"}
    for name in change:
        before[name] = change[name]  # the user's own assignment stays
    assert after.keys() == before.keys()
    for k in before:
        _same(before[k], after[k], est, rows, k)
    assert est.ale_wrapper is wrapper
    assert np.array_equal(est.predict(rows), predictions)
