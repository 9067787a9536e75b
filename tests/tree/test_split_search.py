"""Best-split search and split scoring against the slow transcription, in
both scoring modes."""
import os
import pickle
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from qelta_free import _core
from qelta_free.tree.growth import fill_vector

from split_helpers import make_data, make_est, reference, split_ref


def run_core(est, ds, rows, in_cv, depth, exact):
    est._exact_split_search = exact
    return est._get_best_split(ds[rows], ds.shape[1] - 1, rows, ds, in_cv, depth)


def assert_same_record(rec, ref, rtol=1e-10):
    if not ref:
        assert rec == {}
        return
    assert list(rec) == ["split_type", "feature_index", "threshold", "dataset_left", "dataset_right",
                         "indices_left", "indices_right", "SSE_red", "betas", "R2_left", "R2_right"]
    assert (rec["split_type"], rec["feature_index"]) == (ref["split_type"], ref["feature_index"])
    assert rec["threshold"] == ref["threshold"]
    np.testing.assert_array_equal(rec["indices_left"], ref["rows_left"])
    np.testing.assert_array_equal(rec["indices_right"], ref["rows_right"])
    for key in ("SSE_red", "R2_left", "R2_right"):
        assert rec[key] == pytest.approx(ref[key], rel=rtol, abs=1e-12)
    np.testing.assert_allclose(rec["betas"], ref["betas"], rtol=1e-7, atol=1e-9)


def ref_record(est, ds, rows, in_cv, depth):
    rec, notes, scored = reference(est, ds[rows], rows, ds, in_cv, depth)
    if rec:
        rec["rows_left"] = rows[rec["left"]]
        rec["rows_right"] = rows[rec["right"]]
    return rec, notes


CASES = [  # n, p, nan fraction, in_cv, depth, stoppingR2, catvar
    (120, 3, 0.1, False, 0, 0.95, None),
    (150, 4, 0.3, False, 1, 0.95, None),
    (90, 2, 0.0, True, 2, 0.95, None),
    (200, 5, 0.05, False, 0, 0.6, None),     # early stops
    (140, 3, 0.2, True, 1, 0.95, [0]),       # categorical few-valued column
    (60, 6, 0.1, False, 0, 0.95, None),      # wide: the row guard removes most thresholds
]


@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("seed", range(4))
def test_both_modes_match_the_transcription(case, seed, exact, capsys):
    n, p, nan_frac, in_cv, depth, stop, catvar = case
    ds = make_data(n, p, seed, nan_frac)
    for j in catvar or []:  # encoded categorical columns hold no missing values
        ds[np.isnan(ds[:, j]), j] = 1.0
    est = make_est(ds, catvar=catvar, max_depth=3, stoppingR2=stop)
    rows = np.sort(np.random.default_rng(seed).choice(n, int(0.85 * n), replace=False))
    ref, ref_notes = ref_record(est, ds, rows, in_cv, depth)
    rec = run_core(est, ds, rows, in_cv, depth, exact)
    assert_same_record(rec, ref)
    if rec:
        np.testing.assert_array_equal(rec["dataset_left"], ds[ref["rows_left"]])
        np.testing.assert_array_equal(rec["dataset_right"], ds[ref["rows_right"]])
    assert capsys.readouterr().out.splitlines() == ref_notes


@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
def test_collinear_and_constant_columns_choose_the_same_split(exact):
    ds = make_data(160, 4, 3, 0.1, kind="collinear")
    ds[:, 3] = np.where(np.isnan(ds[:, 3]), np.nan, 1.5)  # constant where present
    est = make_est(ds, max_depth=3)
    rows = np.arange(len(ds))
    ref, _ = ref_record(est, ds, rows, False, 0)
    rec = run_core(est, ds, rows, False, 0, exact)
    assert_same_record(rec, ref)


def test_clipping_is_applied_to_child_fits():
    # A clip range narrower than the targets makes most fitted values leave it.
    ds = make_data(150, 3, 5, 0.1)
    est = make_est(ds, max_depth=3)
    y = ds[:, -1]
    est.YLB_root0, est.YUB_root0 = float(np.quantile(y, 0.2)), float(np.quantile(y, 0.8))
    rows = np.arange(len(ds))
    ref, _ = ref_record(est, ds, rows, False, 0)
    for exact in (True, False):
        assert_same_record(run_core(est, ds, rows, False, 0, exact), ref)


@pytest.mark.parametrize("thinned, best", [(False, 1.5), (True, 2.5)])
def test_thresholds_and_their_thinning(thinned, best):
    # Values 1, 2, 4 give thresholds 1.5 and 3; the target steps between 1
    # and 2, so 1.5 wins. Inside CV, eleven more distinct values thin the list
    # to 1, 4, 21, ...: 2.5 is then the first threshold and the best left.
    x = np.repeat([1.0, 2.0, 4.0], 40)
    if thinned:
        x = np.concatenate([x, np.arange(20.0, 31.0)])
    y = np.where(x >= 2, 5.0, 0.0) + np.random.default_rng(0).normal(size=len(x)) * 0.1
    ds = np.column_stack([x, y])
    est = make_est(ds, max_depth=3, stoppingR2=2.0)
    rows = np.arange(len(ds))
    ref, _ = ref_record(est, ds, rows, thinned, 0)
    for exact in (True, False):
        rec = run_core(est, ds, rows, thinned, 0, exact)
        assert_same_record(rec, ref)
        assert rec["threshold"] == best


def test_row_guard_with_three_features():
    # 3 features: each side needs 5 rows. Values 0..11 once each on feature 0.
    x0 = np.arange(12.0)
    rng = np.random.default_rng(1)
    ds = np.column_stack([x0, rng.normal(size=12), rng.normal(size=12), x0 * 2 + rng.normal(size=12)])
    est = make_est(ds, max_depth=3, stoppingR2=2.0)
    rows = np.arange(12)
    rec, notes, scored = reference(est, ds, rows, ds, False, 0)
    out = _core.best_split(ds, rows.astype(np.int64), ds, np.asfortranarray(np.argsort(ds[:, :-1], axis=0)),
                           fill_vector(est, 3), [], False, 0, 3, 2.0, est.YLB_root0, est.YUB_root0, 1, False)
    # Feature 0: thresholds 4.5 .. 6.5 keep 5 rows on both sides (3 candidates); the
    # two other features give 3 each.
    assert scored == out["n_scored"] == 9
    assert 4 < out["threshold"] < 7 or out["feature_index"] != 0


def test_identical_partitions_from_two_features_keep_the_first():
    rng = np.random.default_rng(2)
    x = rng.normal(size=80)
    ds = np.column_stack([x, 3 * x + 1, rng.normal(size=80), x + rng.normal(size=80) + 3 * (x > 0.2)])
    est = make_est(ds, max_depth=3)
    rows = np.arange(80)
    for exact in (True, False):
        rec = run_core(est, ds, rows, False, 0, exact)
        assert rec["feature_index"] == 0


