"""DOT diagrams of the tree: nodes, labels, styles, edges, graph attributes, the highlighted path."""
import shutil

import numpy as np
import pytest

from qelta_free import Node
from qelta_free.report.dot import MISSING_DOT, equation


def nodes(graph):
    return {n.get_name(): n for n in graph.get_nodes()}


def labels(graph):
    return {name: n.get("label") for name, n in nodes(graph).items()}


def fills(graph):
    return {name: n.get("fillcolor") for name, n in nodes(graph).items()}


def leaf_text(hand, k, middle):
    e = hand.summary[k]
    return "\n".join([f"[Node {k}], N: {e['samples']}", f"R\u00b2: {e['R2']:.2f}, RMSE: {e['RMSE']}"]
                     + middle + [f"Mean(y): {e['Avg']}"])


def test_whole_tree(hand):
    g = hand._model_to_dot()
    assert g.get_name() == "zanil_tree" and g.get_type() == "graph" and g.get("dpi") == 200
    text = g.to_string()
    # Every node statement comes before the first edge.
    assert text.index(" -- ") > max(text.index(f"\n{k} [") for k in (1, 2, 3, 4, 5, 6, 7))
    assert list(nodes(g)) == ["1", "2", "3", "4", "5", "6", "7"]
    L = hand.hand["leaves"]
    b3 = [round(float(b), 1) for b in L[3].betas_orig]
    b6 = [round(float(b), 1) for b in L[6].betas_orig]
    assert labels(g) == {
        "1": "x0 \u2264* 0.25",
        "2": "x1 = NA",
        "3": leaf_text(hand, 3, [f"\u0177 = {b3[0]} + {b3[1]}\u00d7x0 + {b3[2]}\u00d7color"]),
        "4": leaf_text(hand, 4, ["NonZero Coefs: 3", "Top Feat: x0", "Corr: 0.61"]),
        "5": "color in {'blue', 'red'}",
        "6": leaf_text(hand, 6, [f"\u0177 = {b6[0]} + {b6[1]}\u00d7x0"]),
        "7": leaf_text(hand, 7, [f"\u0177 = " + " + ".join(
            [str(round(float(L[7].betas_orig[0]), 1))]
            + [f"{round(float(b), 1)}\u00d7{n}" for b, n in zip(L[7].betas_orig[1:], ["x0", "x1"])])]),
    }
    for name, n in nodes(g).items():
        leaf = name in ("3", "4", "6", "7")
        assert n.get_attributes() == {"shape": "box", "fillcolor": "darkolivegreen1" if leaf else "burlywood1",
                                      "style": "rounded, filled", "label": n.get("label")}
        assert list(n.get_attributes()) == ["shape", "fillcolor", "style", "label"]
    assert [(e.get_source(), e.get_destination(), e.get("label")) for e in g.get_edges()] == [
        ("1", "2", "True"), ("1", "5", "False"), ("2", "3", "True"), ("2", "4", "False"),
        ("5", "6", "True"), ("5", "7", "False")]


@pytest.mark.parametrize("n_coefs,shown", [(0, []), (1, ["6"]), (2, ["3", "6", "7"]), (3, ["3", "4", "6", "7"])])
def test_equations_up_to_n_coefs(hand, n_coefs, shown):
    g = hand._model_to_dot(n_coefs_to_display=n_coefs)
    assert sorted(k for k, v in labels(g).items() if "\u0177 =" in v) == shown


@pytest.mark.parametrize("coefs,text", [
    ([2.0, -0.35, 0.0], "\u0177 = 2.0 + -0.35\u00d7a"),
    ([0.001, 1.0, 2.0], "\u0177 = + 1.0\u00d7a + 2.0\u00d7c"),
    ([0.001, 0.002, -0.004], "\u0177 ="),
    ([3, 2.5, 1.25], "\u0177 = 3 + 2.5\u00d7a + 1.25\u00d7c"),
])
def test_equation_text(coefs, text):
    assert equation(np.array(coefs, dtype=object), np.array([0, 2]), ["a", "b", "c"], 2) == text


def test_leaf_without_slopes_and_undefined_r2(hand):
    leaf = hand.hand["leaves"][6]
    leaf.p_true, leaf.R2 = 0, "-"
    label = labels(hand._model_to_dot())["6"]
    e = hand.summary[6]
    assert label == f"[Node 6], N: {e['samples']}\nR\u00b2: -, RMSE: {e['RMSE']}\nMean(y): {e['Avg']}"


@pytest.mark.parametrize("threshold,text", [(4.0, "4.0"), (-0.001, "0.0"), (-0.005, "-0.01"), (2, "2.0")])
def test_missing_right_threshold_texts(hand, threshold, text):
    hand.root.split_type = 2
    hand.root.threshold = threshold
    assert labels(hand._model_to_dot())["1"] == "x0 \u2264 " + text


def test_other_leaf_models_and_notebooks(hand, backend):
    hand.model_in_leaves = "adaptive"
    backend("module://matplotlib_inline.backend_inline")
    g = hand._model_to_dot()
    assert g.get_name() == "vazira_tree" and g.get("dpi") is None and "dpi" not in g.to_string()
    assert hand._model_to_dot2().get("dpi") == 200


def test_missing_child_gets_a_placeholder(hand):
    hand.root.right.right = None
    g = hand._model_to_dot()
    assert labels(g)["None"] == "..."
    assert fills(g)["None"] == "burlywood1"
    assert ("5", "None", "False") in [(e.get_source(), e.get_destination(), e.get("label")) for e in g.get_edges()]


