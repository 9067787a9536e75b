"""Awkward inputs and settings: each gives a clear error or a number, never a
crash and never a silent wrong answer.

Inputs that reach the compiled core run in a child interpreter, so an abort
there fails one row of the table instead of the whole session.
"""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from outcomes import assert_outcome
from qelta_free import QELTARegressor, Zanil
from qelta_free.model.settings import check_settings

# Data shared by the child interpreters and the in-process rows.
PRELUDE = """
import numpy as np, pandas as pd
from qelta_free import QELTARegressor, Zanil, _core
rng = np.random.default_rng(7)
X = rng.uniform(-2, 2, size=(150, 3))
y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.05 * rng.normal(size=150)
frame = pd.DataFrame(X, columns=["a", "b", "c"])
"""


def _data():
    scope = {}
    exec(PRELUDE, scope)
    return scope


def _outcome(code, isolated):
    """('error', type name, message) or ('value', value) of the expression `result = ...` in code."""
    if not isolated:
        scope = _data()
        try:
            exec(textwrap.dedent(code), scope)
        except Exception as e:  # noqa: BLE001 - the table asserts the kind
            return ("error", type(e).__name__, str(e))
        return ("value", scope["result"])
    body = textwrap.indent(textwrap.dedent(code), " " * 8)
    script = (PRELUDE + "import contextlib, io, json\n"
              "try:\n"
              "    with contextlib.redirect_stdout(io.StringIO()):\n"
              f"{body}\n"
              "except Exception as e:\n"
              "    print(json.dumps(['error', type(e).__name__, str(e)]))\n"
              "else:\n"
              "    print(json.dumps(['value', np.asarray(result).tolist()]))\n")
    env = {**os.environ, "OMP_NUM_THREADS": "2", "MPLBACKEND": "Agg"}
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, f"child interpreter ended with {proc.returncode}:\n{proc.stderr[-3000:]}"
    return tuple(json.loads(proc.stdout.strip().splitlines()[-1]))


def _is_one_value_per_row(n):
    return lambda v: np.shape(v) == (n,) and np.isfinite(np.asarray(v, dtype=float)).all()


