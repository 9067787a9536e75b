"""varImpMarg and the correlation analysis."""
import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor
from qelta_free.importance import marginal

from importance_helpers import make_data, quiet


def _oracle(est, method):
    X = np.asarray(est._get_X_encoded()[0], dtype=float)
    y = est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -2].to_numpy()
    df = pd.DataFrame(np.column_stack([X, y]), columns=list(est.colnamesX) + ["y"])
    c = df.corr(method=method).iloc[-1, :-1].abs()
    return c / c.sum()


@pytest.mark.parametrize("depth, method", [(0, "pearson"), (2, "kendall")])
def test_shares_follow_the_correlation_kind(depth, method, capsys):
    X, y = make_data(n=200, missing=0.05, seed=4)
    est = quiet(QELTARegressor(max_depth=depth, CV="none").fit, X, y)
    capsys.readouterr()
    table = est.varImpMarg(plot=False, rnd=9)
    assert capsys.readouterr().out == ""
    expected = _oracle(est, method).sort_values(ascending=False)
    assert list(table.index) == list(expected.index)
    np.testing.assert_allclose(table["Importance"], expected.round(9))


def test_constant_feature_is_left_out_with_a_note(capsys):
    X, y = make_data(n=200, seed=5)
    X["f4"] = 1.0
    est = quiet(QELTARegressor(max_depth=1, CV="none").fit, X, y, check_data=False)
    capsys.readouterr()
    table = est.varImpMarg(plot=False, rnd=9)
    assert "no defined correlation with the target" in capsys.readouterr().out
    assert np.isnan(table.loc["f4", "Importance"]) and table.index[-1] == "f4"
    assert table["Importance"].sum() == pytest.approx(1)


def test_marginal_chart_is_shown_not_saved(fitted, in_tmp, monkeypatch):
    import matplotlib.pyplot as plt

    seen = []
    monkeypatch.setattr("qelta_free.importance.bar_chart.show", lambda: seen.append(plt.gcf()))
    fitted[0].varImpMarg()
    ax = seen[0].axes[0]
    assert ax.get_title() == "QELTA\u2122 Variable Individual Importance Scores (by Kendall's tau)"
    assert ax.get_xlabel() == "Relative Individual Importance" and len(ax.patches) == 5
    assert not list(in_tmp.iterdir()) and not plt.get_fignums()


@pytest.mark.parametrize("p, top", [(3, 3), (5, 5), (9, 5), (11, 6), (15, 8), (17, 8), (50, 20)])
def test_top_count(p, top):
    assert marginal.top_count(p) == top


def test_lists_on_a_crafted_ranking():
    # p = 4: share bound 0.25, rank gap 1.5.
    A = ["a", "b", "c", "d"]
    B = ["c", "a", "b", "d"]
    model = {"a": 0.5, "b": 0.3, "c": 0.05, "d": 0.15}
    marg = {"c": 0.3, "a": 0.28, "b": 0.22, "d": 0.2}
    lists = marginal._lists(A, B, model, marg, 4, 2)
    assert lists[0] == ["c"]
    assert lists[1] == []
    assert lists[2] == ["a"]
    assert lists[3] == ["d"]


def test_equal_shares_give_empty_lists():
    names = list("abcd")
    shares = dict.fromkeys(names, 0.25)
    assert marginal._lists(names, names, shares, shares, 4, 2) == ([], [], [], [])


def test_analysis_prints_its_stages(fitted, capsys):
    fitted[0].importance(corAnalysis=True, plot=False, ALE_plot=None)
    out = capsys.readouterr().out
    for text in ("Stage 1: Direct Variable Importance - Completed", "Stage 2: Kendall Correlation Analysis",
                 "Top 5 features with largest Kendall correlation with target",
                 "Stage 3: QELTA\u2122 Analysis Integration with Direct Variable Importance",
                 "Less important variables both marginally and conditionally:"):
        assert text in out


def test_analysis_leaves_undefined_correlations_out(capsys):
    X, y = make_data(n=200, seed=6)
    X["f4"] = 1.0
    est = quiet(QELTARegressor(max_depth=1, CV="none").fit, X, y, check_data=False)
    capsys.readouterr()
    est.importance(corAnalysis=True, plot=False, ALE_plot=None)
    out = capsys.readouterr().out
    assert "no defined correlation with the target" in out
    lists = out.split("Stage 3:")[1]
    assert "'f2'" in lists and "'f4'" not in lists
