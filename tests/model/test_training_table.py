import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor, TargetEncoderWrapper


def fitted_table(catvar):
    df = pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0], "c": ["u", "v", "u", "v"]})
    y = pd.Series([1.0, 2.0, 3.0, 5.0], name="target")
    est = QELTARegressor()
    est.catvar = catvar
    if catvar is not None:
        est.fitted_encoder = TargetEncoderWrapper(["c"]).fit(df, y)
    else:
        df = df.assign(c=[0.0, 1.0, 0.0, 1.0])
    est.df_Leaf_X_train_original_Y_Yhat = pd.concat(
        [pd.DataFrame({"Node_ID": [2, 3, 2, 3]}), df, y, (y + 0.1).rename("target_hat")], axis=1
    )
    return est, df


def test_shapes_of_the_result():
    est, df = fitted_table(None)
    assert len(est._get_X_encoded()) == 2
    assert len(est._get_X_encoded(x2_original=df.iloc[[0]])) == 2
    assert len(est._get_X_encoded(df.iloc[[0]])) == 3
    assert len(est._get_X_encoded(df.iloc[[0]], df.iloc[[1]])) == 4


def test_without_categorical_columns():
    est, df = fitted_table(None)
    X_encoded, x, X_copy = est._get_X_encoded(df.to_numpy()[:2])
    assert isinstance(X_encoded, np.ndarray) and X_encoded.shape == (4, 2)
    arr = df.to_numpy()
    assert est._get_X_encoded(arr)[1] is arr
    assert est._get_X_encoded(df.iloc[[0]])[1].shape == (1, 2)
    X_copy.iloc[0, 0] = 99.0
    assert est.df_Leaf_X_train_original_Y_Yhat.iloc[0, 1] == 1.0


def test_with_categorical_columns():
    est, df = fitted_table([1])
    X_encoded, x, x2, X_copy = est._get_X_encoded(df.iloc[[2]], df.to_numpy()[1])
    assert isinstance(X_encoded, pd.DataFrame) and np.isnan(X_encoded.iloc[1, 0])
    assert isinstance(x, pd.DataFrame) and list(x.index) == [2]
    assert x2.shape == (2,)
    assert X_copy.equals(df)


def test_before_fit():
    with pytest.raises(AttributeError, match="df_Leaf_X_train_original_Y_Yhat"):
        QELTARegressor()._get_X_encoded()
