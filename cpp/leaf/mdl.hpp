// Backward elimination of a leaf model's columns under a description-length
// score, with least-squares refits.
#pragma once
#include <optional>
#include <vector>

#include "common/types.hpp"
#include "leaf/scaling.hpp"
#include "leaf/spreads.hpp"
#include "leaf/truncation.hpp"

namespace qelta {

// n ln(max(S, floor) / n) + 2 k (s - 1) / s + 2 ln(k) / s with s = sqrt(n):
// score of a model with k coefficients (intercept included) and error S.
// An error below `floor` counts as a perfect fit.
double mdl_score(Index n, Index k, double sse, double floor = 1e-12);

// The error below which a leaf's fit counts as perfect: 1e-12 of its total
// sum of squares, or 1e-12 itself when that is 0. Relative to the leaf's
// own scale, so that a target in other units keeps the same columns: an
// absolute floor took every fit of a target in units of 1e-7 for a perfect one.
double mdl_floor(const VecRef& y);

struct MdlResult {
  Vec betas;       // p + 1, scaled space, zero at dropped columns
  Vec betas_orig;  // same model in original units
  Index p_true = 0;
  Vec y_hat;       // clipped fitted values of the kept model
  double sse = 0;
  std::optional<double> ssr;  // SST - sse when SST was given
  std::vector<Index> active;  // kept columns, ascending
  Notes notes;                // fallback notes of the least-squares refits
};

// Starting from the active columns `cols_ix` of the leaf model (leaf_betas
// over the p columns of X, its clipped fitted values and error), repeatedly
// drops the column with the smallest |coefficient| (first on ties), refits the
// rest by least squares (automatic ridge) and keeps the smaller model while
// its score does not rise; never goes below one column. Each refit's fitted
// values are clipped by y_hat_star with its own t*. `sse_vec` is the search
// work array, overwritten by every refit. `scaling`, `stats`, `nc_ix` feed the
// final unscaling; `verbose` > 0 keeps the refits' fallback notes.
MdlResult mdl_prune(const std::vector<Index>& cols_ix, const VecRef& leaf_betas, const VecRef& leaf_betas_orig,
                    const VecRef& leaf_y_hat, double leaf_sse, const MatRef& X, const VecRef& y,
                    const std::vector<double>& trunc_list, const LeafSpreads& sp, Vec* sse_vec,
                    const TruncSettings& s, Scaling scaling, const ScalerStats* stats,
                    const std::vector<Index>* nc_ix, std::optional<double> sst, int verbose = 1);

}  // namespace qelta
