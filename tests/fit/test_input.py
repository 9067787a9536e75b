import numpy as np
import pandas as pd
import pytest

from fit_fakes import FakeQELTA
from qelta_free.tree import fit_input

INFO = "\u2139\ufe0f"


def _data(n=40, p=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = X @ np.arange(1, p + 1) + rng.normal(scale=0.1, size=n)
    return X, y


def _fit_quiet(est, *args, **kwargs):
    return est.fit(*args, **kwargs)


# -- banner ------------------------------------------------------------------
def test_banner_frames_and_centres_the_title():
    lines = fit_input.banner_lines("3.1.3", year=2026)
    frame, title_1, title_2, frame2 = lines
    assert frame == frame2 == "=" * len(title_2)
    assert len(title_1) == len(title_2)
    assert "QELTA\u2122" in title_1 and title_1.strip().endswith("[v3.1.3]")
    assert "2026" in title_2
    lead = len(title_1) - len(title_1.lstrip())
    trail = len(title_1) - len(title_1.rstrip())
    assert trail - lead in (0, 1)


def test_fit_prints_banner_first(capsys):
    X, y = _data()
    FakeQELTA(max_depth=0, verboseCV=0).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == fit_input.banner_lines("3.1.3")
    assert lines[4:7] == ["\u2699\ufe0f Training model...", "  - Number of samples: 40",
                          "  - Number of features: 3"]


# -- input forms -------------------------------------------------------------
def test_two_arrays_one_dimensional_and_column_target_agree():
    X, y = _data(n=100)
    for target in (y, y.reshape(-1, 1)):
        Xw, Yw, nameY, labels = fit_input.normalise_input(X, target)
        assert list(Xw.columns) == ["x0", "x1", "x2"]
        assert list(Xw.index) == list(range(100))
        assert Yw.name == "y" and nameY == "y"
        np.testing.assert_array_equal(Yw.to_numpy(), y)


def test_integer_features_with_float_target_become_float():
    Xw, _, _, _ = fit_input.normalise_input(np.arange(6).reshape(3, 2), np.array([0.5, 1.5, 2.5]))
    assert all(dt == np.float64 for dt in Xw.dtypes)


@pytest.mark.parametrize("target, expected_name", [
    (pd.Series(np.arange(10.0), index=range(500, 510), name="price"), "price"),
    (pd.Series(np.arange(10.0)), None),
    (list(np.arange(10.0)), "y"),
])
def test_array_features_with_other_targets_pair_by_position(target, expected_name):
    X = np.arange(20.0).reshape(10, 2)
    Xw, Yw, nameY, _ = fit_input.normalise_input(X, target)
    assert nameY == expected_name
    np.testing.assert_array_equal(Yw.to_numpy(), np.arange(10.0))
    assert list(Yw.index) == list(Xw.index) == list(range(10))


def test_frame_with_array_target_leaves_callers_frame_alone():
    X = pd.DataFrame({"a": np.arange(10.0), "b": np.arange(10.0) ** 2}, index=range(10, 20))
    Xw, Yw, nameY, _ = fit_input.normalise_input(X, np.arange(10.0))
    assert list(X.index) == list(range(10, 20))
    assert list(Xw.index) == list(range(10))
    assert Yw.name is None and nameY is None
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, np.arange(10.0) * 3 + X["b"].to_numpy())
    assert list(X.index) == list(range(10, 20))
    assert est.nameY is None


def test_frame_with_reordered_series_pairs_by_position():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]}, index=[0, 1, 2, 3])
    y = pd.Series([10.0, 20.0, 30.0, 40.0], index=[3, 2, 1, 0], name="t")
    Xw, Yw, nameY, labels = fit_input.normalise_input(X, y)
    np.testing.assert_array_equal(Yw.to_numpy(), [10.0, 20.0, 30.0, 40.0])
    assert list(Yw.index) == list(Xw.index)
    assert nameY == "t"
    assert list(labels) == [3, 2, 1, 0]


def test_frame_with_series_keeps_labels_and_name():
    X = pd.DataFrame({"a": np.arange(10.0), "b": np.sin(np.arange(10.0))}, index=range(100, 110))
    y = pd.Series(np.arange(10.0) * 2 + np.cos(np.arange(10.0)), index=X.index, name="target")
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, y)
    assert est.nameY == "target"
    assert list(est.df_Leaf_X_train_original_Y_Yhat.columns) == ["Node_ID", "a", "b", "target", "target_hat"]


