"""Rounding noise in the effects (Shapley values of about 1e-16 on features
that no split and no leaf uses) counts as no effect at all."""
import contextlib
import io

import numpy as np
import pytest

import tables
from qelta_free.explain.common import without_noise
from qelta_free.explain.single.cut import contribution_cut


@pytest.mark.parametrize("effects, expected", [
    ([1.0, 1e-15, -3e-16, 0.5], [1.0, 0.0, 0.0, 0.5]),
    # The scale is the row's own: small effects of a small target stay.
    ([1e-14, -2e-14, 1e-30], [1e-14, -2e-14, 0.0]),
    ([np.nan, 1.0, 1e-16], [np.nan, 1.0, 0.0]),
    ([0.0, 0.0], [0.0, 0.0]),
    ([np.inf, 1.0, 1e-16], [np.inf, 1.0, 1e-16]),
    ([2.0, -2e-12 * 3.5], [2.0, -7e-12]),       # just above 1e-12 of the scale
])
def test_without_noise(effects, expected):
    given = np.array(effects)
    np.testing.assert_array_equal(without_noise(given), expected)
    np.testing.assert_array_equal(given, effects)  # a copy, the caller's row unchanged


def test_cut_leaving_out_only_zeros_explains_everything():
    contribs = [0.79, -0.76, 0.55, -0.54, 0.42, 0.34, -0.04, 0.0, 0.0, 0.0]
    cut = contribution_cut(contribs, [f"x{j}" for j in range(10)], 1.0, "increase", 7, section1=True)
    assert (cut.k, cut.num_left_out, cut.perc_explained, cut.residual_contrib_perc) == (7, 3, 100.0, 0)


@pytest.fixture(scope="module")
def two_feature_tree():
    return tables.two_feature_tree()


def _explain(est, row, mode):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        est.explain(row, mode=mode, filename="n")
    return out.getvalue()


def test_unused_features_are_no_factors(two_feature_tree, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    est, X = two_feature_tree
    out = _explain(est, X.iloc[0], "detailed")
    assert "entirely due to 2 key factors: high s0, and high s1." in out
    assert " - 6 other factors: 0 \U0001f7e1" in out
    shap_row = out.split("Table of SHAP values\n")[1].splitlines()[1].split()
    assert shap_row[4:] == ["0.0"] * 6           # no "-0.0" of a -1e-16
    stands = out.split("Where this Profile Stands")[1]
    others = next(line for line in stands.splitlines() if line.startswith("6 other factors"))
    assert "e-1" not in others and "(0%)" not in others
    assert est.SHAP_table.count("-0.0") == 0
