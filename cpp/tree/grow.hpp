// Recursive growth of a regression model tree: the stopping rule, the best
// split of every eligible node, pre-order identifiers, and the leaf models,
// fitted in parallel once the shape of the tree is known (leaves are
// independent of each other).
#pragma once
#include <cstdint>
#include <vector>

#include "common/types.hpp"
#include "leaf/leaf_fit.hpp"
#include "tree/split_search.hpp"

namespace qelta {

struct GrowOptions {
  SplitOptions split;              // in_cv, max_depth, stopping_r2, fill, catvar, clip, verbose, exact
  double min_samples_split = 6;
  LeafOptions leaf;                // tol and scaling are set per leaf (below)
  double en_tol = -1;              // > 0: EN_tol for every leaf; else 1e-5 / 1e-4 / 1e-3 by depth
  bool ts_not_stationary = false;  // TS and notStationary: scaling turns "none" from the first
                                   // leaf with at least min_samples_trunc rows on
  bool rows_of_block = false;      // the top node is the rows row_indices lists of the block, which is
                                   // its own reference: its rows are read in place, not copied out
};

// One node in pre-order. Positions refer to the rows of the block passed to grow_tree.
struct GrownNode {
  bool leaf = false;
  int64_t node_id = 0;
  int depth = 0;
  std::vector<Index> rows;  // block positions, ascending
  int left = -1, right = -1;  // indices into GrowResult::nodes
  // split node
  int split_type = 0;
  Index feature_index = -1;
  double threshold = kNoThreshold;
  double sse_red = 0;
  Vec betas;
  // leaf
  LeafFitResult fit;  // X_scaled left empty: the caller recomputes it from the rows
  bool scaling_off = false;  // this leaf was fitted with scaling "none"
  Notes notes;  // the search's solver notes (also on a leaf whose search kept no split);
                // a leaf's own notes are in fit.notes
};

struct GrowResult {
  std::vector<GrownNode> nodes;  // pre-order; nodes[0] is the subtree root
  int64_t next_id = 0;
  bool scaling_switched = false;
};

// Grows the subtree of `block` (features with NaN, target last); see
// best_split for row_indices and sorted_ix; the reference matrix itself is
// never read, only its row count ref_rows. With opt.rows_of_block the
// subtree is that of the listed rows of `block` (ascending), and ref_rows
// must be the block's row count. curr_R2 is the R2 of the
// block's own fit from its parent's search (0 at the root).
GrowResult grow_tree(const MatRef& block, const IVec& row_indices, Index ref_rows, const IMatRef& sorted_ix,
                     int curr_depth, double curr_R2, int64_t node_id, const GrowOptions& opt);

}  // namespace qelta
