"""Ranking of signed contributions by magnitude and the cut at the explained share."""
import math
from dataclasses import dataclass

import numpy as np


def rank_desc(values):
    """Positions by descending magnitude; among equal magnitudes the later position first."""
    return np.argsort(np.abs(np.asarray(values, dtype=np.float64)), kind="stable")[::-1]


def residual_label(num_left_out):
    return str(num_left_out) + " other factors"


@dataclass
class Cut:
    k: int
    shown: np.ndarray
    left_out: np.ndarray
    num_left_out: int
    prop_left_out: float
    residual_contrib_perc: float
    perc_explained: float
    others_sum: float
    others_sum_abs: float
    adverb: str
    names: list
    values: list

    @property
    def has_residual(self):
        return len(self.left_out) > 0


def contribution_cut(contribs, names, prop_explained, aim, cap, section1):
    """The factors shown one by one, and the residual of the rest.

    Section 1 (`section1` true) rounds the residual share up to an integer and
    produces the explained share and the residual magnitude; section 2 keeps
    the share unrounded and puts a blank after its adverbs.
    """
    contribs = np.asarray(contribs, dtype=np.float64).ravel()
    p = contribs.shape[0]
    order = rank_desc(contribs)
    mags = np.abs(contribs)[order]
    total = float(np.sum(mags))
    threshold = prop_explained * total
    cumsum, k = 0.0, 0
    for mag in mags:
        cumsum += mag
        k += 1
        if k == cap or cumsum >= threshold:
            if p - k == 1:
                cumsum += mags[k]
                k += 1
            break
    if k < p and not mags[k:].any():
        # Only zeros are left out: the shown factors carry the whole total,
        # whatever order the two sums happened to add in.
        cumsum = total
    prop_left_out = residual = others_sum = others_abs = 0.0
    if total > 0:
        prop_left_out = 1 - cumsum / total
        if prop_left_out < 1e-06:
            prop_left_out = 0.0
        elif section1:
            residual = int(math.ceil(prop_left_out * 100))
        else:
            residual = prop_left_out * 100
        perc_explained = float(math.floor(cumsum / total * 100))
    else:
        # Nothing to explain: every factor contributes nothing.
        perc_explained = 100.0
    shown = order[:k]
    left_out = np.setdiff1d(np.arange(p), shown).astype(np.int64)
    adverb = "entirely"
    out_names = [names[j] for j in shown]
    out_values = [float(contribs[j]) for j in shown]
    if len(left_out):
        rest = contribs[left_out]
        if (aim == "increase" and (rest < 0).any()) or (aim != "increase" and (rest > 0).any()):
            adverb = "mainly"
        if prop_left_out > 0:
            others_sum = float(np.sum(rest))
            others_abs = float(np.sum(np.abs(rest)))
        out_values.append(others_sum)
        if p - k > 1:
            out_names.append(residual_label(p - k))
    if not section1:
        adverb += " "
    return Cut(k=k, shown=shown, left_out=left_out, num_left_out=p - k, prop_left_out=prop_left_out,
               residual_contrib_perc=residual, perc_explained=perc_explained, others_sum=others_sum,
               others_sum_abs=others_abs, adverb=adverb, names=out_names, values=out_values)