def test_early_stop_keeps_an_earlier_better_record():
    # Feature 0 splits the target's two regimes; feature 1 then fits both
    # children almost exactly, past stoppingR2, with a smaller reduction.
    rng = np.random.default_rng(4)
    n = 120
    x0 = rng.normal(size=n)
    x1 = rng.normal(size=n)
    y = 10 * (x0 > 0) + x1 + 0.001 * rng.normal(size=n)
    ds = np.column_stack([x0, x1, y])
    est = make_est(ds, max_depth=3, stoppingR2=0.5)
    rows = np.arange(n)
    ref, _ = ref_record(est, ds, rows, False, 0)
    for exact in (True, False):
        rec = run_core(est, ds, rows, False, 0, exact)
        assert_same_record(rec, ref)
    full = split_ref.best_split(ds, rows, ds, np.argsort(ds[:, :-1], axis=0), fill_values=np.full(2, np.nan),
                                stopping_r2=2.0, ylb=est.YLB_root0, yub=est.YUB_root0)[0]
    assert full["SSE_red"] >= ref["SSE_red"]


@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
def test_result_does_not_depend_on_threads(exact):
    ds = make_data(600, 6, 7, 0.1)
    est = make_est(ds, max_depth=3)
    rows = np.arange(len(ds))
    out = []
    for threads in (1, 3):
        with threadpool_limits(threads, user_api="openmp"):
            est._exact_split_search = exact
            args = est._split_args(6)
            out.append(_core.best_split(ds, rows.astype(np.int64), ds,
                                        np.asfortranarray(np.argsort(ds[:, :-1], axis=0)), args["fill"], [], False,
                                        0, 3, 0.95, est.YLB_root0, est.YUB_root0, 1, exact))
    a, b = out
    for key in ("split_type", "feature_index", "threshold", "SSE_red", "R2_left", "R2_right", "n_scored",
                "n_rescored", "notes"):
        assert a[key] == b[key]
    np.testing.assert_array_equal(a["left_rows"], b["left_rows"])


# Forms of the same row orders: the core views 32- and 64-bit columns where
# they lie and converts anything else.
ORDER_FORMS = {
    "int32 columns": lambda o: np.asfortranarray(o, dtype=np.int32),
    "int64 rows": lambda o: np.ascontiguousarray(o, dtype=np.int64),
    "int32 every other column": lambda o: np.asfortranarray(np.repeat(o, 2, axis=1), dtype=np.int32)[:, ::2],
    "int64 every other column": lambda o: np.asfortranarray(np.repeat(o, 2, axis=1))[:, ::2],
    "float": lambda o: np.asfortranarray(o, dtype=np.float64),
}


@pytest.mark.parametrize("form", list(ORDER_FORMS))
@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
def test_row_orders_in_any_integer_form_give_the_same_record(form, exact):
    ds = make_data(500, 5, 11, 0.1)
    est = make_est(ds, max_depth=3)
    rows = np.arange(0, 500, 2)  # a node of the reference rows: the orders list rows outside it too
    args = est._split_args(5)
    order = np.asfortranarray(np.argsort(ds[:, :-1], axis=0))

    def search(o):
        return _core.best_split(ds[rows], rows, ds, o, args["fill"], [], False, 0, 3, 0.95, est.YLB_root0,
                                est.YUB_root0, 1, exact)

    ref, got = search(order), search(ORDER_FORMS[form](order))
    assert ref["found"]
    for key in ("split_type", "feature_index", "threshold", "SSE_red", "R2_left", "R2_right", "n_scored",
                "n_rescored", "notes"):
        assert got[key] == ref[key]
    np.testing.assert_array_equal(got["left_rows"], ref["left_rows"])
    np.testing.assert_array_equal(got["betas"], ref["betas"])


def test_no_candidate_gives_an_empty_record():
    ds = np.column_stack([np.ones(30), np.r_[np.full(10, np.nan), np.ones(20)], np.arange(30.0)])
    est = make_est(ds, max_depth=3)
    # Feature 0 constant; feature 1 only a Missingness split, which passes the guard.
    rec = run_core(est, ds, np.arange(30), False, 0, False)
    assert rec["split_type"] == 1 and rec["threshold"] == 12321
    ds2 = np.column_stack([np.ones(30), np.full(30, np.nan), np.arange(30.0)])
    est2 = make_est(ds2, max_depth=3)
    assert run_core(est2, ds2, np.arange(30), False, 0, False) == {}


@pytest.mark.parametrize("bad", ["nan_target", "inf_feature", "nan_unfilled"])
def test_non_finite_values_raise(bad):
    ds = make_data(60, 3, 0, 0.0)
    est = make_est(ds, max_depth=3)
    if bad == "nan_target":
        ds[5, -1] = np.nan
    elif bad == "inf_feature":
        ds[5, 1] = np.inf
    else:
        ds[5, 1] = np.nan  # the training data had no missing values: nothing fills it
    est.sorted_ix_dict = {j: np.argsort(ds[:, j]) for j in range(3)}
    with pytest.raises(ValueError, match="NaN or infinite"):
        run_core(est, ds, np.arange(60), False, 0, False)


def test_bad_sorted_order_raises():
    ds = make_data(50, 2, 0, 0.0)
    est = make_est(ds, max_depth=3)
    est.sorted_ix_dict = {0: np.arange(50), 1: np.argsort(ds[:, 1])}
    with pytest.raises(ValueError, match="sorted order"):
        run_core(est, ds, np.arange(50), False, 0, False)


# -- scoring helpers -------------------------------------------------------------

def test_sse_reduction_wrapper_matches_the_transcription(capsys):
    ds = make_data(90, 3, 9, 0.2)
    est = make_est(ds, max_depth=3)
    mask = np.nan_to_num(ds[:, 2]) <= 0
    notes = []
    ref = split_ref.score(ds, ds[mask], ds[~mask], fill_vector(est, 3), est.YLB_root0, est.YUB_root0, notes)
    got = est._SSE_reduction_wrapper(ds, ds[mask], ds[~mask])
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-9)
    assert got[1:] == pytest.approx(ref[1:], rel=1e-10)


def test_no_varying_column_gives_mean_only_fits():
    ds = np.column_stack([np.ones(20), np.arange(20.0) ** 1.5])
    est = make_est(ds, max_depth=3)
    betas, red, r2l, r2r = est._SSE_reduction_wrapper(ds, ds[:8], ds[8:])
    y = ds[:, -1]
    sst = lambda v: ((v - v.mean()) ** 2).sum()
    np.testing.assert_allclose(betas, [y.mean()])
    assert red == pytest.approx(sst(y) - sst(y[:8]) - sst(y[8:]))
    assert abs(r2l) < 1e-9 and abs(r2r) < 1e-9


def test_sse_reduction_and_fast_sst_floor():
    y = np.array([2.0, 2.0, 2.0])
    red, r2l, r2r = make_est(np.ones((3, 2)))._SSE_reduction(y, y, y[:2], y[:2] + 1e-6, y[2:], y[2:])
    assert r2l == pytest.approx(1 - 2e-12 / 1e-09)  # a constant child's SST is the floor
    assert r2r == pytest.approx(1.0)
    assert _core.fast_sst(np.array([5.0])) == 1e-09


