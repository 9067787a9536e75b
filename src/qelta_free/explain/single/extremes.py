"""Section 4: the requested row beside the training profiles of lowest and highest prediction."""
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import pandas as pd

from qelta_free.explain import common
from qelta_free.explain.single.cut import rank_desc, residual_label
from qelta_free.explain.single.labels import join_and_comma, truncation_note
from qelta_free.model.formatting import distinct_texts

HEADING = "\U0001f539 Where this Profile Stands"
CAP = 9


def node_by_id(root, node_id):
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        if node.node_id == node_id:
            return node
        stack.extend((node.left, node.right))
    return None


@dataclass
class Side:
    word: str
    pred: float
    row: int
    raw: np.ndarray
    truncated: bool
    untruncated: Optional[float] = None
    delta: float = 0.0
    delta_un: Optional[float] = None
    present: bool = False
    effects: Any = None
    labels: Any = None
    floats: Any = None
    values: Any = None
    delta_compact: str = ""


def _pick_row(ctx, closest, all_ix):
    if len(all_ix) == 1:
        return int(all_ix[0])
    dists = np.nansum((closest.X_encoded_scaled[all_ix] - closest.x_encoded_scaled) ** 2, axis=1)
    return int(all_ix[int(np.argmin(dists))])


def _marked(ctx, delta):
    s = ctx.fmt(delta)
    up, down = ("\U0001f7e2", "\U0001f534") if ctx.aim == "increase" else ("\U0001f534", "\U0001f7e2")
    if delta > 0:
        return "+" + s + " " + up
    if delta < 0:
        return s + " " + down
    return s + " \U0001f7e1"


def run(ctx, closest, key_factors, path):
    est, say = ctx.est, ctx.say
    if not ctx.summary:
        ctx.heading(HEADING)
        say("This table compares your profile to others with the lowest and highest predictions.")
        say("It shows which factors may drive extreme outcomes. Note: \u2206Prediction = Requested - (Low or High).")
    y_pred = est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -1].to_numpy(dtype=np.float64)
    raw = ctx.X_train_copy.to_numpy(dtype=object)
    sides = {}
    for key, value, subject in (("min", y_pred.min(), "The lowest prediction"),
                                ("max", y_pred.max(), "The highest prediction")):
        row = _pick_row(ctx, closest, np.flatnonzero(y_pred == value))
        # The bounds a profile's prediction may sit on are those of its own leaf.
        leaf = node_by_id(est.root, closest.Node_ID[row]) or closest.curr_node
        truncated = truncation_note(ctx, subject, float(value), leaf)
        side = Side(word="lowest" if key == "min" else "highest", pred=float(value), row=row, raw=raw[row],
                    truncated=truncated)
        if truncated:
            side.untruncated = float(np.ravel(est.predict(raw[row], truncation=False))[0])
        if closest.pred_truncated or truncated:
            a = closest.pred_UNtruncated if closest.pred_truncated else ctx.pred
            b = side.untruncated if truncated else side.pred
            side.delta_un = a - b
        side.delta = ctx.pred - side.pred
        sides[key] = side
    for key in ("max", "min"):
        _effects(ctx, closest, key_factors, sides[key])
    _table_and_sentence(ctx, closest, path, sides)


def _effects(ctx, closest, key_factors, side):
    if closest.Node_ID[side.row] == closest.ref_leaf:
        side.effects = common.without_noise(
            (closest.betas[1:] * (ctx.x_encoded_noNAs - ctx.X_encoded_noNAs[side.row])).ravel())
    elif ctx.within_budget and key_factors.explainer is not None:
        other = common.shap_row(key_factors.explainer, ctx.X_encoded[side.row], ctx.colnamesX_noInt)
        side.effects = common.without_noise(key_factors.shap_vals - np.asarray(other.values[0], dtype=np.float64))
    else:
        if not ctx.summary:
            ctx.say("")
            ctx.say("\u26a0\ufe0f Profile with " + side.word + " prediction falls in a different leaf, and the number "
                    "of features exceeds 250, more than what SHAP explainer can handle.")
        return
    side.present = True
    side.values = ["missing" if pd.isna(v) else ctx.fmt(v) for v in side.raw]
    side.floats = [ctx.fmt(float(v), use_compact=False) for v in side.effects]
    side.labels = [ctx.label(ctx.fmt(float(v))) for v in side.effects]
    side.delta_compact = _marked(ctx, side.delta)


