"""Penalty, fold rule, C grids, cell scan and weights of AdaLogitCV, without fitting."""
import math

import numpy as np
import pytest
from sklearn.model_selection import KFold

from qelta_free.classify.criteria import (fast_criterion, information_penalty, scan_cells,
                                          selection_criterion)
from qelta_free.classify.folds import settle_folds
from qelta_free.classify.grid import pilot_grid, stage_two_grid, stage_two_settings
from qelta_free.classify.weights import pilot_importance, unit_rms_weights

NOTE_INT = "Less than 4 samples, default to 2 folds."
NOTE_OTHER = "Warning: less than 4 samples supplied."


# ---------------------------------------------------------------- penalty

@pytest.mark.parametrize("criterion, k, n, expected", [
    ("bic", 4, 100, 4 * math.log(100)),
    ("hqic", 4, 100, 8 * math.log(math.log(100))),
    ("aic", 4, 100, 8),
    ("aicc_mod", 4, 100, 8 + 40 / math.sqrt(99)),
    ("unpenalized", 4, 100, 0),
    ("bic", 1, 50, math.log(50)),
    ("aic", 1, 50, 2),
    ("aicc_mod", 1, 50, 2 + 4 / math.sqrt(49)),
    # n = 2: ln 2 < 1 makes hqic negative; aicc_mod divides by sqrt(1).
    ("hqic", 1, 2, 2 * math.log(math.log(2))),
    ("hqic", 3, 2, 6 * math.log(math.log(2))),
    ("aicc_mod", 1, 2, 6.0),
    ("aicc_mod", 3, 2, 2 * 9 + 4 * 3),
    # n = 3: hqic turns positive.
    ("hqic", 1, 3, 2 * math.log(math.log(3))),
    # n = 1: no guard; IEEE values come back.
    ("bic", 3, 1, 0.0),
    ("aic", 3, 1, 6),
])
def test_penalty_table(criterion, k, n, expected):
    got = information_penalty(np.int64(k), n, criterion)
    assert got == pytest.approx(expected, rel=1e-12, abs=0)


def test_penalty_reference_figures_and_kinds():
    k = np.int64(4)
    assert information_penalty(k, 100, "bic") == pytest.approx(18.4207, abs=1e-4)
    assert information_penalty(k, 100, "hqic") == pytest.approx(12.2174, abs=1e-4)
    assert information_penalty(k, 100, "aicc_mod") == pytest.approx(12.0202, abs=1e-4)
    assert information_penalty(k, 2, "hqic") / 4 == pytest.approx(-0.7330, abs=1e-4)
    assert information_penalty(np.int64(1), 3, "hqic") == pytest.approx(0.1881, abs=1e-4)
    # aic keeps the integer kind of k and unpenalized is the integer 0; the
    # other three are floating also where the value is whole.
    assert isinstance(information_penalty(k, 100, "aic"), np.int64)
    assert information_penalty(4, 100, "aic") == 8 and isinstance(information_penalty(4, 100, "aic"), int)
    assert type(information_penalty(k, 100, "unpenalized")) is int
    for name in ("bic", "hqic", "aicc_mod"):
        assert isinstance(information_penalty(k, 1 if name == "bic" else 2, name), np.floating)
    # Default criterion is bic.
    assert information_penalty(k, 100) == information_penalty(k, 100, "bic")


def test_penalty_at_one_row_is_infinite_not_an_error():
    with np.errstate(divide="ignore"):
        assert information_penalty(np.int64(2), 1, "hqic") == -np.inf
        assert information_penalty(np.int64(2), 1, "aicc_mod") == np.inf


@pytest.mark.parametrize("criterion", ["BIC", " bic", "aic ", "AICc", "", None, 3])
def test_unknown_criterion(criterion):
    with pytest.raises(ValueError, match=r"^Unknown selection criterion\.$"):
        information_penalty(np.int64(2), 100, criterion)


# ---------------------------------------------------------------- criterion

