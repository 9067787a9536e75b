"""print_model, show_leaf_coefficients and _print_truncated_df: the printed texts."""
import copy

import numpy as np
import pandas as pd
import pytest
from scipy.stats import f as f_dist

from qelta_free import Node, QELTARegressor
from qelta_free.report.coef_table import LEGEND


def printed(capsys, call, *args, **kwargs):
    call(*args, **kwargs)
    return capsys.readouterr().out


def first_seen(values):
    return str(pd.unique(pd.Series(values)).tolist())[1:-1]


# -- print_model: the tree walk ------------------------------------------------
def test_tree_walk_text(hand, capsys):
    L, X = hand.hand["leaves"], hand.hand["X"]
    enc = hand.hand["X_enc"][:, 2]
    left = first_seen(X["color"][enc <= hand.hand["th_color"]])
    assert len(left.split(", ")) == 2          # 2 against 2: the true side is described
    b6 = np.round(L[6].betas, 2)
    expected = "\n".join([
        "Is x0 \u2264* 0.25 ?",
        f"     if True, go left: Is x1 = NA ?",
        f"         if True, go left: [Leaf] n = {L[3].n} , Avg = {np.round(L[3].ybar, 2)}",
        f"         if False, go right: [Leaf] n = {L[4].n} , Avg = {np.round(L[4].ybar, 2)}",
        f"     if False, go right: Is color in {{{left}}} ?",
        f"         if True, go left: [Leaf] n = {L[6].n} , LM coefficients:  {b6}",
        f"         if False, go right: [Leaf] n = {L[7].n} , Avg = {np.round(L[7].ybar, 2)}",
    ]) + "\n"
    assert printed(capsys, hand.print_model) == expected


@pytest.mark.parametrize("coeffs,kinds", [
    ("auto", ["Avg", "Avg", "LM", "Avg"]),
    (True, ["LM"] * 4),
    (False, ["Avg"] * 4),
    (1, ["LM"] * 4),
])
def test_leaf_line_kind(hand, capsys, coeffs, kinds):
    lines = [s for s in printed(capsys, hand.print_model, coeffs=coeffs).splitlines() if "[Leaf]" in s]
    assert ["LM coefficients" in s for s in lines] == [k == "LM" for k in kinds]


def test_rnd_reaches_every_depth(hand, capsys):
    hand.root.threshold = 0.123456789
    L = hand.hand["leaves"]
    out = printed(capsys, hand.print_model, rnd=4)
    assert out.startswith("Is x0 \u2264* 0.1235 ?\n")
    assert f"Avg = {np.round(L[7].ybar, 4)}\n" in out
    assert str(np.round(L[6].betas, 4)) in out


@pytest.mark.parametrize("threshold,text", [(-0.001, "0.0"), (-0.006, "-0.01"), (3, "3")])
def test_threshold_text(hand, capsys, threshold, text):
    hand.root.threshold = threshold
    assert printed(capsys, hand.print_model).startswith(f"Is x0 \u2264* {text} ?\n")


def test_indent_doubles_per_level(hand, capsys):
    # Depth 3: the third level's prefixes carry 16 blanks.
    hand.hand["leaves"][4].ybar = None  # not a leaf any more
    n4 = hand.root.left.right
    inner_left, inner_right = copy.copy(hand.hand["leaves"][3]), copy.copy(hand.hand["leaves"][3])
    n4.split_type, n4.feature_index, n4.threshold = 2, 1, 0.0
    n4.left, n4.right = inner_left, inner_right
    lines = printed(capsys, hand.print_model).splitlines()
    assert lines[3] == "         if False, go right: Is x1 \u2264 0.0 ?"
    assert lines[4].startswith(" " * 16 + " if True, go left: [Leaf]")


@pytest.mark.parametrize("left_colors,word,condition", [
    (1, "Does", "= {} ?"),
    (3, "Does", "!= {} ?"),
    (2, "Is", "in {{{}}} ?"),
])
def test_categorical_question_forms(hand, capsys, left_colors, word, condition):
    table = hand.fitted_encoder.encoding_tables["color"].sort_values("Encoded Value")
    values = table["Encoded Value"].to_numpy()
    hand.root.right.threshold = float(values[left_colors - 1])
    X, enc = hand.hand["X"], hand.hand["X_enc"][:, 2]
    below = enc <= hand.root.right.threshold
    side = X["color"][below] if left_colors <= 2 else X["color"][~below]
    line = printed(capsys, hand.print_model).splitlines()[4]
    assert line == f"     if False, go right: {word} color {condition.format(first_seen(side))}"