# (name, code setting `result`, runs in a child interpreter, expected): an
# expected pair is (error type, a word of its message); a callable checks the value.
CASES = [
    # The penalty path has no grid for a pure ridge mix: refused before any thread starts.
    ("zanil l1_ratio 0", "result = Zanil(l1_ratio=0.0).fit(X, y)", True, ("ValueError", "l1_ratio")),
    ("zanil l1_ratio 0 plain net", "result = Zanil(l1_ratio=0.0, relax=False).fit(X, y)", True,
     ("ValueError", "l1_ratio")),
    ("tree l1_ratio 0", "result = QELTARegressor(l1_ratio=0.0, verboseCV=0).fit(X, y)", True,
     ("ValueError", "l1_ratio")),
    # The same fault inside the core's loop over folds comes back as an error, not an abort.
    ("core fold loop error",
     "result = _core.zanil_perform_cv(X, y, 0.0, 10, np.linspace(1, 0, 5), 3, False, 1e-3, 1.0)", True,
     ("ValueError", "l1_ratio")),
    ("l1_ratio 1.5", "result = QELTARegressor(l1_ratio=1.5).fit(X, y)", False, ("ValueError", "l1_ratio")),
    ("l1_ratio -0.5", "result = QELTARegressor(l1_ratio=-0.5).fit(X, y)", False, ("ValueError", "l1_ratio")),
    ("l1_ratio nan", "result = QELTARegressor(l1_ratio=float('nan')).fit(X, y)", False, ("ValueError", "l1_ratio")),
    ("model_in_leaves bogus", "result = QELTARegressor(model_in_leaves='bogus').fit(X, y)", False,
     ("ValueError", "model_in_leaves")),
    ("max_depth -1", "result = QELTARegressor(max_depth=-1).fit(X, y)", False, ("ValueError", "max_depth")),
    ("depth_list empty", "result = QELTARegressor(depth_list=[]).fit(X, y)", False, ("ValueError", "depth_list")),
    ("zanil nan in X", "X[5, 1] = np.nan\nresult = Zanil().fit(X, y)", True, ("ValueError", "finite")),
    ("zanil inf in y", "y[3] = np.inf\nresult = Zanil().fit(X, y)", True, ("ValueError", "finite")),
    ("datetime column",
     "frame['d'] = pd.date_range('2020-01-01', periods=150)\n"
     "result = QELTARegressor(max_depth=0, verboseCV=0).fit(frame, y)", False, ("ValueError", "'d'")),
    ("text column not in catvar",
     "frame['s'] = rng.choice(['red', 'green'], 150)\nresult = QELTARegressor(max_depth=0).fit(frame, y)", False,
     ("ValueError", "catvar")),
    ("category column not in catvar",
     "frame['s'] = pd.Categorical(rng.choice(['red', 'green'], 150))\n"
     "result = QELTARegressor(max_depth=0).fit(frame, y)", False, ("ValueError", "catvar")),
    ("one row at depth 0",
     "m = QELTARegressor(max_depth=0, verboseCV=0).fit(X, y)\nresult = m.predict(X[:1])", True,
     _is_one_value_per_row(1)),
    ("one row at depth 2",
     "m = QELTARegressor(max_depth=2, CV='none', verboseCV=0).fit(X, y)\nresult = m.predict(X[:1])", True,
     _is_one_value_per_row(1)),
    # Importance: refused with a one-line message naming what is wrong.
    ("importance before fit", "result = QELTARegressor().importance()", False, ("AttributeError", "not fitted yet")),
    ("varImpMarg before fit", "result = QELTARegressor().varImpMarg()", False, ("AttributeError", "not fitted yet")),
    ("engine scores before fit",
     "from qelta_free import FeatureImportance\nresult = FeatureImportance().direct_importance()", False,
     ("AttributeError", "call fit before direct_importance")),
    ("engine systemic before fit",
     "from qelta_free import FeatureImportance\nresult = FeatureImportance().systemic_importance()", False,
     ("AttributeError", "call fit before systemic_importance")),
    ("engine on zero rows",
     "from qelta_free import FeatureImportance\n"
     "result = FeatureImportance().fit(lambda Z: Z[:, 0], X[:0], None).direct_importance()", False,
     ("ValueError", "no rows")),
    ("engine prediction one short",
     "from qelta_free import FeatureImportance\nresult = FeatureImportance().fit(lambda Z: Z[1:, 0], X, None)",
     False, ("ValueError", "one prediction per row")),
    ("engine inf in a column",
     "from qelta_free import FeatureImportance\nframe.loc[4, 'c'] = np.inf\n"
     "result = FeatureImportance().fit(lambda Z: Z[:, 0], frame, None)", False, ("ValueError", "'c'")),
    ("engine text column, direct",
     "from qelta_free import FeatureImportance\nframe['s'] = ['u', 'v'] * 75\n"
     "result = FeatureImportance().fit(lambda Z: np.zeros(len(Z)), frame, None).direct_importance()", False,
     ("ValueError", "'s'")),
    ("importance inf in new rows",
     "m = QELTARegressor(max_depth=2, CV='none', verboseCV=0).fit(frame, y)\nnew = frame.copy()\n"
     "new.loc[3, 'b'] = -np.inf\nresult = m.importance(X=new, y=pd.Series(y), plot=False, ALE_plot=None)", False,
     ("ValueError", "'b'")),
    ("importance zero new rows",
     "m = QELTARegressor(max_depth=2, CV='none', verboseCV=0).fit(frame, y)\n"
     "result = m.importance(X=frame.iloc[:0], y=pd.Series(y[:0]), plot=False, ALE_plot=None)", False,
     ("ValueError", "no rows")),
    # Private core functions handed arrays of mismatched lengths.
    ("fold rows past the end",
     "result = _core.enet_cv(X, y, [(np.arange(100), np.arange(100, 160))], 0.5, 1e-3, 10, None, True, 1e-4, 100)",
     True, ("ValueError", "outside")),
    ("prediction shorter than its target", "result = _core.fold_error(y, y[:-1])", True, ("ValueError", "differ")),
    ("scale shorter than its centre",
     "result = _core.leaf_unscale_betas('robs', 0.0, np.ones(3), np.zeros(3), np.ones(2))", True,
     ("ValueError", "scale")),
    ("test rows wider than training rows",
     "result = _core.zanil_path_mse(X[:100], y[:100], np.hstack([X[100:], X[100:]]), y[100:], np.zeros((3, 5)),"
     " np.ones(5), np.zeros(3), 0.0, 0.9, 5, np.linspace(1, 0, 4), 1e-3)", True, ("ValueError", "columns")),
    ("ridge cv fold rows past the end",
     "result = _core.ridge_cv(X, y, [0.1, 1.0], True, [(np.arange(140), np.arange(140, 151))])", True,
     ("ValueError", "outside")),
    ("split rows outside the reference",
     "ds = np.column_stack([X, y])\n"
     "result = _core.best_split(ds[:20], np.arange(140, 160), ds, np.argsort(ds[:, :3], axis=0), np.zeros(3), [],"
     " False, 0, 2, 0.95, -9.0, 9.0)", True, ("ValueError", "outside")),
]


