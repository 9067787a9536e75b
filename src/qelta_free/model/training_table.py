"""The training features in encoded and original form, and query rows encoded alike."""
import numpy as np


def _encode_query(est, x):
    if est.catvar is not None:
        return est.fitted_encoder.transform(x)
    return x if isinstance(x, np.ndarray) else x.to_numpy()


def encoded_training_features(est):
    """The training features as the model reads them (categories encoded)."""
    return _encoded(est, est.df_Leaf_X_train_original_Y_Yhat.iloc[:, 1:-2])


def _encoded(est, X_train_view):
    if est.catvar is not None:
        return est.fitted_encoder.transform(X_train_view)
    return X_train_view.to_numpy()


def get_X_encoded(est, x_original=None, x2_original=None):
    X_train_view = est.df_Leaf_X_train_original_Y_Yhat.iloc[:, 1:-2]
    X_encoded = _encoded(est, X_train_view)
    X_train_copy = X_train_view.copy()
    if x_original is None:
        return X_encoded, X_train_copy
    x = _encode_query(est, x_original)
    if x2_original is None:
        return X_encoded, x, X_train_copy
    return X_encoded, x, _encode_query(est, x2_original), X_train_copy
