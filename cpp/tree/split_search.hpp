// Exhaustive best-split search of one tree node, and the scoring of a split
// by least-squares fits of the node and of both children.
//
// Two scorers share one candidate loop:
//  - exact: every child is fitted on its own rows through turbosolve;
//  - fast: the children's Gram systems are built from sufficient statistics
//    accumulated while the threshold sweeps the sorted rows, so a candidate
//    costs one small Cholesky factorisation instead of a pass over its rows.
//    Any candidate whose outcome is in doubt (near the running best, near the
//    early-stop level, or fitted on an ill-conditioned system) is re-scored
//    exactly, so both scorers choose the same split.
#pragma once
#include <cstdint>
#include <limits>
#include <vector>

#include "common/types.hpp"

namespace qelta {

using IMat = Eigen::Matrix<int64_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using IMat32 = Eigen::Matrix<int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

// Most rows a node may have: its rows' positions are held in 32-bit integers.
constexpr Index kMaxNodeRows = 2147483647;

// Row orders (one column per feature, each column contiguous) as the search
// reads them: 64-bit positions, or 32-bit ones, which hold the orders of a
// large matrix in half the memory. Views the caller's values, never copies them.
class IMatRef {
 public:
  IMatRef(const int64_t* data, Index rows, Index cols, Index col_stride)
      : wide_(data), rows_(rows), cols_(cols), stride_(col_stride) {}
  IMatRef(const int32_t* data, Index rows, Index cols, Index col_stride)
      : narrow_(data), rows_(rows), cols_(cols), stride_(col_stride) {}
  IMatRef(const IMat& m) : IMatRef(m.data(), m.rows(), m.cols(), m.rows()) {}
  IMatRef(const IMat32& m) : IMatRef(m.data(), m.rows(), m.cols(), m.rows()) {}
  Index rows() const { return rows_; }
  Index cols() const { return cols_; }
  int64_t operator()(Index r, Index j) const {
    const Index at = r + j * stride_;
    return wide_ ? wide_[at] : static_cast<int64_t>(narrow_[at]);
  }

