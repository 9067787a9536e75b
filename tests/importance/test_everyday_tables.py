"""Importance on the tables users really have: frames in another column
order, numbers stored as objects, nullable and boolean columns, gaps."""
import numpy as np
import pandas as pd
import pytest

from importance_helpers import quiet
from qelta_free import FeatureImportance

NO_CHARTS = dict(plot=False, ALE_plot=None, rnd=12)


@pytest.mark.parametrize("kind", ["direct", "systemic", "model_class"])
def test_new_rows_in_another_column_order_are_read_by_name(fitted, kind):
    est, X, y = fitted
    in_order = quiet(est.importance, kind=kind, X=X, y=y, **NO_CHARTS)
    shuffled = quiet(est.importance, kind=kind, X=X[["f3", "f0", "f4", "f2", "f1"]], y=y, **NO_CHARTS)
    pd.testing.assert_frame_equal(shuffled, in_order)


def test_a_frame_of_other_names_is_still_read_by_position(fitted):
    est, X, y = fitted
    renamed = X.set_axis(["a", "b", "c", "d", "e"], axis=1)
    pd.testing.assert_frame_equal(quiet(est.importance, X=renamed, y=y, **NO_CHARTS),
                                  quiet(est.importance, X=X, y=y, **NO_CHARTS))


def test_a_gap_in_new_rows_stays_a_gap(fitted):
    est, X, y = fitted
    X_gap = X.copy()
    X_gap.iloc[::7, 2] = np.nan
    table = quiet(est.importance, X=X_gap, y=y, **NO_CHARTS)
    assert list(table.columns) == ["Importance"] and len(table) == 5


def _nullable_frame(X):
    out = X.copy()
    for name in out.columns:
        out[name] = out[name].astype("Float64" if pd.api.types.is_numeric_dtype(out[name]) else "string")
    return out


def test_new_rows_with_nullable_columns_read_pd_na_as_a_gap(fitted_na_cat):
    est, X, y = fitted_na_cat
    nullable = _nullable_frame(X)
    assert nullable.isna().to_numpy().any() and (nullable.dtypes != object).all()
    pd.testing.assert_frame_equal(quiet(est.importance, X=nullable, y=y, **NO_CHARTS),
                                  quiet(est.importance, X=X, y=y, **NO_CHARTS))


def _as_objects(X):
    return X.astype(object)


def _nullable(X):
    return X.astype("Float64")


def _with_flag(X):
    # A boolean column beside float ones: the frame's values come out as objects.
    out = X.copy()
    out["f4"] = out["f4"] > 0
    return out


def _flag_as_float(X):
    out = X.copy()
    out["f4"] = (out["f4"] > 0).astype(float)
    return out


@pytest.mark.parametrize("table, same_as", [
    (_as_objects, lambda X: X),
    (_nullable, lambda X: X),
    (_with_flag, _flag_as_float),
])
def test_numbers_stored_as_objects_score_as_numbers(fitted, table, same_as):
    est, X, _ = fitted
    got = FeatureImportance().fit(est._predict2, table(X), None)
    assert got.X_full_.dtype == np.float64
    want = FeatureImportance().fit(est._predict2, same_as(X), None)
    np.testing.assert_array_equal(got.direct_importance(), want.direct_importance())
    np.testing.assert_array_equal(got.colors_toPlot, want.colors_toPlot)


def test_a_nullable_gap_is_a_missing_value(fitted):
    est, X, _ = fitted
    nullable = X.astype("Float64")
    nullable.iloc[3, 1] = pd.NA
    plain = X.copy()
    plain.iloc[3, 1] = np.nan
    got = FeatureImportance().fit(est._predict2, nullable, None)
    assert np.isnan(got.X_full_[3, 1])
    np.testing.assert_array_equal(got.X_full_, FeatureImportance().fit(est._predict2, plain, None).X_full_)


def test_a_text_column_is_named_by_direct_importance_and_systemic_keeps_its_message():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": ["x", "y", "z", "w"]})
    fi = FeatureImportance().fit(lambda M: np.zeros(len(M)), X, None)
    with pytest.raises(ValueError, match="column 'b' is not numeric"):
        fi.direct_importance()
    with pytest.raises(ValueError, match="Because SVI relies on correlations"):
        fi.systemic_importance()
