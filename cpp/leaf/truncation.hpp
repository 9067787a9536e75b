// Choice of a model's truncation constant t* from the candidate list, and the
// prediction bounds and clipped fitted values that follow from it.
#pragma once
#include <cmath>
#include <vector>

#include "common/types.hpp"
#include "leaf/spreads.hpp"

namespace qelta {

// Estimator settings the bounds and the search read.
struct TruncSettings {
  Index min_samples_trunc = 20;
  bool TS = false;
  bool not_stationary = false;  // read only with TS
  bool trunc_global = false;
  double y_LB = -INFINITY, y_UB = INFINITY;              // the user's target bounds
  double YLB_root0 = -INFINITY, YUB_root0 = INFINITY;    // training target range
};

// t* and where it came from: index into the candidate list, or -1 for the
// fixed values 999 (too few rows), 100 (non-stationary series), 0.1 (no
// active feature or empty list) and for a repaired value.
struct TruncChoice {
  double value = 0.1;
  int index = -1;
  bool repaired = false;  // set by the crossing repair
};

// True when get_trunc would search the candidates (and so write SSE_vec).
bool trunc_search_runs(Index n, Index T, bool has_active, const TruncSettings& s);

// t* of a model with unclipped fitted values y_hat on targets y. With a
// search, the error of candidate i goes into (*sse_vec)[i] (resized to T when
// its size differs); sse_vec may be null, then a local buffer is used.
TruncChoice get_trunc(const std::vector<double>& trunc_list, bool has_active, const LeafSpreads& sp,
                      const VecRef& y, const VecRef& y_hat, Vec* sse_vec, const TruncSettings& s);

struct Bounds {
  double lb, ub;
};

// Leaf bounds of t: [ymin - t sigma_L, ymax + t sigma_H] within [y_LB, y_UB].
Bounds leaf_bounds(double t, const LeafSpreads& sp, const TruncSettings& s);

// When the leaf bounds of t cross (lb >= ub): t becomes half the smallest
// positive candidate; when there is none, 0 (the observed range). Where the
// user's own bounds make the bounds cross even then, the user's bounds are
// returned as they are and win over the leaf range. Updates `t` in place.
Bounds repaired_bounds(TruncChoice& t, const std::vector<double>& trunc_list, const LeafSpreads& sp,
                       const TruncSettings& s);

// Bounds the fitted values are clipped to: the leaf bounds within the user's
// bounds and, with trunc_global, within the training target range.
Bounds effective_bounds(const Bounds& leaf, const TruncSettings& s);

// min(U, max(v, L)) element-wise.
Vec clip(const VecRef& v, double L, double U);

// Fitted values betas[0] + X betas[1:] of a scaled-space model, clipped to the
// bounds of its own t* (searched here, with the crossing repair).
Vec y_hat_star(const VecRef& betas, const MatRef& X, const std::vector<double>& trunc_list, const LeafSpreads& sp,
               const VecRef& y, Vec* sse_vec, const TruncSettings& s);

// Ascending positions j of coefs with |coefs[j]| > max|coefs| * 1e-9 (empty
// when all are zero).
std::vector<Index> active_columns(const VecRef& coefs);

}  // namespace qelta