# -- bad input ---------------------------------------------------------------
@pytest.mark.parametrize("X, Y, message", [
    (np.arange(5.0), np.arange(5.0), "two-dimensional"),
    ([[1.0, 2.0], [3.0, 4.0]], np.arange(2.0), "X must be a pandas DataFrame"),
    (np.ones((5, 2)), np.arange(4.0), "X has 5 rows but Y has 4 values"),
    (pd.DataFrame({"a": np.arange(5.0)}), pd.Series(np.arange(6.0)), "X has 5 rows but Y has 6 values"),
    (np.random.default_rng(0).normal(size=(5, 2)), np.ones((5, 2)), "one column of target values"),
    (pd.DataFrame({"a": np.arange(5.0)}), np.ones((5, 2)), "one column of target values"),
    (pd.DataFrame({"a": np.arange(5.0)}), {"y": 1}, "Y must be a pandas Series"),
    (pd.DataFrame({"a": np.arange(3.0)}), pd.Series(["a", "b", "c"]), "Y must hold numbers"),
    (pd.DataFrame({"a": np.arange(3.0)}), pd.Series([np.nan] * 3), "No rows to train on"),
    (pd.DataFrame({"a": np.arange(4.0), "b": [np.nan] * 4}), np.arange(4.0), "Constant columns"),
    (np.empty((5, 0)), np.arange(5.0), "X has no feature columns"),
    (pd.DataFrame(index=range(3)), np.arange(3.0), "X has no feature columns"),
    (np.ones((10, 2)) * np.arange(10.0)[:, None], np.arange(10.0), None),
])
def test_bad_input_raises_and_leaves_estimator_as_it_was(X, Y, message, capsys):
    est = FakeQELTA(max_depth=0)
    est.R2_CV_Avg = 0.5
    est.nameY = "earlier"
    before = dict(est.__dict__)
    if message is None:  # two equal columns: fine after duplicate removal
        est.fit(X, Y)
        return
    with pytest.raises(ValueError, match=message):
        est.fit(X, Y)
    assert est.__dict__.keys() == before.keys()
    assert all(est.__dict__[k] is before[k] for k in before)


@pytest.mark.parametrize("catvar, message", [
    (5, "catvar position 5"),
    ([-1], "catvar position -1"),
    (["a"], "integer column positions"),
])
def test_bad_catvar(catvar, message):
    X, y = _data(p=3)
    with pytest.raises(ValueError, match=message):
        FakeQELTA(max_depth=0, verboseCV=0).fit(X, y, catvar=catvar)


# -- duplicate columns -------------------------------------------------------
@pytest.mark.parametrize("columns, kept, removed", [
    ({"a": [1.0, 2.0, 3.0], "b": [3.0, 2.0, 1.0]}, ["a", "b"], []),
    ({"a": [1.0, 2.0, 3.0], "b": [1.0, 2.0, 3.0], "c": [1.0, 2.0, 3.0]}, ["a"], ["b", "c"]),
    ({"a": [1.0, np.nan, 3.0], "b": [1.0, np.nan, 3.0]}, ["a"], ["b"]),
    ({"a": [1.0, np.nan, 3.0], "b": [1.0, 2.0, np.nan]}, ["a", "b"], []),
    ({"a": [1, 2, 3], "b": [1.0, 2.0, 3.0]}, ["a"], ["b"]),
    ({"a": [0.0, -0.0, 1.0], "b": [-0.0, 0.0, 1.0]}, ["a"], ["b"]),
    ({"a": ["u", "v", None], "b": ["u", "v", np.nan], "c": ["u", "w", None]}, ["a", "c"], ["b"]),
    ({"a": [True, False, True], "b": [1, 0, 1]}, ["a"], ["b"]),
])
@pytest.mark.parametrize("colliding", [False, True], ids=["hashes", "every hash equal"])
def test_remove_repeated_columns(columns, kept, removed, colliding, monkeypatch):
    if colliding:
        # Columns are told apart by their values, not by their hashes.
        monkeypatch.setattr(fit_input, "hash", lambda key: 0, raising=False)
    df = pd.DataFrame(columns)
    snapshot = df.copy()
    cleaned, removed_cols = fit_input.remove_repeated_columns(df)
    assert list(cleaned.columns) == kept
    assert removed_cols == removed
    pd.testing.assert_frame_equal(df, snapshot)
    # pandas' own duplicate test on the transposed table is the oracle
    assert list(df.T.drop_duplicates(keep="first").index) == kept


