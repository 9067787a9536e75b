import numpy as np
import pytest

from qelta_free.explain.single import cut as cut_mod
from qelta_free.explain.single.extremes import residual_share, two_sided_walk
from qelta_free.explain.single.labels import color_shap, join_and, join_and_comma, join_or


@pytest.mark.parametrize("text, aim, expect", [
    ("1.25", "increase", "+1.25 \U0001f7e2"), ("1.25", "decrease", "+1.25 \U0001f534"),
    ("-0.4", "increase", "-0.4 \U0001f534"), ("-0.4", "decrease", "-0.4 \U0001f7e2"),
    ("0", "increase", "0 \U0001f7e1"), ("0", "decrease", "0 \U0001f7e1"),
    ("0.00", "increase", "+0.00 \U0001f7e2"), ("-0.00", "increase", "-0.00 \U0001f534"),
    ("1.2K", "increase", "+1.2K \U0001f7e2"), ("3.4e-05", "increase", "+3.4e-05 \U0001f7e2"),
    ("nan", "increase", "+nan \U0001f7e2"), ("1.25", "auto", "+1.25 \U0001f534"),
    (2.5, "increase", "+2.5 \U0001f7e2"),
])
def test_color_shap(text, aim, expect):
    assert color_shap(text, aim) == expect


def test_color_shap_method(model_depth0):
    est, _, _ = model_depth0
    assert est._color_shap("-1") == "-1 \U0001f534"


@pytest.mark.parametrize("fn, expect", [
    (join_or, ["a", "a and b", "a, b, or c"]),
    (join_and_comma, ["a", "a, and b", "a, b, and c"]),
    (join_and, ["a", "a and b", "a, b and c"]),
])
def test_joins(fn, expect):
    assert [fn(list("abc"[:n])) for n in (1, 2, 3)] == expect


def _cut(values, prop=0.9, aim="increase", cap=7, section1=True):
    names = [f"f{j}" for j in range(len(values))]
    return cut_mod.contribution_cut(np.array(values, dtype=float), names, prop, aim, cap, section1)


def test_lone_leftover_shows_all():
    c = _cut([3, -1, 0.5, 0.5])
    assert c.k == 4 and list(c.shown) == [0, 1, 3, 2]
    assert c.num_left_out == 0 and c.prop_left_out == 0 and c.residual_contrib_perc == 0
    assert c.perc_explained == 100.0 and c.names == ["f0", "f1", "f3", "f2"] and len(c.values) == 4


def test_rank_cap_section1():
    c = _cut([1.0] * 10)
    assert c.k == 7 and c.num_left_out == 3 and c.names[-1] == "3 other factors"
    assert c.residual_contrib_perc == 31 and c.perc_explained == 70.0
    assert list(c.shown) == [9, 8, 7, 6, 5, 4, 3]


def test_rank_cap_section2_leftover():
    c = _cut([1.0] * 10, cap=9, section1=False)
    assert c.k == 10 and c.prop_left_out == 0 and not c.has_residual and c.adverb == "entirely "


def test_all_zero():
    c = _cut([0.0, 0.0, 0.0, 0.0])
    assert c.k == 1 and c.prop_left_out == 0 and c.others_sum == 0 and c.others_sum_abs == 0
    assert c.names[-1] == "3 other factors" and c.values == [0.0, 0.0]
    assert _cut([0.0, 0.0]).k == 2


@pytest.mark.parametrize("values, aim, adverb", [
    ([5, 0.1, 0.2, 0.1], "increase", "entirely"), ([5, -0.1, 0.2, 0.1], "increase", "mainly"),
    ([5, 0.1, 0.2, 0.1], "decrease", "mainly"), ([5, -0.1, -0.2, 0.0], "decrease", "entirely"),
])
def test_adverb(values, aim, adverb):
    assert _cut(values, aim=aim).adverb == adverb


def test_section2_residual_unrounded():
    c = _cut([10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], cap=9, prop=0.5, section1=False)
    assert c.k == 1 and c.residual_contrib_perc == pytest.approx(50.0) and c.adverb == "entirely "
    assert c.others_sum == 10.0


def _texts(values):
    return [str(v) for v in values]


def test_two_sided_walk_stops_on_both_shares():
    high = [-3, 1, -0.5, 0.2, 0.1]
    low = [0.1, 2, 0.3, 1, 0]
    ix, k = two_sided_walk(high, _texts(high), low, _texts(low), 0.9)
    assert list(ix) == [0, 1, 2, 3, 4] and k == 3
    shown, left = ix[:k], ix[k:]
    others, share = residual_share(high, shown, left)
    assert others == pytest.approx(0.3) and round(share) == 6
    others, share = residual_share(low, shown, left)
    assert others == pytest.approx(1) and round(share) == 29


def test_two_sided_walk_prolonged_by_the_secondary_side():
    aimed, other = [5, 0.1, 0.1], [0, 0, 3]
    ix, k = two_sided_walk(aimed, _texts(aimed), other, _texts(other), 0.9)
    # Column 2 comes before its tie, column 1; it ends the walk and the lone leftover is shown.
    assert list(ix[:2]) == [0, 2] and k == 3


def test_two_sided_walk_cap_and_one_side():
    ones = [1.0] * 12
    assert two_sided_walk(ones, _texts(ones), ones, _texts(ones), 0.9)[1] == 9
    # Without a secondary side the primary share alone stops the walk.
    assert two_sided_walk([4, 1, 1, 1], _texts([4, 1, 1, 1]), None, None, 0.5)[1] == 1


def test_two_sided_walk_adds_the_displayed_effects():
    # Shown as 0.0 and 0.0, the two small effects add nothing to the walk.
    effects = [1.0, 0.004, 0.004]
    assert two_sided_walk(effects, ["1.00", "0.00", "0.00"], None, None, 1.0)[1] == 3
    assert two_sided_walk(effects, ["1.00", "0.00", "0.00"], None, None, 0.99)[1] == 1


def test_residual_share_zero_totals():
    assert residual_share([0.0, 0.0, 0.0], [0], [1, 2]) == (0.0, None)
