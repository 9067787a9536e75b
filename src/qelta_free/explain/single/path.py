"""Section 3: the row's path through the tree, the leaf's factors and the path narrative."""
import numpy as np
import pandas as pd

from qelta_free.explain import common
from qelta_free.explain.single.context import PathFactors
from qelta_free.explain.single.cut import rank_desc
from qelta_free.model.display import file_stem
from qelta_free.model.encoder import is_missing_category
from qelta_free.report.printed import encoding_table_text
from qelta_free.explain.single.labels import join_and

HEADING = "\U0001f539 How Your Prediction Was Made"


def reduce_path(feat_ix, directions, printout):
    """One condition per feature and side, the deepest; features from the highest column down."""
    if len(printout) <= 1:
        return list(printout)
    feat_ix, directions = np.asarray(feat_ix), np.asarray(directions)
    relevant_ix = []
    for j in sorted(set(feat_ix.tolist())):
        for token in sorted(set(directions[feat_ix == j].tolist())):
            relevant_ix.append(int(np.flatnonzero((feat_ix == j) & (directions == token))[-1]))
    return [printout[i] for i in relevant_ix][::-1]


def _separators(n, last):
    if n == 1:
        return [last]
    return [", "] * (n - 2) + [" and ", last]


def leaf_mean_text(node, rnd):
    return str(float(np.round(node.ybar, rnd)))


def run(ctx, closest):
    est, say = ctx.est, ctx.say
    depth = est.tree_depth
    if not ctx.summary:
        say("")
        ctx.heading(HEADING)
        if depth > 0:
            say("This section explains the model's logic: your profile followed a path through the decision tree, "
                "landing in a group where certain key factors influenced the prediction.")
            say("The 'root-to-leaf' plot illustrating this path has been conveniently saved to your device.")
        else:
            say("The table below shows how key factors contributed to your prediction.")
    curr_node = closest.curr_node
    printout_list = []
    if depth > 0:
        try:
            feat_ix, directions, printout = est._get_root_to_leaf_path(
                ctx.x_encoded, ctx.colnamesX, ctx.X_train_copy, ctx.X_encoded, ctx.rnd)
            printout_list = reduce_path(feat_ix, directions, [str(t) for t in printout])
            if not ctx.summary and printout_list:
                say("")
                seps = _separators(len(printout_list), ".")
                say("Your profile falls into a group with "
                    + "".join(c + s for c, s in zip(printout_list, seps)))
            if not ctx.summary:
                est.plot_tree("Root-to-Leaf_path_" + file_stem(ctx.filename), indiv=True)
        finally:
            # The marks exist only to highlight this path; none may outlive the call.
            curr_node = est._reset_visited_status(ctx.x_encoded)
    result = PathFactors(curr_node=curr_node)
    nc = np.asarray([] if curr_node.nc_ix is None else curr_node.nc_ix, dtype=np.int64).ravel()
    if len(nc) == 0:
        if not ctx.summary:
            say("\u2139\ufe0f All columns have constant values in this group. Only a constant was fitted "
                "(average response in group).")
            say("Predicted constant: " + leaf_mean_text(curr_node, ctx.rnd))
            say("")
        return result
    leaf = _leaf_factors(ctx, curr_node, nc)
    _narrative(ctx, curr_node, printout_list, leaf, result)
    result.ranked_names = leaf.get("ranked_names", [])
    result.ranked_values = leaf.get("ranked_values", [])
    result.ranked_positions = leaf.get("ranked_positions", [])
    return result