def test_criterion_uses_score_directly_for_log_loss_else_its_log():
    k, n = np.int64(3), 50
    pen = 3 * math.log(50)
    assert selection_criterion(-0.4, k, n, "bic", "neg_log_loss") == pytest.approx(pen + 100 * 0.4)
    assert selection_criterion(0.8, k, n, "bic", "accuracy") == pytest.approx(
        pen - 100 * math.log(0.8 + 1e-12))
    # A score of 0 stays finite, -1e-12 is +inf, below is NaN: neither can win.
    assert selection_criterion(0.0, k, n, "bic", "roc_auc") == pytest.approx(pen - 100 * math.log(1e-12))
    assert selection_criterion(-1e-12, k, n, "bic", "roc_auc") == np.inf
    assert np.isnan(selection_criterion(-0.3, k, n, "bic", "roc_auc"))
    # A scorer object is not the name, so it takes the log formula.
    assert np.isnan(selection_criterion(-0.3, k, n, "bic", object()))


def test_fast_criterion_means_folds_and_l1_ratios_then_takes_best_c():
    scores = np.array([[[-0.5, -0.3], [-0.7, -0.1]],
                       [[-0.3, -0.5], [-0.9, -0.3]]])          # (fold, l1, C)
    coef = np.array([[0.0, 1.5, -2.0, 0.0]])
    # Means per C over folds and l1 ratios: -0.6 and -0.3.
    got = fast_criterion(scores, coef, 40, "aic", "neg_log_loss")
    assert got == pytest.approx(2 * 3 - 80 * -0.3)


# ---------------------------------------------------------------- cell scan

def _paths(blocks):
    """coefs_paths of shape (fold, l1, C, 1, 3) from a (fold, l1, C) table of blocks."""
    return np.array(blocks, dtype=float)[..., None, :]


def test_scan_picks_lowest_criterion_and_counts_median_nonzeros():
    n = 100
    scores = np.array([[[-0.40, -0.30]], [[-0.40, -0.32]], [[-0.40, -0.31]]])  # 3 folds, 1 l1, 2 C
    # C 0: one non-zero coefficient in every fold; C 1: the second coefficient
    # is zero in two of three folds, so the median drops it.
    blocks = [[[[1.0, 0.0, 0.5], [1.0, 0.0, 0.5]]],
              [[[1.0, 0.0, 0.5], [1.0, 2.0, 0.5]]],
              [[[1.0, 0.0, 0.5], [1.0, 0.0, 0.5]]]]
    crit, l1_idx, c_idx = scan_cells(scores, _paths(blocks), n, "bic", "neg_log_loss", np.inf)
    assert (l1_idx, c_idx) == (0, 1)
    # Median block [1, 0, 0.5]: two non-zero entries (the intercept slot
    # counts too), plus one.
    assert crit == pytest.approx(3 * math.log(n) + 2 * n * 0.31)


def test_scan_even_folds_median_counts_half_zero_coefficient():
    scores = np.zeros((2, 1, 1))
    blocks = [[[[0.0, 0.0, 0.0]]], [[[0.0, 4.0, 0.0]]]]
    crit, _, _ = scan_cells(scores, _paths(blocks), 10, "aic", "neg_log_loss", np.inf)
    assert crit == 2 * 2          # median 2.0 is non-zero: k = 1 + 1
    blocks = [[[[0.0, 0.0, 0.0]]], [[[0.0, 0.0, 0.0]]]]
    crit, _, _ = scan_cells(scores, _paths(blocks), 10, "aic", "neg_log_loss", np.inf)
    assert crit == 2 * 1          # a block of zeros still gives k = 1


def test_scan_ties_keep_first_cell_met_l1_before_c():
    scores = np.full((2, 2, 3), -0.5)
    paths = np.ones((2, 2, 3, 1, 3))
    crit, l1_idx, c_idx = scan_cells(scores, paths, 20, "bic", "neg_log_loss", np.inf)
    assert (l1_idx, c_idx) == (0, 0)
    # Carried over from an earlier pass: an equal criterion does not replace it.
    assert scan_cells(scores, paths, 20, "bic", "neg_log_loss", crit) is None
    assert scan_cells(scores, paths, 20, "bic", "neg_log_loss", crit + 1e-9) == (crit, 0, 0)


def test_scan_skips_nan_cells_and_reports_none_when_nothing_is_finite():
    scores = np.array([[[np.nan, -0.6, -0.2]], [[np.nan, -0.6, -0.2]]])
    paths = np.ones((2, 1, 3, 1, 3))
    assert scan_cells(scores, paths, 20, "bic", "neg_log_loss", np.inf)[1:] == (0, 2)
    # Negated error measures under another scoring: every log is NaN.
    assert scan_cells(np.full((2, 1, 3), -0.5), paths, 20, "bic", "neg_brier_score",
                      np.inf) is None


