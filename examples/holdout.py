"""What both examples share: a seeded held-out split, the default fit and the held-out scores."""
import numpy as np

from qelta_free import QELTARegressor


def split(X, y, share, seed):
    """(X_train, y_train, X_test, y_test): a random `share` of the rows held out."""
    order = np.random.default_rng(seed).permutation(len(X))
    n_test = int(round(share * len(X)))
    test, train = order[:n_test], order[n_test:]
    return X.iloc[train], y.iloc[train], X.iloc[test], y.iloc[test]


def fit_default(X_train, y_train, categorical):
    # Default settings: the depth is chosen by progressive cross-validation,
    # and every leaf holds its own sparse linear model.
    catvar = [X_train.columns.get_loc(c) for c in categorical]
    return QELTARegressor().fit(X_train, y_train, catvar=catvar)


def scores(y_test, y_hat):
    """R² and RMSE over the held-out rows whose target is known, with the mask of those rows."""
    known = y_test.notna().to_numpy()
    actual = y_test.to_numpy()[known]
    resid = actual - np.asarray(y_hat, dtype=float)[known]
    r2 = 1 - np.sum(resid ** 2) / np.sum((actual - actual.mean()) ** 2)
    return r2, np.sqrt(np.mean(resid ** 2)), known
