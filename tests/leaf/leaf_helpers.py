"""Shared set-up of the leaf-model tests (a module of its own name, so that
test areas with their own conftest never shadow it)."""
import math

from qelta_free import QELTARegressor

from oracles import leaf_ref


def make_est(**kw):
    """An estimator carrying the fitted state the leaf routines read."""
    state = dict(y_LB=-math.inf, y_UB=math.inf, YLB_root0=-math.inf, YUB_root0=math.inf)
    params = {k: v for k, v in kw.items() if k not in state and k != "notStationary"}
    est = QELTARegressor(**params)
    for k, v in state.items():
        setattr(est, k, kw.get(k, v))
    if "notStationary" in kw:
        est.notStationary = kw["notStationary"]
    return est