@pytest.mark.parametrize("scoring, scores, winner", [
    ("neg_log_loss", [-0.9, -0.2, -0.5], 1),      # highest negated loss
    ("accuracy", [0.7, 0.95, 0.9], 1),            # highest score through its log
    ("accuracy", [0.0, -1e-12, -0.5], 0),         # 0 is finite, -1e-12 is +inf, below NaN
])
def test_scan_scoring_signs(scoring, scores, winner):
    s = np.array([[scores]] * 3)
    paths = np.ones((3, 1, 3, 1, 2))
    assert scan_cells(s, paths, 30, "unpenalized", scoring, np.inf)[2] == winner


def test_scan_unknown_criterion_raises_at_first_cell():
    with pytest.raises(ValueError, match="Unknown selection criterion."):
        scan_cells(np.zeros((2, 1, 1)), np.ones((2, 1, 1, 1, 2)), 10, "BIC", "neg_log_loss", np.inf)


# ---------------------------------------------------------------- fold rule

@pytest.mark.parametrize("n, cv, after, note", [
    (1, 5, 2, NOTE_INT), (3, 5, 2, NOTE_INT), (3, 9, 2, NOTE_INT),
    (4, 5, 2, None), (5, 5, 2, None), (6, 5, 3, None), (7, 5, 3, None),
    (8, 5, 4, None), (9, 5, 4, None), (10, 5, 5, None), (100, 5, 5, None),
    (100, 3, 3, None), (12, 10, 6, None),
    (100, 1, 1, None), (100, 0, 0, None), (100, -2, -2, None),   # no lower bound
    (3, None, None, NOTE_OTHER), (2, None, None, NOTE_OTHER), (4, None, None, None),
])
def test_fold_rule(n, cv, after, note):
    got, got_note = settle_folds(n, cv)
    assert got == after and type(got) is type(after) and got_note == note


def test_fold_rule_only_builtin_int_is_a_count():
    five = np.int64(5)
    assert settle_folds(6, five) == (five, None)
    assert settle_folds(3, five) == (five, NOTE_OTHER)
    splitter = KFold(4)
    got, note = settle_folds(3, splitter)
    assert got is splitter and note == NOTE_OTHER
    assert settle_folds(3, True) == (2, NOTE_INT)       # bool is an int
    assert settle_folds(10, True) == (True, None)


# ---------------------------------------------------------------- C grids

DEFAULT_PILOT = [0.0001, 0.000599484, 0.00359381, 0.0215443, 0.129155, 0.774264,
                 4.64159, 27.8256, 166.81, 1000]


@pytest.mark.parametrize("Cs, fast, expected", [
    (10, False, DEFAULT_PILOT),
    (10, True, [0.0001, 0.0014678, 0.0215443, 0.316228, 4.64159, 68.1292, 1000]),
    (5, True, [0.0001, 0.00562341, 0.316228, 17.7828, 1000]),
    (1, False, [0.0001]),
])
def test_pilot_grid(Cs, fast, expected):
    np.testing.assert_allclose(pilot_grid(Cs, fast), expected, rtol=1e-5)


def test_pilot_grid_counts():
    assert len(pilot_grid(20, False)) == 20
    assert len(pilot_grid(7.5, True)) == 7        # min(7, 7.5) is the int 7
    with pytest.raises(TypeError):
        pilot_grid(7.5, False)                    # logspace refuses a float count


def _log_steps(grid, C_opt, ratio):
    return np.log(np.asarray(grid) / C_opt) / np.log(ratio)