def test_entries_of_an_earlier_larger_tree_are_left_out(hand):
    hand.summary[99] = dict(hand.summary[4])
    assert "99" not in nodes(hand._model_to_dot())


def categorical_chain(hand, left_child):
    """Node 5 splits color; one of its children splits color again."""
    enc = hand.fitted_encoder.encoding_tables["color"].sort_values("Encoded Value")
    values = enc["Encoded Value"].to_numpy()
    names = list(enc["Original Value"])
    n5 = hand.root.right
    leaves = hand.hand["leaves"]
    extra = Node(betas=leaves[7].betas, betas_orig=leaves[7].betas_orig, p_true=2, R2=0.5, SSE=1.0, n=10,
                 ybar=1.0, topfeat="x0", topcor=0.1, nc_ix=leaves[7].nc_ix, node_id=8)
    if left_child:
        # Node 5 sends three colours left; its left child cuts between the second and the third.
        n5.threshold = float(values[2])
        child = Node(2, 2, float(values[1]), leaves[6], leaves[7], 1.0, np.zeros(4), d=2, node_id=6)
        n5.left, n5.right = child, extra
        leaves[6].node_id, leaves[7].node_id = 7, 8
        extra.node_id = 9
    else:
        # The child of the right side cuts between the third and the fourth colour.
        child = Node(2, 2, float(values[2]), leaves[6], leaves[7], 1.0, np.zeros(4), d=2, node_id=7)
        n5.left, n5.right = extra, child
        extra.node_id, leaves[6].node_id, leaves[7].node_id = 6, 8, 9
    return names, child.node_id


def test_categorical_right_child_of_the_same_column(hand):
    names, child = categorical_chain(hand, left_child=False)
    g = labels(hand._model_to_dot())
    assert g["5"] == "color in {" + ", ".join(f"'{c}'" for c in sorted(names[:2])) + "}"
    # Red and blue never reach the child: its left side is the third colour alone.
    assert g[str(child)] == f"color = '{names[2]}'"


def test_categorical_left_child_of_the_same_column(hand):
    names, child = categorical_chain(hand, left_child=True)
    g = labels(hand._model_to_dot())
    # Only the parent's three left colours reach the child: two go left, the third alone goes right.
    assert g[str(child)] == f"color \u2260 '{names[2]}'"


@pytest.mark.parametrize("left,right,text", [
    (["a"], ["b", "c"], "col = 'a'"),
    (["a", "b"], ["c"], "col \u2260 'c'"),
    (["a", "b"], ["c", "d"], "col in {'a', 'b'}"),
    (["a", "b", "c"], ["d", "e"], "col not in {'d', 'e'}"),
    ([1, 2], [3, 4, 5], "col in {1, 2}"),
    (list("abcdef"), list("ghijklm"), "col in {'a', 'b', 'c', 'd',\n'e', 'f'}"),
    ([1.5], [2.5], "col = 1.5"),
    # The missing category is written as the reader's word, not as the text of NaN.
    (["a", np.nan], ["b", "c", "d"], "col in {'a', missing}"),
    ([np.nan], ["a", "b"], "col = missing"),
    (["a", "b"], [np.nan], "col \u2260 missing"),
])
def test_categorical_label_forms(left, right, text):
    from qelta_free.report.dot import categorical_split_label
    assert categorical_split_label("col", [np.array(v)[()] for v in left], right) == text


def test_path_diagram_colours_only_the_traced_path(hand):
    x = hand.hand["X_enc"][hand.hand["rows"][4]][0]          # a row of leaf 4 (depth 2)
    hand._get_root_to_leaf_path(x, list(hand.colnamesX), hand.hand["X"], hand.hand["X_enc"], 2)
    try:
        g = hand._model_to_dot2()
    finally:
        hand._reset_visited_status(x)
    assert g.get("dpi") == 200
    assert fills(g) == {"1": "burlywood1", "2": "burlywood1", "4": "darkolivegreen1",
                        "3": "white", "5": "white", "6": "white", "7": "white"}
    whole = hand._model_to_dot()
    assert labels(g) == labels(whole)
    assert [e.to_string() for e in g.get_edges()] == [e.to_string() for e in whole.get_edges()]
    assert set(fills(hand._model_to_dot2()).values()) == {"white"}


def test_missing_dot(hand, monkeypatch):
    monkeypatch.setattr(shutil, "which", lambda name: None)
    hand.summary = {}
    for build in (hand._model_to_dot, hand._model_to_dot2):
        with pytest.raises(RuntimeError) as info:
            build()
        assert str(info.value) == MISSING_DOT
    assert MISSING_DOT.splitlines()[0] == "Graphviz 'dot' binary not found."
    assert hand.summary == {}


def test_fitted_tree_diagram(fitted):
    g = fitted._model_to_dot()
    assert len(g.get_nodes()) == len(fitted.summary)
    assert len(g.get_edges()) == len(fitted.summary) - 1


@pytest.mark.parametrize("mark, fill", [(np.True_, "burlywood1"), (True, "burlywood1"), (np.False_, "white"),
                                        (None, "white"), ("yes", "white")])
def test_path_diagram_mark_is_compared_by_value(hand, mark, fill):
    hand.root.visited = mark
    try:
        assert fills(hand._model_to_dot2())["1"] == fill
    finally:
        hand.root.visited = False
