"""How alike the two profiles are as a whole, on the training ranges."""
import numbers
from dataclasses import dataclass
from typing import Optional

import numpy as np

from qelta_free.explain.compare.frame import TITLE_1, heading_lines
from qelta_free.explain.compare.similarity import angular_similarity, sim_final
from qelta_free.explain.common import is_categorical, target_name
from qelta_free.model.formatting import MISSING_TEXT, distinct_texts, is_missing


@dataclass(frozen=True)
class SimilarityRecord:
    cos_sim: float
    cos_sim_perc: float
    sim_final_perc: str
    label: str
    closest: Optional[tuple]   # (name, text x1, text x2), None with one feature
    furthest: Optional[tuple]


def value_text(est, v, j, rnd, **kw):
    if is_missing(v):
        return MISSING_TEXT
    if is_categorical(est, j):
        return "'" + str(v) + "'"
    if isinstance(v, (float, np.floating)):
        return est._smart_round_str(v, decimal_places=rnd, **kw)
    if isinstance(v, str):
        return "'" + v + "'"
    return str(v)


def measure(ctx):
    est, rnd = ctx.est, ctx.rnd
    X = ctx.X_encoded_noNAs
    mins, maxs = X.min(axis=0), X.max(axis=0)
    vmin, vmax = np.asarray(mins, dtype=np.float64), np.asarray(maxs, dtype=np.float64)
    denom = np.where(vmax == vmin, 1.0, vmax - vmin)
    values1_scaled = (np.asarray(ctx.x1_encoded_noNAs, dtype=np.float64) - vmin) / denom
    values2_scaled = (np.asarray(ctx.x2_encoded_noNAs, dtype=np.float64) - vmin) / denom
    cos_sim = angular_similarity(values1_scaled, values2_scaled)
    cos_sim_perc = min(cos_sim * 100, 99)
    sim_final_perc, label = sim_final(cos_sim_perc)
    sorted_sq_dist_ix = np.argsort((values1_scaled - values2_scaled) ** 2)
    closest = furthest = None
    if len(sorted_sq_dist_ix) >= 2:
        lo, hi = int(sorted_sq_dist_ix[0]), int(sorted_sq_dist_ix[-1])
        # Names enter sentences as text: a frame built from an array has integer labels.
        # Both lines set two given values side by side: two different values never read alike.
        closest, furthest = ((str(ctx.colnamesX[j]), *distinct_texts(
            [ctx.x1_array[j], ctx.x2_array[j]], lambda v, j=j, **kw: value_text(est, v, j, rnd, **kw)))
            for j in (lo, hi))
    return mins, maxs, SimilarityRecord(cos_sim, cos_sim_perc, sim_final_perc, label, closest, furthest)


def _whole(x):
    return "n/a" if isinstance(x, numbers.Real) and np.isnan(x) else str(round(float(x)))


def report_lines(rec, catvar, nameY):
    lines = heading_lines(TITLE_1)
    lines += ["We measure how close the feature patterns of the requested profiles are based on angular similarity.",
              "Meaning: 0% = opposite profiles, 50% = uncorrelated, 100% = identical."]
    if catvar is not None:
        lines.append("For categorical variables, similarity reflects how categories influence '" + str(nameY)
                     + "' rather than their literal meaning.")
    lines += ["", " - Similarity: " + rec.sim_final_perc]
    if rec.closest is not None:
        name, v1, v2 = rec.closest
        lines.append(" - Most similar in: " + name + " (" + v1 + " and " + v2 + ")")
        name, v1, v2 = rec.furthest
        lines.append(" - Most different in: " + name + " (" + v1 + " vs. " + v2 + ")")
    return lines


def summary_lines(rec):
    label = rec.label.lower()
    head = "\U0001f538 The requested profiles show " + label + " overall similarity (" + _whole(rec.cos_sim_perc)
    if rec.closest is not None:
        return ["", head + "%), being most similar in " + rec.closest[0] + " while most different in "
                + rec.furthest[0] + "."]
    return ["", head + "%)."]


def run(ctx):
    ctx.mins, ctx.maxs, rec = measure(ctx)
    if ctx.summary:
        ctx.sim_qualitative = rec.label.lower()
        lines = summary_lines(rec)
    else:
        ctx.sim_qualitative = rec.label
        lines = report_lines(rec, ctx.est.catvar, target_name(ctx.est))
    for line in lines:
        ctx.say(line)
    return rec
