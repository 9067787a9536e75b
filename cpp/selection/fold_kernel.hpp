// The cuts of one cross-validation fold: a fold tree grown to the deepest
// candidate depth is cut back in place to every shallower depth, deepest
// first, and the held-out rows are predicted and scored after each cut.
//
// The tree arrives flattened twice (leaf shrinkage decided at two values of
// psi, the plain one and 0.1); the split nodes that a cut may turn into
// leaves arrive with their depth and their block of the fold dataset.
#pragma once
#include <vector>

#include "common/types.hpp"
#include "leaf/leaf_fit.hpp"
#include "predict/predict.hpp"
#include "selection/fold_scores.hpp"

namespace qelta {

// A split node of the fold tree: its node in the flat trees, its depth and
// the positions of its rows in the fold's training matrix (features with NaN
// kept, target last). A block is gathered only while its node is refitted, so
// the blocks of every level are never held at once.
struct CutCandidate {
  Index flat_node = 0;
  int depth = 0;
  std::vector<Index> rows;
};

struct CutSettings {
  LeafOptions leaf;          // resolved options of a refit; tol is replaced per depth unless fixed
  bool tol_fixed = false;    // EN_tol is a float: it is used at every depth
  double Ymin_root = 0.0, Ymax_root = 0.0;  // training range, for blocks without a varying column
  LeafFill fill;             // the training fill of missing feature values
  double psi_a = 1.0;        // psi of the first flat tree
  double psi_b = 0.1;        // psi of the second flat tree
  bool global_clip = false;  // truncGlobal: predictions are also clipped to [global_lo, global_hi]
  double global_lo = -INFINITY, global_hi = INFINITY;
};

// The refitted leaf of one cut node, as prediction reads it.
struct CutLeaf {
  double ybar = 0.0;
  Vec betas;               // intercept first, one per entry of nc_ix, scaled space
  std::vector<Index> nc_ix;
  ScalerStats scaler;      // kind None when unscaled
  Index p_true = 0;
  double Fpval = 1.0;
  double SSE = 0.0;
  double yLB = 0.0, yUB = 0.0;
  LeafSpreads spreads;
  double t_star = 0.1;
  bool keepEN = false;
  Index n = 0;
  Notes notes;
};

// Leaf of a cut node refitted on its block: the same leaf the tree cut of
// the estimator makes (mean alone without a varying column, else the leaf
// model with the truncation search), with the F-test p-value.
CutLeaf refit_cut_leaf(const CutCandidate& c, const MatRef& train, const CutSettings& s);

// Per requested depth (in the order given, which must be descending), the
// fold errors of the cut tree under the four variants. Cuts accumulate.
struct CutScores {
  std::vector<VariantScores> scores;
  Notes notes;
};
CutScores score_fold_cuts(FlatTree tree_a, FlatTree tree_b, const std::vector<CutCandidate>& candidates,
                          const MatRef& train, const std::vector<int>& depths, const RowsRef& X_test, const VecRef& y_test,
                          const FoldRoot& root, double y_LB, double y_UB, const CutSettings& s);

}  // namespace qelta
