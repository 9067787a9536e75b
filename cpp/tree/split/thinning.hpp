// The thinning rule: which scored candidates cannot matter to the walk over
// them, so that a feature scored ahead of the walk waits with few. The rule's
// steps are small and taken per candidate by the walk and by the fast
// scorer's skipping, hence inline here; the thinning of a list is in
// thinning.cpp.
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>

#include "tree/split/candidates.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// A fast score closer than this (relative to the node's total sum of squares)
// to a decision boundary is settled by an exact refit. The fast scores agree
// with the exact ones to about 1e-12 of that scale on well-conditioned systems;
// features far from zero relative to their spread make the exact (uncentred)
// fits themselves noisier, and the margin widens with that (see noise_scale).
constexpr double kMargin = 1e-10;

// What the walk over the candidates (see search_node) may rely on when a
// feature's list is thinned before the walk reaches it: `tau` bounds twice
// the rescoring tolerance the walk uses, as long as the running best
// reduction stays within `cap` in size.
struct ThinBound {
  double tau = 0.0, cap = 0.0;
};

// A node far from zero has both scorers' fits taken centred, which round at
// the scale of its errors and spread alone: the uncentred values' share of
// the margin is not needed there.
inline double walk_tolerance(const NodeData& nd, double best_red) {
  const double best = kMargin * (std::isfinite(best_red) ? std::fabs(best_red) : 0.0);
  if (nd.reduced) return kMargin * nd.err_scale + best;
  return (kMargin + 64 * std::numeric_limits<double>::epsilon() * nd.noise_scale) * nd.sst_node + best;
}

inline ThinBound thin_bound(const NodeData& nd) {
  ThinBound b;
  b.cap = 8.0 * (nd.reduced ? nd.err_scale : nd.sst_node);
  b.tau = 2.0 * walk_tolerance(nd, b.cap);
  return b;
}

// Not in doubt and not near the stop level: the walk refits such a
// candidate only when it is near the best.
inline bool solid_candidate(const Candidate& c, const SplitOptions& opt, double tau) {
  const double s = c.sse_l + c.sse_r;
  const double r2l = 1 - c.sse_l / c.sst_l, r2r = 1 - c.sse_r / c.sst_r;
  return !c.exact && !c.doubt_l && !c.doubt_r && std::isfinite(s) &&
         std::fabs(r2l - opt.stopping_r2) > tau / c.sst_l && std::fabs(r2r - opt.stopping_r2) > tau / c.sst_r;
}

// One step of the thinning rule (see thin_candidates): whether candidate c
// is dropped, given the floor before it, and the floor after it. The floor
// after a step is a nondecreasing function of the floor before it, and at
// most tau above it.
inline bool thin_step(const Candidate& c, bool has_notes, const SplitOptions& opt, double tau, double& floor_s) {
  const double s = c.sse_l + c.sse_r;
  const double r2l = 1 - c.sse_l / c.sst_l, r2r = 1 - c.sse_r / c.sst_r;
  const bool stops = !(std::min(r2l, r2r) <= opt.stopping_r2);
  const bool solid = solid_candidate(c, opt, tau);
  bool drop = false;
  if (!has_notes && !stops) drop = c.exact ? opt.exact && s >= floor_s : solid && s > floor_s + 2 * tau;
  if (drop) return true;
  if (c.exact) {
    // Walked without a refit: the best is at least its reduction after it.
    if (s < floor_s) floor_s = s;
  } else {
    floor_s = std::min(floor_s + tau, solid ? s + 2 * tau : kInf);
  }
  return false;
}

// Drops the candidates of a scored feature that cannot matter to the walk,
// whatever the running best is when the walk reaches the feature, and keeps
// the count of those dropped before each kept one.
//
// Exact scores: the running best never falls, and a candidate no better
// than an earlier one of the same feature (sums of child errors compared,
// the node's own error being common to all) never becomes the best.
//
// Fast scores: a candidate is left alone by the walk (neither refitted nor
// chosen) when it is not in doubt, not near the early-stop level, does not
// stop the search, and its reduction lies more than the tolerance below the
// running best. The running best can fall, but only when the best is refitted
// beside a candidate within the tolerance of it, and then by at most the
// tolerance per step; so after a candidate e that is not in doubt and not
// near the stop level it is at least red(e) - 2 tol, and each later step
// lowers that floor by at most tol. Candidates below the floor by more
// than tol are dropped. The walk checks that the tolerance stayed within
// the bound and that no step lowered the best by more; if either failed, the
// search runs again with every candidate kept.
void thin_candidates(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt, const ThinBound& bound);

}  // namespace split
}  // namespace qelta