@pytest.mark.parametrize("not_a_frame", [np.ones((3, 2)), [[1, 2]], pd.Series([1, 2])])
def test_remove_repeated_columns_needs_a_frame(not_a_frame):
    with pytest.raises(TypeError, match="drop_duplicates method requires input to be a pandas DataFrame."):
        fit_input.remove_repeated_columns(not_a_frame)


def test_repeated_labels_do_not_bring_removed_columns_back():
    df = pd.DataFrame(np.array([[1.0, 1.0, 5.0], [2.0, 2.0, 6.0]]), columns=["a", "a", "b"])
    cleaned, removed = fit_input.remove_repeated_columns(df)
    assert cleaned.shape == (2, 2) and removed == ["a"]


def test_duplicate_notes_and_check_data_off(capsys):
    rng = np.random.default_rng(1)
    a, b = rng.normal(size=30), rng.normal(size=30)
    X = pd.DataFrame({"a": a, "b": b, "c": a})
    y = a + 2 * b
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, y)
    out = capsys.readouterr().out
    assert f"{INFO} These columns were duplicates of other columns and hence removed: ['c'].\n" in out
    assert f"{INFO} Check if they are present in your test set as well, and remove them if so.\n" in out
    assert f"{INFO} Number of duplicate columns removed: 1.\n" in out
    assert est.p_root == 2 and list(est.colnamesX) == ["a", "b"]
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, y, check_data=False)
    assert "duplicates" not in capsys.readouterr().out
    assert est.p_root == 3


def test_catvar_positions_follow_duplicate_removal():
    rng = np.random.default_rng(2)
    n = 60
    x0 = rng.normal(size=n)
    cat = rng.choice(["p", "q", "r"], size=n)
    X = pd.DataFrame({"x0": x0, "dup": x0, "x2": rng.normal(size=n), "cat": cat})
    y = x0 + (cat == "q") * 2.0
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, y, catvar=[3])
    assert est.catvar == [2]
    assert list(est.colnamesX) == ["x0", "x2", "cat"]
    np.testing.assert_array_equal(est.non_categ_cols, [0, 1])
    # a categorical column removed as a repeat stays removed
    X2 = pd.DataFrame({"c1": cat, "c2": cat, "x": x0})
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X2, y, catvar=[0, 1])
    assert est.catvar == [0]
    assert list(est.colnamesX) == ["c1", "x"]


@pytest.mark.parametrize("catvar, expected_catvar, expected_nc", [
    (2, [2], [0, 1, 3]),
    ([0, 2], [0, 2], [1, 3]),
    (None, None, []),
])
def test_categorical_positions(catvar, expected_catvar, expected_nc):
    rng = np.random.default_rng(3)
    X = pd.DataFrame(rng.normal(size=(50, 4)), columns=list("abcd"))
    X["a"] = rng.choice([1, 2, 3], size=50)
    X["c"] = rng.choice([1, 2, 3, 4], size=50)
    y = X["b"] + X["d"]
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, y, catvar=catvar)
    assert est.catvar == expected_catvar
    np.testing.assert_array_equal(est.non_categ_cols, expected_nc)


# -- cleaning ----------------------------------------------------------------
def test_text_columns_become_numbers(capsys):
    text = ["1.5", "2", "abc", "4", "5", "6"]
    X = pd.DataFrame({"t": text, "u": np.arange(6.0) ** 2,
                      "c": ["k", "l", "k", "l", "k", "m"]})
    y = np.arange(6.0)
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, y, catvar=2)
    out = capsys.readouterr().out
    assert f"{INFO} Converted the following object-type columns to float: ['t']\n" in out
    assert est.df_NAs.loc["t", "# missing"] == 1
    assert X["t"].tolist() == text  # the caller's frame is untouched
    X2 = X.drop(columns="t")
    FakeQELTA(max_depth=0, verboseCV=0).fit(X2, y, catvar=1)
    assert "Converted" not in capsys.readouterr().out


