"""Shared set-up of the leaf-model tests (a module of its own name, so that
test areas with their own conftest never shadow it)."""
import importlib.util
import math
from pathlib import Path

from qelta_free import QELTARegressor

_spec = importlib.util.spec_from_file_location("leaf_ref", Path(__file__).parents[1] / "oracles" / "leaf_ref.py")
leaf_ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(leaf_ref)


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
