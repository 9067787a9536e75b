"""Batch and per-row prediction against the row-by-row reference."""
import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import MaxAbsScaler, MinMaxScaler, RobustScaler, StandardScaler
from threadpoolctl import threadpool_limits

from predict_helpers import COLS, build_model, probe_rows
from oracles.predict_ref import make_prediction_ref, predict2_ref, predict_ref, root_model_ref
from qelta_free import Node, QELTARegressor


def assert_same(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    np.testing.assert_array_equal(np.isnan(a), np.isnan(b))
    np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12, equal_nan=True)


def encoded(f, X):
    return np.array(f.est.fitted_encoder.transform(X).to_numpy())


@pytest.mark.parametrize("catvar", [True, False])
@pytest.mark.parametrize("scaling", ["robs", "stds", "minmaxs", "none"])
def test_predict_matches_reference_for_every_scaler(scaling, catvar):
    f = build_model(scaling=scaling, catvar=catvar, psi=0.3)
    X = probe_rows(f)
    if not catvar:
        X = pd.DataFrame(encoded(build_model(), X), columns=COLS)
    got = f.est.predict(X)
    assert got.shape == (len(X),) and not np.isnan(got).any()
    assert_same(got, predict_ref(f.est, X))


@pytest.mark.parametrize(
    "psi, truncation, truncGlobal, y_LB, y_UB",
    [
        (1, True, False, -np.inf, np.inf),
        (0.3, True, False, -np.inf, np.inf),  # leaf A sits exactly at psi: not shrunk
        (0.5, True, False, -np.inf, np.inf),  # leaf D exactly at psi, A below
        (0.04, True, False, -np.inf, np.inf),  # every leaf with features shrunk
        (0.04, False, False, -np.inf, np.inf),  # no bounds at all
        (0.04, False, True, -np.inf, np.inf),  # the global clip is a bound too
        (0.3, True, True, -np.inf, np.inf),
        (0.3, True, True, 0.0, 2.5),  # user bounds inside the training range
        (0.3, True, False, 3.0, 1.0),  # crossing user bounds: the lower one wins
        (0.3, True, True, 3.0, 1.0),  # ... and the final clip's upper one
    ],
)
def test_predict2_matches_reference(psi, truncation, truncGlobal, y_LB, y_UB):
    f = build_model(psi=psi, truncGlobal=truncGlobal, y_LB=y_LB, y_UB=y_UB)
    X = encoded(f, probe_rows(f))
    assert_same(f.est._predict2(X, truncation=truncation), predict2_ref(f.est, X, truncation=truncation))


def test_psi_boundary_is_strict(model):
    # Leaf A has Fpval 0.3: psi 0.3 leaves it alone, a psi just below shrinks it.
    A = model.leaves[3]
    x = encoded(model, probe_rows(model))
    x = x[np.isnan(x[:, 1]) & ~(x[:, 0] > model.th0)][:1]
    model.est.psi = 0.3
    plain = model.est._predict2(x, truncation=False)[0]
    model.est.psi = np.nextafter(0.3, 0)
    shrunk = model.est._predict2(x, truncation=False)[0]
    assert shrunk == pytest.approx(A.ybar * 0.3 + plain * 0.7, rel=1e-13)
    assert shrunk != plain


def test_crossing_leaf_bounds_give_the_lower_bound(model):
    D = model.leaves[7]
    assert D.yLB > D.yUB
    X = encoded(model, probe_rows(model))
    at_D = X[X[:, 0] > model.th0]
    assert len(at_D) > 10
    np.testing.assert_array_equal(model.est._predict2(at_D), np.full(len(at_D), D.yLB))


def test_final_clip_keeps_within_user_bounds_in_both_routines(model):
    est = model.est
    est.truncGlobal, est.y_UB = True, 1.0
    assert est.YUB_root0 > 1.0
    X = probe_rows(model)
    p1, p2 = est.predict(X), est._predict2(encoded(model, X))
    assert p1.max() <= 1.0 and p2.max() <= 1.0
    assert_same(p1, p2)


