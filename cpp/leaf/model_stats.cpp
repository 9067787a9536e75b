#include "leaf/model_stats.hpp"

#include <algorithm>
#include <boost/math/distributions/fisher_f.hpp>
#include <cmath>
#include <stdexcept>

namespace qelta {

double f_upper_tail(double F, double dfn, double dfd) {
  if (std::isnan(F)) return F;
  if (F <= 0) return 1.0;
  if (std::isinf(F)) return 0.0;
  boost::math::fisher_f_distribution<double> dist(dfn, dfd);
  // 1 - CDF rather than the complement, as the p-values are defined.
  return 1.0 - boost::math::cdf(dist, F);
}

double f_test_pvalue(Index n, Index p_true, double ssr, double sse, bool leaf_rule) {
  if (p_true <= 0) return 1.0;
  const Index dfd = n - p_true - 1;
  // A saturated model has no residual degrees of freedom. A leaf takes that
  // as no evidence of fit (1); the root model record keeps 0.
  if (dfd <= 0) return leaf_rule ? 1.0 : 0.0;
  if (leaf_rule && !(sse > 1e-12)) return 1.0;
  const double F = (ssr / static_cast<double>(p_true)) / (sse / static_cast<double>(dfd));
  // 0/0: an exact fit of a constant target says nothing about the features.
  if (std::isnan(F)) return 1.0;
  return f_upper_tail(F, static_cast<double>(p_true), static_cast<double>(dfd));
}

Vec target_correlations(const MatRef& X, const VecRef& y) {
  const Index n = X.rows(), p = X.cols();
  if (y.size() != n) throw std::invalid_argument("correlations: X and y differ in rows");
  Vec out = Vec::Zero(p);
  if (n < 2) return out;
  const double nd = static_cast<double>(n);
  const double fact = 1.0 / (nd - 1.0);
  bool y_const = true;
  for (Index i = 1; i < n; ++i) y_const = y_const && y[i] == y[0];
  if (y_const) return out;
  const Vec yc = y.array() - y.sum() / nd;
  const double sd_y = std::sqrt(yc.squaredNorm() * fact);
  for (Index j = 0; j < p; ++j) {
    const auto col = X.col(j);
    bool constant = true;
    for (Index i = 1; i < n && constant; ++i) constant = col[i] == col[0];
    if (constant) continue;  // correlation undefined: counts as 0
    const Vec xc = col.array() - col.sum() / nd;
    const double sd_x = std::sqrt(xc.squaredNorm() * fact);
    const double r = xc.dot(yc) * fact / sd_x / sd_y;
    out[j] = std::isnan(r) ? 0.0 : std::clamp(r, -1.0, 1.0);
  }
  return out;
}

TopCorrelated top_correlated(const MatRef& X, const VecRef& y) {
  if (X.cols() == 0) throw std::invalid_argument("top correlated feature of a block without features");
  const Vec r = target_correlations(X, y);
  TopCorrelated best{0, r[0]};
  for (Index j = 1; j < r.size(); ++j)
    if (std::abs(r[j]) > std::abs(best.cor)) best = {j, r[j]};
  return best;
}

}  // namespace qelta