 private:
  const int64_t* wide_ = nullptr;
  const int32_t* narrow_ = nullptr;
  Index rows_ = 0, cols_ = 0, stride_ = 0;
};

// Split kinds: which side the rows with a missing split value go to.
enum SplitKind : int { kMissingness = 1, kMissingRight = 2, kMissingLeft = 3 };

// Placeholder threshold carried by a Missingness split.
constexpr double kNoThreshold = 12321.0;

struct SplitOptions {
  double stopping_r2 = 0.95;
  int max_depth = -1;  // -1: no maximum depth known to the thinning rule
  bool in_cv = true;
  int curr_depth = 0;
  double clip_lo = -std::numeric_limits<double>::infinity();  // fitted values are clipped to
  double clip_hi = std::numeric_limits<double>::infinity();   // [clip_lo, clip_hi]
  std::vector<Index> catvar;  // categorical columns: never thinned
  Vec fill;                   // per feature column, its imputation value; NaN leaves the column as is
  int verbose = 1;            // solver notes are kept when > 0
  bool exact = false;         // score every candidate by refitting its rows
  bool keep_all_candidates = false;  // hold every scored candidate until the walk reaches it
                                     // (the reference the thinned lists are held against)
  bool skip_bounded = true;  // thinned lists: leave unsolved the candidates a bound shows thinning would drop
  // Fast mode, wide systems (about fifty features) where nothing is skipped: children near a solved one are
  // solved from its factor (1), or afresh as well and the two compared (2, see SplitRecord::segment_gap), or
  // only afresh (0).
  int segment = 1;
  Index window_rows = 0;  // > 0: every node's rows are swept this many at a time, as a large node's are
};

struct SplitRecord {
  bool found = false;  // false: no candidate passed the row guard
  int split_type = 0;
  Index feature_index = -1;
  double threshold = kNoThreshold;
  std::vector<Index> left_rows;   // positions in the node block, ascending
  std::vector<Index> right_rows;  // positions in the node block, ascending
  double sse_red = 0.0;
  Vec betas;  // least-squares coefficients of the whole node block, intercept first
  double r2_left = 0.0, r2_right = 0.0;
  Notes notes;               // solver notes of the candidates the search reached, in order
  int64_t n_scored = 0;      // candidates the search reached and scored
  int64_t n_evaluated = 0;   // candidates scored, the parallel work past an early stop included
  int64_t n_rescored = 0;    // fast mode: candidates refitted exactly to settle a close call
  int64_t n_solved = 0;      // fast mode: children's systems solved, the parallel work past an early stop included
  int64_t n_skipped = 0;     // candidates left unsolved because a bound showed thinning drops them
  int64_t n_segment = 0;     // children solved from a nearby solved child's factor (checked ones included)
  // segment == 2: largest difference of a child's error solved both ways, over its total sum of squares,
  // and the children so solved that the fresh factorisation found in doubt
  double segment_gap = 0.0;
  int64_t segment_doubt = 0;
};

// Best split of a node block (features with NaN for missing values, target last).
// row_indices[i] is the position in ref_ds of block row i; sorted_ix(:, j) is the
// ascending argsort (NaN last) of column j of ref_ds. Throws std::invalid_argument
// on inconsistent inputs or on non-finite values left after filling.
SplitRecord best_split(const MatRef& block, const IVec& row_indices, const MatRef& ref_ds,
                       const IMatRef& sorted_ix, const SplitOptions& opt);

// The same search given only the reference matrix's row count (its values
// are never read).
SplitRecord best_split_sized(const MatRef& block, const IVec& row_indices, Index ref_rows, const IMatRef& sorted_ix,
                             const SplitOptions& opt);

// The same search on the listed rows of `top` (the node block is read in
// place); row_indices[i] is the position in ref_ds of top row rows[i].
SplitRecord best_split_rows(const MatRef& top, const std::vector<Index>& rows, const IVec& row_indices,
                            const MatRef& ref_ds, const IMatRef& sorted_ix, const SplitOptions& opt);

// The same search with the node as its own reference: order(:, j) lists the
// node's rows (positions in `rows`) by ascending value of feature j, NaN last.
SplitRecord best_split_local(const MatRef& top, const std::vector<Index>& rows, const IMatRef& order,
                             const SplitOptions& opt);

// Score of one split given as three blocks (node, left, right; target last):
// node coefficients, error reduction and both child R2, as the search computes them.
struct SplitScore {
  Vec betas;
  double sse_red = 0.0, r2_left = 0.0, r2_right = 0.0;
  Notes notes;
};
SplitScore score_split(const MatRef& node, const MatRef& left, const MatRef& right, const SplitOptions& opt);

// Error reduction and child R2 from targets and fitted values of node, left and right.
struct Reduction {
  double sse_red, r2_left, r2_right;
};
Reduction sse_reduction(const VecRef& y, const VecRef& y_hat, const VecRef& y_left, const VecRef& y_hat_left,
                        const VecRef& y_right, const VecRef& y_hat_right);

// Doubles per vector in the split search's kernels on this machine: 8 where
// the AVX-512 build runs, 4 for AVX2, 2 otherwise (QELTA_SIMD_WIDTH narrows it).
int split_vector_width();

// Total sum of squares by one-pass sums, floored at 1e-9 (also for n <= 1);
// taken about a value of y instead where the one-pass sums would cancel to
// fewer than 12 digits (squared mean over kSstCancel times the sum).
constexpr double kSstCancel = 1e4;
double fast_sst(const VecRef& y);

// Distinct values of an ascending list with NaN last: each present value once,
// then one NaN when the list holds any.
Vec unique_sorted_values(const VecRef& sorted);

// Whether a feature's candidate values are thinned to every second one.
bool should_skip(Index num_unique, Index num_features, bool in_cv, int curr_depth, int max_depth);

}  // namespace qelta