def test_root_leaf_tree_prints_one_leaf_line(capsys):
    est = QELTARegressor()
    est.max_depth = 3
    est.colnamesX = ["a"]
    est.catvar = None
    est.root = Node(betas=np.array([1.0, 2.0]), ybar=4.0, n=10)
    assert printed(capsys, est.print_model) == "[Leaf] n = 10 , LM coefficients:  [1. 2.]\n"


def test_fitted_tree_report_runs(fitted, capsys):
    out = printed(capsys, fitted.print_model)
    assert out.count("[Leaf]") == len(fitted.leafIDs)
    assert out.startswith("Is ")


# -- print_model: the depth-0 report ------------------------------------------
def depth0(est, betas, sse, nc=(0, 1, 2)):
    est.max_depth = 0
    n = est.hand["X"].shape[0]
    est.root_nc_ix = np.array(nc, dtype=int)
    est.betas_LM = np.asarray(betas, dtype=float)
    est.betas_LM_orig = est.betas_LM + 100.0   # tells which vector reached the table
    est.SSE_LM = sse
    est.root = Node(betas=est.betas_LM, ybar=float(np.mean(est.hand["y"])), n=n, SSE=sse, keepEN=False)
    return est


def ols_depth0(est):
    A = np.column_stack([np.ones(len(est.hand["y"])), est.hand["X_filled"]])
    betas, *_ = np.linalg.lstsq(A, est.hand["y"], rcond=None)
    return betas, float(np.sum((est.hand["y"] - A @ betas) ** 2))


def test_depth0_report(hand, capsys):
    betas, sse = ols_depth0(hand)
    depth0(hand, betas, sse)
    hand.scaling = "none"
    lines = printed(capsys, hand.print_model).splitlines()
    assert lines[0] == "Estimated linear model coefficients (OLS):"
    assert "Showing destandardized regression coefficients" not in lines
    y = hand.hand["y"]
    n, p = len(y), 3
    sst = np.sum((y - y.mean()) ** 2)
    adj = 1 - (sse / (n - p - 1)) / (sst / (n - 1))
    F = ((sst - sse) / p) / (sse / (n - p - 1))
    pv = hand._precision_round(1 - f_dist.cdf(F, p, n - p - 1))
    assert lines[-2:] == ["--- Terminal node metrics ---",
                          f"RMSE: {round(np.sqrt(sse / n), 2)}. Adj. R\u00b2: {round(adj, 2)}. "
                          f"F-stat: {hand._precision_round(F)}, p-value: {pv}."]
    assert lines[-3] == ""
    # The encoding table of the shown categorical feature follows the legend.
    k = lines.index(LEGEND)
    table = hand.fitted_encoder.encoding_tables["color"].sort_values("Encoded Value")
    assert lines[k + 1:k + 3] == ["", "Target encoding for categorical variable: color"]
    assert lines[k + 3:k + 4 + len(table)] == table.to_string(index=False).splitlines()


def test_depth0_scaled_shows_original_units(hand, capsys):
    betas, sse = ols_depth0(hand)
    depth0(hand, betas, sse)
    hand.scaling = "robs"
    lines = printed(capsys, hand.print_model, enc_table=False).splitlines()
    assert lines[0] == "Showing destandardized regression coefficients"
    assert lines[3].split()[1] == str(np.round(betas[0] + 100.0, 2))
    assert not [s for s in lines if s.startswith("Target encoding")]


def test_depth0_huge_F_and_no_slopes(hand, capsys):
    betas, _ = ols_depth0(hand)
    depth0(hand, betas, 1e-20)
    hand.scaling = "none"
    last = printed(capsys, hand.print_model).splitlines()[-1]
    assert "F-stat: > 1e+16, p-value: 0.0." in last
    depth0(hand, [np.mean(hand.hand["y"]), 0.0, 0.0, 0.0], 50.0)
    last = printed(capsys, hand.print_model).splitlines()[-1]
    assert last.endswith("F-stat: 0, p-value: 1.")