def two_sided_walk(effects, texts, effects_aux, texts_aux, prop_explained):
    """(ranking, number shown) of the features against both extremes.

    Ranked by the primary side's magnitudes; the walk adds the effects as
    displayed (`texts`, read back as numbers) until the primary side reaches
    `prop_explained` of its total and the secondary side half that share of
    its own, or the rank cap. A lone leftover feature is shown too. Without a
    secondary side the primary share alone stops the walk.
    """
    effects = np.asarray(effects, dtype=np.float64)
    p = effects.shape[0]
    ix_sorted = rank_desc(effects)
    threshold1 = prop_explained * float(np.sum(np.abs(effects)))
    threshold2 = 0.0
    if effects_aux is not None:
        threshold2 = prop_explained / 2 * float(np.sum(np.abs(np.asarray(effects_aux, dtype=np.float64))))
    cumsum1 = cumsum2 = 0.0
    k = 0
    for j in ix_sorted:
        cumsum1 += abs(float(texts[j]))
        if texts_aux is not None:
            cumsum2 += abs(float(texts_aux[j]))
        k += 1
        if k == CAP or (cumsum1 >= threshold1 and cumsum2 >= threshold2):
            break
    if p - k == 1:
        k += 1
    return ix_sorted, k


def residual_share(effects, shown, left_out):
    """(signed sum of the left-out effects, their percentage of all shown and left-out
    magnitudes); the percentage is None when it is 0 or 0 / 0."""
    effects = np.asarray(effects, dtype=np.float64)
    others = float(np.sum(effects[left_out]))
    denom = float(np.sum(np.abs(effects[shown]))) + abs(others)
    share = abs(others) / denom * 100 if denom > 0 else 0.0
    return others, (share if share > 0 else None)


