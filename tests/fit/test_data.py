import numpy as np
import pandas as pd
import pytest

from fit_fakes import FakeQELTA

INFO = "\u2139\ufe0f"


def _frame(n=40, p=4, n_cat=0, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(n, p)), columns=[f"f{j}" for j in range(p)])
    for j in range(n_cat):
        X[f"f{j}"] = rng.choice(["a", "b", "c", "d"], size=n)
    y = rng.normal(size=n) + np.arange(n) * 0.1
    return X, y


def _report(out):
    lines = out.splitlines()
    start = lines.index("  - Number of features: " + lines[lines.index("\u2699\ufe0f Training model...") + 2]
                        .split(": ")[1]) + 1
    return lines[start:]


@pytest.mark.parametrize("n_cat, expected", [
    (0, []),
    (2, ["  - Categorical features:", "    - f0", "    - f1"]),
    (5, ["  - Categorical features:"] + [f"    - f{j}" for j in range(5)]),
    (6, ["  - Categorical features at indices: [0, 1, 2, 3, 4, 5]"]),
    (10, ["  - Categorical features at indices: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"]),
    (11, ["  - Number of categorical features: 11"]),
])
def test_categorical_report(n_cat, expected, capsys):
    X, y = _frame(n=80, p=12, n_cat=n_cat)
    catvar = list(range(n_cat)) or None
    FakeQELTA(max_depth=0, verboseCV=0).fit(X, y, catvar=catvar)
    report = _report(capsys.readouterr().out)
    assert report[:len(expected)] == expected
    assert report[len(expected)] == "  - Number of missing values: 0"


@pytest.mark.parametrize("p, expected", [(1, 6), (2, 7), (10, 23)])
def test_min_samples_split_floor(p, expected):
    X, y = _frame(n=60, p=p)
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, y)
    assert est.min_samples_split == expected


def test_missing_value_report_with_a_categorical_column(capsys):
    X, y = _frame(n=40, p=4, n_cat=1)
    X.loc[[2, 5, 11], "f0"] = np.nan
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, y, catvar=[0])
    out = capsys.readouterr().out
    assert "  Caution: 3 missing values (1.9%) found. Missing values by feature:\n" in out
    expected_table = pd.DataFrame({"# missing": [3, 0, 0, 0], "% missing": [7.5, 0.0, 0.0, 0.0]},
                                  index=X.columns)
    pd.testing.assert_frame_equal(est.df_NAs, expected_table)
    assert "  " + expected_table.to_string().replace("\n", "\n  ") + "\n" in out
    assert ("\n\n  Note: missing values are preserved during split search to learn from missingness itself.\n"
            in out)
    assert "  - If categorical, they are treated as a separate category.\n" in out
    assert "If numeric" not in out
    assert "NaN" in est.fitted_encoder.encoding_tables["f0"]["Original Value"].tolist()
    assert X["f0"].isna().sum() == 3  # caller's frame untouched


def test_missing_value_report_numeric_only(capsys):
    X, y = _frame(n=20, p=2)
    X.loc[[0, 1], "f1"] = np.nan
    est = FakeQELTA(max_depth=0, verboseCV=0, NA_method="mean").fit(X, y)
    out = capsys.readouterr().out
    assert "  Caution: 2 missing values (5.0%) found. Missing values by feature:\n" in out
    assert "  - If numeric, they are mean-imputed in the leaves.\n" in out
    assert "If categorical" not in out
    np.testing.assert_allclose(est.stat_vals, [X["f0"].mean(), X["f1"].mean()])


def test_root_statistics_and_fold_count():
    X, y = _frame(n=50, p=2)
    est = FakeQELTA(max_depth=0, verboseCV=0, CV="standard").fit(X, y)
    assert est.YLB_root0 == est.Ymin_root == y.min()
    assert est.YUB_root0 == est.Ymax_root == y.max()
    assert est.n_folds == 0  # a requested depth means no folds
    est = FakeQELTA(max_depth=0, verboseCV=0, CV="none").fit(X, y)
    assert est.n_folds == "auto"
    est = FakeQELTA(max_depth=0, verboseCV=0, depth_list=[0, 1, 2, 3]).fit(X, y)
    assert est.n_folds == 4


def test_dataset_matrix_and_root_scaling():
    X, y = _frame(n=30, p=3)
    X.loc[[4], "f2"] = np.nan
    est = FakeQELTA(max_depth=0, verboseCV=0)
    captured = {}
    original = est._generate_rootNode

    def spy(Y_copy, n, dataset, dataset_noNAs, X_scaled, scaler, keepEN, zanil_feats):
        captured.update(dataset=dataset, dataset_noNAs=dataset_noNAs, X_scaled=X_scaled, Y_copy=Y_copy)
        original(Y_copy, n, dataset, dataset_noNAs, X_scaled, scaler, keepEN, zanil_feats)

    est._generate_rootNode = spy
    est.fit(X, y)
    ds = captured["dataset"]
    np.testing.assert_array_equal(ds[:, :3], X.to_numpy())
    np.testing.assert_array_equal(ds[:, 3], y)
    filled = X.fillna(X.median()).to_numpy()
    np.testing.assert_allclose(captured["dataset_noNAs"][:, :3], filled)
    assert isinstance(captured["Y_copy"], pd.DataFrame) and captured["Y_copy"].shape == (30, 1)
    np.testing.assert_allclose(est.X_root_scaled, est.scaler_root.transform(filled))
    np.testing.assert_array_equal(est.root_nc_ix, [0, 1, 2])


@pytest.mark.parametrize("scaling, expect_switch, final", [("robs", True, "stds"), ("minmaxs", False, "minmaxs")])
def test_imbalanced_categories_switch_robust_scaling(scaling, expect_switch, final, capsys):
    rng = np.random.default_rng(7)
    n = 60
    X = pd.DataFrame({"c1": ["a"] * 50 + ["b"] * 10, "c2": ["u"] * 48 + ["v"] * 12, "x": rng.normal(size=n)})
    y = rng.normal(size=n)
    est = FakeQELTA(max_depth=0, verboseCV=0, scaling=scaling).fit(X, y, catvar=[0, 1])
    out = capsys.readouterr().out
    assert (f"  {INFO} High imbalance: over 75% of values in categorical variable 'c1' (index 0) "
            "belong to a single category.\n") in out
    assert (f"  {INFO} High imbalance: over 75% of values in categorical variable 'c2' (index 1) "
            "belong to a single category.\n") in out
    switch = (f"  {INFO} Switching to standard scaling to avoid incorrect scaling caused by zero IQR "
              "fallback in robust scaler.\n")
    assert (out.count(switch) == 1) is expect_switch
    assert est.scaling == final


@pytest.mark.parametrize("scaling", ["none", "minmaxs", "robs"])
def test_few_rows_force_standard_scaling(scaling, monkeypatch):
    import qelta_free
    rng = np.random.default_rng(8)
    X = rng.normal(size=(2, 3))
    est = FakeQELTA(verboseCV=0, scaling=scaling).fit(X, np.array([1.0, 2.0]))
    assert est.scaling == "stds"
