"""Small classification sets for the classifier tests."""
import numpy as np


def make_classes(n=120, p=6, n_classes=2, seed=0, informative=2):
    """Standardised features; the first `informative` columns drive the label."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    B = np.zeros((p, n_classes))
    B[:informative] = rng.normal(scale=2.5, size=(informative, n_classes))
    logits = X @ B + 0.5 * rng.normal(size=(n, n_classes))
    y = np.argmax(logits, axis=1) if n_classes > 2 else (logits[:, 0] > logits[:, 1]).astype(int)
    return X, y
