import numpy as np
import pytest

from fit_fakes import FakeQELTA
from qelta_free.tree import fit_final
from qelta_free.tree.fit_time import BENCHMARKS, get_zanil_multiplier


@pytest.mark.parametrize("value, badge", [
    (0.95, "\U0001f3c6"), (1.0, "\U0001f3c6"), (0.949, "\u2b50"), (0.8, "\u2b50"), (0.67, "\U0001f44d"),
    (0.5, "\u2139\ufe0f"), (0.1, "\u26a0\ufe0f"), (0.0999, "\U0001f6a8"), (0.0, "\U0001f6a8"),
    (-0.01, "\U0001f6a8\u2757"), (np.nan, "\U0001f6a8\u2757"), (np.float64(0.96), "\U0001f3c6"),
])
def test_r2_badge(value, badge):
    assert FakeQELTA()._get_r2_emoji(value) == badge


def _fitted(modelR2, R2_CV_Avg=None, **attrs):
    est = FakeQELTA(**attrs.pop("params", {}))
    est.modelR2 = modelR2
    est.R2_CV_Avg = R2_CV_Avg
    est.n_root = 200
    for k, v in attrs.items():
        setattr(est, k, v)
    return est


def test_summary_without_cross_validation(capsys):
    fit_final.training_summary(_fitted(0.9), "3.2 seconds.")
    assert capsys.readouterr().out == (
        "\u2705 Training complete.\n"
        "Proportion of variance (R\u00b2) explained by the model: \u2b50 0.9 (in-sample).\n"
        "Total time elapsed: 3.2 seconds.\n\n")


def test_summary_silent_when_verbose_off(capsys):
    fit_final.training_summary(_fitted(0.9, params={"verboseCV": 0}), "1 second.")
    assert capsys.readouterr().out == ""


def _cv_est(modelR2, cv, scores, verbose=1, TS=False):
    return _fitted(modelR2, cv, params={"verboseCV": verbose, "CV": "standard", "TS": TS},
                   regCV_R2_results=np.asarray(scores), n_root_cv_avg=160, n_in_folds=np.array([40, 80, 120]))


def _scores_with_se(mean, se, k=4):
    # k values whose standard error of the mean is exactly `se`
    dev = se * np.sqrt(k) * np.sqrt((k - 1) / k)
    base = np.array([1.0, -1.0] * (k // 2))
    return mean + dev * base


def test_summary_with_cross_validation_and_overfitting(capsys):
    scores = np.array([[0.85 + 0.01 * np.sqrt(3), np.nan], [0.85 - 0.01 * np.sqrt(3), np.nan],
                       [0.85 + 0.01 * np.sqrt(3), np.nan], [0.85 - 0.01 * np.sqrt(3), np.nan]])
    fit_final.training_summary(_cv_est(0.91, 0.85, scores, verbose=2), "2 minutes.")
    lines = capsys.readouterr().out.splitlines()
    assert lines[:6] == [
        "\u2705 Training complete.",
        "Proportion of variance (R\u00b2) explained by the model:",
        "  - Final Model Fit (in-sample): \u2b50 0.91 (n = 200)",
        "  - CV Average (out-of-sample): \u2b50 0.85 (n = 160)",
        "  \u26a0\ufe0f Potential overfitting detected.",
        "Standard Error of the Mean CV R\u00b2 selected: " + str(np.std(scores[:, 0], ddof=1) / 2),
    ]
    assert lines[6] == "Selected CV R\u00b2 + max(2 * SE, 0.05) = " + str(0.85 + 0.05) + " < 0.91 = In-sample R\u00b2"
    assert lines[7:] == ["Total time elapsed: 2 minutes.", ""]


@pytest.mark.parametrize("modelR2, cv, se, warn", [
    (0.91, 0.85, 0.01, True),
    (0.91, 0.85, 0.03, False),
    (0.80, 0.20, np.nan, True),    # gap above 0.5
    (0.91, 0.85, np.nan, False),   # one score: only the gap test can fire
])
def test_overfitting_check(modelR2, cv, se, warn, capsys):
    scores = [cv] if np.isnan(se) else _scores_with_se(cv, se)
    fit_final.training_summary(_cv_est(modelR2, cv, scores), "1 second.")
    assert ("Potential overfitting detected." in capsys.readouterr().out) is warn


def test_time_series_line_shows_fold_sizes(capsys):
    fit_final.training_summary(_cv_est(0.5, 0.4, [0.4, 0.41], TS=True), "1 second.")
    out = capsys.readouterr().out
    assert "  - CV Weighted Average (out-of-sample): \u26a0\ufe0f 0.40 (n = [ 40  80 120])\n" in out


def test_progressive_scores_are_read_for_pro():
    est = _fitted(0.9, 0.5, params={"CV": "pro"}, ProCV_R2_Final_results_byFold=np.array([0.5, np.nan, 0.52]),
                  regCV_R2_results=np.array([[0.0, 0.1]]))
    np.testing.assert_array_equal(fit_final._cv_scores_of_choice(est), [0.5, 0.52])


# -- cost factor -------------------------------------------------------------
@pytest.mark.parametrize("n, p, expected", [
    (320, 10, 135.0), (5, 2, 292.0), (320, 7.5, 204.0),
    (100, 50, 654.2774), (60000, 10, -170.1164),
])
def test_zanil_multiplier(n, p, expected):
    C = get_zanil_multiplier(n, p, BENCHMARKS)
    assert isinstance(C, np.float64)
    assert C == pytest.approx(expected, abs=1e-3)


def test_zanil_multiplier_inside_and_outside_hull():
    inside = get_zanil_multiplier(1000, 3, BENCHMARKS)
    assert 31 <= inside <= 292
    outside = get_zanil_multiplier(1000, 2, BENCHMARKS)
    ols = 230.5499452 + 0.026540644 * 500 - 0.012358048 * 1000 + 11.45338616 * 2
    assert outside == pytest.approx(0.25 * 104 + 0.75 * ols)  # nearest point (1280, 5)


def test_progressive_fallback_reads_the_standard_table():
    est = _fitted(0.9, 0.5, params={"CV": "pro"}, regCV_R2_results=np.array([[0.4, np.nan], [0.6, 0.5]]))
    np.testing.assert_array_equal(fit_final._cv_scores_of_choice(est), [0.4, 0.6, 0.5])
