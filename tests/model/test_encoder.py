import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import TargetEncoder

from qelta_free import TargetEncoderWrapper


@pytest.fixture
def frame():
    rng = np.random.default_rng(1)
    n = 60
    df = pd.DataFrame(
        {
            "x": rng.normal(size=n),
            "colour": rng.choice(["b", "c", "a"], size=n),
            "grade": rng.integers(1, 4, size=n),  # integer categories among float columns
        }
    )
    y = pd.Series(df["grade"] * 2.0 + (df["colour"] == "a") + rng.normal(scale=0.1, size=n), name="y")
    return df, y


def fitted(df, y):
    return TargetEncoderWrapper(["colour", "grade"]).fit(df, y)


def test_encodings_equal_scikit_learn_fitted_on_all_rows(frame):
    df, y = frame
    enc = fitted(df, y)
    ref = TargetEncoder(target_type="continuous", smooth="auto", cv=5, random_state=123)
    ref.fit(df[["colour"]].astype(str), y)
    table = enc.encoding_tables["colour"]
    assert list(table.columns) == ["Original Value", "Encoded Value"]
    assert table["Original Value"].tolist() == ["a", "b", "c"]
    np.testing.assert_allclose(table["Encoded Value"], ref.encodings_[0])
    assert enc.cat_col_indices == {"colour": 1, "grade": 2}


def test_training_rows_get_the_listed_encoding(frame):
    df, y = frame
    enc = fitted(df, y)
    out = enc.transform(df)
    for col, k in (("colour", 1), ("grade", 2)):
        lookup = dict(zip(enc.encoding_tables[col]["Original Value"], enc.encoding_tables[col]["Encoded Value"]))
        texts = df[col].astype(str)
        np.testing.assert_allclose(out.iloc[:, k], texts.map(lookup).to_numpy())
    np.testing.assert_array_equal(out["x"], df["x"])


def test_integer_categories_match_whatever_the_working_dtype(frame):
    """An int category is the text 3 in fit, while transform sees 3.0 in a float array."""
    df, y = frame
    numeric = df[["x", "grade"]]
    enc = TargetEncoderWrapper(["grade"]).fit(numeric, y)
    table = enc.encoding_tables["grade"]
    assert table["Original Value"].tolist() == ["1", "2", "3"]
    lookup = dict(zip(table["Original Value"], table["Encoded Value"]))
    expected = numeric["grade"].astype(str).map(lookup).to_numpy()
    assert numeric.to_numpy().dtype == np.float64
    np.testing.assert_allclose(enc.transform(numeric.to_numpy())[:, 1], expected)
    np.testing.assert_allclose(enc.transform(numeric)["grade"], expected)


def test_missing_category_is_its_own_category():
    df = pd.DataFrame({"c": ["a", None, "b", np.nan, "a", "b"] * 5})
    y = pd.Series(np.arange(30, dtype=float))
    enc = TargetEncoderWrapper(["c"]).fit(df, y)
    assert "NaN" in enc.encoding_tables["c"]["Original Value"].tolist()
    out = enc.transform(np.array([[None], [np.nan], ["a"]], dtype=object))
    assert out[0, 0] == out[1, 0] != out[2, 0]


@pytest.mark.parametrize(
    "make, check",
    [
        (lambda df: df.iloc[[3]], lambda out, x: isinstance(out, pd.DataFrame) and out.shape == (1, 3)),
        (lambda df: df.to_numpy()[3], lambda out, x: isinstance(out, np.ndarray) and out.shape == (3,)),
        (lambda df: df.iloc[3], lambda out, x: type(out) is np.ndarray and out.shape == (3,)),
        (lambda df: df.to_numpy()[:4], lambda out, x: out.shape == (4, 3) and out.dtype == np.float64),
    ],
)
def test_transform_returns_the_kind_it_received_and_leaves_input_alone(frame, make, check):
    df, y = frame
    enc = fitted(df, y)
    x = make(df)
    before = x.copy()
    out = enc.transform(x)
    assert check(out, x)
    if isinstance(x, (pd.DataFrame, pd.Series)):
        assert x.equals(before)
    else:
        np.testing.assert_array_equal(x, before)


def test_frame_with_other_labels_is_encoded_by_position(frame):
    df, y = frame
    enc = fitted(df, y)
    renamed = df.set_axis(["p", "q", "r"], axis=1)
    out = enc.transform(renamed)
    assert list(out.columns) == ["p", "q", "r"]
    np.testing.assert_allclose(out.to_numpy(), enc.transform(df).to_numpy())


def test_unseen_category_gets_the_overall_mean(frame):
    df, y = frame
    enc = fitted(df, y)
    row = np.array([0.5, "zzz", 99], dtype=object)
    out = enc.transform(row)
    assert out[1] == pytest.approx(enc.encoders["colour"].target_mean_)
    assert out[2] == pytest.approx(enc.encoders["grade"].target_mean_)


def test_no_categorical_columns_only_converts(frame):
    df, _ = frame
    enc = TargetEncoderWrapper([]).fit(df, None)
    out = enc.transform(df[["x", "grade"]])
    assert (out.dtypes == np.float64).all()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda enc, df: enc.transform([[1, 2, 3]]), AttributeError),
        (lambda enc, df: TargetEncoderWrapper(["nope"]).fit(df, df["x"]), KeyError),
        (lambda enc, df: TargetEncoderWrapper(["colour"]).transform(df), KeyError),
    ],
)
def test_failures(frame, call, error):
    df, y = frame
    with pytest.raises(error):
        call(fitted(df, y), df)
