"""explain on the tables users really have: column labels that are not text, boolean columns,
infinite values and out-of-range arguments."""
import numpy as np
import pandas as pd
import pytest

from explain_helpers import piecewise_data, quiet_fit
from tables import labelled_table
from qelta_free import QELTARegressor
from qelta_free.model.formatting import distinct_texts

LABELS = ["range", "numpy int", "csv"]


@pytest.fixture(scope="session")
def labelled_fits(tmp_path_factory):
    """The same table and model under text labels "0" to "4" and under the integer labels that
    `pd.DataFrame(array)`, numpy integer labels and `read_csv(header=None)` give."""
    X, y = labelled_table()
    tables = {"text": X.set_axis([str(c) for c in X.columns], axis=1), "range": X,
              "numpy int": X.set_axis(pd.Index(np.arange(5, dtype=np.int64)), axis=1)}
    path = tmp_path_factory.mktemp("csv") / "table.csv"
    X.to_csv(path, header=False, index=False)
    tables["csv"] = pd.read_csv(path, header=None)
    fits = {}
    for kind, table in tables.items():
        fits[kind] = quiet_fit(QELTARegressor(max_depth=2, CV="none"), table, y, catvar=[2]), table
    return fits


def _explain(capsys, est, row, **kw):
    est.explain(row, **kw)
    return capsys.readouterr().out


@pytest.mark.parametrize("kind", LABELS)
@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_integer_labels_give_the_text_label_report(labelled_fits, services, capsys, kind, mode):
    est_text, X_text = labelled_fits["text"]
    est, X = labelled_fits[kind]
    assert list(X.columns) == [0, 1, 2, 3, 4]
    expected = _explain(capsys, est_text, X_text.iloc[0], mode=mode)
    # The row reaches every categorical wording: section 2, section 4 and the conclusion.
    assert "2 were '" in expected or "2 being '" in expected
    assert "Compared to the profile with the " in expected and " 2 being '" in expected
    assert "2 ('" in expected.split("identifies ")[1]
    # Names are "0" to "4" in both models, so the two reports must be the same text.
    assert _explain(capsys, est, X.iloc[0], mode=mode) == expected


@pytest.mark.parametrize("form", ["series", "frame", "list"])
def test_integer_labels_row_forms(labelled_fits, recorder, capsys, form):
    est_text, X_text = labelled_fits["text"]
    est, X = labelled_fits["range"]
    rows = {"series": X.iloc[3], "frame": X.iloc[[3]], "list": X.iloc[3].tolist()}
    assert _explain(capsys, est, rows[form], mode="summary") == _explain(capsys, est_text, X_text.iloc[3],
                                                                          mode="summary")


@pytest.fixture(scope="session")
def flag_fit():
    """A boolean column beside four numbers."""
    X, y = piecewise_data(n=300, seed=8)
    X["flag"] = X.x0 * X.x1 > 0
    y = (y + 1.5 * X.flag).rename("sales")
    return quiet_fit(QELTARegressor(max_depth=2, CV="none"), X, y), X


@pytest.mark.parametrize("form", ["series", "frame", "list", "nullable boolean"])
def test_boolean_feature_reads_as_predict_reads_it(flag_fit, recorder, capsys, form):
    est, X = flag_fit
    as_number = X.astype({"flag": float})
    i = int(np.flatnonzero(X.flag)[0])
    rows = {"series": X.iloc[i], "frame": X.iloc[[i]], "list": X.iloc[i].tolist(),
            "nullable boolean": X.astype({"flag": "boolean"}).iloc[i]}
    row = rows[form]
    predicted = est.predict(np.array(row, dtype=object) if isinstance(row, list) else row)
    assert float(np.ravel(predicted)[0]) == float(est.predict(as_number.iloc[i]))
    got = _explain(capsys, est, row, mode="report")
    assert got == _explain(capsys, est, as_number.iloc[i], mode="report")
    assert "flag" in got.split("Across multiple perspectives")[1]


@pytest.mark.parametrize("value", [np.inf, -np.inf])
@pytest.mark.parametrize("column", [0, 3])
def test_infinite_value_is_refused_before_any_output(labelled_fits, capsys, value, column):
    est, X = labelled_fits["range"]
    row = X.iloc[0].copy()
    row[column] = value
    with pytest.raises(ValueError) as err:
        est.explain(row)
    assert str(err.value) == (f"x_original holds an infinite value for feature '{column}'; numeric features take "
                              "finite numbers, or NaN when missing")
    assert capsys.readouterr().out == ""
    # The same words compare uses for the same row.
    with pytest.raises(ValueError) as err_compare:
        est.compare(row, X.iloc[1])
    assert str(err_compare.value) == str(err.value).replace("x_original", "x1", 1)


@pytest.mark.parametrize("rnd", [-1, 1.5, True, "2", None])
def test_rnd_must_be_decimal_places(model_depth0, capsys, rnd):
    est, X, _ = model_depth0
    with pytest.raises(ValueError, match=r"^rnd must be a whole number of decimal places, 0 or more; got "):
        est.explain(X.iloc[0], rnd=rnd)
    with pytest.raises(ValueError, match=r"^rnd must be a whole number of decimal places"):
        est.compare(X.iloc[0], X.iloc[1], rnd=rnd)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("rnd, shown", [(0, "0"), (np.int64(3), "3")])
def test_rnd_whole_numbers_still_work(model_depth0, recorder, capsys, rnd, shown):
    est, X, _ = model_depth0
    est.explain(X.iloc[0], rnd=rnd, mode="summary")
    line = [s for s in capsys.readouterr().out.split("\n") if s.startswith("\u2139\ufe0f Aim: auto")][0]
    pred = float(est.predict(X.iloc[0]))
    median = float(line.split("median prediction (")[1].split(")")[0])
    # Rounded to `rnd` places, unless the median beside it would read the same.
    texts = [est._smart_round_str(v, decimal_places=int(shown)) for v in (pred, median)]
    if texts[0] == texts[1] and pred != median:
        texts = distinct_texts([pred, median], lambda v, use_compact=True: est._smart_round_str(
            v, decimal_places=int(shown), use_compact=use_compact))
    assert f"the requested prediction ({texts[0]})" in line


def test_integer_labels_draw_the_report_charts(labelled_fits, services, capsys, tmp_path):
    from PIL import Image

    est, X = labelled_fits["range"]
    est.explain(X.iloc[0], mode="report", filename="int")
    capsys.readouterr()
    files = sorted(p.name for p in tmp_path.glob("*.png"))
    diagram = [name for name in files if name.endswith("Root-to-Leaf_path_int.png")]
    dpi = {"Pie_chart_int.png": 300, **{name: 500 for name in diagram}}
    assert len(diagram) == 1 and files == sorted(dpi)
    for name, expected in dpi.items():
        with Image.open(tmp_path / name) as im:
            assert round(im.info["dpi"][0]) == expected