def test_depth0_constant_model_goes_on_to_metrics(hand, capsys):
    depth0(hand, [np.mean(hand.hand["y"]), 0.0, 0.0, 0.0], 50.0, nc=())
    lines = printed(capsys, hand.print_model).splitlines()
    assert lines[:2] == ["\u26a0\ufe0f Careful: All columns have constant values. Fitting just a constant.",
                         f"Predicted constant: {np.round(np.mean(hand.hand['y']), 2)}"]
    assert lines[-2] == "--- Terminal node metrics ---"
    assert lines[-1].startswith(f"RMSE: {round(np.sqrt(50.0 / len(hand.hand['y'])), 2)}. Adj. R\u00b2: ")


def test_depth0_with_too_few_rows(hand, capsys):
    keep = 3
    hand.df_Leaf_X_train_original_Y_Yhat = hand.df_Leaf_X_train_original_Y_Yhat.iloc[:keep]
    hand.hand["X"] = hand.hand["X"].iloc[:keep]
    depth0(hand, [1.0, 0.5, -0.5, 0.3], 0.0)
    lines = printed(capsys, hand.print_model).splitlines()
    assert lines[0].startswith("Note: as n \u2264 p_nonzero")
    assert "Undefined Adj. R\u00b2 and F-stat (n - true p - 1 \u2264 0)" in lines
    assert lines[-1] == "RMSE: 0.0. Adj. R\u00b2: Undefined. F-stat: Undefined."


def test_fitted_depth0_report(fitted_depth0, capsys):
    out = printed(capsys, fitted_depth0.print_model)
    assert "--- Terminal node metrics ---\nRMSE: " in out
    assert out.splitlines()[0] == "Showing destandardized regression coefficients"


# -- show_leaf_coefficients ----------------------------------------------------
def terminal_ids(out):
    return [int(s.split(": ")[1]) for s in out.splitlines() if s.startswith("Terminal Node ID: ")]


@pytest.mark.parametrize("leaves,ids", [
    ("all", [3, 4, 6, 7]),
    ([7, 3], [3, 7]),
    ([4, 4], [4]),
    (np.int64(6), [6]),
    (np.array([7, 4]), [4, 7]),
    (6, [6]),
    (1, []),
    ([99, 5], []),
    ((), []),
])
def test_leaf_selection_left_to_right(hand, capsys, leaves, ids):
    assert terminal_ids(printed(capsys, hand.show_leaf_coefficients, leaves)) == ids


def test_leaf_listing_text(hand, capsys):
    leaf = hand.hand["leaves"][3]
    hand.scaling = "none"
    lines = printed(capsys, hand.show_leaf_coefficients, 3).splitlines()
    assert lines[:3] == ["", "Terminal Node ID: 3", "Estimated linear model coefficients (OLS):"]
    assert lines[4].split()[:2] == ["[Intercept]", str(np.round(leaf.betas[0], 2))]
    assert [s.split()[0] for s in lines[4:7]] == ["[Intercept]", "x0", "color"]
    k = lines.index(LEGEND)
    table = hand.fitted_encoder.encoding_tables["color"].sort_values("Encoded Value")
    assert lines[k + 1:] == ["", "Target encoding for categorical variable: color"] + \
        table.to_string(index=False).splitlines()
    assert list(hand.colnamesX) == ["x0", "x1", "color"]


def test_leaf_listing_scaled_and_without_tables(hand, capsys):
    hand.scaling = "stds"
    leaf = hand.hand["leaves"][4]
    leaf.betas_orig = leaf.betas + 100.0
    lines = printed(capsys, hand.show_leaf_coefficients, 4, enc_table=False).splitlines()
    assert lines[2] == "Showing destandardized regression coefficients"
    assert lines[5].split()[1] == str(np.round(leaf.betas[0] + 100.0, 2))
    assert lines[-1] == LEGEND


def test_constant_leaf(hand, capsys):
    hand.hand["leaves"][7].nc_ix = np.array([], dtype=int)
    out = printed(capsys, hand.show_leaf_coefficients, 7)
    assert out == ("\nTerminal Node ID: 7\n"
                   "All columns have constant values. Fitting just a constant (average response in leaf).\n"
                   f"Predicted constant: {np.round(hand.hand['leaves'][7].ybar, 2)}\n")


def test_leaf_with_too_few_rows_still_lists_its_encoding(hand, capsys):
    leaf = hand.hand["leaves"][4]
    leaf.n = 3
    leaf.X_node = leaf.X_node[:3]
    out = printed(capsys, hand.show_leaf_coefficients, [4, 6])
    assert "Note: as n \u2264 p_nonzero" in out
    assert "Target encoding for categorical variable: color" in out
    assert terminal_ids(out) == [4, 6]


