"""The values one call of ``compare`` hands from one section to the next.

Built afresh by every call and dropped when it returns; a section keeps its
working values local and writes here only what a later section reads. A value
that exists only under a condition stays ``None`` otherwise, and every reader
tests the condition (the truncation flags, ``same_leaf``, ``shap_mode``).
"""
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np

from qelta_free.explain.common import within_shap_budget


@dataclass
class CompareContext:
    est: Any
    mode: str
    prop_explained: float
    filename: Optional[str]
    rnd: int
    out: Callable[[str], None] = print

    # preparation
    colnamesX: list = field(default_factory=list)
    colnamesX_array: np.ndarray = None
    p: int = 0
    x1_array: np.ndarray = None
    x2_array: np.ndarray = None
    # the raw rows the tree routes and predicts, gaps kept as predict keeps them
    x1_model: np.ndarray = None
    x2_model: np.ndarray = None
    X_encoded: np.ndarray = None
    x1_encoded: np.ndarray = None
    x2_encoded: np.ndarray = None
    X_train_copy: Any = None
    X_encoded_noNAs: np.ndarray = None
    x1_encoded_noNAs: np.ndarray = None
    x2_encoded_noNAs: np.ndarray = None
    x1_encoded_scaled: np.ndarray = None
    x2_encoded_scaled: np.ndarray = None
    # the encoded rows the Shapley explainer and the path walk see
    x1_seen: np.ndarray = None
    x2_seen: np.ndarray = None

    # similarity
    mins: np.ndarray = None
    maxs: np.ndarray = None
    sim_qualitative: str = None

    # leaves and predictions
    node_x1: Any = None
    node_x2: Any = None
    leaf_x1: Any = None
    leaf_x2: Any = None
    pred_x1: float = None
    pred_x2: float = None
    pred_delta: float = None
    pred_x1_truncated: bool = False
    pred_x2_truncated: bool = False
    pred_x1_UNtruncated: Optional[float] = None
    pred_x2_UNtruncated: Optional[float] = None
    pred_delta_UNtruncated_float: Optional[float] = None
    pred_delta_UNtruncated: Optional[str] = None

    # effects
    same_leaf: bool = False
    shap_mode: bool = False
    delta_feat_contributions: Optional[np.ndarray] = None
    shap: Any = None  # ShapleyPair when the Shapley values of both profiles exist

    # table, for the narrative and the extras
    table: Any = None  # TableRecord when the table ran

    # narrative, for the conclusion: the difference the sentence followed
    concl_pred_x1: float = None
    concl_pred_x2: float = None
    concl_pred_delta: float = None

    def say(self, text="", end="\n"):
        self.out(text, end=end)

    @property
    def summary(self):
        return self.mode == "summary"

    @property
    def within_shap_budget(self):
        return within_shap_budget(self.p)
