"""AdaLogitCV against scikit-learn's cross-validated elastic net and plain logistic regression.

Held-out log loss and accuracy, non-zero coefficients and fit time on
breast-cancer (binary), wine (three classes) and a synthetic binary set
where 5 of 200 features matter. Features are standardised on the training
part; every figure is the mean over three stratified 70/30 splits.

Run: OMP_NUM_THREADS=2 .venv/bin/python bench/classifier.py
"""
import time
import warnings

import numpy as np
from sklearn.datasets import load_breast_cancer, load_wine, make_classification
from sklearn.linear_model import LogisticRegression, LogisticRegressionCV
from sklearn.metrics import accuracy_score, log_loss
from sklearn.model_selection import StratifiedShuffleSplit
from sklearn.preprocessing import StandardScaler

from qelta_free import AdaLogitCV

MODELS = {
    "AdaLogitCV()": lambda: AdaLogitCV(),
    "AdaLogitCV(fast)": lambda: AdaLogitCV(fast=True),
    "LogRegCV enet saga": lambda: LogisticRegressionCV(
        l1_ratios=(0.5,), Cs=10, cv=5, solver="saga", scoring="neg_log_loss", max_iter=200,
        random_state=0),
    "LogisticRegression": lambda: LogisticRegression(),
}


def datasets():
    yield "breast-cancer", *load_breast_cancer(return_X_y=True)
    yield "wine", *load_wine(return_X_y=True)
    X, y = make_classification(n_samples=400, n_features=200, n_informative=5, n_redundant=0,
                               n_repeated=0, class_sep=1.0, flip_y=0.02, shuffle=False,
                               random_state=0)
    yield "synthetic 5/200", X, y


def run(make, X_train, y_train, X_test, y_test):
    model = make()
    t0 = time.perf_counter()
    model.fit(X_train, y_train)
    seconds = time.perf_counter() - t0
    proba = model.predict_proba(X_test)
    return (seconds, log_loss(y_test, proba, labels=model.classes_),
            accuracy_score(y_test, model.predict(X_test)), np.count_nonzero(model.coef_))


def main():
    warnings.simplefilter("ignore")
    head = f"{'data':<16} {'model':<19} {'fit s':>7} {'vs LR':>7} {'log loss':>9} {'accuracy':>9} {'non-zero':>9}"
    print(head)
    print("-" * len(head))
    for name, X, y in datasets():
        splits = StratifiedShuffleSplit(n_splits=3, test_size=0.3, random_state=0).split(X, y)
        figures = {label: [] for label in MODELS}
        for train, test in splits:
            scaler = StandardScaler().fit(X[train])
            X_train, X_test = scaler.transform(X[train]), scaler.transform(X[test])
            for label, make in MODELS.items():
                figures[label].append(run(make, X_train, y[train], X_test, y[test]))
        base = np.mean([f[0] for f in figures["LogisticRegression"]])
        for label, rows in figures.items():
            seconds, loss, acc, nnz = np.mean(rows, axis=0)
            print(f"{name:<16} {label:<19} {seconds:>7.3f} {seconds / base:>7.0f} {loss:>9.4f} "
                  f"{acc:>9.4f} {nnz:>9.1f}")
        print()


if __name__ == "__main__":
    main()