def test_nan_leaf_value_is_not_turned_into_a_bound(model):
    # An imputation value that is itself NaN makes the leaf value NaN.
    est = model.est
    est.stat_vals = est.stat_vals.copy()
    est.stat_vals[2] = np.nan  # c2 is used by leaves A, B and C
    X = encoded(model, probe_rows(model))
    X[:, 2] = np.nan
    got = est._predict2(X)
    A_or_B = ~(X[:, 0] > model.th0) & (np.isnan(X[:, 1]) | (X[:, 5] <= model.th5))
    assert np.isnan(got[A_or_B]).all()
    assert not np.isnan(got[~A_or_B]).any()  # C returns its mean, D ignores c2


def test_results_do_not_depend_on_thread_count():
    f = build_model(psi=0.04, truncGlobal=True)
    X = encoded(f, probe_rows(f))
    X = np.tile(X, (40, 1)) + np.repeat(np.linspace(-1, 1, 40), len(X))[:, None] * 0.01
    with threadpool_limits(1, user_api="openmp"):
        one = f.est._predict2(X)
    with threadpool_limits(4, user_api="openmp"):
        four = f.est._predict2(X)
    assert len(X) > 5000
    np.testing.assert_array_equal(one, four)
    assert_same(one[:300], predict2_ref(f.est, X[:300]))


# -- routing ---------------------------------------------------------------

def id_model():
    """The test tree with each leaf returning its own identifier."""
    f = build_model()
    for node_id, leaf in f.leaves.items():
        leaf.nc_ix, leaf.betas, leaf.p_true, leaf.ybar = np.array([], dtype=int), np.zeros(1), 0, float(node_id)
        leaf.yLB, leaf.yUB = -100.0, 100.0
    return f


@pytest.mark.parametrize(
    "c0, c1, c5, leaf",
    [
        ("th", 0.0, "th", 5),  # at the threshold: left at kind 3 and at kind 2
        (np.nan, 0.0, "th", 5),  # missing goes left at kind 3
        ("above", 0.0, "th", 7),
        ("below", np.nan, "th", 3),  # missing goes left at kind 1
        ("below", 1e9, "th", 4 + 1),  # a present value goes right at kind 1, whatever its size
        ("below", -1e9, "above", 6),
        ("below", 0.0, np.nan, 6),  # missing goes right at kind 2
    ],
)
def test_routing_by_split_kind(c0, c1, c5, leaf):
    f = id_model()
    row = np.zeros(6)
    row[0] = {"th": f.th0, "above": np.nextafter(f.th0, np.inf), "below": f.th0 - 1}.get(c0, c0) \
        if isinstance(c0, str) else c0
    row[1] = c1
    row[5] = {"th": f.th5, "above": np.nextafter(f.th5, np.inf)}.get(c5, c5) if isinstance(c5, str) else c5
    assert f.est._predict2(row[None, :], truncation=False)[0] == leaf
    assert f.est._make_prediction2(row, f.est.root, truncation=False) == leaf


def test_a_leaf_with_children_ends_the_descent():
    f = id_model()
    n2 = f.est.root.left
    n2.ybar, n2.betas, n2.nc_ix, n2.p_true, n2.yLB, n2.yUB = 2.0, np.zeros(1), np.array([], int), 0, 0.0, 9.0
    rows = np.array([[f.th0 - 1, np.nan, 0, 0, 0, 0], [f.th0 + 1, 0, 0, 0, 0, 0]], dtype=float)
    np.testing.assert_array_equal(f.est._predict2(rows), [2.0, 7.0])


def broken(kind):
    f = build_model()
    n1, n2, n4 = f.est.root, f.est.root.left, f.est.root.left.right
    B = f.leaves[5]
    if kind == "threshold None":
        n4.threshold = None
    elif kind == "unknown split kind":
        n4.split_type = 7
    elif kind == "split kind as float":
        n4.split_type = 2.0
    elif kind == "absent child":
        n4.left = None
    elif kind == "split column outside the row":
        n4.feature_index = 9
    elif kind == "negative split column":
        n4.feature_index = -1  # numpy reads the last column: still c5
    elif kind == "leaf without scaler":
        B.scaler = None
    elif kind == "betas too short":
        B.betas = B.betas[:-1]
    elif kind == "model column outside the row":
        B.nc_ix = np.array([0, 1, 2, 3, 4, 6])
    elif kind == "leaf bound None":
        B.yUB = None
    elif kind == "p_true None":
        B.p_true = None
    elif kind == "imputation values too short":
        f.est.stat_vals = f.est.stat_vals[:2]
    assert n1 and n2
    return f