def _table_and_sentence(ctx, closest, path, sides):
    say, fmt = ctx.say, ctx.fmt
    p = ctx.p
    present = [k for k in ("max", "min") if sides[k].present]
    n_levels = path.num_decoded_levels_to_report
    if not present:
        if ctx.summary and n_levels == 0:
            say("")
        return
    aimed = "max" if ctx.aim == "increase" else "min"
    primary = aimed if aimed in present else present[0]
    secondary = next((k for k in present if k != primary), None)
    prim = sides[primary]
    sec = sides[secondary] if secondary else None
    ix_sorted, k = two_sided_walk(prim.effects, prim.floats, None if sec is None else sec.effects,
                                  None if sec is None else sec.floats, ctx.prop_explained)
    shown = ix_sorted[:k]
    left_out = np.setdiff1d(np.arange(p), shown)
    any_trunc = closest.pred_truncated or any(s.truncated for s in sides.values())

    index = [str(ctx.colnamesX_noInt[j]) for j in shown]
    if len(left_out):
        index.append(residual_label(len(left_out)))
    index.append("Prediction")
    if any_trunc:
        index.append("Prediction (w/o truncation)")
    requested = ["missing" if pd.isna(ctx.x_array[j]) else fmt(ctx.x_array[j]) for j in shown]
    for row, j in enumerate(shown):
        # The values given (a missing one reads "missing") are told apart from each other.
        given = [(key, v) for key, v in [("requested", ctx.x_array[j])] + [(key, sides[key].raw[j]) for key in present]
                 if not pd.isna(v)]
        for (key, _), text in zip(given, distinct_texts([v for _, v in given], fmt)):
            if key == "requested":
                requested[row] = text
            else:
                sides[key].values[j] = text
    if len(left_out):
        requested.append("")
    # The prediction rows set the requested prediction beside the extremes' as the feature rows do.
    pred_texts = distinct_texts([ctx.pred] + [sides[key].pred for key in present], fmt)
    requested.append(pred_texts[0])
    pred_texts = dict(zip(present, pred_texts[1:]))
    if any_trunc:
        untruncated = [closest.pred_UNtruncated if closest.pred_truncated else ctx.pred]
        untruncated += [sides[key].untruncated if sides[key].truncated else sides[key].pred for key in present]
        untruncated_texts = distinct_texts(untruncated, fmt)
        requested.append(untruncated_texts[0])
        untruncated_texts = dict(zip(present, untruncated_texts[1:]))
    columns = {}
    for key in present:
        s = sides[key]
        vals = [s.values[j] for j in shown]
        effs = [s.labels[j] for j in shown]
        if len(left_out):
            others, share = residual_share(s.effects, shown, left_out)
            text = fmt(others)
            if share is not None:
                text += " (" + str(int(round(share))) + "%)"
            vals.append("")
            effs.append(ctx.label(text))
        vals.append(pred_texts[key])
        effs.append(s.delta_compact)
        if any_trunc:
            vals.append(untruncated_texts[key])
            effs.append(ctx.label(fmt(s.delta_un)) if (closest.pred_truncated or s.truncated) else s.delta_compact)
        columns[key] = (vals, effs)
    if len(present) == 2:
        labels = ["\u2206Prediction", "Low", "Requested", "High", "\u2206Prediction"]
        cols = [columns["min"][1], columns["min"][0], requested, columns["max"][0], columns["max"][1]]
    elif present == ["max"]:
        labels = ["Requested", "High", "\u2206Prediction"]
        cols = [requested, columns["max"][0], columns["max"][1]]
    else:
        labels = ["\u2206Prediction", "Low", "Requested"]
        cols = [columns["min"][1], columns["min"][0], requested]
    extreme_profiles_df = pd.DataFrame(list(zip(*cols)), columns=labels, index=index)
    if not ctx.summary:
        say("")
        say(extreme_profiles_df.to_string())

    if aimed not in present:
        if ctx.summary and n_levels == 0:
            say("")
        return
    target = sides[aimed]
    deltas = [float(target.floats[j]) for j in shown]
    relevant = [(d < 0) if ctx.aim == "increase" else (d > 0) for d in deltas]
    action = "reduced" if ctx.aim == "increase" else "increased"
    phrases = []
    for j in shown:
        name = str(ctx.colnamesX_noInt[j])
        orig, value = ctx.x_array[j], target.raw[j]
        if pd.isna(orig):
            phrases.append("missing " + name)
        elif pd.isna(value):
            phrases.append("not missing " + name)
        elif ctx.is_categorical(j) and orig != value:
            phrases.append(name + " being '" + str(orig) + "' (instead of '" + str(value) + "')")
        elif ctx.is_categorical(j):
            phrases.append("the same value of " + name)
        elif float(orig) > float(value):
            phrases.append("higher " + name)
        elif float(orig) < float(value):
            phrases.append("lower " + name)
        else:
            phrases.append("the same " + name)
    chosen = [ph for ph, r in zip(phrases, relevant) if r]
    amount = fmt(abs(sum(d for d, r in zip(deltas, relevant) if r)))
    say("")
    if ctx.summary and n_levels == 0:
        say("")
    if target.delta == 0:
        say("Your requested profile already achieves the " + target.word + " prediction.")
        return
    if not chosen:
        return
    lead = ctx.intro_sec4 + " Compared to the profile with the " + target.word + " prediction, "
    if len(chosen) == 1:
        body = chosen[0]
    elif len(chosen) == 2:
        body = chosen[0] + " and " + chosen[1]
    else:
        body = "the combination of " + join_and_comma(chosen)
    say(lead + body + " " + action + " your prediction by " + amount + ".")
