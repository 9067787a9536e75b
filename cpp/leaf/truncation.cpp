#include "leaf/truncation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/arrays.hpp"

namespace qelta {

bool trunc_search_runs(Index n, Index T, bool has_active, const TruncSettings& s) {
  if (n < s.min_samples_trunc) return false;
  if (s.TS && s.not_stationary) return false;
  return has_active && T >= 2;
}

Bounds leaf_bounds(double t, const LeafSpreads& sp, const TruncSettings& s) {
  return {std::max(sp.ymin - t * sp.sigma_L, s.y_LB), std::min(sp.ymax + t * sp.sigma_H, s.y_UB)};
}

Bounds effective_bounds(const Bounds& leaf, const TruncSettings& s) {
  Bounds b{std::max(leaf.lb, s.y_LB), std::min(leaf.ub, s.y_UB)};
  if (s.trunc_global) {
    const Bounds g{std::max(b.lb, s.YLB_root0), std::min(b.ub, s.YUB_root0)};
    // User bounds that exclude the whole training range would make the global
    // clip cross; the user's bounds then win over the training range.
    if (!(g.lb > g.ub)) b = g;
  }
  return b;
}

Vec clip(const VecRef& v, double L, double U) {
  Vec out(v.size());
  for (Index i = 0; i < v.size(); ++i) {
    const double x = v[i];
    out[i] = std::isnan(x) ? x : std::min(U, std::max(x, L));
  }
  return out;
}

TruncChoice get_trunc(const std::vector<double>& trunc_list, bool has_active, const LeafSpreads& sp,
                      const VecRef& y, const VecRef& y_hat, Vec* sse_vec, const TruncSettings& s) {
  if (y.size() < s.min_samples_trunc) return {999.0, -1};
  const Index T = static_cast<Index>(trunc_list.size());
  double a = 1.02, d = 0.0001;
  if (s.TS) {
    if (s.not_stationary) return {100.0, -1};
    a = 1.03, d = 0.001;
  }
  if (!has_active) return {0.1, -1};
  if (T == 1) return {trunc_list[0], 0};
  if (T == 0) return {0.1, -1};

  Vec local;
  Vec& errs = sse_vec ? *sse_vec : local;
  if (errs.size() != T) errs.resize(T);
  for (Index i = 0; i < T; ++i) {
    const double t = trunc_list[static_cast<std::size_t>(i)];
    const double lb = sp.ymin - t * sp.sigma_L, ub = sp.ymax + t * sp.sigma_H;
    if (lb < ub) {
      const Bounds e = effective_bounds({lb, ub}, s);
      errs[i] = sse(y, clip(y_hat, e.lb, e.ub));
    } else {
      errs[i] = std::numeric_limits<double>::infinity();
    }
  }
  // Each later position pays a little more, so a candidate must beat the
  // first by a margin to be chosen; the earliest wins ties. NaN errors never
  // win (they count as +inf).
  int best = 0;
  double best_pen = std::numeric_limits<double>::quiet_NaN();
  for (Index i = 0; i < T; ++i) {
    const double pen_coef = i == 0 ? 1.0 : a + static_cast<double>(i - 1) * d;
    double pen = errs[i] * pen_coef;
    if (std::isnan(pen)) pen = std::numeric_limits<double>::infinity();
    if (i == 0 || pen < best_pen) {
      best_pen = pen;
      best = static_cast<int>(i);
    }
  }
  return {trunc_list[static_cast<std::size_t>(best)], best};
}

Bounds repaired_bounds(TruncChoice& t, const std::vector<double>& trunc_list, const LeafSpreads& sp,
                       const TruncSettings& s) {
  Bounds b = leaf_bounds(t.value, sp, s);
  if (b.lb < b.ub) return b;
  double min_pos = std::numeric_limits<double>::infinity();
  for (double c : trunc_list)
    if (c > 0 && c < min_pos) min_pos = c;
  // Without a positive candidate, the observed range (t* = 0) is the widest
  // bound the list allows.
  t.value = std::isinf(min_pos) ? 0.0 : min_pos / 2;
  t.index = -1;
  t.repaired = true;
  b = leaf_bounds(t.value, sp, s);
  // With t* >= 0 only the user's own bounds can still cross the leaf range:
  // they win, rather than clipping every value to the upper bound.
  if (b.lb > b.ub) b = {s.y_LB, s.y_UB};
  return b;
}

std::vector<Index> active_columns(const VecRef& coefs) {
  std::vector<Index> out;
  if (coefs.size() == 0) return out;
  const double mx = coefs.cwiseAbs().maxCoeff();
  if (!(mx > 0)) return out;
  for (Index j = 0; j < coefs.size(); ++j)
    if (std::abs(coefs[j]) > mx * 1e-9) out.push_back(j);
  return out;
}

Vec y_hat_star(const VecRef& betas, const MatRef& X, const std::vector<double>& trunc_list, const LeafSpreads& sp,
               const VecRef& y, Vec* sse_vec, const TruncSettings& s) {
  if (betas.size() == 0 || X.cols() != betas.size() - 1)
    throw std::invalid_argument("clipped fitted values: betas must hold an intercept and one entry per column");
  if (y.size() != X.rows()) throw std::invalid_argument("clipped fitted values: X and Y differ in rows");
  const Index p = betas.size() - 1;
  Vec yh = (X * betas.tail(p)).array() + betas[0];
  const std::vector<Index> cols = active_columns(betas.tail(p));
  TruncChoice t = get_trunc(trunc_list, !cols.empty(), sp, y, yh, sse_vec, s);
  const Bounds e = effective_bounds(repaired_bounds(t, trunc_list, sp, s), s);
  return clip(yh, e.lb, e.ub);
}

}  // namespace qelta
