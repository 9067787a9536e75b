"""Root-to-leaf paths of the two profiles, as sentences and highlighted tree diagrams."""
import numpy as np

from qelta_free.explain.compare.frame import TITLE_4, chart_suffix, heading_lines


def reduce_path(feat_ix_in_path, direction_list, printout_list, reverse=False):
    """The deepest condition per feature and direction, by feature index and then token."""
    printout_list = list(printout_list)
    if len(feat_ix_in_path) <= 1:
        return printout_list
    feat_ix_in_path = np.asarray(feat_ix_in_path)
    direction_list = np.asarray(direction_list)
    relevant_ix = []
    for featj in np.unique(feat_ix_in_path):
        featj_ix = np.flatnonzero(feat_ix_in_path == featj)
        direction_list_featj = direction_list[featj_ix]
        for directionk in np.unique(direction_list_featj):
            directionk_ix_last = np.flatnonzero(direction_list_featj == directionk)[-1]
            relevant_ix.append(int(featj_ix[directionk_ix_last]))
    if reverse:
        relevant_ix = relevant_ix[::-1]
    return [printout_list[i] for i in relevant_ix]


def group_sentence(lead, conditions, leaf_id):
    n = len(conditions)
    if n == 1:
        body = conditions[0]
    else:
        body = ", ".join(conditions[:-2] + [conditions[-2] + " and " + conditions[-1]])
    return lead + body + " (Node ID: " + str(leaf_id) + ")."


def _one_profile(ctx, x, lead, leaf_id, prefix, reverse):
    est = ctx.est
    try:
        feat_ix, directions, printouts = est._get_root_to_leaf_path(x, ctx.colnamesX, ctx.X_train_copy,
                                                                    ctx.X_encoded, ctx.rnd)
        conditions = reduce_path(feat_ix, directions, printouts, reverse)
        if conditions:
            if reverse:
                ctx.say("")
            ctx.say(group_sentence(lead, conditions, leaf_id))
        # The path view takes its file name as given: the files read "Root-to-Leaf_path_…png", as explain's do.
        est.plot_tree(prefix + chart_suffix(ctx.filename), indiv=True)
    finally:
        # A failed diagram must not leave the path marked on the tree.
        est._reset_visited_status(x)


def run(ctx):
    if not (ctx.est.tree_depth > 0 and ctx.mode == "detailed"):
        return
    for line in heading_lines(TITLE_4):
        ctx.say(line)
    if ctx.same_leaf:
        _one_profile(ctx, ctx.x1_seen, "Both profiles fall into a group with ", ctx.leaf_x1,
                     "Root-to-Leaf_path_x1_x2_", False)
        return
    _one_profile(ctx, ctx.x1_seen, "The first profile falls into a group with ", ctx.leaf_x1,
                 "Root-to-Leaf_path_x1_", False)
    _one_profile(ctx, ctx.x2_seen, "On the other hand, the second profile falls into a group with ", ctx.leaf_x2,
                 "Root-to-Leaf_path_x2_", True)