@pytest.mark.parametrize(
    "kind, single_row",
    [
        ("threshold None", "nan"),
        ("unknown split kind", "nan"),
        ("split kind as float", "value"),
        ("absent child", AttributeError),
        ("split column outside the row", IndexError),
        ("negative split column", "value"),
        ("leaf without scaler", AttributeError),
        ("betas too short", ValueError),
        ("model column outside the row", IndexError),
        ("leaf bound None", TypeError),
        ("p_true None", TypeError),
        ("imputation values too short", IndexError),
    ],
)
def test_a_broken_node_fails_only_the_rows_that_reach_it(kind, single_row):
    f = broken(kind)
    X = encoded(f, probe_rows(f))
    got = f.est._predict2(X)
    assert_same(got, predict2_ref(f.est, X))
    assert 0 < np.isnan(got).sum() < len(X) or single_row == "value"
    # The row-by-row routine raises where the evaluation fails, and gives NaN by rule.
    bad = np.flatnonzero(np.isnan(got))
    if single_row == "value":
        assert not len(bad)
        return
    row = X[bad[0]]
    if single_row == "nan":
        assert np.isnan(f.est._make_prediction2(row, f.est.root))
    else:
        with pytest.raises(single_row):
            f.est._make_prediction2(row, f.est.root)
        with pytest.raises(single_row):
            make_prediction_ref(f.est, row, f.est.root, encode=False)


def test_text_in_a_numeric_column_is_read_as_missing_as_in_training():
    f = build_model(catvar=False)
    X = encoded(build_model(), probe_rows(f)[:6]).astype(object)
    X[2, 3] = "not a number"
    X[4, 1] = "2.5"
    want = np.array(X, dtype=object)
    want[2, 3], want[4, 1] = np.nan, 2.5
    got = f.est.predict(X)
    assert not np.isnan(got).any()
    np.testing.assert_array_equal(got, f.est.predict(want.astype(np.float64)))


@pytest.mark.parametrize("depth", [0, 2])
def test_a_matrix_of_the_wrong_width_is_refused(model, depth):
    model.est.max_depth = depth
    X = encoded(model, probe_rows(model))
    for bad in (X[:, :5], np.hstack([X, X[:, :1]])):
        with pytest.raises(ValueError, match="columns; the model expects 6"):
            model.est._predict2(bad)
    with pytest.raises(ValueError, match="columns; the model expects 6"):
        model.est.predict(probe_rows(model).iloc[:, :5])


def test_shapes_of_the_results(model):
    est, X = model.est, probe_rows(model)
    assert isinstance(est.predict(X.iloc[:1]), np.ndarray) and est.predict(X.iloc[:1]).shape == (1,)
    one = est.predict(X.iloc[3])
    assert isinstance(one, float) and one == pytest.approx(est.predict(X.iloc[[3]])[0], rel=1e-15)
    with pytest.raises(ValueError):
        est.predict(np.zeros((2, 2, 6)))
    # A plain list reads as the numpy array it makes.
    assert est.predict([1.0] * 6) == est.predict(np.array([1.0] * 6))
    assert est._predict2(encoded(model, X)[:0]).shape == (0,)
    assert est.ale_wrapper.predict(pd.DataFrame(encoded(model, X))).tolist() == \
        est._predict2(encoded(model, X)).tolist()


def test_predict_before_fit_is_an_attribute_error():
    with pytest.raises(AttributeError, match="not fitted"):
        QELTARegressor().predict(np.zeros((2, 3)))


# -- depth 0 -----------------------------------------------------------------

@pytest.mark.parametrize("scaling", ["robs", "minmaxs", "none"])
@pytest.mark.parametrize("truncGlobal", [False, True])
def test_depth_zero_uses_the_root_linear_model(scaling, truncGlobal):
    f = build_model(scaling=scaling, truncGlobal=truncGlobal, y_UB=4.0)
    est = f.est
    est.max_depth = 0
    X = probe_rows(f)
    Xe = encoded(f, X)
    want = root_model_ref(est, Xe)
    if truncGlobal:
        want = np.clip(want, max(est.YLB_root0, est.y_LB), min(est.YUB_root0, est.y_UB))
    assert_same(est.predict(X), root_model_ref(est, Xe))  # predict adds no final clip here
    assert_same(est._predict2(Xe), want)
    single = est.predict(X.iloc[[4]])
    assert single.shape == (1,) and single[0] == pytest.approx(root_model_ref(est, Xe[[4]])[0], rel=1e-14)


