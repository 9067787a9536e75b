"""Decision rules of depth selection, from tables of fold errors."""
import math

import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor
from qelta_free.selection import rules


def _texts(notes, verbose):
    return [t for lvl, t in notes if lvl is None or verbose > lvl]


# -- fold error ------------------------------------------------------------------

@pytest.mark.parametrize("y, yhat, expected", [
    ([1, 2, 3], [1, 2, 3], 0.0),
    ([1, 2, 3], [2, 2, 2], 1.0),
    ([1, 2, 3], [1, 2, 4], 0.5),
    ([1, 2, 3], [3, 2, 1], 4.0),
    ([5], [4], math.inf),
])
def test_fold_error_values(y, yhat, expected):
    est = QELTARegressor()
    assert est._cv_score(np.array(y, float), np.array(yhat, float)) == expected


def test_fold_error_nan_cases():
    est = QELTARegressor()
    assert math.isnan(est._cv_score(np.array([5.0]), np.array([5.0])))
    assert math.isnan(est._cv_score(np.array([1.0, 2.0]), np.array([1.0, np.nan])))
    # Constant held-out targets: undefined R², scored NaN instead of ending fit.
    assert math.isnan(est._cv_score(np.array([5.0, 5.0]), np.array([5.0, 5.0])))


def test_fold_error_shapes_agree():
    rng = np.random.default_rng(0)
    y, yhat = rng.normal(size=7), rng.normal(size=7)
    est = QELTARegressor()
    flat = est._cv_score(y, yhat)
    assert est._cv_score(y, yhat.reshape(-1, 1)) == pytest.approx(flat)
    assert est._cv_score(y.reshape(1, -1), pd.DataFrame(yhat)) == pytest.approx(flat)
    from sklearn.metrics import r2_score
    assert flat == pytest.approx(1 - r2_score(y, yhat))
    from qelta_free import _core
    assert _core.fold_error(y, yhat) == pytest.approx(flat)


def test_nan_matrix():
    est = QELTARegressor()
    M = est._nanMatrix(3, 2)
    assert M.shape == (3, 2) and M.dtype == np.float64 and np.isnan(M).all()
    assert est._nanMatrix(0, 4).shape == (0, 4)


@pytest.mark.parametrize("done, total, cells, pct", [
    (1, 8, 5, "12"), (3, 8, 15, "38"), (1, 3, 13, "33"), (2, 3, 26, "67"), (3, 3, 40, "100"), (2, 5, 16, "40"),
])
def test_progress_line(done, total, cells, pct):
    line = rules.progress_line(done, total)
    assert line == "    Progress: [" + "█" * cells + " " * (40 - cells) + "] " + pct + "%"


@pytest.mark.parametrize("sizes, expected", [([80, 80, 81, 81], 80), ([80, 81, 81], 81)])
def test_rounded_mean_training_size(sizes, expected):
    assert rules.round_half_even_mean(sizes) == expected


def test_depth_list_sorted_without_repeats():
    assert rules.clean_depth_list([3, 0, 2, 2, 1]) == [0, 1, 2, 3]


# -- standard choice ---------------------------------------------------------------

def _from_means_se(means, se):
    # Two folds at mean -/+ d have population sd d, so SE d / sqrt(2).
    d = np.asarray(se) * math.sqrt(2)
    m = np.asarray(means)
    return np.vstack([m - d, m + d])


@pytest.mark.parametrize("seDepth, index", [(0.5, 2), (1.0, 1)])
def test_standard_error_rule(seDepth, index):
    result = _from_means_se([0.30, 0.22, 0.20, 0.21], [0.05, 0.04, 0.03, 0.03])
    c = rules.standard_choice(result, seDepth)
    assert c.rule == "standard_error" and c.index == index
    np.testing.assert_allclose(c.CV_SE_mean_scores, [0.05, 0.04, 0.03, 0.03])
    assert c.R2_CV_Avg == pytest.approx(1 - c.CV_mean_scores[index])


@pytest.mark.parametrize("means, rule", [
    ([0.005, 0.004, 0.0045], "first_depth"),
    ([0.005, 0.000004, 0.003], "standard_error"),
])
def test_first_depth_rule(means, rule):
    c = rules.standard_choice(np.array([means, means]), 0.5)
    assert c.rule == rule
    assert c.index == (0 if rule == "first_depth" else 1)
    if rule == "first_depth":
        assert c.CV_SE_mean_scores is None


