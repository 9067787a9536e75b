import math

import numpy as np
import pytest

from qelta_free import _core

from leaf_helpers import make_est

AUTO = [3, -0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]


@pytest.mark.parametrize("n, k, sse, expected", [
    (100, 4, 1.0, 100 * math.log(1 / 100) + 2 * 4 * 0.9 + 2 * math.log(4) * 0.1),
    (100, 3, 1.0, 100 * math.log(1 / 100) + 2 * 3 * 0.9 + 2 * math.log(3) * 0.1),
    (100, 2, 0.0, 100 * math.log(1e-12 / 100) + 2 * 2 * 0.9 + 2 * math.log(2) * 0.1),  # perfect fit floored
    (1, 1, 2.0, math.log(2.0)),                                                         # s = 1: no linear tax
])
def test_score_table(n, k, sse, expected):
    assert _core.leaf_mdl_score(n, k, sse) == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("y, floor", [
    (np.array([1.0, 2.0, 3.0, 4.0]), 5e-12),          # 1e-12 of the total sum of squares
    (np.array([1.0, 2.0, 3.0, 4.0]) * 1e-7, 5e-26),
    (np.full(5, 3e-7), 1e-12),                         # a constant target keeps the absolute floor
])
def test_the_perfect_fit_floor_follows_the_leafs_scale(y, floor):
    assert _core.leaf_mdl_floor(y) == pytest.approx(floor, rel=1e-12)
    tax = 2 * 2 * 0.5 + 2 * math.log(2) * 0.5
    assert _core.leaf_mdl_score(4, 2, 0.0, floor) == pytest.approx(4 * math.log(floor / 4) + tax, rel=1e-14)


def _pruned_in(est, unit):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(200, 5))
    Y = (0.5 + X @ np.array([2.0, -1.0, 0.6, 0.0, 0.0]) + 0.05 * rng.normal(size=200)) * unit
    A = np.column_stack([np.ones(200), X])
    b = np.linalg.lstsq(A, Y, rcond=None)[0]
    yh = A @ b
    S = float((Y - yh) @ (Y - yh))
    betas, _, p_true, _, _, _ = est.MDL_coef_pruning(
        [0, 1, 2, 3, 4], b, b.copy(), yh, S, 200, 5, X, Y, [3], *_spreads(est, Y), None, None)
    return betas, p_true


@pytest.mark.parametrize("unit", [10.0 ** e for e in range(-12, 13, 2)])
def test_pruning_keeps_the_same_columns_in_any_unit(est, unit):
    # A leaf whose target is given in other units prunes to the same columns
    # with coefficients in those units: below 1e-6 an absolute floor on the
    # error took every fit for a perfect one, and the smallest model won.
    want, want_p = _pruned_in(est, 1.0)
    betas, p_true = _pruned_in(est, unit)
    assert want_p < 5 and {0, 1, 2} <= set(np.flatnonzero(want[1:]))
    assert p_true == want_p
    np.testing.assert_array_equal(np.flatnonzero(betas[1:]), np.flatnonzero(want[1:]))
    np.testing.assert_allclose(betas / unit, want, rtol=1e-6, atol=1e-9)


def _leaf(rng, n, coefs, noise):
    X = rng.normal(size=(n, len(coefs)))
    Y = 0.5 + X @ coefs + rng.normal(0, noise, n)
    return X, Y


def _spreads(est, Y):
    sL, sH, ymin, ymax = est._get_leaf_sigmas(Y)
    return ymin, ymax, sL, sH


