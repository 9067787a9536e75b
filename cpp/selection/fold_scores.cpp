/*
 * Turns a fold model's raw held-out predictions into the four truncation variants and scores each
 * one with fold_error. The depth-0 model goes through root_variant_predictions, which clips the
 * raw values and may then blend two of the variants toward the training mean by an F test. A tree
 * goes through tree_variant_scores, which is given its psi 0.1 predictions ready made and just
 * clips. FoldRoot supplies the fold's bounds in both paths, while y_LB and y_UB are the user's
 * bounds.
 */
#include "selection/fold_scores.hpp"

#include "leaf/model_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qelta {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy.clip: min(max(v, lo), hi), so the upper bound wins when they cross
// and NaN stays NaN.
Vec clip(const VecRef& v, double lo, double hi) {
  Vec out(v.size());
  // The value has to be the first argument of max and min: both return their first argument when a
  // comparison with NaN is false, which is what carries NaN through.
  for (Index i = 0; i < v.size(); ++i) out[i] = std::min(std::max(v[i], lo), hi);
  return out;
}

double clip1(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
}  // namespace

double fold_error(const VecRef& y, const VecRef& y_hat) {
  const Index n = y.size();
  if (n == 0) return kNaN;
  const double ybar = y.mean();
  double sse = 0.0, sst = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double r = y[i] - y_hat[i];
    const double d = y[i] - ybar;
    sse += r * r;
    sst += d * d;
  }
  if (sst == 0.0 && n > 1) return kNaN;
  return sse / sst;
}

// psi01 starts as a copy of plain and both as a copy of global_trunc; an early return leaves these
// copies as the result. A model without slopes predicts the mean, so its two averaged variants
// become that constant, held to the user bounds alone.
RootPredictions root_variant_predictions(const VecRef& y_test, const VecRef& raw, Index n_train, Index p_true,
                                         const FoldRoot& root, double y_LB, double y_UB) {
  RootPredictions out;
  out.plain = clip(raw, std::max(root.ylb, y_LB), std::min(root.yub, y_UB));
  out.global_trunc = clip(raw, std::max({root.ylb, root.ymin, y_LB}), std::min({root.yub, root.ymax, y_UB}));
  out.both = out.global_trunc;
  out.psi01 = out.plain;
  if (p_true == 0) {
    const double c = clip1(root.ybar, y_LB, y_UB);
    out.both.setConstant(c);
    out.psi01.setConstant(c);
    return out;
  }
  // The F test needs residual degrees of freedom: 5 training rows with 4 slopes give 0, and the
  // variants stay unblended.
  const double dfd = double(n_train - p_true - 1);
  if (dfd <= 0) return out;
  // The spread is that of the held-out targets, scaled by the training count.
  const Index m = y_test.size();
  const double mean = m ? y_test.mean() : kNaN;
  const double var = m ? (y_test.array() - mean).square().sum() / double(m) : kNaN;
  const double SST = double(n_train) * var;
  auto blend = [&](const Vec& yhat, Vec& target) {
    const double SSE = (y_test - yhat).squaredNorm();
    const double F_stat = ((SST - SSE) / double(p_true)) / (SSE / dfd);
    const double Fpval = f_upper_tail(F_stat, double(p_true), dfd);
    // The p-value is the weight of the mean: with Fpval 0.25, ybar 10 and a prediction of 14 the
    // result is 2.5 + 10.5 = 13. A NaN p-value fails the comparison and leaves the clipped
    // predictions.
    if (Fpval > 0.1) {
      for (Index i = 0; i < yhat.size(); ++i)
        target[i] = clip1(root.ybar * Fpval + yhat[i] * (1.0 - Fpval), y_LB, y_UB);
    }
  };
  blend(out.global_trunc, out.both);
  blend(out.plain, out.psi01);
  return out;
}

VariantScores root_variant_scores(const VecRef& y_test, const VecRef& raw, Index n_train, Index p_true,
                                  const FoldRoot& root, double y_LB, double y_UB) {
  const RootPredictions p = root_variant_predictions(y_test, raw, n_train, p_true, root, y_LB, y_UB);
  return {fold_error(y_test, p.plain), fold_error(y_test, p.global_trunc), fold_error(y_test, p.psi01),
          fold_error(y_test, p.both)};
}

VariantScores tree_variant_scores(const VecRef& y_test, const VecRef& pred_psi1, const VecRef& pred_psi01,
                                  const FoldRoot& root, double y_LB, double y_UB) {
  const Vec plain = clip(pred_psi1, y_LB, y_UB);
  const Vec gt = clip(plain, std::max({root.ylb, root.ymin, y_LB}), std::min({root.yub, root.ymax, y_UB}));
  const Vec psi01 = clip(pred_psi01, y_LB, y_UB);
  // The combined variant is bounded by the fold's range only; the user bounds
  // are already in psi01.
  const Vec both = clip(psi01, std::max(root.ylb, root.ymin), std::min(root.yub, root.ymax));
  return {fold_error(y_test, plain), fold_error(y_test, gt), fold_error(y_test, psi01), fold_error(y_test, both)};
}

}  // namespace qelta
