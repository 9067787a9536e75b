"""The estimator's own batch predictor runs the perturbed predictions in the core:
the same numbers as the generic numpy path, whatever the thread count."""
import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from qelta_free import FeatureImportance, QELTARegressor
from qelta_free.importance import perturb


def _tables(est):
    X = np.asarray(est._get_X_encoded()[0], dtype=np.float64)
    return pd.DataFrame(X, columns=list(est.colnamesX))


def _run(predict_fn, X_df, perm, kind, threads):
    with threadpool_limits(limits=threads, user_api="openmp"):
        fi = FeatureImportance().fit(predict_fn, X_df, None, perm_optimal=perm)
        if kind == "direct":
            s = fi.direct_importance()
        elif kind == "systemic":
            s = fi.systemic_importance(tau=0.2)
        else:
            s = fi.systemic_importance(corr_quantile=0.5)
    return s, fi.local_importance_matrix, fi.colors_toPlot


def test_own_predictor_is_recognised(fitted):
    est = fitted[0]
    assert perturb.own_predictor(est._predict2) is est
    assert perturb.own_predictor(lambda M: est._predict2(M)) is None

    class Custom(QELTARegressor):
        def _predict2(self, X, truncation=True):
            return super()._predict2(X, truncation) + 1.0

    other = Custom()
    other.__dict__.update(est.__dict__)
    assert perturb.own_predictor(other._predict2) is None


@pytest.mark.parametrize("perm", [True, False])
@pytest.mark.parametrize("kind", ["direct", "systemic", "systemic_derived"])
@pytest.mark.parametrize("model", ["fitted", "fitted_na_cat", "fitted_global_clip"])
def test_core_equals_generic_path_and_thread_counts(request, model, kind, perm):
    est = request.getfixturevalue(model)[0]
    X_df = _tables(est)
    ref = _run(lambda M: est._predict2(M), X_df, perm, kind, 1)
    for threads in (1, 3):
        got = _run(est._predict2, X_df, perm, kind, threads)
        for a, b in zip(got, ref):
            np.testing.assert_array_equal(a, b)


def test_core_result_is_not_trivial(fitted_na_cat):
    est = fitted_na_cat[0]
    s, local, colors = _run(est._predict2, _tables(est), True, "systemic", 2)
    assert s.sum() == pytest.approx(1) and (s > 0).sum() >= 3
    # A row whose permuted value is missing before or after gets no direction.
    assert np.isnan(local).any(axis=0).sum() <= 5
