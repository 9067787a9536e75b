// The fast scorer as the walk sees it: one feature's candidates scored from
// the sweeps' sufficient statistics, with the scratch a thread keeps from one
// feature to the next and what the skipping of unsolved candidates needs
// from the walk.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "tree/split/thinning.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// Above this many rows a node's rows in sweep order are held a window of
// kWindowRows at a time rather than whole: a thread's copy of a node of a
// million rows took as much memory as the node's records, and the nodes
// this large are few (the top ones of a large fit), so gathering their rows
// again for each pass costs little beside their sweeps.
constexpr Index kWindowedRows = Index(1) << 18;
constexpr Index kWindowRows = Index(1) << 16;
// Rows gathered at a time (unless more are asked for): the resumed passes
// jump between short stretches, each of which would otherwise gather a whole
// window for a few of its rows.
constexpr Index kGatherRows = Index(1) << 12;
inline bool windowed_node(Index n, const SplitOptions& opt) { return opt.window_rows > 0 || n > kWindowedRows; }

// Working arrays of one thread's features, kept from one feature to the next
// so that each feature does not fault in fresh pages of its own.
struct SweepScratch {
  std::vector<Index> rank;
  RowMat Aord;
  Vec ford, sord, yord;
  // The candidates in the order of each sweep, in half the width of an index:
  // a large node's lists are long.
  std::vector<std::uint32_t> steps[2];
};

// What the skipping needs from the search: the thinning's tolerance, and an
// upper bound of the best split's sum of child errors when the walk reaches
// the feature (infinite when nothing is known), from the features before it.
struct SkipContext {
  ThinBound bound;
  std::function<double()> floor_before;
};

// Scores every candidate of fw (its children's errors and total sums of
// squares, with the doubt flags the walk reads); with skip, candidates
// whose bounds show that thinning drops them are left unsolved and marked.
void score_feature_fast(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt, SweepScratch& scr,
                        const SkipContext* skip);

}  // namespace split
}  // namespace qelta