@pytest.mark.parametrize("idx, steps", [
    (0, [-1, -0.5, 0, 0.2]),
    (1, [-1, -0.75, -2 / 3, -0.5, -1 / 3, -0.25, 0.2]),
    (2, [-2, -1.5, -1, -0.75, -2 / 3, -0.5, -1 / 3, -0.25, 0.2]),
    (3, [-3, -2.5, -2, -1.5, -1, -0.75, -2 / 3, -0.5, -1 / 3, -0.25, 0.2]),
    (6, [-3, -2.5, -2, -1.5, -1, -0.75, -2 / 3, -0.5, -1 / 3, -0.25, 0.2]),
    (8, [-3, -2.5, -2, -1.5, -1, -0.75, -2 / 3, -0.5, -1 / 3, -0.25, 0.2]),
    (9, [-3, -2.5, -2, -1.5, -1, -0.75, -2 / 3, -0.5, -1 / 3, -0.25]),  # top: no C6
])
def test_full_grid_by_pilot_position(idx, steps):
    pilot = np.logspace(-4, 3, 10)
    grid = stage_two_grid(pilot, idx, fast=False)
    np.testing.assert_allclose(_log_steps(grid, pilot[idx], 10 ** (7 / 9)), steps, atol=1e-9)
    assert all(type(c) is float for c in grid)
    assert np.all(np.diff(grid) > 0)
    assert (pilot[idx] in grid) == (idx == 0)


@pytest.mark.parametrize("pilot, idx, count", [
    ([0.1, 1.0], 1, 6),         # idx 1 at the top
    ([0.1, 1.0, 10.0], 2, 8),   # idx 2 at the top
    ([0.1, 1.0, 10.0], 1, 7),
])
def test_full_grid_short_pilots(pilot, idx, count):
    assert len(stage_two_grid(np.array(pilot), idx, fast=False)) == count


def test_full_grid_reference_values():
    grid = stage_two_grid(np.logspace(-4, 3, 10), 4, fast=False)
    np.testing.assert_allclose(grid, [0.0005995, 0.001468, 0.003594, 0.008799, 0.02154, 0.03371,
                                      0.03914, 0.05275, 0.07110, 0.08254, 0.1848], rtol=1e-3)
    low = stage_two_grid(np.logspace(-4, 3, 10), 0, fast=False)
    ratio = 10 ** (7 / 9)
    assert low[0] == pytest.approx(1e-4 / ratio) and low[2] == 1e-4
    assert low[3] == pytest.approx(1e-4 * ratio ** 0.2)


@pytest.mark.parametrize("pilot, idx, expected", [
    (np.logspace(-4, 3, 7), 4, 3.19980),
    (np.array([0.1, 1.0, 10.0]), 1, 0.7),          # linear, not geometric
    (np.logspace(-4, 3, 7), 0, 1e-4),
    (np.array([1e-4]), 0, 1e-4),                   # one-value pilot is fine here
])
def test_fast_grid_single_value(pilot, idx, expected):
    grid = stage_two_grid(pilot, idx, fast=True)
    assert len(grid) == 1 and grid[0] == pytest.approx(expected, rel=1e-5)


def test_full_grid_refuses_one_value_pilot():
    with pytest.raises(IndexError):
        stage_two_grid(np.array([1e-4]), 0, fast=False)


@pytest.mark.parametrize("cv, fast, tol, max_iter, expected", [
    (5, True, 0.0001, 200, (3, 0.0001, 100)),
    (2, True, 0.01, 50, (2, 0.001, 50)),
    (5, False, 0.01, 500, (5, 0.01, 500)),
    (np.int64(5), True, 0.0001, 200, (np.int64(5), 0.0001, 100)),
])
def test_stage_two_settings(cv, fast, tol, max_iter, expected):
    assert stage_two_settings(cv, fast, tol, max_iter) == expected


def test_stage_two_settings_pass_splitter_through():
    splitter = KFold(5)
    assert stage_two_settings(splitter, True, 1e-4, 200)[0] is splitter


# ---------------------------------------------------------------- weights

def test_pilot_importance_rows_and_floor():
    two = np.array([[0.0, -1.5, 2.0]])
    np.testing.assert_array_equal(pilot_importance(two, 2), [1e-07, 1.5 + 1e-07, 2.0 + 1e-07])
    three = np.array([[0.5, 1.0], [-0.25, 0.0], [0.0, 0.0]])
    np.testing.assert_array_equal(pilot_importance(three, 3), [0.75 + 1e-07, 1.0 + 1e-07])


def test_unit_rms_weights():
    imp = np.array([0.5, 2.0, 1e-07])
    for g in (0.5, 1, 2):
        w = unit_rms_weights(imp, g)
        assert np.sum(w ** 2) == pytest.approx(3)
        np.testing.assert_allclose(w / w[1], (imp / imp[1]) ** g)
    np.testing.assert_array_equal(unit_rms_weights(np.array([3.7]), 2), [1.0])