def one_feature_model():
    """A single-model root over one feature (depth 0)."""
    x = np.linspace(-2, 2, 41)
    est = QELTARegressor()
    scaler = RobustScaler().fit(x[:, None])
    est.colnamesX = pd.Index(["x"])
    est.catvar, est.stat_vals, est.non_categ_cols = None, np.array([0.5]), np.arange(1)
    est.df_NAs = pd.DataFrame({"# missing": [1], "% missing": [2.4]}, index=["x"])
    est.y_LB, est.y_UB, est.truncGlobal = -np.inf, np.inf, True
    est.YLB_root0, est.YUB_root0 = -1.0, 1.0
    est.max_depth = 0
    est.root_nc_ix, est.scaler_root = np.array([0]), scaler
    est.betas_LM = np.array([10.0, -3.0])  # deliberately not the root leaf's model
    est.YLB_root, est.YUB_root = -50.0, 50.0
    est.root = Node(betas=np.array([1.0, 2.0]), p_true=1, Fpval=0.01, ybar=0.0, yLB=-20.0, yUB=20.0,
                    scaler=scaler, nc_ix=np.array([0]))
    return est, scaler


def test_a_scalar_goes_through_the_root_leaf_without_final_clip():
    est, scaler = one_feature_model()
    for v in (1.7, -0.3):
        want = 1.0 + 2.0 * scaler.transform([[v]])[0, 0]
        assert est.predict(np.float64(v)) == pytest.approx(want, rel=1e-15)  # outside [-1, 1]: not clipped
    # A missing scalar takes the imputation value of its feature.
    assert est.predict(np.float64(np.nan)) == pytest.approx(1.0 + 2.0 * scaler.transform([[0.5]])[0, 0])
    assert make_prediction_ref(est, np.float64(np.nan), est.root) == est.predict(np.float64(np.nan))


# -- notes -----------------------------------------------------------------

def test_missing_value_report_progress_and_used_feature_notes(model, capsys):
    est = model.est
    X = probe_rows(model).iloc[[0, 1, 2, 3, 204, 205, 206]].reset_index(drop=True)
    X.loc[0, "c3"] = np.nan
    X.loc[4, "c1"] = np.nan
    got = est.predict(X, OOD_info=True, verbose=True)
    out = capsys.readouterr().out.split("\n")
    na_rows = [i for i in range(7) if X.iloc[i].isna().any()]
    assert out[0] == f"Number of instances with >= 1 missing value: {len(na_rows)} " \
                     f"({np.round(len(na_rows) / 7 * 100, 1)}%)"
    assert out[1] == f"Indices of such instances:{na_rows}"
    expected = []
    for i in range(7):
        if i % 2 == 0:  # quint = ceil(7 / 5)
            expected.append(f"{int(i / 7 * 100)}% complete")
        leaf = est._find_leaf_node(X.iloc[i].to_numpy())
        if len(leaf.nc_ix) == 1:
            expected += [f"\u2139\ufe0f Note: only feature ['c2'] for obs. {i} was non-constant (therefore used) "
                         "in training terminal node.", ""]
        elif len(leaf.nc_ix) < 6:
            names = str(np.asarray(COLS)[leaf.nc_ix])
            expected += [f"\u2139\ufe0f Note: only features {names} for obs. {i} were non-constant (therefore "
                         "used) in training terminal node.", ""]
    expected.append("\u2705 Predictions successfully completed.")
    assert out[2:-1] == expected
    assert est.OOD_prob_vector == []
    assert_same(got, predict_ref(est, X))


def test_failure_note_and_cautions(capsys):
    f = broken("threshold None")
    X = probe_rows(f)
    f.est.predict(X, OOD_info=True)
    assert capsys.readouterr().out.rstrip("\n").endswith(
        "\U0001f6a8 Predictions *not* successfully completed: nan value(s) returned.")
    row = X.iloc[0].copy()
    row["c0"] = np.nan
    f.est.predict(row, verbose=True)
    assert capsys.readouterr().out == "Caution: instance with missing value(s).\n"
    f.est.predict(X, verbose=True)  # no OOD_info: silent
    assert capsys.readouterr().out == ""