def test_standard_ties_nan_and_skips():
    assert rules.standard_choice(np.array([[0.2, 0.2], [0.2, 0.2]]), 0.5).index == 0
    # A column that no fold scored is never chosen.
    c = rules.standard_choice(np.array([[0.3, np.nan, 0.1], [0.3, np.nan, 0.1]]), 10.0)
    assert c.index in (0, 2) and c.index != 1
    # Every fold skipped.
    c = rules.standard_choice(np.full((3, 3), np.nan), 0.5)
    assert c.index is None and c.rule == "all_skipped"
    # Column 0 never scored: the SE are all zero and the best mean wins.
    result = np.array([[np.nan, 0.3, 0.1], [np.nan, 0.5, 0.3]])
    c = rules.standard_choice(result, 5.0)
    np.testing.assert_array_equal(c.CV_SE_mean_scores, [0, 0, 0])
    assert c.index == 2


def test_standard_time_series_weights():
    result = 1 - np.array([[np.nan, np.nan], [0.5, 0.6], [0.7, 0.8]])
    c = rules.standard_choice(result, 0.0, TS=True, n_in_folds=[10, 20, 30])
    assert c.index == 1
    assert c.R2_CV_Avg == pytest.approx((0.6 * 20 + 0.8 * 30) / 50)


# -- progressive verdict ---------------------------------------------------------

def _four(plain, gt=None, psi=None, both=None):
    big = np.full_like(np.asarray(plain, float), 0.5)
    return tuple(np.asarray(m if m is not None else big, float) for m in (plain, gt, psi, both))


@pytest.mark.parametrize("first, k", [(0.012, 0), (0.02, 1)])
def test_early_stop_prefers_first_depth_when_close(first, k):
    plain = np.array([[first, 0.008, 0.3], [first, 0.008, 0.3], [np.nan] * 3])
    v = rules.progressive_verdict(_four(plain), 1, [0, 1, 2], [0, 1, 2], [0, 1, 2], 0.5)
    assert isinstance(v, rules.EarlyStop) and v.variant == 0 and v.position == k
    assert v.R2_CV_Avg == pytest.approx(1 - plain[0, k])
    assert v.notes == []


def test_early_stop_threshold_is_strict_and_penalised():
    plain = np.array([[0.2, 0.01], [0.2, 0.01]])
    v = rules.progressive_verdict(_four(plain), 1, [0, 1], [0, 1], [0, 1], 0.5)
    assert isinstance(v, rules.Removal)
    # 0.0098 / 0.99 < 0.01 for global truncation, but 0.0098 / 0.96 is not.
    gt = np.array([[0.2, 0.0098], [0.2, 0.0098]])
    v = rules.progressive_verdict(_four(plain, gt=gt, psi=gt), 1, [0, 1], [0, 1], [0, 1], 0.5)
    assert isinstance(v, rules.EarlyStop) and v.variant == 1
    assert _texts(v.notes, 0) == [] and _texts(v.notes, 1) == ["Global truncation enabled based on CV results"]
    v = rules.progressive_verdict(_four(plain, psi=gt * 0.9, both=gt * 0.5), 1, [0, 1], [0, 1], [0, 1], 0.5)
    assert v.variant == 2
    assert _texts(v.notes, 0) == ["Leaf mean averaging enabled based on CV results"]


def test_removal_spread_and_messages():
    # Plain means [0.2, 0.4, 0.3, 0.1]: with spread, the deepest alive depth
    # within the bound below the worst mean goes.
    plain = np.array([[0.2, 0.3, 0.2, 0.1], [0.2, 0.5, 0.4, 0.1], [np.nan] * 4, [np.nan] * 4])
    v = rules.progressive_verdict(_four(plain), 1, [0, 1, 2, 3], [0, 1, 2, 3], [0, 1, 2, 3], 3.0)
    # SE at max_loc (column 1) is 0.1, bound 0.4 - 3 * 0.1 / sqrt(2) = 0.1879: columns 0..3 with m >= it -> 2.
    assert v.loser_ix == 2
    texts = _texts(v.notes, 3)
    assert texts[0] == "    Standings after 2 folds:"
    assert texts[1] == "    Leader: 3 (mean error = 0.1). Loser: 2 (mean error = 0.4)."
    assert texts[2] == "    Candidate depth 2 has been removed."
    assert texts[3] == ("    Removed depth was the largest remaining within 3.0 SE (thus 0.3) of max error of 0.4 "
                        "attained by depth 1.")
    assert _texts(v.notes, 2) == []
    # No spread: the last of the worst goes, and no "within" line.
    v = rules.progressive_verdict(_four(plain), 1, [0, 1, 2, 3], [0, 1, 2, 3], [0, 1, 2, 3], 0.0)
    assert v.loser_ix == 1 and len(_texts(v.notes, 3)) == 3


