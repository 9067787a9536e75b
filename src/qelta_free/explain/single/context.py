"""The per-call records of one explanation: the prepared row and what each section hands on.

Every section reads the prepared row and the records of the sections before
it, and returns its own record; nothing else passes between sections.
"""
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np

from qelta_free.explain import common


@dataclass
class Prepared:
    est: Any
    say: Callable[..., None]
    x_original: Any
    x_array: np.ndarray
    colnamesX: list
    p: int
    colnamesX_noInt: np.ndarray
    X_encoded: np.ndarray
    x_encoded: np.ndarray
    X_train_copy: Any
    NAs_present: bool
    fill: np.ndarray
    X_encoded_noNAs: np.ndarray
    x_encoded_noNAs: np.ndarray
    adjectives: list
    pred: float
    adjective_y_hat: str
    median_pred: float
    aim: str
    mode: str
    intro_sec1: str
    intro_sec2: str
    intro_sec3: str
    intro_sec4: str
    prop_explained: Any
    min_diff: Any
    filename: Optional[str]
    rnd: int
    within_budget: bool

    @property
    def summary(self):
        return self.mode == "summary"

    def fmt(self, value, **kw):
        return self.est._smart_round_str(value, decimal_places=self.rnd, **kw)

    def is_categorical(self, j):
        return common.is_categorical(self.est, j)

    def label(self, text):
        return self.est._color_shap(text, self.aim)

    def heading(self, text):
        self.say(text)
        self.say("-" * len(text))


@dataclass
class KeyFactors:
    skip_section1: bool
    shap_vals: Optional[np.ndarray] = None
    shap_values: Any = None
    explainer: Any = None
    top_names: list = field(default_factory=list)
    top_values: list = field(default_factory=list)
    top_adjectives: list = field(default_factory=list)
    top_positions: list = field(default_factory=list)


@dataclass
class Closest:
    curr_node: Any
    ref_leaf: Any
    Node_ID: np.ndarray
    X_encoded_scaled: np.ndarray
    x_encoded_scaled: np.ndarray
    pred_truncated: bool
    pred_UNtruncated: Optional[float]
    found: bool
    betas: np.ndarray


@dataclass
class PathFactors:
    curr_node: Any
    num_decoded_levels_to_report: Optional[int] = None
    ranked_names: list = field(default_factory=list)
    ranked_values: list = field(default_factory=list)
    ranked_positions: list = field(default_factory=list)
