"""The average that compare's waterfalls start from (E[f(X)]) is the mean training prediction on
tables up to 1,000 rows, and each profile's Shapley values sum to its prediction minus it."""
import numpy as np
import pytest

from compare_helpers import report
from qelta_free.explain.compare import extras


def _rows_in_two_leaves(est):
    leaves = est.df_Leaf_X_train_original_Y_Yhat.iloc[:, 0].to_numpy()
    return 0, int(np.flatnonzero(leaves != leaves[0])[0])


@pytest.mark.parametrize("fixture", ["numeric_fit", "mixed_fit"])
def test_waterfalls_start_from_the_mean_training_prediction(request, charts, monkeypatch, fixture):
    est, X, _ = request.getfixturevalue(fixture)
    drawn = []
    monkeypatch.setattr(extras, "save_waterfall", lambda explanation, path: drawn.append(explanation))
    i, j = _rows_in_two_leaves(est)
    report(est, X.iloc[i], X.iloc[j], mode="detailed")
    mean = float(est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -1].mean())
    assert len(drawn) == 2
    for explanation, row in zip(drawn, (i, j)):
        pred = float(est.predict(X.iloc[[row]])[0])
        assert float(explanation.base_values) == pytest.approx(mean, abs=1e-9)
        assert float(np.sum(explanation.values)) == pytest.approx(pred - mean, abs=1e-9)
