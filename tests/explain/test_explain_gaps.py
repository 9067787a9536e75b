"""explain of rows with gaps, on a table like the mammal-sleep data (text categories and numbers
with gaps): a training row with gaps is itself, and every gap reads "missing"."""
import numpy as np
import pytest

from explain_helpers import quiet_fit
from shown_text import ShownText
from tables import msleep_like
from qelta_free import QELTARegressor


@pytest.fixture(scope="module")
def msleep_fit():
    X, y = msleep_like()
    return quiet_fit(QELTARegressor(max_depth=2, CV="none"), X, y, catvar=[0, 1]), X


def _section(text, start, stop):
    return text[text.index(start):text.index(stop)]


@pytest.mark.parametrize("aim", ["increase", "decrease"])
def test_a_training_row_with_gaps_is_not_its_own_closest_profile(msleep_fit, monkeypatch, tmp_path, aim):
    monkeypatch.chdir(tmp_path)
    est, X = msleep_fit
    table = est.df_Leaf_X_train_original_Y_Yhat
    leaf, fitted = table.iloc[:, 0].to_numpy(), table.iloc[:, -1].to_numpy()
    # Rows with three gaps whose fitted value no other row of their leaf shares: a closest
    # profile with the same prediction could only be the row itself.
    rows = [i for i in np.flatnonzero(X.isna().sum(axis=1) >= 3)
            if np.sum((leaf == leaf[i]) & (fitted == fitted[i])) == 1]
    assert len(rows) >= 2
    shown = ShownText()
    for i in rows:
        shown.printed.truncate(0)
        shown.run(lambda: est.explain(X.iloc[[i]], aim=aim, mode="report"))
        closest = _section(shown.printed.getvalue(), "\U0001f539 Closest Profile", "\U0001f539 How Your")
        assert "despite not being identical" not in closest
        if "Closest profile comparison table:" in closest:
            prediction = next(line for line in closest.split("\n") if line.startswith("Prediction"))
            requested, other = prediction.split()[1:3]
            assert requested != other


@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_every_gap_reads_missing(msleep_fit, monkeypatch, tmp_path, mode):
    monkeypatch.chdir(tmp_path)
    est, X = msleep_fit
    shown = ShownText().install(monkeypatch)
    # Row 84 misses vore, conservation and sleep_rem; row 144 misses vore, brainwt and sleep_rem.
    assert X.iloc[84].isna().sum() == 3 and X.iloc[144].isna().sum() == 3
    for i in (84, 144):
        for aim in ("increase", "decrease"):
            shown.run(lambda: est.explain(X.iloc[[i]], aim=aim, mode=mode, filename=f"{i}{aim}"))
    assert shown.leaks() == []
    text = shown.printed.getvalue()
    # The path's categorical condition names the missing category; so does the leaf's factor.
    assert "conservation in {domesticated, missing}" in text
    assert "conservation not in {domesticated, missing}" in text
    assert "a missing value for vore correlates most with lower sleep_total." in text
    if mode != "summary":
        assert "A missing value is associated with lower values of sleep_total \u2705" in text
    if mode == "detailed":
        assert "missing = conservation" in [t for _, t in shown.charts]
        assert any(line.split() == ["missing", "6.572787"] for line in shown.lines)
        assert "Category 'NaN'" not in text
