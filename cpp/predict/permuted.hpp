// Predictions of a table in which one feature at a time is moved by a fixed
// permutation, optionally dragging its correlated features along: the p + 1
// model evaluations of permutation importance in one call.
#pragma once
#include <vector>

#include "common/rank_corr.hpp"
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
  // Optional, with the rank shift: n x features, column j a row order of Z's
  // column j from an earlier sort. It is checked and used where it is the
  // stable ascending order; elsewhere the column is sorted.
  const Index* sorted_order = nullptr;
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

// How each perturbed prediction is compared with the baseline.
struct RowScoring {
  Vec baseline;          // predictions of the unperturbed table
  bool squared = false;  // row score diff_y^2 instead of |diff_y|
  bool clip = false;     // predictions clipped to [clip_lo, clip_hi] first (NaN stays)
  double clip_lo = 0.0, clip_hi = 0.0;
};

// Per row i and feature j, with dy the change of the prediction and dx the
// change of feature j (numpy's sign: NaN stays NaN, -0.0 gives 0.0), the
// local score score * sign(dx * dy), where score is |dy| or dy^2, in an
// n x features matrix the caller owns (so that it can hand over memory it
// already holds). The matrix also serves as the working space of the permuted
// columns: each (rows, feature) piece is read before its scores are written
// over it, so no further n x features buffer (nor its fresh pages) is needed.
// Per feature, the sums over the rows of the scores and of sign(dx) * dy
// (an undefined dx counting as 0), each as numpy sums a column (`numpy_sum`),
// and the rows where dx is 0 or undefined.
struct PermutedOut {
  Eigen::Map<Mat> local;
  std::vector<double> score_sum, signed_sum;
  std::vector<Index> n_zero;
};

// numpy's sum of n contiguous doubles: 0.0 plus a pairwise sum whose pieces
// of at most 128 values are summed in eight running sums, each half split at
// a multiple of 8.
double numpy_sum(const double* a, Index n);

// The rank shift permutation of a column: each row takes the value n / 2
// places higher in the column's stable ascending order (missing values last),
// counting round. One object serves column after column with its buffers.
class RankShift {
 public:
  void apply(const double* col, Index n, double* out);
  // The same from a known row order; false (out then holds nothing of use)
  // when order is not the stable ascending order of col.
  bool apply_known(const double* col, Index n, const Index* order, double* out);

 private:
  static void shift_by_order(const double* col, Index n, const Index* order, double* out);
  ColumnSorter sorter_;
  std::vector<Index> order_;
};

// The rank shift permutation of one column (the rearranged values).
Vec rank_shift_column(const Vec& col);

// The permutations are built over OpenMP threads by feature, the predictions
// by blocks of rows; every (row, feature) result and every piece of a column
// sum has its own slot, and the pieces join in a fixed order, so the result
// does not depend on the thread count.
void predict_permuted_into(const FlatTree& tree, const RowsRef& X, const RowsRef& Z, const PermutationPlan& plan,
                           const RowScoring& scoring, const LeafFill& fill, const PredictOptions& opt,
                           PermutedOut& out);

}  // namespace qelta
