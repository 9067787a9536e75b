"""Tree walks: leaf lookup, decision path and marks, node summaries, leaf ids, depth."""
import numpy as np
import pandas as pd
import pytest

from predict_helpers import build_model
from qelta_free import Node, QELTARegressor

LEAF_KEYS = ["R2", "RMSE", "topfeat", "topcor", "samples", "row_indices", "Avg", "Nonzeros", "visit", "betas",
             "betas_orig", "Y_hat", "parent"]
SPLIT_KEYS = ["col", "col_ix", "th", "th_raw", "type", "parent", "children", "visit"]


def leaf(node_id, **kw):
    fields = dict(betas=np.array([1.0, 0.5]), betas_orig=np.array([2.0, 0.25]), p_true=1, R2=0.87654,
                  SSE=12.5, n=50, ybar=3.14159, Y_hat=np.arange(3.0), row_indices=np.arange(3), topfeat="b",
                  topcor=-0.45678, node_id=node_id)
    fields.update(kw)
    return Node(**fields)


def split(node_id, left, right, feature_index=0, threshold=1.23456, split_type=2):
    return Node(split_type, feature_index, threshold, left, right, 1.0, np.zeros(3), node_id=node_id)


def estimator(root, names=("a", "b", "c")):
    est = QELTARegressor()
    est.root = root
    est.colnamesX = pd.Index(list(names))
    return est


def full_tree():
    return split(1, split(2, leaf(3), leaf(4), 1, 0.5, 1), split(5, leaf(6), leaf(7), 2, 7.0, 3))


def unbalanced_tree():
    return split(1, leaf(2), split(3, leaf(4), leaf(5), 2))


# -- summaries, leaf ids, depth ---------------------------------------------

@pytest.mark.parametrize(
    "make, leaves, depth",
    [
        (lambda: leaf(1), [1], 0),
        (full_tree, [3, 4, 6, 7], 2),
        (unbalanced_tree, [2, 4, 5], 2),
        (lambda: split(1, split(2, leaf(3), split(4, leaf(5), leaf(6))), leaf(7)), [3, 5, 6, 7], 3),
    ],
)
def test_leaf_ids_and_depth(make, leaves, depth):
    est = estimator(make())
    assert est._get_leaf_ids() == leaves
    assert est._get_tree_depth() == depth


def test_full_tree_summary_in_pre_order():
    est = estimator(full_tree())
    est._node_info()
    assert list(est.summary) == [1, 2, 3, 4, 5, 6, 7]
    kinds = {k: ("split" if "col" in v else "leaf") for k, v in est.summary.items()}
    assert kinds == {1: "split", 2: "split", 3: "leaf", 4: "leaf", 5: "split", 6: "leaf", 7: "leaf"}
    assert [est.summary[k]["children"] for k in (1, 2, 5)] == [(2, 5), (3, 4), (6, 7)]
    assert [est.summary[k]["parent"] for k in range(1, 8)] == [None, 1, 2, 2, 1, 5, 5]
    s1 = est.summary[1]
    assert list(s1) == SPLIT_KEYS
    assert (s1["col"], s1["col_ix"], s1["th"], s1["th_raw"], s1["type"], s1["visit"]) == \
        ("a", 0, 1.23, 1.23456, 2, False)


def test_leaf_summary_entry():
    root = leaf(1)
    est = estimator(root)
    est._node_info()
    e = est.summary[1]
    assert list(e) == LEAF_KEYS
    assert (e["R2"], e["topcor"], e["RMSE"], e["Avg"], e["samples"], e["Nonzeros"], e["parent"]) == \
        (0.88, -0.46, "0.50", "3.14", 50, 1, None)
    for key, field in (("row_indices", "row_indices"), ("betas", "betas"), ("betas_orig", "betas_orig"),
                       ("Y_hat", "Y_hat")):
        assert e[key] is getattr(root, field)
    est._node_info(rnd=3)
    e = est.summary[1]
    assert (e["R2"], e["topcor"], e["RMSE"], e["Avg"]) == (0.877, -0.457, "0.500", "3.142")


def test_summary_special_values():
    root = split(1, leaf(2, R2="-"), leaf(3), 1, 12321, 1)
    est = estimator(root)
    est.summary[99] = "kept"
    est._node_info()
    assert est.summary[2]["R2"] == "-"
    assert est.summary[1]["th"] == 12321 and est.summary[1]["th_raw"] == 12321 and est.summary[1]["type"] == 1
    assert est.summary[1]["col"] == "b"
    assert est.summary[99] == "kept"


