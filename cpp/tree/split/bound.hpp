// Bounds of the children between solved ("grid") candidates, from a solved
// grid child's factor: what the skipping of unsolved candidates and the
// factor updates both read (the factor's inverse, its norms, and the walk of
// the rows added since the grid child).
#pragma once
#include <cmath>
#include <vector>

#include "tree/split/fast_stats.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// Candidates left unsolved. Within one run of one kind the left child's rows
// grow with the sweep position and the right child's shrink, so every
// candidate between two solved ("grid") candidates of the run has, on each
// side, a child that holds the rows of the grid child nearer to it in the
// sweep (the "sub" child), plus the rows in between. With theta_s, M_s the
// sub child's solution and system (the Gram plus its ridge), the candidate's
// system M >= M_s (more rows, a larger ridge), and its solution theta obeys
// M (theta - theta_s) = w = sum over the added rows of a_i r_i plus the ridge
// change times (p - P theta_s), with r_i the rows' residuals at theta_s. So
// |theta - theta_s|_{M_s} <= |w|_{M_s^-1} = D. Over the sub child's rows the
// clipped fitted values move by at most the unclipped ones, whose squares sum
// to at most D^2; dropping the added rows lowers the error, so the candidate's
// clipped error is at least (sqrt(sse_s) - D)^2 whatever the clipping does.
// Cholesky pivots only grow with M, so the sub's pivots against the
// candidate's own Gram diagonal keep it out of doubt (with a factor of 100 to
// spare). A candidate whose lower bounds keep both children below the stop
// level and out of doubt, with a sum more than the thinning's margin above an
// upper bound of the best split's sum when the walk reaches it, is one the
// walk neither refits nor chooses, as thin_candidates argues: it is marked
// and never solved, and thinning drops it. Each bound allows the walk's
// tolerance for the rounding of the fast scores it stands for. (The clip
// screening of each stream sees fewer children then, which may change the
// last bits of a solved child's fast score, as a different batching would:
// the walk's tolerance covers that too.)
constexpr Index kGrid = 64;

// The bound's vectors and matrices are padded with zeros to whole vectors
// (kp columns), so that every loop runs over whole vectors.
struct BoundScratch {
  Index kp = 0;
  std::vector<double> U, N, th, m, pv, w, wcp, dd, t, cap, sinv, D, dsum;
  std::vector<Index> at, urow;  // urow: where each row of the factor starts (see lower_inverse)
  void resize(Index k, const double* means) {
    kp = (k + kVec - 1) / kVec * kVec;
    urow.assign(static_cast<std::size_t>(k), 0);
    for (auto* v : {&th, &m, &pv, &w, &wcp, &dd, &t, &cap, &sinv})
      v->assign(static_cast<std::size_t>(kp), 0.0);
    U.assign(static_cast<std::size_t>(k * k), 0.0);
    N.assign(static_cast<std::size_t>(kp * kp), 0.0);
    // Column c of the node's rows is centred on means[c - 1]; the intercept
    // column (c = 0) and the padding on nothing.
    for (Index c = 1; c < k; ++c) m[c] = means[c - 1];
  }
};

// Takes the rows from sweep position cur on (upwards or downwards) until
// position `at` is reached, leaving cur there.
template <class Take>
QELTA_INLINE inline void take_rows_to(Index& cur, Index at, bool up, Take& take) {
  if (up) {
    while (cur < at) take(cur++);
  } else {
    while (cur > at) take(--cur);
  }
}

// N = U'^-1 for the upper triangular U (see bound.cpp).
QELTA_WIDTHS_DECL(void, lower_inverse,
                  (const double* __restrict U, const Index* __restrict at, Index cs, double* __restrict N, Index k,
                   Index kp),
                  (U, at, cs, N, k, kp))

// |N v| for the N of lower_inverse (t: scratch of kp values).
QELTA_WIDTHS_DECL(double, lower_norm, (const double* N, const double* v, double* t, Index kp), (N, v, t, kp))

// The rows of one side's block walked from a grid child's position: the
// bounds D and the growth of the Gram diagonal at each candidate (see
// bound.cpp); returns how many candidates were reached.
QELTA_WIDTHS_DECL(Index, bound_rows,
                  (const double* __restrict rows, Index stride, Index k, BoundScratch& bs, double nsf, Index count,
                   Index from, bool up),
                  (rows, stride, k, bs, nsf, count, from, up))

}  // namespace split
}  // namespace qelta