def test_removal_skips_removed_positions_and_warns():
    plain = np.array([[0.2, 1.5, 1.2, 0.1], [0.2, 1.5, 1.4, 0.1], [0.2, np.nan, 1.3, 0.1], [np.nan] * 4])
    dl = [0, 1, 2, 3]
    v = rules.progressive_verdict(_four(plain), 2, [0, 2, 3], dl, [0, math.nan, 2, 3], 0.0)
    assert v.loser_ix == 2
    assert _texts(v.notes, 0) == ["🚨 Warning: depths [1 2] showed worse fit than a constant model."]
    plain[:, 2] = 0.3
    v = rules.progressive_verdict(_four(plain), 2, [0, 2, 3], dl, [0, math.nan, 2, 3], 0.0)
    assert _texts(v.notes, 0) == ["🚨 Warning: depth [1] showed worse fit than a constant model."]


def test_removal_ties_take_first_leader_and_last_worst():
    plain = np.array([[0.1, 0.1, 0.3, 0.3], [0.1, 0.1, 0.3, 0.3]])
    v = rules.progressive_verdict(_four(plain), 1, [0, 1, 2, 3], [0, 1, 2, 3], [0, 1, 2, 3], 0.0)
    assert v.loser_ix == 3
    assert "Leader: 0 " in _texts(v.notes, 3)[1]


def test_early_stop_line():
    assert rules.early_stop_line(3, 5) == "✨ High-accuracy threshold (99%+) met. CV stopped after 3 folds (out of 5)."
    assert rules.early_stop_line(5, 5) == "✨ High-accuracy threshold (99%+) met."


# -- progressive final choice -------------------------------------------------------

def _r2_cols(avgs, n=2):
    # Fold errors whose column means give R² averages `avgs`.
    return np.tile(1 - np.asarray(avgs, float), (n, 1))


@pytest.mark.parametrize("avgs, survivor, winner, note", [
    ([0.7905, 0.70, 0.80], 2, 0, "1st"),
    ([0.79, 0.796, 0.80], 2, 1, "2nd"),
    ([0.75, 0.796, 0.80], 2, 1, "2nd"),
    ([0.75, 0.795, 0.80], 2, 2, None),
    ([0.80, 0.70, 0.795], 0, 0, None),
])
def test_first_and_second_depth_preference(avgs, survivor, winner, note):
    plain = _r2_cols(avgs)
    worse = plain + 0.5
    c = rules.progressive_choice((plain, worse, worse, worse), survivor, [0, 1, 2])
    assert c.winner == winner and c.variant == 0
    texts = _texts(c.notes, 0)
    if note is None:
        assert texts == []
    else:
        assert len(texts) == 1 and f"R² of {note} depth in list" in texts[0]


def test_switch_message_text():
    plain = _r2_cols([0.7905, 0.70, 0.80])
    worse = plain + 0.5
    c = rules.progressive_choice((plain, worse, worse, worse), 2, [0, 1, 2])
    assert c.notes == [(None, "   \nR² of 1st depth in list (0.79) -- preferred -- is less than 1 ppt worse than "
                              "best R² (0.8). Switching to 1st depth.")]


def test_variant_choice_divisors():
    def run(plain, gt, psi, both):
        M = [_r2_cols([-5.0, v]) for v in (plain, gt, psi, both)]
        return rules.progressive_choice(M, 1, [0, 1])

    c = run(0.8, 0.808, 0.83, 0.83)
    assert c.variant == 0 and c.notes == [] and c.R2_CV_Avg == pytest.approx(0.8)
    c = run(0.80, 0.70, 0.84, 0.70)
    assert c.variant == 2
    assert _texts(c.notes, 1) == ["   \nLeaf mean averaging enabled based on CV results: R² = 0.84 vs base R² = 0.8 "
                                  "(+5.0%)"]
    assert _texts(c.notes, 0) == []
    c = run(-0.100, -0.2, -0.103, -0.2)
    assert c.variant == 2 and _texts(c.notes, 1)[0].endswith("(+3.0%)")
    assert rules.VARIANT_SETTINGS[2] == (None, 0.1) and rules.VARIANT_SETTINGS[3] == (True, 0.1)


def test_best_mean_nan_first():
    assert math.isnan(rules.best_mean(np.array([np.nan, 0.5])))
    assert rules.best_mean(np.array([0.2, np.nan, 0.5])) == 0.5


def test_progressive_time_series_weights():
    r2 = np.array([0.5, 0.6, 0.7, 0.7, 0.8])
    plain = np.column_stack([np.full(5, 0.9), 1 - r2])
    c = rules.progressive_choice((plain, plain, plain, plain), 1, [0, 1], TS=True,
                                 n_in_folds=[10, 15, 20, 25, 30])
    assert c.winner == 1 and c.variant == 0
    assert c.R2_CV_Avg == pytest.approx(0.695)


@pytest.mark.parametrize("n, K, TS, size", [(40, 5, False, 32), (40, 5, True, 10)])
def test_first_fold_train_size(n, K, TS, size):
    assert rules.first_fold_train_size(n, K, TS) == size


def test_total_models():
    assert rules.progressive_total_models(5) == 19 and rules.progressive_total_models(2) == 4
