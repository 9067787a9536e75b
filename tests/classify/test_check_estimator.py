"""scikit-learn's estimator checks on AdaLogitCV, with the failures it is meant to have."""
import warnings

from sklearn.utils.estimator_checks import check_estimator

from qelta_free import AdaLogitCV

# Each failure follows from a deliberate behaviour of the classifier.
EXPECTED_FAILURES = {
    "check_non_transformer_estimators_n_iter":
        "the classifier has exactly its eleven fitted attributes; the iteration counts "
        "stay on stage1_ and model_ (n_iter_) instead of an n_iter_ of its own",
}


def test_check_estimator_fails_only_where_expected():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(AdaLogitCV(), on_fail=None, on_skip=None)
    failed = {r["check_name"] for r in results if r["status"] == "failed"}
    assert failed == set(EXPECTED_FAILURES)
    assert sum(r["status"] == "passed" for r in results) > 40