def test_leaf_listing_bad_selection(hand):
    with pytest.raises(ValueError, match="leaves must be 'all'"):
        hand.show_leaf_coefficients("some")
    with pytest.raises(ValueError, match="leaves must be 'all'"):
        hand.show_leaf_coefficients(2.0)


@pytest.mark.parametrize("call", [
    lambda m: m.print_model(), lambda m: m.show_leaf_coefficients(), lambda m: m.show_leaf_coefficients(3),
    lambda m: m.plot_tree(),
])
def test_before_fit(call, capsys):
    with pytest.raises(AttributeError, match="not fitted yet: call fit before"):
        call(QELTARegressor())
    assert capsys.readouterr().out == ""


def test_fitted_leaf_listing(fitted, capsys):
    out = printed(capsys, fitted.show_leaf_coefficients)
    assert terminal_ids(out) == fitted.leafIDs
    assert out.count(LEGEND) == len(fitted.leafIDs)


# -- _print_truncated_df ---------------------------------------------------------
def frame(n):
    return pd.DataFrame({"a": np.arange(n), "b": np.arange(n) * 1.5})


@pytest.mark.parametrize("n,head,tail,expected", [
    (20, 10, 10, lambda df: df.to_string() + "\n"),
    (0, 10, 10, lambda df: df.to_string() + "\n"),
    (21, 10, 10, lambda df: df.head(10).to_string() + "\n\n[1 more rows...]\n\n"
     + df.tail(10).to_string(header=False) + "\n"),
    (100, 3, 2, lambda df: df.head(3).to_string() + "\n\n[95 more rows...]\n\n"
     + df.tail(2).to_string(header=False) + "\n"),
])
def test_truncated_df(capsys, n, head, tail, expected):
    df = frame(n)
    assert printed(capsys, QELTARegressor()._print_truncated_df, df, head, tail) == expected(df)


# -- arguments and labels --------------------------------------------------------
@pytest.mark.parametrize("tree", ["root", 3, 2.5, [1], {"node": 1}, np.array([1, 2])])
def test_tree_argument_must_be_a_node(hand, capsys, tree):
    with pytest.raises(ValueError, match=r"^tree must be a Node of the fitted tree .* or None for the whole tree; got "):
        hand.print_model(tree=tree)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("tree", [None, 0, ""])
def test_false_tree_argument_prints_the_whole_tree(hand, capsys, tree):
    assert printed(capsys, hand.print_model, tree=tree) == printed(capsys, hand.print_model)


def test_tree_argument_prints_that_subtree(hand, capsys):
    whole = printed(capsys, hand.print_model).splitlines()
    # The left subtree's lines are the whole tree's second to fourth, one indent level up.
    sub = printed(capsys, hand.print_model, tree=hand.root.left, indent="    ").splitlines()
    assert sub[0] == whole[1].split("go left: ")[1]
    assert [s.split(": ", 1)[1] for s in sub[1:]] == [s.split(": ", 1)[1] for s in whole[2:4]]


@pytest.mark.parametrize("depth, call", [
    (0, lambda m: m.print_model()),
    (2, lambda m: m.show_leaf_coefficients()),
])
def test_integer_column_labels_list_their_encoding_tables(capsys, depth, call):
    rng = np.random.default_rng(4)
    X = pd.DataFrame({"a": rng.normal(size=300), "b": rng.normal(size=300),
                      "shop": rng.choice(["north", "south", "east"], size=300)})
    y = (np.where(X["a"] > 0, 3 + 2 * X["b"], -1 - X["b"]) + X["shop"].map({"north": 0, "south": 1, "east": 2})
         + rng.normal(0, 0.3, 300))
    outs = []
    for labels in ([str(j) for j in range(X.shape[1])], list(range(X.shape[1]))):
        est = QELTARegressor(max_depth=depth, CV="none", verboseCV=0).fit(X.set_axis(labels, axis=1), y,
                                                                           catvar=[X.shape[1] - 1])
        capsys.readouterr()
        outs.append(printed(capsys, call, est))
    assert f"Target encoding for categorical variable: {X.shape[1] - 1}" in outs[0]
    assert outs[1] == outs[0]
