"""compare on the tables users really have: integer column labels, boolean columns and integer
profiles whose training-named entries come in another order."""
import numpy as np
import pandas as pd
import pytest

from compare_helpers import piecewise, report
from tables import labelled_table
from qelta_free import QELTARegressor


@pytest.fixture(scope="session")
def labelled_fits():
    X, y = labelled_table(target="y")
    tables = {"text": X.set_axis([str(c) for c in X.columns], axis=1), "range": X,
              "numpy int": X.set_axis(pd.Index(np.arange(5, dtype=np.int64)), axis=1)}
    return {kind: (QELTARegressor(max_depth=2, CV="none").fit(table, y, catvar=[2]), table)
            for kind, table in tables.items()}


def _pair(est, X):
    """Rows 0 and the first row of another leaf with another category."""
    leaves = est.df_Leaf_X_train_original_Y_Yhat.iloc[:, 0].to_numpy()
    other = np.flatnonzero((leaves != leaves[0]) & (X.iloc[:, 2].to_numpy() != X.iloc[0, 2]))[0]
    return X.iloc[0], X.iloc[int(other)]


@pytest.mark.parametrize("kind", ["range", "numpy int"])
@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_integer_labels_give_the_text_label_report(labelled_fits, charts, kind, mode):
    est_text, X_text = labelled_fits["text"]
    est, X = labelled_fits[kind]
    expected = report(est_text, *_pair(est_text, X_text), mode=mode)
    assert any("2 being '" in line for line in expected)
    # Names are "0" to "4" in both models, so the two reports must be the same text.
    assert report(est, *_pair(est, X), mode=mode) == expected


def test_integer_labels_leaf_listing_shows_the_encoding_table(labelled_fits, real_charts, capsys):
    est, X = labelled_fits["range"]
    report(est, *_pair(est, X), mode="detailed")
    assert "Target encoding for categorical variable: 2" in capsys.readouterr().out


@pytest.fixture(scope="session")
def flag_fit():
    X, y = piecewise(n=300, p=4, seed=8)
    X["flag"] = X.x0 * X.x1 > 0
    return QELTARegressor(max_depth=2, CV="none").fit(X, y + 1.5 * X.flag), X


@pytest.mark.parametrize("mode", ["summary", "report"])
def test_boolean_feature_reads_as_predict_reads_it(flag_fit, charts, mode):
    est, X = flag_fit
    i, j = int(np.flatnonzero(X.flag)[0]), int(np.flatnonzero(~X.flag)[0])
    as_number = X.astype({"flag": float})
    lines = report(est, X.iloc[i], X.iloc[j], mode=mode)
    assert lines == report(est, as_number.iloc[i], as_number.iloc[j], mode=mode)
    assert lines == report(est, X.iloc[[i]], X.iloc[j].tolist(), mode=mode)


@pytest.mark.parametrize("forms", [
    ("series", "series"), ("frame", "series"), ("series", "frame"), ("frame", "frame"),
])
def test_reordered_integer_profiles_show_the_values_read_by_name(make_hand, charts, forms):
    x1, x2 = [0, 1, 2, 8], [0, 1, 9, 2]
    given = []
    for form, x in zip(forms, (x1, x2)):
        series = pd.Series(x, index=list("abcd")).iloc[::-1]
        given.append(series if form == "series" else series.to_frame().T)
    lines = report(make_hand(), *given)
    assert lines == report(make_hand(), x1, x2)
    assert " - Most different in: c (2 vs. 9)" in lines


def test_integer_labels_draw_the_report_charts(labelled_fits, real_charts, tmp_path):
    from PIL import Image

    est, X = labelled_fits["range"]
    report(est, *_pair(est, X), mode="report", filename="int")
    dpi = {"Radar_chart_int.png": 400, "Pie_charts_int.png": 300}
    assert sorted(p.name for p in tmp_path.glob("*.png")) == sorted(dpi)
    for name, expected in dpi.items():
        with Image.open(tmp_path / name) as im:
            assert round(im.info["dpi"][0]) == expected


def _plain(value):
    return np.asarray(value).tolist() if isinstance(value, (np.ndarray, list, tuple, pd.Index)) else value


@pytest.mark.parametrize("mode", ["report", "detailed"])
def test_integer_labels_reach_the_charts_as_the_text_labels(labelled_fits, charts, mode):
    est_text, X_text = labelled_fits["text"]
    est, X = labelled_fits["range"]
    report(est_text, *_pair(est_text, X_text), mode=mode)
    expected = [(name, [_plain(a) for a in args], kwargs) for name, args, kwargs in charts.calls]
    assert {name for name, _, _ in expected} >= {"_plot_profile_comparison", "_plot_pred_contribution_pies"}
    charts.calls.clear()
    report(est, *_pair(est, X), mode=mode)
    # Names arrive as text ("2", not 2): an interactive radar reads numbers as angles.
    assert [(name, [_plain(a) for a in args], kwargs) for name, args, kwargs in charts.calls] == expected