def _leaf_factors(ctx, node, nc):
    est, say = ctx.est, ctx.say
    X_leaf = common.fill_missing(np.asarray(node.X_node, dtype=np.float64), ctx.fill)
    X_leaf_nc_ix = X_leaf[:, nc]
    betas_orig_withInt = common.compact_coefficients(est, node)
    slopes = betas_orig_withInt[1:]
    betas_scaled = common.compact_coefficients(est, node, scaled=True)[1:] if est.scaling != "none" else None
    names_nc = [ctx.colnamesX[j] for j in nc]
    nonzero_indices = np.flatnonzero(slopes != 0)
    colnamesX_nz = [names_nc[i] for i in nonzero_indices]
    leaf = {"colnamesX_nz": colnamesX_nz, "nonzero_indices": nonzero_indices, "nc": nc}
    if not colnamesX_nz:
        say("")
        say("No additional relevant factors found for profiles in this group. Predicted constant: "
            + leaf_mean_text(node, ctx.rnd) + " (group average).")
        leaf["zero"] = True
        return leaf
    leaf["zero"] = False
    ranking = (betas_scaled if betas_scaled is not None else slopes)[nonzero_indices]
    sorted_beta_ix = rank_desc(ranking)[:5]
    sorted_beta_val = ranking[sorted_beta_ix]
    pos = [int(c) for c, v in zip(sorted_beta_ix, sorted_beta_val) if v > 0]
    neg = [int(c) for c, v in zip(sorted_beta_ix, sorted_beta_val) if v < 0]
    nameY = common.target_name(est)
    assoc, explanation, cat_names, levels = [], [], [], []
    for c in sorted_beta_ix:
        direct = int(c) in pos
        assoc.append("Direct" if direct else "Inverse")
        name = names_nc[nonzero_indices[c]]
        if ctx.is_categorical(nc[nonzero_indices[c]]):
            table = est.fitted_encoder.encoding_tables.get(name).sort_values("Encoded Value")
            cat_names.append(name)
            top = (ctx.aim == "increase") == direct
            level = table.iloc[-1, 0] if top else table.iloc[0, 0]
            levels.append(level)
            word = "higher" if ctx.aim == "increase" else "lower"
            subject = "A missing value" if is_missing_category(level) else "Category '" + str(level) + "'"
            explanation.append(subject + " is associated with " + word + " values of " + nameY + " \u2705")
        else:
            if ctx.aim == "increase":
                lead = "Higher " if direct else "Lower "
                explanation.append(lead + str(name) + " is associated with higher values of " + nameY + " \u2705")
            else:
                lead = "Lower " if direct else "Higher "
                explanation.append(lead + str(name) + " is associated with lower values of " + nameY + " \u2705")
    sec3_df = pd.DataFrame({"Association": assoc, "What this means for you": explanation},
                           index=[colnamesX_nz[c] for c in sorted_beta_ix])
    if not ctx.summary:
        say("Key factors in this group, ranked by importance:" if est.tree_depth > 0
            else "Key factors, ranked by importance:")
        say("")
        say(sec3_df.to_string())
    detailed = ctx.mode == "detailed"
    if detailed:
        say("\nShowing destandardized regression coefficients")
    summary_out = est._make_coef_summary_table(nc, X_leaf_nc_ix, ctx.colnamesX, betas_orig_withInt, node, ctx.rnd,
                                               print_table=detailed)
    num_catvars = summary_out[2]
    if detailed and est.catvar is not None and num_catvars > 0:
        nonzero_positions = {int(j) for j in nc[nonzero_indices]}
        for idx in est.catvar:
            name = est.colnamesX[idx]
            if int(idx) in nonzero_positions:
                say("\nTarget encoding for categorical variable: " + str(name))
                say(encoding_table_text(est.fitted_encoder.encoding_tables.get(name)))
    leaf.update(pos=pos, neg=neg, cat_names=cat_names, levels=levels,
                ranked_names=[colnamesX_nz[c] for c in sorted_beta_ix],
                ranked_positions=[int(nc[nonzero_indices[c]]) for c in sorted_beta_ix],
                ranked_values=[float(v) for v in sorted_beta_val])
    return leaf


def _narrative(ctx, node, printout_list, leaf, result):
    est, say = ctx.est, ctx.say
    depth, nameY = est.tree_depth, common.target_name(est)
    adjective = "higher" if ctx.aim == "increase" else "lower"
    out = []
    say("")
    n_path = len(printout_list)
    if depth > 0 and n_path:
        seps = _separators(n_path, ", ")
        out.append(ctx.intro_sec3 + " For cases like the one at hand with "
                   + "".join(c + s for c, s in zip(printout_list, seps)))
    if leaf["zero"]:
        out.append("no additional statistically relevant factors were found and so the prediction is in this case "
                   "set at the group average (" + leaf_mean_text(node, ctx.rnd) + ").\n")
        n_levels = None
    else:
        catvar_set = common.categorical_positions(est)
        nonzero_full_indices = leaf["nc"][leaf["nonzero_indices"]]
        filter_numeric = common.make_filter_numeric(catvar_set, nonzero_full_indices)
        pos_num, _ = filter_numeric(leaf["pos"])
        neg_num, _ = filter_numeric(leaf["neg"])
        names = leaf["colnamesX_nz"]
        numeric = bool(pos_num or neg_num)
        if numeric:
            verb = (" is primarily associated with" if len(pos_num) + len(neg_num) < len(names)
                    else " is associated with")
            if depth > 0 and n_path:
                out.append("a " + adjective + " value of " + nameY + verb + " ")
            else:
                out.append(ctx.intro_sec3 + " A " + adjective + " value of " + nameY + verb + " ")
            first, second = (pos_num, neg_num) if ctx.aim == "increase" else (neg_num, pos_num)
            for intro, lst, close in (("larger values of ", first, ", as well as " if second else "."),
                                      ("smaller values of ", second, ".")):
                if lst:
                    out.append(intro + join_and([str(names[i]) for i in lst]) + close)
        levels, cat_names = leaf["levels"], leaf["cat_names"]
        n_levels = len(levels)
        if n_levels:
            if any(is_missing_category(lv) for lv in levels):
                # A missing value is no category to quote: each item names its own kind.
                out.append(" Likewise, " if numeric else "")
                items = [("a missing value" if is_missing_category(lv) else "category '" + str(lv) + "'") + " for "
                         + str(nm) for lv, nm in zip(levels, cat_names)]
            else:
                if n_levels >= 2:
                    out.append(" Likewise, the categories " if numeric else "categories ")
                else:
                    out.append(" Category " if numeric else "category ")
                items = ["'" + str(lv) + "' for " + str(nm) for lv, nm in zip(levels, cat_names)]
            closing = " correlates most with " if n_levels == 1 else " correlate most with "
            out.append(join_and(items) + closing + adjective + " " + nameY + ".\n")
    say("".join(out), end="")
    result.num_decoded_levels_to_report = n_levels
    if not ctx.summary:
        say("")
        if not leaf["zero"] and n_levels == 0:
            say("")
