// Predictions of a table in which one feature at a time is moved by a fixed
// permutation, optionally dragging its correlated features along: the p + 1
// model evaluations of permutation importance in one call.
#pragma once
#include <vector>

#include "predict/predict.hpp"

namespace qelta {

struct PermutationPlan {
  // Column of the table that holds each permuted feature (one per column of Z).
  std::vector<Index> table_col;
  // true: each row takes the value n / 2 places higher in the column's
  // ascending order (stable by row, missing values last); false: row i takes
  // row order[i] of the column, the same rearrangement for every feature.
  bool rank_shift = true;
  std::vector<Index> order;
  // Z holds (x - mu) / sigma when standardized; perturbed cells are brought
  // back to table units as z * sigma + mu.
  bool standardized = false;
  Vec mu, sigma;
  // When propagate, every other feature k with |corr(j, k)| > tau moves by
  // corr(j, k) times feature j's change (where that change is undefined the cell keeps its table value).
  bool propagate = false;
  Mat corr;
  double tau = 0.0;
};

struct PermutedResult {
  // Column-major: the caller reads them feature by feature.
  Mat prediction;  // n x features: predictions with feature j permuted, NaN where a row fails
  Mat moved;       // n x features: feature j's permuted column, in table units
};

// The rank shift permutation of one column (the rearranged values).
Vec rank_shift_column(const Vec& col);

// The permutations are built over OpenMP threads by feature, the predictions
// by row; every (row, feature) result has its own slot, so the result does not
// depend on the thread count.
PermutedResult predict_permuted(const FlatTree& tree, const RowsRef& X, const RowsRef& Z, const PermutationPlan& plan,
                                const LeafFill& fill, const PredictOptions& opt);

}  // namespace qelta
