import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor
from qelta_free.explain.compare.prepare import prepare

from compare_helpers import X1, X2, context, report


def prepared(est, x1, x2):
    ctx, out = context(est, x1_array=x1, x2_array=x2)
    prepare(ctx)
    assert out.text == ""
    return ctx


@pytest.mark.parametrize("mode, title", [
    ("Report", "\U0001f5c2 QELTA\u2122 Profile Comparison Report"),
    ("DETAILED", "\U0001f5c2 QELTA\u2122 In-Depth Profile Comparison Report"),
    ("summary", "\U0001f4cb QELTA\u2122 Profile Comparison Executive Summary"),
])
def test_titles(make_hand, charts, mode, title):
    lines = report(make_hand(), X1, X2, mode=mode)
    assert lines[:3] == ["", title, "=" * len(title)]
    assert len(lines[2]) == {"Report": 34, "DETAILED": 43, "summary": 45}[mode]


@pytest.mark.parametrize("x1, x2, mode, error, message", [
    (X1, X2, "brief", ValueError, "mode must be one of {'summary', 'report', 'detailed'}."),
    (X1, X1.copy(), "report", ValueError, "The two profiles supplied are identical."),
    (X1[:3], X2, "report", ValueError, "p_root"),
    (X1, np.append(X2, 1.0), "report", ValueError, "p_root"),
    (np.array([0.2, np.inf, 0.3, 0.5]), X2, "report", ValueError, "infinite value for feature 'b'"),
    (X1, X2, 3, AttributeError, "lower"),
])
def test_bad_input_prints_nothing(make_hand, charts, capsys, x1, x2, mode, error, message):
    est = make_hand()
    with pytest.raises(error, match=None) as info:
        est.compare(x1, x2, mode=mode)
    assert message in str(info.value)
    assert capsys.readouterr().out == ""
    assert charts.calls == []


def test_unfitted_model_fails_before_printing(capsys):
    with pytest.raises(AttributeError, match="not fitted"):
        QELTARegressor().compare([1, 2], [3, 4])
    assert capsys.readouterr().out == ""


def test_a_gap_against_its_fill_value_draws_no_chart(make_hand, charts):
    # d is missing in one profile and at its fill value (the training median) in the other.
    x1 = np.array([0.2, 0.8, 0.3, np.nan])
    lines = report(make_hand(), x1, np.array([0.2, 0.8, 0.3, 0.45]))
    assert "Takeaway: The two profiles differ meaningfully in d (missing vs. 0.45)." in lines
    # Every filled difference is zero: no chart shares out 0/0.
    assert "No chart is drawn: the two profiles coincide in every feature the model sees." in lines
    assert charts.named("_plot_profile_comparison") == []


@pytest.mark.parametrize("shape", ["list", "tuple", "frame", "series", "row", "array"])
def test_profile_forms_agree(make_hand, shape):
    est = make_hand()
    given = {"list": list(X1), "tuple": tuple(X1), "frame": pd.DataFrame([X1], columns=list("abcd")),
             "series": pd.Series(X1, index=list("abcd")), "row": X1.reshape(1, -1), "array": X1}[shape]
    ctx = prepared(est, given, X2)
    np.testing.assert_array_equal(ctx.x1_array, X1)


def test_frame_read_by_training_names_else_by_position(make_hand):
    # The training names in another order are read by name, as predict reads them.
    frame = pd.DataFrame([X1], columns=["a", "b", "c", "d"]).iloc[:, ::-1]
    ctx = prepared(make_hand(), frame, X2)
    np.testing.assert_array_equal(ctx.x1_array, X1)
    # Other names: by position.
    frame = pd.DataFrame([X1], columns=["w", "x", "y", "z"])
    ctx = prepared(make_hand(), frame, X2)
    np.testing.assert_array_equal(ctx.x1_array, X1)


def test_missing_value_filled_without_training_missing_values(make_hand):
    est = make_hand()
    x = np.array([0.2, np.nan, 0.3, 0.5])
    ctx = prepared(est, x, X2)
    train_b = est.df_Leaf_X_train_original_Y_Yhat["b"].to_numpy()
    assert ctx.x1_encoded_noNAs[1] == np.median(train_b)
    assert not np.isnan(ctx.x1_encoded_scaled).any()
    assert np.isnan(ctx.x1_array[1])          # shown as given
    assert np.isnan(ctx.x1_model[1])          # routed and predicted as predict reads it


def test_missing_value_kept_for_the_model_trained_with_missing_values(mixed_fit):
    est, X, _ = mixed_fit
    x1 = X.iloc[0].to_numpy(dtype=object).copy()
    x1[3] = np.nan
    ctx = prepared(est, x1, X.iloc[1].to_numpy(dtype=object))
    assert np.isnan(float(ctx.x1_encoded[3]))
    assert ctx.x1_encoded_noNAs[3] == pytest.approx(est.stat_vals[3])
    assert np.isnan(float(ctx.x1_model[3]))


def test_whole_numbers_with_categories(mixed_fit):
    est, X, _ = mixed_fit
    x1 = np.array([3.0, 2.5, np.nan, 1.0, -2.0, "u"], dtype=object)
    ctx = prepared(est, x1, X.iloc[1].to_numpy(dtype=object))
    assert ctx.x1_array.dtype == object
    assert [type(v) for v in ctx.x1_array[:2]] == [int, float]
    assert ctx.x1_array[0] == 3 and np.isnan(ctx.x1_array[2]) and ctx.x1_array[5] == "u"


def test_no_whole_numbers_without_categories(make_hand):
    ctx = prepared(make_hand(), np.array([3.0, 0.8, 0.3, 0.5]), X2)
    assert ctx.x1_array.dtype == np.float64


def test_scaling_none_keeps_filled_profiles(make_hand):
    ctx = prepared(make_hand(), X1, X2)
    np.testing.assert_array_equal(ctx.x1_encoded_scaled, ctx.x1_encoded_noNAs)


@pytest.mark.parametrize("given", [
    [0, 1, 2, 3],
    np.array([[0, 1, 2, 3]]),
    pd.DataFrame([[0, 1, 2, 3]], columns=list("abcd")),
])
def test_integer_profiles_keep_their_type_without_categories(make_hand, charts, given):
    ctx = prepared(make_hand(), given, [1, 1, 1, 1])
    assert ctx.x1_array.dtype.kind == "i" and ctx.x2_array.dtype.kind == "i"
    # One profile of floats: both shown as floats, so 1 and 1.0 never read as different values.
    assert prepared(make_hand(), given, [1.0, 1, 1, 1]).x1_array.dtype == np.float64
    np.testing.assert_array_equal(ctx.x1_encoded_noNAs, [0.0, 1.0, 2.0, 3.0])
    lines = report(make_hand(), [0, 1, 2, 3], [0, 1, 2, 1])
    # Integers show as given; floats go through the report's number format.
    assert " - Most similar in: a (0 and 0)" in lines
    assert " - Most different in: d (3 vs. 1)" in lines