def test_unique_values_and_thinning_rule():
    est = make_est(np.ones((3, 2)), max_depth=4)
    u = est._get_unique_values([1.0, 1.0, 2.0, 3.0, np.nan, np.nan])
    np.testing.assert_array_equal(u[:3], [1.0, 2.0, 3.0])
    assert len(u) == 4 and np.isnan(u[3])
    assert est._should_skip(11, 1, True, 5)
    assert not est._should_skip(10, 100, True, 0)
    assert est._should_skip(300, 4, False, 0) and not est._should_skip(250, 100, False, 0)
    assert est._should_skip(13, 4, False, 1) and not est._should_skip(12, 100, False, 1)
    assert est._should_skip(126, 8, False, 3)  # last split level (d + 1 == max_depth): 250 / 8
    for u_, p_, cv, d in [(11, 1, True, 5), (300, 4, False, 0), (13, 4, False, 1), (126, 8, False, 3)]:
        assert _core.should_skip(u_, p_, cv, d, 4) == split_ref.should_skip(u_, p_, cv, d, 4)


def test_categorical_columns_are_never_thinned():
    # 300 distinct values at the root with 4 features: a numeric column keeps
    # every second value (150 values, 149 thresholds); a categorical one all
    # 300 (299 thresholds). The other features are the same in both runs.
    rng = np.random.default_rng(3)
    n = 3000
    X = rng.normal(size=(n, 4))
    X[:, 0] = rng.permutation(np.repeat(np.arange(300.0), 10))
    ds = np.column_stack([X, X[:, 0] * 0.01 + rng.normal(size=n)])
    rows = np.arange(n, dtype=np.int64)
    counts = []
    for catvar in ([0], None):
        est = make_est(ds, catvar=catvar, max_depth=3, stoppingR2=2.0)
        args = est._split_args(4)
        out = _core.best_split(ds, rows, ds, np.asfortranarray(np.argsort(X, axis=0)), args["fill"],
                               args["catvar"], False, 0, 3, 2.0, est.YLB_root0, est.YUB_root0, 1, False)
        _, _, scored = reference(est, ds, rows, ds, False, 0)
        assert out["n_scored"] == scored
        counts.append(scored)
    assert counts[0] - counts[1] == 299 - 149


def piecewise_data(n, p, seed, nan_frac=0.05):
    """Cells with their own slopes: the children's linear fits reach far past
    the targets' range, so clipping binds for most candidates."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    cell = (X[:, 0] > 0).astype(int) * 2 + (X[:, 1] > 0.5).astype(int)
    slopes = 3.0 * rng.normal(size=(4, p))
    y = np.einsum("ij,ij->i", X, slopes[cell]) + 3.0 * cell + 0.3 * rng.normal(size=n)
    X[rng.random((n, p)) < nan_frac] = np.nan
    return np.column_stack([X, y])


@pytest.mark.parametrize("seed, depth, clip_q", [(0, 0, 0.0), (1, 0, 0.0), (2, 1, 0.0), (3, 0, 0.1), (4, 1, 0.02)])
def test_fast_scores_match_exact_where_clipping_binds_widely(seed, depth, clip_q):
    # Thousands of rows near the clip bounds over long threshold sweeps: the
    # fast scorer screens the rows it revisits against recent solutions of
    # each sweep, and must still pick the exact scorer's split.
    ds = piecewise_data(3000, 4, seed)
    est = make_est(ds, max_depth=4)
    y = ds[:, -1]
    est.YLB_root0, est.YUB_root0 = float(np.quantile(y, clip_q)), float(np.quantile(y, 1 - clip_q))
    rows = np.arange(len(ds))
    if depth:
        rows = np.flatnonzero(np.nan_to_num(ds[:, 2], nan=0.0) < 0.4)
    exact = run_core(est, ds, rows, False, depth, True)
    fast = run_core(est, ds, rows, False, depth, False)
    ref = dict(exact, rows_left=exact["indices_left"], rows_right=exact["indices_right"])
    assert_same_record(fast, ref)


def core_search(ds, rows, exact, stopping_r2, lo, hi):
    sorted_ix = np.asfortranarray(np.argsort(ds[:, :-1], axis=0).astype(np.int64))
    fill = np.nanmedian(ds[:, :-1], axis=0)
    return _core.best_split(ds[rows], rows.astype(np.int64), ds, sorted_ix, fill, [], False, 0, 4, stopping_r2, lo,
                            hi, 0, exact)


@pytest.mark.parametrize("seed, clip_q", [(3, 0.1), (5, 0.05), (6, 0.2)])
def test_early_stops_agree_where_clipping_binds_widely(seed, clip_q):
    # The best split sits where both children fit well and clipping matters
    # little, so it hides errors in the clipped scores of other candidates.
    # The early stop reads every reached candidate's R2: over a range of
    # stopping levels, the candidate where the search stops (and the record
    # kept up to there) must be the exact scorer's.
    ds = piecewise_data(1500, 3, seed)
    y = ds[:, -1]
    lo, hi = float(np.quantile(y, clip_q)), float(np.quantile(y, 1 - clip_q))
    rows = np.arange(len(ds))
    for s in np.linspace(0.1, 0.8, 8):
        exact = core_search(ds, rows, True, s, lo, hi)
        fast = core_search(ds, rows, False, s, lo, hi)
        assert fast["n_scored"] == exact["n_scored"]
        assert (fast["split_type"], fast["feature_index"], fast["threshold"]) == \
            (exact["split_type"], exact["feature_index"], exact["threshold"])
        assert fast["SSE_red"] == pytest.approx(exact["SSE_red"], rel=1e-10)


@pytest.mark.parametrize("seed, clip_q", [(0, 0.03), (1, 0.1)])
def test_early_stops_agree_over_long_sweeps_toward_the_clip_range(seed, clip_q):
    # A steep trend along the split feature: the rows that join a child at the
    # far end of each sweep are the ones whose fitted values reach past the
    # clip range, so the rows revisited near the range pile up along the
    # sweep. Every reached candidate's score still has to be the exact one's.
    rng = np.random.default_rng(seed)
    n = 4000
    X = rng.normal(size=(n, 2))
    y = 4.0 * X[:, 0] + np.where(X[:, 0] > 0.7, 3.0 * X[:, 1], -X[:, 1]) + 0.2 * rng.normal(size=n)
    X[rng.random((n, 2)) < 0.05] = np.nan
    ds = np.column_stack([X, y])
    lo, hi = float(np.quantile(y, clip_q)), float(np.quantile(y, 1 - clip_q))
    rows = np.arange(n)
    for s in (0.3, 0.85, 2.0):
        exact = core_search(ds, rows, True, s, lo, hi)
        fast = core_search(ds, rows, False, s, lo, hi)
        assert fast["n_scored"] == exact["n_scored"]
        assert (fast["split_type"], fast["feature_index"], fast["threshold"]) == \
            (exact["split_type"], exact["feature_index"], exact["threshold"])
        assert fast["SSE_red"] == exact["SSE_red"]
        assert (fast["R2_left"], fast["R2_right"]) == (exact["R2_left"], exact["R2_right"])


@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
def test_thresholds_sharing_a_sweep_position(exact, capsys):
    # a and b are adjacent doubles whose midpoint rounds up to b, so the
    # thresholds (a+b)/2 and (b+c)/2 put the same rows on the left: two
    # candidates of each kind at one position of the sweep.
    a = np.nextafter(1.0, 2.0)
    b = np.nextafter(a, 2.0)
    assert (a + b) / 2 == b
    rng = np.random.default_rng(7)
    n = 160
    x = rng.choice([a, b, 1.5, 2.0, 2.5, 3.0], n)
    x[rng.random(n) < 0.15] = np.nan
    z = rng.normal(size=n)
    y = np.where(np.nan_to_num(x, nan=2.2) > 1.2, 3.0, 0.0) + z + 0.3 * rng.normal(size=n)
    ds = np.column_stack([x, z, y])
    est = make_est(ds, max_depth=3, stoppingR2=2.0)
    rows = np.arange(n)
    ref, ref_notes = ref_record(est, ds, rows, False, 0)
    rec = run_core(est, ds, rows, False, 0, exact)
    assert_same_record(rec, ref)
    assert capsys.readouterr().out.splitlines() == ref_notes


# Work counters: how many children's systems were solved and how many
# candidates were left unsolved depend on the route, never the record.
WORK_COUNTS = ("n_solved", "n_skipped", "n_segment")


def _records_equal(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if key in WORK_COUNTS:
            continue
        if isinstance(a[key], np.ndarray):
            np.testing.assert_array_equal(a[key], b[key])
        else:
            assert a[key] == b[key], key


def _duplicated_column(n, seed):
    # Two identical features: every candidate of the first ties with one of
    # the second, and the first must keep the choice.
    ds = piecewise_data(n, 3, seed)
    return np.column_stack([ds[:, :2], ds[:, :1], ds[:, 2:]])


THIN_CASES = [  # data, stopping R2, clip quantile, rows kept, verbose
    (lambda: piecewise_data(4000, 4, 0), 0.95, 0.0, 1.0, 1),
    (lambda: piecewise_data(4000, 4, 1), 0.95, 0.05, 0.8, 1),
    (lambda: piecewise_data(3000, 3, 3), 0.3, 0.1, 1.0, 0),        # early stops with clipping
    (lambda: _duplicated_column(3000, 4), 0.95, 0.0, 1.0, 1),     # exact ties across features
    (lambda: make_data(2500, 5, 7, nan_frac=0.2), 0.95, 0.0, 0.9, 1),  # tied values, many missing
    (lambda: make_data(400, 3, 8, kind="collinear"), 0.95, 0.0, 1.0, 1),
]


def _node_search(make, stop, clip_q, frac, seed, verbose=1, exact=False):
    """best_split on a node of `make()`: a `frac` share of its rows drawn with
    `seed`, fitted values clipped to the target's clip_q and 1 - clip_q
    quantiles (None: not clipped). Returns the search as a function of
    best_split's trailing options."""
    ds = make()
    n = ds.shape[0]
    y = ds[:, -1]
    lo, hi = (-np.inf, np.inf) if clip_q is None else (float(np.quantile(y, clip_q)),
                                                       float(np.quantile(y, 1 - clip_q)))
    rows = np.sort(np.random.default_rng(seed).choice(n, int(frac * n), replace=False)).astype(np.int64)
    sorted_ix = np.asfortranarray(np.argsort(ds[:, :-1], axis=0).astype(np.int64))
    fill = np.nanmedian(ds[:, :-1], axis=0)

    def search(keep_all=False, skip=True, **options):
        return _core.best_split(ds[rows], rows, ds, sorted_ix, fill, [], False, 0, 4, stop, lo, hi, verbose, exact,
                                keep_all, skip, **options)

    return search