@pytest.mark.parametrize("coefs, noise, tl", [
    ([2.0, 0.01, -1.0, 0.02, 0.5], 1.0, AUTO),
    ([2.0, 1.5, -1.0, 0.8, 0.5], 0.2, AUTO),
    ([0.3, 0.2, 0.1], 3.0, [3, -0.5]),
    ([1.0, 0.0, 0.0, 0.0], 0.5, [0.5]),
])
def test_pruning_matches_transcription(ref, rng, coefs, noise, tl):
    est = make_est(scaling="robs")
    for trial in range(6):
        n = 30 + 20 * trial
        X, Y = _leaf(rng, n, np.array(coefs), noise)
        sc = est._scale_X(X)
        Xs = sc.transform(X)
        # A start model with a least-squares fit plus noise on the coefficients.
        b = ref.ridge_lstsq(Xs, Y) + rng.normal(0, 0.05, len(coefs) + 1)
        cols = np.arange(len(coefs))
        yh = b[0] + Xs @ b[1:]
        S = float((Y - yh) @ (Y - yh))
        orig = est._unscale_betas(b[0], b[1:], len(coefs), sc)
        s = ref.settings()
        vec_ref, vec = np.zeros(len(tl)), np.zeros(len(tl))
        want = ref.mdl_prune(cols, b, yh, S, Xs, Y, tl, *_spreads(est, Y), vec_ref, s)
        betas, betas_orig, p_true, Y_hat, SSE, SSR = est.MDL_coef_pruning(
            cols, b, orig, yh, S, n, len(coefs), Xs, Y, tl, *_spreads(est, Y), vec, sc, None, 123.0)
        assert p_true == want[1]
        np.testing.assert_allclose(betas, want[0], rtol=1e-7, atol=1e-10)
        np.testing.assert_allclose(Y_hat, want[2], rtol=1e-7, atol=1e-10)
        assert SSE == pytest.approx(want[3], rel=1e-8) and SSR == pytest.approx(123.0 - SSE)
        assert np.count_nonzero(betas[1:]) == p_true
        np.testing.assert_allclose(betas_orig[0] + X @ betas_orig[1:], betas[0] + Xs @ betas[1:], rtol=1e-10)
        if p_true < len(coefs) and len(tl) > 1 and n >= 20:
            np.testing.assert_allclose(vec, vec_ref, rtol=1e-7)


def test_nothing_active_returns_inputs_unchanged(est):
    b = np.array([1.0, 0.0])
    out = est.MDL_coef_pruning(np.array([], dtype=int), b, "orig", "yh", 4.0, 5, 1, np.ones((5, 1)), np.ones(5),
                               AUTO, 1, 1, 0, 0, None, None, None, 10.0)
    assert out == (b, "orig", 0, "yh", 4.0, 6.0)
    assert est.MDL_coef_pruning([], b, "orig", "yh", 4.0, 5, 1, None, None, AUTO, 1, 1, 0, 0, None, None)[5] is None


def test_one_active_column_zeroes_the_rest(est, rng):
    X, Y = _leaf(rng, 30, np.array([1.0, 0.0, 0.0]), 0.3)
    b = np.array([0.5, 1.0, 1e-12, -1e-13])
    yh = b[0] + X @ b[1:]
    out = est.MDL_coef_pruning([0], b, b.copy(), yh, 3.0, 30, 3, X, Y, AUTO, *_spreads(est, Y), np.zeros(13), None)
    assert out[0].tolist() == [0.5, 1.0, 0.0, 0.0] and out[2] == 1 and out[4] == 3.0 and out[5] is None


def test_equal_magnitudes_drop_the_earlier(ref, rng):
    # Two coefficients of equal |value|: the first in active order goes first.
    est = make_est(scaling="none")
    X, Y = _leaf(rng, 200, np.array([1.0, 0.0, 0.0]), 1.0)
    b = np.array([0.5, 1.0, 0.01, -0.01])
    yh = b[0] + X @ b[1:]
    S = float((Y - yh) @ (Y - yh))
    out = est.MDL_coef_pruning([0, 1, 2], b, b, yh, S, 200, 3, X, Y, [3], *_spreads(est, Y), None, None)
    want = ref.mdl_prune([0, 1, 2], b, yh, S, X, Y, [3], *_spreads(est, Y), None, ref.settings())
    assert out[2] == want[1]
    np.testing.assert_allclose(out[0], want[0], rtol=1e-8)
