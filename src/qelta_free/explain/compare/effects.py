"""Effects of the feature differences on the prediction difference.

One leaf: its coefficient times the difference of the two profiles. Two
leaves: the difference of the profiles' Shapley values over the batch
predictor, within the SHAP budget.
"""
from dataclasses import dataclass
from typing import Any

import numpy as np

from qelta_free.explain.common import full_coefficients, make_explainer, shap_row, without_noise


@dataclass
class ShapleyPair:
    explainer: Any
    shap_values_x1: Any
    shap_values_x2: Any

    @property
    def shap_vals_x1(self):
        return self.shap_values_x1.values[0]

    @property
    def shap_vals_x2(self):
        return self.shap_values_x2.values[0]


def shrink_factor(est, node):
    """The weight the leaf model keeps when the leaf is shrunk toward its mean."""
    try:
        if node.p_true > 0 and node.Fpval > est.psi:
            return 1.0 - float(node.Fpval)
    except TypeError:
        pass
    return 1.0


def same_leaf_effects(est, node, x1_noNAs, x2_noNAs):
    betas = full_coefficients(est, node)
    diff = np.asarray(x1_noNAs, dtype=np.float64) - np.asarray(x2_noNAs, dtype=np.float64)
    return without_noise(betas[1:] * diff * shrink_factor(est, node))


def shapley_pair(est, X_encoded, colnamesX, x1, x2):
    """Both profiles' Shapley values from one explainer, the first profile first."""
    explainer = make_explainer(est, X_encoded, colnamesX)
    return ShapleyPair(explainer, shap_row(explainer, x1, colnamesX), shap_row(explainer, x2, colnamesX))


def compute_shapley(ctx):
    ctx.shap = shapley_pair(ctx.est, ctx.X_encoded, ctx.colnamesX, ctx.x1_seen, ctx.x2_seen)
    ctx.shap_mode = True


def run(ctx):
    ctx.shap_mode = False
    ctx.same_leaf = ctx.leaf_x1 == ctx.leaf_x2
    if ctx.same_leaf:
        if ctx.mode == "detailed":
            ctx.say("\u2139\ufe0f The two profiles belong to the same leaf in the decision tree.")
        ctx.delta_feat_contributions = same_leaf_effects(ctx.est, ctx.node_x1, ctx.x1_encoded_noNAs,
                                                         ctx.x2_encoded_noNAs)
        return
    if ctx.mode == "detailed":
        ctx.say("\u2139\ufe0f The two profiles belong to different leaves in the decision tree.")
    if ctx.within_shap_budget:
        compute_shapley(ctx)
        ctx.delta_feat_contributions = without_noise(ctx.shap.shap_vals_x1 - ctx.shap.shap_vals_x2)