@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
@pytest.mark.parametrize("case", range(len(THIN_CASES)))
def test_thinned_candidate_lists_give_the_whole_record_unchanged(case, exact):
    # Features scored ahead of the search order keep only the candidates that
    # can still matter; the record (choice, scores, counts of reached, scored
    # and refitted candidates, notes in order) is the one every candidate kept
    # gives, with every thread count.
    make, stop, clip_q, frac, verbose = THIN_CASES[case]
    # A clip quantile of 0 here means no clipping.
    search = _node_search(make, stop, clip_q or None, frac, case, verbose, exact)
    with threadpool_limits(1, user_api="openmp"):
        reference_rec = search(True)
    assert reference_rec["found"]
    for threads in (1, 2, 3):
        with threadpool_limits(threads, user_api="openmp"):
            for skip in (True, False):
                _records_equal(search(False, skip), reference_rec)


def _clip_heavy(n, seed):
    # Steep cells: most children's linear fits reach past the clip range.
    return piecewise_data(n, 5, seed, nan_frac=0.1)


def _near_collinear(n, seed, p=5):
    # Column 2 is column 0 plus noise, a mere trace of it where column 3 is
    # low: the children made mostly of those rows sit near the doubt level.
    ds = piecewise_data(n, p, seed)
    rng = np.random.default_rng(seed + 100)
    low = np.nan_to_num(ds[:, 3], nan=0.0) < -1.0
    ds[:, 2] = np.nan_to_num(ds[:, 0]) + np.where(low, 1e-7, 1e-2) * rng.normal(size=n)
    return ds


def _ties_and_missing(n, seed):
    # Few distinct values and many missing ones: runs of both missing-value
    # kinds with many thresholds sharing a sweep position (the target's step
    # feature first, so that the others are searched against it).
    ds = make_data(n, 5, seed, nan_frac=0.15)
    ds[:, 2] = np.round(ds[:, 2], 1)
    return ds[:, [4, 0, 1, 2, 3, 5]]


def _constant_column(n, seed):
    # A column constant once filled (its missing rows take its one value):
    # a missingness candidate of its own, but no part in the node's fits.
    ds = piecewise_data(n, 4, seed)
    const = np.full(n, 2.0)
    const[np.random.default_rng(seed).random(n) < 0.05] = np.nan
    return np.column_stack([ds[:, :2], const, ds[:, 2:]])


SKIP_CASES = [  # data, stopping R2, clip quantile (None: no clipping), rows kept
    (lambda: _clip_heavy(4000, 0), 0.95, 0.0, 1.0),
    (lambda: _clip_heavy(4000, 1), 0.95, 0.1, 1.0),                # fitted values pressed on the range
    (lambda: _clip_heavy(3000, 2), 0.4, 0.02, 0.7),                # some candidates reach the stop level
    (lambda: _near_collinear(3000, 3), 0.95, 0.0, 1.0),
    (lambda: _ties_and_missing(3000, 4), 0.95, None, 1.0),
    (lambda: _ties_and_missing(3000, 5), 0.85, 0.05, 0.5),        # a stop level some children reach
    (lambda: piecewise_data(4000, 6, 6), 0.95, 0.0, 1.0),
    (lambda: make_data(40, 2, 7, nan_frac=0.1), 0.95, 0.0, 1.0),   # tiny node: a handful of candidates
    (lambda: _duplicated_column(3000, 8), 0.95, 0.0, 1.0),         # exact ties across features
    (lambda: _constant_column(3000, 9), 0.95, 0.0, 1.0),
]


