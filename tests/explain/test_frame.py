import numpy as np
import pytest
from statsmodels.distributions.empirical_distribution import ECDF

from qelta_free.explain.single import frame


def _lines(capsys):
    return capsys.readouterr().out.split("\n")


@pytest.mark.parametrize("kw, message", [
    ({"aim": "up"}, "aim must be one of {'auto', 'increase', 'decrease'}."),
    ({"mode": "full"}, "mode must be one of {'summary', 'report', 'detailed'}."),
    ({"aim": "up", "mode": "full"}, "aim must be one of"),
])
def test_argument_errors_print_nothing(model_depth0, capsys, kw, message):
    est, X, _ = model_depth0
    with pytest.raises(ValueError) as err:
        est.explain(X.iloc[0], **kw)
    assert str(err.value).startswith(message)
    assert capsys.readouterr().out == ""


def test_pred_check(model_depth0, capsys, recorder):
    est, X, _ = model_depth0
    true = float(est.predict(X.iloc[0].to_numpy()))
    with pytest.raises(ValueError) as err:
        est.explain(X.iloc[0], pred=true + 1)
    assert str(err.value) == f"Prediction supplied is {true + 1} but should be {true}."
    assert capsys.readouterr().out == ""
    est.explain(X.iloc[0], pred=true, mode="REPORT", aim="Increase")
    out = capsys.readouterr().out
    assert f"\U0001f4c8 Predicted sales: {est._smart_round_str(true)} (" in out
    assert "\u2139\ufe0f Aim: increase\n" in out


def test_wrong_row_length(model_cat_missing, capsys):
    est, X, _ = model_cat_missing
    with pytest.raises(ValueError, match="p_root = 5"):
        est.explain(X.iloc[0, :4])
    assert capsys.readouterr().out == ""


def test_not_fitted():
    from qelta_free import QELTARegressor
    with pytest.raises(AttributeError, match="not fitted"):
        QELTARegressor().explain([1.0])


def test_non_finite_prediction_names_cause(capsys):
    import handbuilt
    est = handbuilt.build()
    # The right leaf's model reads c; training never missed it, so nothing can fill it.
    with pytest.raises(ValueError, match="c, which the training data never missed"):
        est.explain([1.0, 0.0, np.nan])
    assert capsys.readouterr().out == ""


def test_row_forms_give_the_same_report(model_cat_missing, services, capsys):
    est, X, _ = model_cat_missing
    outs = []
    for form in (X.iloc[7], X.iloc[[7]], X.iloc[7].tolist(), X.iloc[7].to_numpy()):
        est.explain(form, mode="summary")
        outs.append(capsys.readouterr().out)
    assert outs[1:] == outs[:1] * 3


@pytest.mark.parametrize("mode, title, width", [
    ("report", "\U0001f5c2 QELTA\u2122 Prediction Report", 26),
    ("detailed", "\U0001f5c2 QELTA\u2122 In-Depth Prediction Report", 35),
    ("summary", "\U0001f4cb QELTA\u2122 Prediction Executive Summary", 37),
])
def test_titles(model_depth0, recorder, capsys, mode, title, width):
    est, X, _ = model_depth0
    est.explain(X.iloc[0], mode=mode, actual=1.0)
    lines = _lines(capsys)
    assert lines[:3] == ["", title, "=" * width] and len(title) == width
    assert any(line.startswith("\u2705 Actual") for line in lines) == (mode != "summary")


def _ctx(est):
    class C:
        pass
    ctx = C()
    ctx.summary, ctx.mode, ctx.pred, ctx.adjective_y_hat = False, "report", 0.0, "low"
    ctx.est = est
    ctx.out = []
    ctx.say = ctx.out.append
    ctx.fmt = lambda v: est._smart_round_str(v)
    return ctx


