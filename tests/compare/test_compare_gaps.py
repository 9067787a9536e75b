"""Gaps in the profiles compare reads: routed as predict routes them, and a gap matching a gap.

The model is trained without any gap; the profile misses the feature the root splits on, so the
gap goes down the root's missing-value branch, into another leaf than the training median would.
explain, compare, importance of new rows and predict must all read that row the same way.
"""
import contextlib
import io
import re

import numpy as np
import pandas as pd
import pytest

from compare_helpers import report
from tables import gap_free_table, msleep_like
from qelta_free import QELTARegressor


def _quiet(call):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        result = call()
    return result, out.getvalue()


@pytest.fixture(scope="module", params=[("NaN", 1), ("NaN", 2), ("Int64 pd.NA", 2)], ids=lambda p: f"{p[0]}-{p[1]}")
def gap_free_fit(request):
    kind, depth = request.param
    X, y = gap_free_table(nullable=kind != "NaN")
    est, _ = _quiet(lambda: QELTARegressor(max_depth=depth, CV="none").fit(X, y))
    rows = X.iloc[:40].copy()
    rows.iloc[0, 0] = pd.NA if kind != "NaN" else np.nan
    return est, X, y, rows


def test_premise_the_gap_sits_in_the_root_split_and_changes_the_leaf(gap_free_fit):
    est, X, _, rows = gap_free_fit
    assert est.df_NAs is None and est.root.feature_index == 0
    filled = rows.iloc[[0]].astype({"a": float})
    filled.iloc[0, 0] = float(np.median(X["a"].astype(float)))
    assert est._find_leaf_node(filled.to_numpy(dtype=float)[0]).node_id \
        != est._find_leaf_node(rows.iloc[0].to_numpy(dtype=float, na_value=np.nan)).node_id
    assert abs(est.predict(filled)[0] - est.predict(rows.iloc[[0]])[0]) > 1


def _cells(lines, label):
    return next(line for line in lines if line.startswith(label)).split()[len(label.split()):]


@pytest.mark.parametrize("entry", ["compare summary", "compare table", "compare effects", "explain",
                                   "importance"])
def test_every_entry_point_reads_the_gap_as_predict_does(gap_free_fit, charts, monkeypatch, entry):
    est, _, _, rows = gap_free_fit
    pred = est.predict(rows)
    fmt = est._smart_round_str
    if entry == "compare summary":
        lines = report(est, rows.iloc[[0]], rows.iloc[[1]], mode="summary")
        assert any(f"The first profile's prediction ({fmt(pred[0])})" in line for line in lines)
    elif entry == "compare table":
        lines = report(est, rows.iloc[[0]], rows.iloc[[1]], mode="report")
        sign = "+" if pred[0] > pred[1] else ""
        assert _cells(lines, "Prediction") == [fmt(pred[0]), fmt(pred[1]), sign + fmt(pred[0] - pred[1])]
    elif entry == "compare effects":
        # The effects share out the difference of the predictions shown, the gap's included.
        lines = report(est, rows.iloc[[0]], rows.iloc[[1]], mode="report")
        start = lines.index("Profile comparison table:") + 3
        rows_shown = lines[start:next(k for k in range(start, len(lines)) if lines[k].startswith("Prediction"))]
        effects = [next(t for t in reversed(r.split()) if not t.startswith("(")) for r in rows_shown]
        assert sum(float(e) for e in effects) == pytest.approx(pred[0] - pred[1], abs=0.02)
        assert _cells(rows_shown, "a")[0] == "missing"
    elif entry == "explain":
        _, text = _quiet(lambda: est.explain(rows.iloc[[0]], mode="summary"))
        assert f"This prediction ({fmt(pred[0])})" in text
    else:
        seen = []
        batch = est._predict2

        def recording(X, *args, **kw):
            out = batch(X, *args, **kw)
            seen.append(np.array(out, copy=True))
            return out

        monkeypatch.setattr(est, "_predict2", recording)
        _quiet(lambda: est.importance(kind="direct", X=rows, y=pd.Series(pred), plot=False, ALE_plot=False))
        # The first batch is the unpermuted rows: their predictions are predict's.
        np.testing.assert_array_equal(seen[0], pred)


# -- a gap matches a gap in the same place ---------------------------------------------------
@pytest.fixture(scope="module")
def msleep_fit():
    X, y = msleep_like()
    est, _ = _quiet(lambda: QELTARegressor(max_depth=2, CV="none").fit(X, y, catvar=[0, 1]))
    return est, X


def _row(X, i, **changes):
    row = X.iloc[i].copy()
    for name, value in changes.items():
        row[name] = value
    return row


@pytest.mark.parametrize("case", ["same row twice", "a frame and a list", "None, NaN and pd.NA",
                                  "two training rows"])
def test_the_same_values_with_gaps_in_the_same_places_are_identical(msleep_fit, charts, capsys, case):
    est, X = msleep_fit
    i = int(np.flatnonzero(X.isna().sum(axis=1) >= 3)[0])
    x = X.iloc[i]
    assert x.isna().sum() >= 3
    if case == "same row twice":
        pair = (x, x.copy())
    elif case == "a frame and a list":
        pair = (X.iloc[[i]], x.tolist())
    elif case == "None, NaN and pd.NA":
        # Each gap written another way: a missing category as None, a missing number as pd.NA.
        other = x.astype(object).where(x.notna(), None)
        other[x.index[x.isna() & (X.dtypes != object)]] = pd.NA
        pair = (x, other)
    else:
        # Another training row given the same values and the same gaps.
        j = (i + 1) % len(X)
        pair = (x, _row(X, j, **x.to_dict()))
    with pytest.raises(ValueError, match=re.escape("The two profiles supplied are identical.")):
        est.compare(*pair)
    assert capsys.readouterr().out == ""
    # The gaps in other places: two profiles, compared.
    moved = x.copy()
    moved["bodywt"] = np.nan
    assert "Profile comparison table:" in report(est, x, moved)


# -- a gap reads "missing" wherever the reader sees it -----------------------------------------
@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_every_gap_reads_missing(msleep_fit, real_charts, monkeypatch, mode):
    from shown_text import ShownText

    est, X = msleep_fit
    shown = ShownText().install(monkeypatch)
    # 8: domesticated; 4: conservation missing (both in the leaf group the root names);
    # 84 and 144: vore and sleep_rem missing, in different leaves (Shapley waterfalls).
    assert X.conservation[8] == "domesticated" and X.iloc[4].isna().conservation
    for i, j in ((8, 4), (84, 144)):
        shown.run(lambda: est.compare(X.iloc[[i]], X.iloc[[j]], mode=mode, filename=f"{i}_{j}"))
    assert shown.leaks() == []
    text = shown.printed.getvalue()
    if mode == "summary":
        return
    assert " - Most different in: conservation ('domesticated' vs. missing)" in shown.lines
    if mode == "detailed":
        assert "Both profiles fall into a group with conservation in {domesticated, missing} and bodywt > 1.23 " \
               "(Node ID: 4)." in shown.lines
        assert "missing = vore" in [t for _, t in shown.charts]
        assert "Category 'NaN'" not in text and any(line.split() == ["missing", "6.572787"] for line in shown.lines)