@pytest.mark.parametrize("case", range(len(SKIP_CASES)))
def test_unsolved_candidates_leave_the_record_unchanged(case):
    # Candidates a bound shows thinning would drop are never solved: the
    # record (choice, exact scores, counts of reached, scored and refitted
    # candidates, notes) is the one solving every candidate gives, with every
    # thread count.
    search = _node_search(*SKIP_CASES[case], case)
    with threadpool_limits(1, user_api="openmp"):
        reference_rec = search(skip=False)
    assert reference_rec["n_skipped"] == 0
    assert reference_rec["n_solved"] == 2 * reference_rec["n_evaluated"]
    for threads in (1, 2, 3):
        with threadpool_limits(threads, user_api="openmp"):
            _records_equal(search(skip=True), reference_rec)


@pytest.mark.parametrize("window", [1, 7, 300])
@pytest.mark.parametrize("case", range(len(SKIP_CASES)))
def test_rows_swept_a_window_at_a_time_leave_the_record_unchanged(case, window):
    # The largest nodes hold their rows in sweep order a window at a time
    # (bounds reaching past one take a copy of their own, clip screening reads
    # the records), make their records from the raw rows once the node's own
    # fit is done, and refit candidates in memory of their own: every sum,
    # bound and screening sees the same rows in the same order, so the record
    # and its counts are those of the whole rows.
    node_search = _node_search(*SKIP_CASES[case], case)

    def search(skip, window_rows):
        return node_search(skip=skip, window_rows=window_rows)

    for skip in (True, False):
        with threadpool_limits(1, user_api="openmp"):
            whole, windowed = search(skip, 0), search(skip, window)
        _records_equal(windowed, whole)
        assert {key: windowed[key] for key in WORK_COUNTS} == {key: whole[key] for key in WORK_COUNTS}
    with threadpool_limits(3, user_api="openmp"):
        _records_equal(search(True, window), whole)


@pytest.mark.parametrize("clip_q", [None, 0.0, 0.05])
def test_most_candidates_far_from_the_best_are_left_unsolved(clip_q):
    # One strong step among many features: nearly every candidate of the
    # other features lies far above the best, and is never solved.
    rng = np.random.default_rng(11)
    n, p = 20000, 8
    X = rng.normal(size=(n, p))
    y = X @ rng.normal(size=p) + 4.0 * (X[:, 0] > 0.2) + 0.5 * rng.normal(size=n)
    X[rng.random((n, p)) < 0.05] = np.nan
    ds = np.column_stack([X, y])
    lo, hi = (-np.inf, np.inf) if clip_q is None else (float(np.quantile(y, clip_q)),
                                                       float(np.quantile(y, 1 - clip_q)))
    rows = np.arange(n, dtype=np.int64)
    sorted_ix = np.asfortranarray(np.argsort(X, axis=0).astype(np.int64))
    fill = np.nanmedian(X, axis=0)
    with threadpool_limits(1, user_api="openmp"):
        on, off = (_core.best_split(ds, rows, ds, sorted_ix, fill, [], False, 0, 4, 0.95, lo, hi, 0, False, False,
                                    skip) for skip in (True, False))
    _records_equal(on, off)
    assert on["n_skipped"] > 0.6 * on["n_evaluated"]
    assert on["n_solved"] < 0.6 * on["n_evaluated"]
    assert (off["n_skipped"], off["n_solved"]) == (0, 2 * off["n_evaluated"])


def _wide_ties(n, seed):
    # Fifty features, a few of them with few distinct values and many missing
    # ones: both kinds of missing-value runs, thresholds sharing positions.
    ds = make_data(n, 50, seed, nan_frac=0.15)
    ds[:, 5] = np.round(ds[:, 5], 1)
    return ds


def _tied_runs(n, m, seed):
    # The first ten features take each value on m rows in a row (the missing
    # ones aside): their thresholds lie m rows apart, so each child solved
    # from a factor adds m rows to the one before it, and the rows the factor
    # takes in fours fall on its candidates (m = 4), one short of them or one
    # past them.
    ds = piecewise_data(n, 50, seed)
    for c in range(10):
        v = ds[:, c]
        order = np.argsort(v, kind="stable")
        tied = np.empty_like(v)
        tied[order] = v[order][np.arange(n) // m * m]
        ds[:, c] = np.where(np.isnan(v), np.nan, tied)
    return ds


# data, stopping R2, clip quantile (None: no clipping), rows kept, largest difference of a child's error solved
# both ways over its total sum of squares (near collinear children: the fresh factorisation's own rounding)
SEGMENT_CASES = [
    (lambda: piecewise_data(2000, 50, 0), 0.95, 0.0, 1.0, 1e-12),          # clipping binds widely
    (lambda: piecewise_data(1500, 52, 1), 0.95, 0.05, 1.0, 1e-12),         # fitted values pressed on the range
    (lambda: piecewise_data(2500, 50, 2), 0.4, 0.02, 0.7, 1e-12),          # some children reach the stop level
    (lambda: _near_collinear(2000, 3, p=50), 0.95, 0.0, 1.0, 1e-10),
    (lambda: _wide_ties(2000, 4), 0.95, None, 1.0, 1e-12),
    (lambda: make_data(300, 60, 5, nan_frac=0.05), 0.95, 0.0, 1.0, 1e-12),  # few rows per column
    (lambda: _tied_runs(1500, 3, 6), 0.95, 0.0, 1.0, 1e-12),
    (lambda: _tied_runs(1500, 4, 7), 0.95, 0.0, 1.0, 1e-12),
    (lambda: _tied_runs(1500, 5, 8), 0.95, 0.0, 1.0, 1e-12),
]


def _segment_search(case, segment, skip=False, window_rows=0):
    make, stop, clip_q, frac, _ = SEGMENT_CASES[case]
    return _node_search(make, stop, clip_q, frac, case)(skip=skip, segment=segment, window_rows=window_rows)


@pytest.mark.parametrize("case", range(len(SEGMENT_CASES)))
def test_children_solved_from_a_nearby_factor_match_the_batch(case):
    # Wide systems: the children between solved ones are solved from the
    # nearer solved child's factor. Solved both ways, their errors agree far
    # within the walk's tolerance, and none the fresh factorisation puts in
    # doubt was taken from the factor.
    with threadpool_limits(2, user_api="openmp"):
        rec = _segment_search(case, 2)
    assert rec["n_segment"] > 0.5 * rec["n_evaluated"]
    assert rec["segment_gap"] < SEGMENT_CASES[case][-1]
    assert rec["segment_doubt"] == 0


def _at_narrowest_width(expr):
    # The value of expr (this module as t) in a process whose core runs in
    # vectors of two doubles, two threads: the width is fixed as the core loads.
    # Both this folder and tests/ (for the oracles) are on the child's path, as pytest puts them.
    script = ("import pickle, sys; sys.path[:0] = sys.argv[1:3]; "
              "from qelta_free import _core; import test_split_search as t; "
              f"sys.stdout.buffer.write(pickle.dumps((_core.split_vector_width(), {expr})))")
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, QELTA_SIMD_WIDTH="2", OMP_NUM_THREADS="2")
    width, value = pickle.loads(subprocess.run([sys.executable, "-c", script, here, os.path.dirname(here)], env=env, check=True,
                                               capture_output=True).stdout)
    assert width == 2
    return value


