"""The average that explain names is the mean prediction over the explainer's background: every
training row up to 1,000, a fixed sample of 1,000 beyond."""
import contextlib
import io
import re

import numpy as np
import pytest

from explain_helpers import piecewise_data, quiet_fit
from qelta_free import QELTARegressor
from qelta_free.explain.single import key_factors

SENTENCE = re.compile(r"This prediction \((.+?)\) is (higher than|lower than|equal to the) average \((.+?)\), ")


def _explain(est, row, mode="summary", rnd=2):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        est.explain(row, mode=mode, rnd=rnd)
    return out.getvalue()


def _fitted(est):
    return est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -1].to_numpy(dtype=np.float64)


def _nearest_to_mean(est):
    """The training rows whose predictions lie nearest above and nearest below the mean training
    prediction: the rows whose direction word a background sample can get wrong."""
    fitted = _fitted(est)
    gap = fitted - fitted.mean()
    above = np.flatnonzero(gap > 0)[np.argmin(gap[gap > 0])]
    below = np.flatnonzero(gap < 0)[np.argmax(gap[gap < 0])]
    return {"above": int(above), "below": int(below)}


@pytest.fixture(scope="module")
def thousand_rows():
    X, y = piecewise_data(n=1000, seed=21)
    return quiet_fit(QELTARegressor(max_depth=1, CV="none"), X, y), X, y


@pytest.mark.parametrize("fixture", ["model_small", "model_cat_missing", "model_wide", "thousand_rows"])
@pytest.mark.parametrize("side", ["above", "below"])
def test_direction_word_against_the_mean_training_prediction(request, recorder, fixture, side):
    est, X, _ = request.getfixturevalue(fixture)
    i = _nearest_to_mean(est)[side]
    rnd = 4
    (pred_text, status, average_text), = SENTENCE.findall(_explain(est, X.iloc[i], rnd=rnd))
    mean = float(_fitted(est).mean())
    assert status == ("higher than" if side == "above" else "lower than")
    assert average_text == est._smart_round_str(mean, decimal_places=rnd)
    assert pred_text == est._smart_round_str(float(est.predict(X.iloc[[i]])[0]), decimal_places=rnd)


@pytest.mark.parametrize("fixture, row", [("model_cat_missing", 5), ("model_wide", 2), ("model_small", 11)])
def test_shapley_values_sum_to_prediction_minus_the_stated_average(request, recorder, monkeypatch, fixture, row):
    est, X, _ = request.getfixturevalue(fixture)
    drawn = []
    monkeypatch.setattr(key_factors, "save_waterfall", lambda explanation, path: drawn.append(explanation))
    text = _explain(est, X.iloc[row], mode="detailed", rnd=3)
    (explanation,) = drawn
    mean = float(_fitted(est).mean())
    pred = float(est.predict(X.iloc[[row]])[0])
    # The waterfall's E[f(X)], the SHAP table's "avg pred." and the sentence's average are one number.
    assert float(explanation.base_values) == pytest.approx(mean, abs=1e-9)
    assert float(np.sum(explanation.values)) == pytest.approx(pred - mean, abs=1e-9)
    assert float(est.SHAP_table.split("\n")[1].split()[1]) == pytest.approx(round(mean, 3))
    assert SENTENCE.findall(text)[0][2] == est._smart_round_str(mean, decimal_places=3)


def test_above_a_thousand_rows_the_average_is_a_fixed_sample_mean(recorder, monkeypatch):
    X, y = piecewise_data(n=1500, seed=22)
    est = quiet_fit(QELTARegressor(max_depth=1, CV="none"), X, y)
    drawn = []
    monkeypatch.setattr(key_factors, "save_waterfall", lambda explanation, path: drawn.append(explanation))
    texts = [_explain(est, X.iloc[3], mode="detailed", rnd=4) for _ in range(2)]
    assert texts[0] == texts[1]
    base = float(drawn[0].base_values)
    fitted = _fitted(est)
    # The mean over 1,000 of the 1,500 rows: the whole table's mean within its sampling spread.
    assert base != pytest.approx(fitted.mean(), abs=1e-9)
    assert abs(base - fitted.mean()) < 4 * fitted.std() / np.sqrt(1000) * np.sqrt(0.5 / 1.5)
    assert float(np.sum(drawn[0].values)) == pytest.approx(float(est.predict(X.iloc[[3]])[0]) - base, abs=1e-9)