@pytest.mark.parametrize("check_data", [True, False])
def test_rows_with_missing_target_are_dropped(check_data, capsys):
    rng = np.random.default_rng(4)
    X = pd.DataFrame(rng.normal(size=(10, 2)), columns=["a", "b"])
    y = X["a"].to_numpy() * 2 + 1
    y[[3, 7]] = np.nan
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, y, check_data=check_data)
    out = capsys.readouterr().out
    assert (f"{INFO} The following indices were missing in your target variable: "
            "Index([3, 7], dtype='int64'), and have been removed.\n") in out
    assert f"{INFO} The corresponding rows in the feature matrix have been removed as well.\n" in out
    assert "  - Number of samples: 8\n" in out
    assert est.n_root == 8 and est.row_indices == list(range(8))
    table = est.df_Leaf_X_train_original_Y_Yhat
    np.testing.assert_array_equal(table["a"].to_numpy(), X["a"].to_numpy()[[0, 1, 2, 4, 5, 6, 8, 9]])


def test_missing_target_names_the_callers_labels():
    X = pd.DataFrame({"a": np.arange(6.0), "b": np.arange(6.0) ** 2}, index=list("uvwxyz"))
    y = pd.Series([1.0, np.nan, 3.0, 4.0, 5.0, 7.0], index=list("uvwxyz"))
    est = FakeQELTA(max_depth=0, verboseCV=0)
    est.fit(X, y)
    assert est.n_root == 5


@pytest.mark.parametrize("columns, constant", [
    ({"a": [1.0, 2, 3, 4], "b": [5.0, 6, 7, 8], "c": [1.0, 1, 1, 1], "d": [0.0, 2, 1, 5], "e": [3.0, 1, 4, 1]},
     "[2]"),
    ({k: [float(v)] * 4 for v, k in enumerate("abcde")}, "[0 1 2 3 4]"),
    ({"a": [1.0, 2, 3, 4], "b": [np.nan] * 4}, "[1]"),
    ({"a": [1.0, 2, 3, 4], "c": ["k", "k", "k", "k"]}, "[1]"),
])
def test_constant_columns_are_refused(columns, constant):
    X = pd.DataFrame(columns)
    catvar = [1] if "c" in columns and len(columns) == 2 else None
    with pytest.raises(ValueError) as err:
        FakeQELTA(max_depth=0, verboseCV=0).fit(X, np.arange(4.0), catvar=catvar)
    assert str(err.value) == ("Constant columns detected at index(es) " + constant
                              + ". Please remove any constant column, as won't be predictive.")


@pytest.mark.parametrize("column", [
    [1.0, 1.0, np.nan, 1.0, 1.0, 1.0, 1.0],
    [np.nan, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0],
])
def test_missingness_alone_is_not_constant(column):
    X = pd.DataFrame({"a": np.arange(7.0), "b": column})
    FakeQELTA(max_depth=0, verboseCV=0).fit(X, np.arange(7.0) * 2)


def test_all_missing_column_refused_without_data_check():
    X = pd.DataFrame({"a": np.arange(6.0), "b": [np.nan] * 6})
    with pytest.raises(ValueError, match=r"Constant columns detected at index\(es\) \[1\]"):
        FakeQELTA(max_depth=0, verboseCV=0).fit(X, np.arange(6.0), check_data=False)


def test_constant_column_allowed_without_data_check():
    X = pd.DataFrame({"a": np.arange(6.0), "b": [2.0] * 6})
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, np.arange(6.0) * 2, check_data=False)
    assert est.p_root == 2


@pytest.mark.parametrize("dtype", [object, "str"])
def test_text_column_of_either_text_dtype_is_converted(dtype):
    X = pd.DataFrame({"t": pd.Series(["1", "2", "x", "4", "5", "7"], dtype=dtype), "u": np.arange(6.0) ** 2})
    est = FakeQELTA(max_depth=0, verboseCV=0).fit(X, np.arange(6.0))
    assert est.df_NAs.loc["t", "# missing"] == 1
    assert est.stat_vals[0] == 4.0
