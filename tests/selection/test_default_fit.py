"""The default fit: depth chosen by cross-validation, then the final tree."""
import numpy as np
import pytest

from qelta_free import QELTARegressor
from selection_stub import piecewise_data


@pytest.fixture(scope="module")
def data():
    ds = piecewise_data(n=400, seed=11, depth=2, noise=0.3)
    return ds[:, :-1], ds[:, -1]


@pytest.mark.parametrize("cv", ["Pro", "standard"])
def test_default_fit_chooses_the_true_depth_and_is_consistent(data, cv, capsys):
    X, y = data
    est = QELTARegressor(CV=cv).fit(X, y)
    out = capsys.readouterr().out
    assert est.max_depth == 2 and est.tree_depth == 2
    assert est.R2_CV_Avg is not None and est.R2_CV_Avg > 0.9
    # every training row in exactly one leaf, and the stored fitted values are the predictions
    table = est.df_Leaf_X_train_original_Y_Yhat
    assert sorted(table["Node_ID"].unique()) == sorted(est.leafIDs)
    np.testing.assert_allclose(est.predict(X), table.iloc[:, -1].to_numpy(), rtol=1e-12, atol=1e-12)
    assert "Training complete" in out


def test_default_fit_with_missing_values_and_a_category():
    rng = np.random.default_rng(3)
    n = 300
    X = np.column_stack([rng.uniform(size=n), rng.normal(size=n), rng.integers(0, 3, size=n)]).astype(float)
    y = np.where(X[:, 0] > 0.5, 2 * X[:, 1], -X[:, 1]) + X[:, 2] + 0.1 * rng.normal(size=n)
    X[rng.random(n) < 0.1, 1] = np.nan
    est = QELTARegressor(verboseCV=0).fit(X, y, catvar=2)
    pred = est.predict(X)
    assert np.isfinite(pred).all()
    assert 1 - np.sum((y - pred) ** 2) / np.sum((y - y.mean()) ** 2) > 0.8