def test_a_leaf_that_keeps_its_children():
    # Pruned in place: a leaf for prediction and summaries, not for leaf ids and depth.
    inner = split(2, leaf(3), leaf(4))
    inner.ybar, inner.betas = 1.0, np.array([1.0])
    inner.SSE, inner.n, inner.R2, inner.topcor = 4.0, 4, 0.5, 0.1
    est = estimator(split(1, inner, leaf(5)))
    est._node_info()
    assert list(est.summary) == [1, 2, 5] and "col" not in est.summary[2]
    assert est._get_leaf_ids() == [3, 4, 5]
    assert est._get_tree_depth() == 2


def test_walks_before_fit():
    est = QELTARegressor()
    assert est._get_leaf_ids() == []
    with pytest.raises(AttributeError):
        est._node_info()
    with pytest.raises(AttributeError):
        est._get_tree_depth()


def test_single_column_name_given_as_text():
    est = estimator(split(1, leaf(2), leaf(3)))
    est.colnamesX = "only"
    est._node_info()
    assert est.summary[1]["col"] == "only"


# -- leaf lookup -----------------------------------------------------------

@pytest.mark.parametrize(
    "change, values, node_id",
    [
        (None, {"c0": "th", "c1": 0.1, "c5": "a"}, 5),
        (None, {"c0": np.nan, "c1": np.nan, "c5": "a"}, 3),
        (None, {"c0": "th", "c1": 0.1, "c5": "e"}, 6),
        (None, {"c0": "th", "c1": 0.1, "c5": "unseen"}, None),  # the encoder's fallback decides
        (None, {"c0": 9.0, "c1": 0.1, "c5": "a"}, 7),
        ("unknown kind", {"c0": "th", "c1": 0.1, "c5": "a"}, 4),
        ("no threshold", {"c0": "th", "c1": 0.1, "c5": "a"}, 4),
        ("leaf with children", {"c0": "th", "c1": 0.1, "c5": "a"}, 2),
    ],
)
def test_find_leaf_node(change, values, node_id):
    f = build_model()
    n2, n4 = f.est.root.left, f.est.root.left.right
    if change == "unknown kind":
        n4.split_type = 9
    elif change == "no threshold":
        n4.threshold = None
    elif change == "leaf with children":
        n2.ybar, n2.betas = 0.0, np.zeros(1)
    row = f.X.iloc[0].copy()
    for k, v in values.items():
        row[k] = f.th0 if v == "th" else v
    x = row.to_numpy()
    found = f.est._find_leaf_node(x)
    if node_id is None:
        enc = f.est.fitted_encoder.transform(x)
        node_id = 5 if enc[5] <= f.th5 else 6
    assert found.node_id == node_id
    assert row["c5"] == x[5]  # the caller's row is not changed


# -- decision path ---------------------------------------------------------

def path_model():
    f = build_model()
    X_encoded = np.array(f.est.fitted_encoder.transform(f.X).to_numpy())
    return f, X_encoded


def trace(f, X_encoded, row, rnd=2):
    return f.est._get_root_to_leaf_path(row, f.est.colnamesX, f.X, X_encoded, rnd)


def marks(node, out=None):
    out = {} if out is None else out
    if node is not None:
        out[node.node_id] = node.visited
        marks(node.left, out)
        marks(node.right, out)
    return out


def test_path_texts_marks_and_reset():
    f, X_encoded = path_model()
    t0 = str(round(f.th0, 2))
    row = np.zeros(6)
    row[0], row[1], row[5] = np.nan, 0.4, np.nan
    feat, direction, text = trace(f, X_encoded, row)
    assert feat.tolist() == [0, 1, 5]
    assert direction.tolist() == ["NA\u2264", "NA", "NA>"]
    assert text.tolist() == [f"c0 missing or \u2264 {t0}", "c1 \u2260 NA",
                             f"c5 missing or > {round(f.th5, 2)}"]
    assert {k for k, v in marks(f.est.root).items() if v} == {1, 2, 4, 6}
    # A second row adds its own path; the reset with the first row clears only that one.
    other = np.zeros(6)
    other[0] = f.th0 + 5
    feat2, direction2, text2 = trace(f, X_encoded, other)
    assert direction2.tolist() == [">"] and text2.tolist() == [f"c0 > {t0}"]
    assert {k for k, v in marks(f.est.root).items() if v} == {1, 2, 4, 6, 7}
    stop = f.est._reset_visited_status(row)
    assert stop.node_id == 6
    assert {k for k, v in marks(f.est.root).items() if v} == {7}