def test_text_nan_counts_as_missing_in_the_report(capsys):
    f = build_model(catvar=False)
    X = encoded(build_model(), probe_rows(f))
    X = X[~np.isnan(X).any(axis=1)][:5].astype(object)
    X[1, 4] = "nan"
    f.est.predict(X, OOD_info=True)
    assert capsys.readouterr().out.startswith("Number of instances with >= 1 missing value: 1 (20.0%)\n0% complete")


@pytest.mark.parametrize(
    "make",
    [
        lambda: RobustScaler(with_centering=False),
        lambda: RobustScaler(with_scaling=False, quantile_range=(10, 90)),
        lambda: StandardScaler(with_mean=False),
        lambda: StandardScaler(with_std=False),
        lambda: MinMaxScaler((-1, 1), clip=True),
    ],
)
def test_scaler_options_are_reproduced(make):
    f = build_model(psi=0.3)
    X = encoded(f, probe_rows(f))
    X[-5:, [0, 2, 3, 4]] = [[-40.0, 40.0, -40.0, 40.0]]  # far outside: the clipping scaler clips
    X_fill = np.where(np.isnan(f.X_enc), 0.0, f.X_enc)
    for leaf in f.leaves.values():
        leaf.scaler = make().fit(X_fill[leaf.row_indices])
    assert_same(f.est._predict2(X, truncation=False), predict2_ref(f.est, X, truncation=False))


def test_an_unsupported_leaf_scaler_fails_its_rows():
    f = build_model()
    B = f.leaves[5]
    B.scaler = MaxAbsScaler().fit(f.X_enc[B.row_indices])
    X = encoded(f, probe_rows(f))
    got = f.est._predict2(X)
    ref = predict2_ref(f.est, X)  # the reference can apply it: only B's rows differ
    at_B = ~np.isnan(ref) & np.isnan(got)
    assert at_B.sum() > 0
    assert_same(got[~at_B], ref[~at_B])
    with pytest.raises(TypeError, match="not supported"):
        f.est._make_prediction2(X[np.flatnonzero(at_B)[0]], f.est.root)


def test_a_single_feature_named_by_text():
    est, scaler = one_feature_model()
    est.colnamesX = "x"
    est.max_depth = 1  # the single root leaf, reached through the tree path
    X = np.array([[0.3], [np.nan], [1.9]])
    want = [1.0 + 2.0 * scaler.transform([[v]])[0, 0] for v in (0.3, 0.5, 1.9)]
    assert_same(est._predict2(X, truncation=False), want)
    with pytest.raises(ValueError, match="the model expects 1"):
        est._predict2(np.zeros((2, 2)))


def test_single_raw_row_prints_its_note_and_matches_the_batch(model, capsys):
    est = model.est
    X = probe_rows(model)
    row = X.iloc[0].to_numpy()
    leaf = est._find_leaf_node(row)
    got = est._make_prediction(row, est.root, obs_ix=7)
    out = capsys.readouterr().out
    assert got == pytest.approx(est.predict(X.iloc[[0]])[0], rel=1e-15)
    if len(leaf.nc_ix) < 6:
        assert "for obs. 7 " in out and out.endswith("terminal node.\n\n")
    assert est._make_prediction(row, est.root, OOD_info=False) == got
    assert capsys.readouterr().out == ""


def test_mahalanobis2_uses_the_pseudo_inverse(model):
    cov = np.array([[2.0, 1.0], [1.0, 2.0]])
    delta = np.array([1.0, -2.0])
    assert model.est._mahalanobis2(delta, cov) == pytest.approx(delta @ np.linalg.inv(cov) @ delta)
    singular = np.array([[1.0, 1.0], [1.0, 1.0]])
    assert model.est._mahalanobis2(np.array([1.0, 1.0]), singular) == pytest.approx(1.0)


def test_any_memory_layout_of_the_rows(model):
    X = encoded(model, probe_rows(model))
    want = model.est._predict2(X)
    for view, order in ((X[::-1], slice(None, None, -1)), (np.asfortranarray(X)[::2], slice(None, None, 2)),
                        (X[:, ::-1][:, ::-1], slice(None)), (pd.DataFrame(X), slice(None))):
        np.testing.assert_array_equal(model.est._predict2(view), want[order])