@pytest.mark.parametrize("pred, actual, line", [
    (1.09, 1.0, "\u2728 Discrepancy: 9.00%"),
    (1.1, 1.0, "\u2139\ufe0f Discrepancy: 10.00%"),
    (1.5, 1.0, "\u26a0\ufe0f Discrepancy: 50.00%"),
    (0.0, -1.0, "\U0001f6a8 Discrepancy: 100%"),
    (-2.0, 4.0, "\u26a0\ufe0f Discrepancy: -150%".replace("\u26a0\ufe0f", "\U0001f6a8")),
    (0.7, 1.0, "\u2139\ufe0f Discrepancy: -30.00%"),
    (2.5, 0, "\u2139\ufe0f Discrepancy: 2.50"),
])
def test_discrepancy_bands(model_depth0, pred, actual, line):
    est, _, _ = model_depth0
    ctx = _ctx(est)
    ctx.pred = pred
    y = est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -2].to_numpy()
    frame.title_block(ctx, actual, (ECDF(y, side="left"), ECDF(y, side="right")))
    assert ctx.out[-1] == line


@pytest.mark.parametrize("q, feature, value", [
    (0.95, "very high ", "very high"), (0.9, "high ", "high"), (0.6, "medium ", "moderate"),
    (0.5, "medium ", "moderate"), (0.4, "low ", "low"), (0.1, "very low ", "very low"), (0.0, "very low ", "very low"),
])
def test_bands(q, feature, value):
    assert frame.band(q, frame._FEATURE_WORDS) == feature
    assert frame.band(q, frame._VALUE_WORDS) == value


def test_feature_adjectives_match_statsmodels(model_cat_missing):
    est, X, _ = model_cat_missing
    X_enc = np.asarray(est._get_X_encoded()[0], dtype=float)
    X_filled = est._fill_NAs(X_enc)
    row = np.array([X_filled[10, 0], np.nan, np.median(X_filled[:, 2]), 99.0, "south"], dtype=object)
    adj = frame.feature_adjectives(est, row, X_filled)
    c = X_filled[:, 0]
    q = (ECDF(c, side="left")(row[0]) + ECDF(c, side="right")(row[0])) / 2
    assert adj[0] == frame.band(q, frame._FEATURE_WORDS)
    assert adj[1:] == ["missing ", "medium ", "very high ", "south"]
    assert frame.feature_adjectives(est, np.array([0, 0, 0, 0, np.nan], dtype=object), X_filled)[4] == "missing"


def test_aim_auto_at_median_is_increase(model_depth0, recorder, capsys, monkeypatch):
    est, X, _ = model_depth0
    table = est.df_Leaf_X_train_original_Y_Yhat
    order = np.argsort(table.iloc[:, -1].to_numpy(), kind="stable")
    # Without the row of the highest fitted value the count is odd: the median is one row's own value.
    monkeypatch.setattr(est, "df_Leaf_X_train_original_Y_Yhat", table.drop(index=order[-1]))
    i = int(order[(len(order) - 1) // 2])
    med = float(np.median(est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -1]))
    pred = float(est.predict(X.iloc[i].to_numpy()))
    assert pred == med
    est.explain(X.iloc[i], mode="summary")
    out = capsys.readouterr().out
    S = est._smart_round_str
    assert (f"\u2139\ufe0f Aim: auto (set to 'increase', as the requested prediction ({S(pred)}) is not above the "
            f"median prediction ({S(med)})).") in out
    assert "(This parameter only affects text phrasing; all analyses remain neutral.)" in out


@pytest.mark.parametrize("name, shown", [(None, "y"), ("price", "price"), (0, "0")])
def test_unnamed_target_reads_y(model_depth0, recorder, capsys, monkeypatch, name, shown):
    est, X, _ = model_depth0
    monkeypatch.setattr(est, "nameY", name)
    est.explain(X.iloc[0], mode="report", actual=1.0)
    lines = _lines(capsys)
    assert any(line.startswith(f"\U0001f4c8 Predicted {shown}: ") for line in lines)
    assert not any("None" in line for line in lines)