def test_path_at_threshold_and_missing_at_missingness_split():
    f, X_encoded = path_model()
    row = np.zeros(6)
    row[0], row[1] = f.th0, np.nan
    feat, direction, text = trace(f, X_encoded, row, rnd=3)
    assert direction.tolist() == ["\u2264", "NA"]
    assert text.tolist() == [f"c0 \u2264 {round(f.th0, 3)}", "c1 = NA"]
    assert f.est._reset_visited_status(row).node_id == 3


def test_threshold_text_is_rounded():
    f, X_encoded = path_model()
    f.est.root.threshold = 2.3456
    _, _, text = trace(f, X_encoded, np.full(6, 3.0))
    assert text.tolist() == ["c0 > 2.35"]
    f.est.root.threshold = 5
    _, _, text = trace(f, X_encoded, np.full(6, 6.0))
    assert text.tolist() == ["c0 > 5.0"]
    f.est.root.threshold = -0.001
    _, _, text = trace(f, X_encoded, np.full(6, 1.0))
    assert text.tolist() == ["c0 > 0.0"]


def test_root_leaf_and_absent_child():
    est = estimator(leaf(1))
    feat, direction, text = est._get_root_to_leaf_path(np.zeros(3), est.colnamesX, None, None, 2)
    assert len(feat) == len(direction) == len(text) == 0 and est.root.visited
    assert est._reset_visited_status(np.zeros(3)) is est.root and not est.root.visited
    # A missing child ends the walk at the node that lacks it, its step recorded.
    root = split(1, None, leaf(3))
    est = estimator(root)
    feat, direction, _ = est._get_root_to_leaf_path(np.zeros(3), est.colnamesX, None, None, 2)
    assert feat.tolist() == [0] and direction.tolist() == ["\u2264"] and root.visited
    assert est._reset_visited_status(np.zeros(3)) is root and not root.visited


def test_scalar_row_of_a_one_feature_model():
    est = estimator(split(1, leaf(2), leaf(3), 4, 0.0), names=("x",))
    _, _, text = est._get_root_to_leaf_path(np.float64(1.0), est.colnamesX, None, None, 2)
    assert text.tolist() == ["x > 0.0"]
    assert est._reset_visited_status(np.float64(-1.0)).node_id == 2


CATEGORIES = ["a", "b", "c", "d", "e"]


@pytest.mark.parametrize(
    "n_cats, threshold, value, expected",
    [
        (5, 2.5, 1.0, "k in {a, b}"),  # two against three
        (5, 2.5, 4.0, "k not in {a, b}"),  # three against two
        (5, 1.5, 1.0, "k = a"),
        (5, 1.5, 3.0, "k \u2260 a"),
        (4, 2.5, 1.0, "k in {a, b}"),  # two against two
        (4, 2.5, 3.0, "k in {c, d}"),
    ],
)
def test_categorical_condition_texts(n_cats, threshold, value, expected):
    cats = CATEGORIES[:n_cats]
    X_train_copy = pd.DataFrame({"z": np.arange(3 * n_cats, dtype=float), "k": cats * 3})
    X_encoded = np.column_stack([X_train_copy["z"], np.tile(np.arange(1.0, n_cats + 1), 3)])
    est = estimator(split(1, leaf(2), leaf(3), 1, threshold), names=("z", "k"))
    est.catvar = [1]
    _, _, text = est._get_root_to_leaf_path(np.array([0.0, value]), est.colnamesX, X_train_copy, X_encoded, 2)
    assert text.tolist() == [expected]


def test_categorical_values_of_mixed_types_are_shown_as_text():
    X_train_copy = pd.DataFrame({"k": [1, "x", 2, "y"]})
    X_encoded = np.array([[1.0], [2.0], [3.0], [4.0]])
    est = estimator(split(1, leaf(2), leaf(3), 0, 2.5), names=("k",))
    est.catvar = [0]
    _, _, text = est._get_root_to_leaf_path(np.array([1.0]), est.colnamesX, X_train_copy, X_encoded, 2)
    assert text.tolist() == ["k in {1, x}"]