def _processor_width():
    # Doubles per vector of the widest build this processor runs: the
    # instruction-set levels x86-64-v4 (AVX-512) and x86-64-v3 (AVX2, FMA).
    try:
        with open("/proc/cpuinfo") as f:
            flags = next(set(line.split(":", 1)[1].split()) for line in f if line.startswith("flags"))
    except (OSError, StopIteration):
        return None
    v3 = {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"} <= flags
    v4 = v3 and {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"} <= flags
    return 8 if v4 else 4 if v3 else 2


def _width_in_child(env_width):
    env = {k: v for k, v in os.environ.items() if k != "QELTA_SIMD_WIDTH"}
    if env_width is not None:
        env["QELTA_SIMD_WIDTH"] = env_width
    script = "from qelta_free import _core; print(_core.split_vector_width())"
    return int(subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True,
                              text=True).stdout)


@pytest.mark.skipif(_processor_width() is None, reason="the processor's flags are not readable")
@pytest.mark.parametrize("env_width, narrows_to", [(None, None), ("4", 4), ("2", 2), ("8", None), ("3", None)])
def test_vector_kernels_run_at_the_processor_width(env_width, narrows_to):
    # The AVX-512 and AVX2 builds of the kernels are picked as the core loads,
    # by what the processor runs; QELTA_SIMD_WIDTH only ever narrows the pick.
    native = _processor_width()
    expected = native if narrows_to is None else min(native, narrows_to)
    assert _width_in_child(env_width) == expected


def test_children_solved_from_a_nearby_factor_match_the_batch_at_the_narrowest_width():
    # Their clip checks sum L'd in registers where the bound's factor fits
    # them, in memory past that: at the narrowest vectors the second way,
    # which a clipped wide node must take with the same results.
    clipped = [case for case, (_, _, clip_q, *_) in enumerate(SEGMENT_CASES) if clip_q is not None]
    recs = _at_narrowest_width(f"[t._segment_search(case, 2) for case in {clipped}]")
    for case, rec in zip(clipped, recs):
        assert rec["n_segment"] > 0.5 * rec["n_evaluated"]
        assert rec["segment_gap"] < SEGMENT_CASES[case][-1]
        assert rec["segment_doubt"] == 0


@pytest.mark.parametrize("case", range(len(SEGMENT_CASES)))
def test_children_solved_from_a_nearby_factor_leave_the_record_unchanged(case):
    # The record (choice, exact scores, counts of reached, scored and refitted
    # candidates, notes) is the one solving every child afresh gives, with
    # every thread count, and far fewer systems are factored.
    with threadpool_limits(1, user_api="openmp"):
        reference_rec = _segment_search(case, 0)
    assert reference_rec["n_segment"] == 0
    for threads in (1, 2, 3):
        with threadpool_limits(threads, user_api="openmp"):
            for skip in (False, True):
                rec = _segment_search(case, 1, skip)
                _records_equal(rec, reference_rec)
                if not skip:
                    assert rec["n_solved"] < 0.3 * reference_rec["n_solved"]
    # Rows held a window at a time (as in the largest nodes): the children
    # solved from a factor read the rows added since it out of the sweep's
    # turn, and must still see the same rows.
    with threadpool_limits(2, user_api="openmp"):
        for window in (7, 300):
            _records_equal(_segment_search(case, 1, window_rows=window), reference_rec)


@pytest.mark.parametrize("p", [19, 20, 21, 23])
@pytest.mark.parametrize("clip_q", [0.0, 0.05])
def test_fast_scores_match_exact_around_the_batch_width_change(p, clip_q):
    # Up to twenty varying features the children's systems are solved sixteen
    # at a time, wider ones eight at a time: both batch widths, partly filled
    # last batches included, must pick the exact scorer's split.
    ds = piecewise_data(260, p, 7 + p)
    est = make_est(ds, max_depth=4)
    y = ds[:, -1]
    est.YLB_root0, est.YUB_root0 = float(np.quantile(y, clip_q)), float(np.quantile(y, 1 - clip_q))
    rows = np.arange(len(ds))
    exact = run_core(est, ds, rows, True, 0, True)
    fast = run_core(est, ds, rows, True, 0, False)
    assert exact
    ref = dict(exact, rows_left=exact["indices_left"], rows_right=exact["indices_right"])
    assert_same_record(fast, ref)


@pytest.mark.parametrize("p, spacing, clip_q", [(3, 1.0, 0.0), (4, 0.5, 0.05), (21, 0.5, 0.0), (21, 0.25, None)])
def test_long_runs_of_tied_values_give_the_exact_choice_however_they_are_cut(p, spacing, clip_q):
    # Features on a coarse grid: hundreds to thousands of rows share a value,
    # and the sweeps add each such run to the children's sums in stretches of
    # rows that stay in the first-level cache, up the sweep order and down
    # it, runs of one stretch or of several. The fast search must pick the
    # exact scorer's split, and reach the same record (counts of refitted
    # candidates included) when its rows are swept a few at a time, each run
    # then cut into short ones.
    ds = piecewise_data(6000, p, 11 + p)
    ds[:, :-1] = np.round(ds[:, :-1] / spacing) * spacing
    search = _node_search(lambda: ds, 0.95, clip_q, 1.0, 0)
    with threadpool_limits(2, user_api="openmp"):
        exact = _node_search(lambda: ds, 0.95, clip_q, 1.0, 0, exact=True)()
        fast = search(skip=False)
        _records_equal(search(skip=False, window_rows=7), fast)
    assert exact["found"]
    for key in ("split_type", "feature_index", "threshold", "SSE_red"):
        assert fast[key] == exact[key], key


@pytest.mark.parametrize("p, n_dep, clip_q", [(6, 2, 0.05), (8, 2, None), (22, 3, 0.05), (23, 1, None)])
def test_fast_scores_match_exact_with_dependent_columns_left_out(p, n_dep, clip_q):
    # Columns that are exact multiples of others (missing where those are,
    # so also once filled) are left out of the fast scorer's rows: its copy of
    # the node is remade narrower, with and without the clip bound's values,
    # and must still pick the exact scorer's split with its exact scores,
    # settling nearly every candidate itself (a wrong copy of the rows only
    # shows as candidates the walk has to refit).
    ds = piecewise_data(260, p - n_dep, 20 + p)
    X, y = ds[:, :-1], ds[:, -1]
    ds = np.column_stack([X, 2.0 * X[:, :n_dep], y])
    lo, hi = (-np.inf, np.inf) if clip_q is None else (float(np.quantile(y, clip_q)),
                                                       float(np.quantile(y, 1 - clip_q)))
    rows = np.arange(len(ds), dtype=np.int64)
    sorted_ix = np.asfortranarray(np.argsort(ds[:, :-1], axis=0).astype(np.int64))
    fill = np.nanmedian(ds[:, :-1], axis=0)

    def search(exact):
        return _core.best_split(ds, rows, ds, sorted_ix, fill, [], False, 0, 4, 0.95, lo, hi, 1, exact)

    exact, fast = search(True), search(False)
    assert exact["found"]
    for key in ("split_type", "feature_index", "threshold", "left_rows", "right_rows", "SSE_red", "betas",
                "R2_left", "R2_right", "notes"):
        np.testing.assert_array_equal(fast[key], exact[key], err_msg=key)
    assert fast["n_rescored"] <= 0.01 * fast["n_scored"]


def _vector_width_probe():
    # Records of the skipping cases (skipping on and off) and a small default
    # fit's predictions and printed report: everything the vector kernels feed.
    import contextlib
    import io

    from qelta_free import QELTARegressor

    out = []
    for case in SKIP_CASES:
        search = _node_search(*case, len(out))
        for skip in (True, False):
            rec = search(skip=skip)
            out.append({key: value for key, value in rec.items() if key not in WORK_COUNTS})
    ds = piecewise_data(3000, 24, 3)  # wide enough for the eight-lane batches
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        est = QELTARegressor().fit(ds[:, :-1], ds[:, -1])
    out.append({"predictions": est.predict(ds[:, :-1]),
                "report": re.sub(r"(Time elapsed|time elapsed|time to completion|finished in)[^\n]*", "",
                               text.getvalue())})
    return out


def test_results_do_not_depend_on_the_vector_width():
    # The batched solves, bounds and clip checks run in vectors as wide as the
    # machine's registers; a narrower build must reach the same records, fit
    # and report (its last bits may differ only where the search settles
    # decisions exactly).
    narrow = _at_narrowest_width("t._vector_width_probe()")
    with threadpool_limits(2, user_api="openmp"):
        native = _vector_width_probe()
    assert len(narrow) == len(native)
    for a, b in zip(narrow, native):
        _records_equal(a, b)


def _far_from_zero(n, seed, offset, spread, y_offset=0.0, nan_frac=0.05):
    """A step, a curve and a slope in the target; feature 0 and the tied
    feature 2 moved to `offset` and stretched by `spread` (timestamps in
    seconds are offset 1.7e9, spread 86400), feature 1 left at unit scale."""
    rng = np.random.default_rng(seed)
    Z = rng.normal(size=(n, 3))
    y = y_offset + np.sin(2 * Z[:, 0]) + 0.5 * Z[:, 1] + 1.5 * (Z[:, 2] > 0.3) + 0.1 * rng.normal(size=n)
    X = Z.copy()
    X[:, 0] = offset + spread * Z[:, 0]
    X[:, 2] = offset + spread * np.round(Z[:, 2], 1)
    X[rng.random((n, 3)) < nan_frac] = np.nan
    return np.column_stack([X, y])


# offset, spread, target offset: features far from zero for their spread, and
# far-spread ones, beside the unit scale
FAR_CASES = [
    (1.7e9, 86400.0, 0.0),      # timestamps over about a day
    (1.7e9, 86400.0, 50.0),
    (-4e10, 1.0, 0.0),
    (1e12, 1e-8, 0.0),
    (1e12, 1e4, 0.0),
    (-1e12, 1.0, 0.0),
    (-1e12, 1e8, -1e4),
    (1e12, 1e8, 50.0),
    (1e6, 1.0, 0.0),
    (-3e3, 1e-8, 0.0),
    (0.0, 1e8, 0.0),
    (0.0, 1e-8, 0.0),
    # targets far from zero for their spread (about 1.3), on features near
    # zero, of large spread and far from zero
    (0.0, 1.0, 1e2),
    (0.0, 1.0, -1e6),
    (0.0, 1.0, 1e10),
    (0.0, 1e5, 1e3),
    (0.0, 1e9, 1e10),
    (1.7e9, 86400.0, 1e4),
    (1.7e9, 86400.0, -1e10),
]


@pytest.mark.parametrize("clip_q", [None, 0.05])
@pytest.mark.parametrize("offset, spread, y_offset", FAR_CASES)
def test_fast_search_chooses_the_exact_split_on_features_far_from_zero(offset, spread, y_offset, clip_q):
    # The solver's ridge acts on the uncentred intercept: at any offset and
    # scale of a feature the fast search must pick the exact scorer's split,
    # with its exact scores and the same early stop.
    search = _node_search(lambda: _far_from_zero(400, 3, offset, spread, y_offset), 0.95, clip_q, 0.9, 1)
    exact_search = _node_search(lambda: _far_from_zero(400, 3, offset, spread, y_offset), 0.95, clip_q, 0.9, 1,
                                exact=True)
    exact = exact_search()
    assert exact["found"]
    # The choice is the transcription's as well.
    ds = _far_from_zero(400, 3, offset, spread, y_offset)
    y = ds[:, -1]
    est = make_est(ds, max_depth=4)
    # The clip range the search above was given: none, or the quantiles.
    est.YLB_root0, est.YUB_root0 = (-np.inf, np.inf) if clip_q is None else \
        (float(np.quantile(y, clip_q)), float(np.quantile(y, 1 - clip_q)))
    rows = np.sort(np.random.default_rng(1).choice(400, 360, replace=False))
    ref, _ = ref_record(est, ds, rows, False, 0)
    assert (ref["split_type"], ref["feature_index"], ref["threshold"]) == \
        (exact["split_type"], exact["feature_index"], exact["threshold"])
    for threads in (1, 2, 3):
        with threadpool_limits(threads, user_api="openmp"):
            fast = search()
        for key in ("split_type", "feature_index", "threshold", "left_rows", "SSE_red", "R2_left", "R2_right",
                    "n_scored", "notes"):
            np.testing.assert_array_equal(fast[key], exact[key], err_msg=key)


@pytest.mark.parametrize("offset, spread, y_offset", [(1.7e9, 86400.0, 0.0), (1.7e9, 86400.0, 50.0),
                                                       (1e12, 1e8, 50.0), (0.0, 1e8, 0.0)])
def test_fast_search_settles_features_far_from_zero_itself(offset, spread, y_offset):
    # Where the exact fits themselves are precise, the fast search solves the
    # children and refits only the close calls, instead of every candidate.
    rec = _node_search(lambda: _far_from_zero(400, 3, offset, spread, y_offset), 0.95, 0.05, 0.9, 1)()
    assert rec["n_solved"] == 2 * rec["n_evaluated"]
    assert rec["n_rescored"] <= 0.05 * rec["n_scored"]


def test_fast_search_chooses_the_exact_split_on_features_far_from_zero_at_the_narrowest_width():
    recs = _at_narrowest_width(
        f"[(t._node_search(lambda: t._far_from_zero(400, 3, o, s, y0), 0.95, 0.05, 0.9, 1)(), "
        f"t._node_search(lambda: t._far_from_zero(400, 3, o, s, y0), 0.95, 0.05, 0.9, 1, exact=True)()) "
        f"for o, s, y0 in {FAR_CASES!r}]")
    for fast, exact in recs:
        for key in ("split_type", "feature_index", "threshold", "left_rows", "SSE_red", "n_scored"):
            np.testing.assert_array_equal(fast[key], exact[key], err_msg=key)


@pytest.mark.parametrize("seed", range(3))
def test_a_fit_on_timestamps_splits_where_the_exact_scorer_does(seed):
    # Unix seconds over about a day: the default (fast) fit must split the
    # root where refitting every candidate does, and predict the same.
    import contextlib
    import io

    from qelta_free import QELTARegressor
    rng = np.random.default_rng(seed)
    Z = rng.normal(size=(600, 3))
    y = np.sin(2 * Z[:, 0]) + 0.5 * Z[:, 1] + 1.5 * (Z[:, 2] > 0.3) + 0.1 * rng.normal(size=600)
    X = 1.7e9 + 86400 * Z
    fits = []
    for exact in (True, False):
        est = QELTARegressor(max_depth=1, CV="none")
        est._exact_split_search = exact
        with contextlib.redirect_stdout(io.StringIO()):
            est.fit(pd.DataFrame(X[:400]), y[:400])
        fits.append(est)
    exact, fast = fits
    assert (fast.root.split_type, fast.root.feature_index, fast.root.threshold) == \
        (exact.root.split_type, exact.root.feature_index, exact.root.threshold)
    assert fast.root.SSE_red == exact.root.SSE_red
    np.testing.assert_array_equal(fast.predict(pd.DataFrame(X[400:])), exact.predict(pd.DataFrame(X[400:])))


# feature offset, feature spread, target offset: blocks whose fits the
# solver's Gram route rounds at the scale of the uncentred values
EXACT_FAR = [(0.0, 1.0, 1e10), (0.0, 1.0, -1e8), (1.7e9, 86400.0, 0.0), (1.7e9, 86400.0, -1e10),
             (0.0, 1e9, 1e10), (-1e12, 1.0, 50.0), (0.0, 1e5, 1e3)]


@pytest.mark.parametrize("clip", [False, True])
@pytest.mark.parametrize("offset, spread, y_offset", EXACT_FAR)
def test_far_from_zero_fits_match_exact_arithmetic(offset, spread, y_offset, clip):
    # The exact scorer's reduction on such a node against the same fits in
    # rational arithmetic: within a small share of the walk's tolerance
    # (1e-10 of the node's spread or error), whatever the offsets.
    from oracles import rational_ref
    ds = _far_from_zero(60, 4, offset, spread, y_offset, nan_frac=0.0)
    y = ds[:, -1]
    est = make_est(ds, max_depth=3)
    lo, hi = (est.YLB_root0, est.YUB_root0) if clip else (-np.inf, np.inf)
    est.YLB_root0, est.YUB_root0 = lo, hi
    mask = ds[:, 1] <= np.median(ds[:, 1])
    _, red, r2l, r2r = est._SSE_reduction_wrapper(ds, ds[mask], ds[~mask])
    X = ds[:, :-1]
    sp, _ = rational_ref.ridge_fit_sse(X, y, lo, hi)
    sl, _ = rational_ref.ridge_fit_sse(X[mask], y[mask], lo, hi)
    sr, _ = rational_ref.ridge_fit_sse(X[~mask], y[~mask], lo, hi)
    scale = max(float(np.sum((y - y.mean()) ** 2)), sp)
    assert abs(red - (sp - sl - sr)) <= 1e-12 * scale
    sst_l = float(np.sum((y[mask] - y[mask].mean()) ** 2))
    assert r2l == pytest.approx(1 - sl / sst_l, rel=1e-9, abs=1e-9)


# offset, spread, target offset, clip quantile (None: not clipped): nodes of a few thousand rows far from
# zero, whose children are solved in batches and left unsolved where their bounds allow
FAR_SKIP_CASES = [
    (1.7e9, 86400.0, 0.0, 0.0),       # timestamps, fitted values clipped to the target's range
    (1.7e9, 86400.0, 0.0, None),
    (1.7e9, 86400.0, 0.0, 0.05),
    (1.7e9, 86400.0, 1e4, 0.0),       # timestamps and a target far from zero
    (-1e12, 1e8, -1e4, 0.0),
    (0.0, 1.0, 1e8, 0.0),             # a target far from zero for its spread, on features near zero
    (0.0, 1e5, 1e3, 0.0),             # the penalty's shrunk intercept leaves most fitted values clipped
    (0.0, 1e9, 1e10, 0.0),            # ... every one, far outside the range
]


def _far_skip_search(offset, spread, y_offset, clip_q, exact=False):
    return _node_search(lambda: _far_from_zero(4000, 5, offset, spread, y_offset), 0.95, clip_q, 0.9, 2,
                        exact=exact)


@pytest.mark.parametrize("offset, spread, y_offset, clip_q", FAR_SKIP_CASES)
def test_far_nodes_leave_candidates_unsolved_with_the_record_unchanged(offset, spread, y_offset, clip_q):
    # Far from zero the children are solved in the reduced form, many at a
    # time, and bounded there: the candidates left unsolved change nothing
    # of the record (choice, exact scores, counts of reached, scored and
    # refitted candidates, notes), with every thread count and with the rows
    # swept a window at a time, and the choice is the exact scorer's.
    search = _far_skip_search(offset, spread, y_offset, clip_q)
    with threadpool_limits(1, user_api="openmp"):
        reference_rec = search(skip=False)
        whole, windowed = search(skip=True), search(skip=True, window_rows=7)
    assert (reference_rec["n_skipped"], reference_rec["n_solved"]) == (0, 2 * reference_rec["n_evaluated"])
    _records_equal(windowed, reference_rec)
    assert {key: windowed[key] for key in WORK_COUNTS} == {key: whole[key] for key in WORK_COUNTS}
    for threads in (1, 2, 3):
        with threadpool_limits(threads, user_api="openmp"):
            _records_equal(search(skip=True), reference_rec)
    exact = _far_skip_search(offset, spread, y_offset, clip_q, exact=True)()
    for key in ("split_type", "feature_index", "threshold", "left_rows", "SSE_red", "R2_left", "R2_right",
                "n_scored", "notes"):
        np.testing.assert_array_equal(reference_rec[key], exact[key], err_msg=key)


@pytest.mark.parametrize("clip_q", [None, 0.0])
def test_most_candidates_of_a_timestamp_node_are_left_unsolved(clip_q):
    # Unix seconds over about a day: the bounds of the reduced form leave
    # unsolved at least as many candidates as the same node with those
    # columns centred.
    def share(offset):
        with threadpool_limits(1, user_api="openmp"):
            rec = _far_skip_search(offset, 86400.0, 0.0, clip_q)()
        return rec["n_skipped"] / rec["n_evaluated"]

    far, centred = share(1.7e9), share(0.0)
    assert far > 0.3 and far > 0.8 * centred


def test_far_records_do_not_depend_on_the_vector_width():
    # The reduced form's batched solves and bounds run in vectors as wide as
    # the machine's registers; the narrowest build reaches the same records.
    narrow = _at_narrowest_width(f"[t._far_skip_search(*c)() for c in {FAR_SKIP_CASES!r}]")
    with threadpool_limits(2, user_api="openmp"):
        native = [_far_skip_search(*case)() for case in FAR_SKIP_CASES]
    for a, b in zip(narrow, native):
        _records_equal(a, b)