@pytest.mark.parametrize("code, isolated, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_awkward_input(code, isolated, expected):
    assert_outcome(_outcome(code, isolated), expected)


# -- predictions read columns by name and text as fit did --------------------
@pytest.fixture(scope="module")
def fitted():
    d = _data()
    est = QELTARegressor(max_depth=2, CV="none", verboseCV=0)
    est.fit(d["frame"], d["y"])
    return est, d["frame"]


def test_a_frame_in_another_column_order_is_read_by_name(fitted):
    est, frame = fitted
    shuffled = frame[["c", "a", "b"]]
    np.testing.assert_array_equal(est.predict(shuffled), est.predict(frame))
    np.testing.assert_array_equal(est._predict2(shuffled), est._predict2(frame))
    np.testing.assert_array_equal(est.predict(shuffled.iloc[4]), est.predict(frame.iloc[4]))
    # Other names, or an array, are read by position.
    renamed = shuffled.set_axis(["p", "q", "r"], axis=1)
    np.testing.assert_array_equal(est.predict(renamed), est.predict(shuffled.to_numpy()))
    assert not np.array_equal(est.predict(renamed), est.predict(frame))


def test_text_entries_of_a_numeric_column_are_read_as_in_training(capsys):
    d = _data()
    frame = d["frame"].astype(object)
    frame.iloc[[3, 40], 1] = ["n/a", "?"]
    est = QELTARegressor(max_depth=1, CV="none", verboseCV=0).fit(frame, d["y"])
    got = est.predict(frame)
    missing = frame.copy()
    missing.iloc[[3, 40], 1] = np.nan
    assert np.isfinite(got).all()
    np.testing.assert_array_equal(got, est.predict(missing.astype(float)))


def test_a_text_column_error_names_the_column():
    d = _data()
    frame = d["frame"].assign(colour=np.where(d["y"] > 0, "red", "blue"))
    with pytest.raises(ValueError, match=r"'colour' \(position 3\).*catvar"):
        QELTARegressor(max_depth=0).fit(frame, d["y"])
    with pytest.raises(ValueError, match=r"'colour' \(position 3\).*catvar"):
        QELTARegressor(max_depth=0).fit(frame, d["y"], check_data=False)
    QELTARegressor(max_depth=0, verboseCV=0).fit(frame, d["y"], catvar=[3])


# -- refits start from the user's settings ------------------------------------
def _quiet_fit(est, X, y):
    est.fit(X, y)
    return est


@pytest.mark.parametrize("settings", [{}, {"CV": "standard"}, {"CV": "none"}])
def test_a_refit_equals_a_fresh_fit(settings, capsys):
    rng = np.random.default_rng(3)
    X_small = rng.uniform(-2, 2, size=(40, 2))
    y_small = X_small[:, 0] - X_small[:, 1]
    d = _data()
    est = _quiet_fit(QELTARegressor(verboseCV=0, **settings), X_small, y_small)
    assert est.min_samples_split == 7 and est.max_depth is not None  # written back, readable after fit
    _quiet_fit(est, d["X"], d["y"])
    fresh = _quiet_fit(QELTARegressor(verboseCV=0, **settings), d["X"], d["y"])
    for name in ("max_depth", "min_samples_split", "n_folds", "depth_list", "scaling", "psi", "truncGlobal"):
        assert getattr(est, name) == getattr(fresh, name), name
    np.testing.assert_array_equal(est.predict(d["X"]), fresh.predict(d["X"]))


def test_a_value_assigned_since_the_last_fit_is_used(capsys):
    d = _data()
    est = _quiet_fit(QELTARegressor(verboseCV=0), d["X"], d["y"])
    assert est.R2_CV_Avg is not None  # the depth was chosen by cross-validation
    est.max_depth = 1
    _quiet_fit(est, d["X"], d["y"])
    assert est.tree_depth == 1 and est.R2_CV_Avg is None
    # Assigning the very value fit wrote back is the user's choice too.
    est2 = _quiet_fit(QELTARegressor(verboseCV=0), d["X"], d["y"])
    est2.max_depth = est2.max_depth
    _quiet_fit(est2, d["X"], d["y"])
    assert est2.R2_CV_Avg is None


def test_a_refused_fit_leaves_the_estimator_as_it_was(capsys):
    d = _data()
    est = _quiet_fit(QELTARegressor(verboseCV=0), d["X"], d["y"])
    est.l1_ratio = 2.0
    before = dict(vars(est))
    with pytest.raises(ValueError, match="l1_ratio"):
        est.fit(d["X"], d["y"])
    assert vars(est).keys() == before.keys()
    assert all(vars(est)[k] is before[k] for k in before)
    est.l1_ratio = 0.99
    _quiet_fit(est, d["X"], d["y"])
    np.testing.assert_array_equal(est.predict(d["X"]), _quiet_fit(QELTARegressor(verboseCV=0), d["X"], d["y"]).predict(d["X"]))


@pytest.mark.parametrize("settings", [
    {}, {"l1_ratio": 1}, {"l1_ratio": np.float32(0.5)}, {"model_in_leaves": "AdaNet"}, {"model_in_leaves": "adaptive"},
    {"max_depth": 0}, {"max_depth": 2.0}, {"max_depth": np.int64(3)}, {"depth_list": [0, 1, 2]},
    {"depth_list": np.arange(3)}, {"depth_list": "auto"},
])
def test_accepted_settings_pass_the_check(settings):
    check_settings(QELTARegressor(**settings))
