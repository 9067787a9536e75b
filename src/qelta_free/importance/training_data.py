"""The fitted estimator's training rows as the importance reports read them."""
import numpy as np
import pandas as pd

from qelta_free.model import training_table


def correlation_kind(est):
    """('pearson' or 'kendall', its display word) by the depth of the fitted tree."""
    return ("pearson", "Pearson") if est.tree_depth == 0 else ("kendall", "Kendall")


def training_arrays(est):
    """(encoded training features, training targets) as float arrays."""
    # Only the encoded features: the copy of the original table that
    # _get_X_encoded also returns costs as much as a prediction.
    X_enc = np.asarray(training_table.encoded_training_features(est), dtype=np.float64)
    y_train = est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -2].to_numpy(dtype=np.float64)
    return X_enc, y_train


def data_train_of(X_enc, y_train, est):
    """The encoded training features followed by the target, named as in training."""
    return pd.DataFrame(np.column_stack([X_enc, y_train]), columns=list(est.colnamesX) + [est.nameY])
