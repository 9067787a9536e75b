/*
 * Fits the model of one leaf and gathers its coefficients, clipped predictions and fit statistics.
 * fit_leaf scales the block and passes its varying columns to fit_leaf_model, whose intercept and
 * coefficients go on to finish_leaf_model for truncation and clipping. A leaf with no varying
 * column predicts its mean instead. One sse_vec goes through the truncation search and then into
 * mdl_prune, so pruning has to follow the fit.
 */
#include "leaf/leaf_fit.hpp"

#include <stdexcept>
#include <utility>

#include "common/arrays.hpp"

namespace qelta {

LeafModelResult finish_leaf_model(const MatRef& X_scaled, const VecRef& y, double intercept, const VecRef& coefs,
                                  bool keepEN, const LeafSpreads& sp, const LeafOptions& opt, Vec* sse_vec,
                                  const UnscaleInfo& unscale, bool short_form) {
  const Index p = X_scaled.cols();
  if (coefs.size() != p) throw std::invalid_argument("leaf model: one coefficient per column is needed");
  if (y.size() != X_scaled.rows()) throw std::invalid_argument("leaf model: X and Y differ in rows");
  LeafModelResult r;
  r.keepEN = keepEN;
  r.betas.resize(p + 1);
  r.betas[0] = intercept;
  r.betas.tail(p) = coefs;
  const Vec y_hat = (X_scaled * coefs).array() + intercept;

  r.cols_ix = active_columns(coefs);
  r.nonzero_betas_ix.reserve(r.cols_ix.size() + 1);
  // Beta 0 is the intercept, so column c has beta c + 1: active columns {0, 2} give {0, 1, 3}.
  r.nonzero_betas_ix.push_back(0);
  for (Index c : r.cols_ix) r.nonzero_betas_ix.push_back(c + 1);

  // The truncation is chosen from the unclipped predictions; sse is taken after clipping, so it
  // belongs to y_hat_star. The stored yLB and yUB are the bounds before effective_bounds.
  r.t_star = get_trunc(opt.trunc_list, !r.cols_ix.empty(), sp, y, y_hat, sse_vec, opt.trunc);
  const Bounds leaf = repaired_bounds(r.t_star, opt.trunc_list, sp, opt.trunc);
  r.yLB = leaf.lb;
  r.yUB = leaf.ub;
  const Bounds e = effective_bounds(leaf, opt.trunc);
  r.y_hat_star = clip(y_hat, e.lb, e.ub);
  r.sse = sse(y, r.y_hat_star);
  if (!short_form) r.betas_orig = unscale_betas(unscale.kind, intercept, coefs, unscale.stats, unscale.nc_ix);
  return r;
}

LeafModelResult fit_leaf_model(const MatRef& X_scaled, const VecRef& y, Index n, const LeafSpreads& sp,
                               const LeafOptions& opt, Vec* sse_vec, const UnscaleInfo& unscale, bool short_form) {
  const Index p = X_scaled.cols();
  RegressorFit fit;
  bool keepEN = true;
  // Too few rows for the regressor: the mean with zero coefficients, or 0 when y is empty. keepEN
  // stays true, which also keeps fit_leaf from pruning.
  if (n < 3) {
    fit.intercept = y.size() ? y.mean() : 0.0;
    fit.coefs = Vec::Zero(p);
  } else {
    fit = fit_leaf_regressor(X_scaled, y, n, opt);
    // A Zanil fitted without relaxation has no weight: its elastic-net part
    // is what it fitted, so it is kept.
    if (opt.model == LeafModelKind::Zanil && fit.theta_star) keepEN = *fit.theta_star >= 0.1;
  }
  LeafModelResult r =
      finish_leaf_model(X_scaled, y, fit.intercept, fit.coefs, keepEN, sp, opt, sse_vec, unscale, short_form);
  r.notes = std::move(fit.notes);
  return r;
}

LeafFitResult fit_leaf(Mat X, const VecRef& y, const LeafOptions& opt) {
  const Index n = X.rows(), P = X.cols();
  if (y.size() != n) throw std::invalid_argument("leaf: X and y differ in rows");
  if (n == 0) throw std::invalid_argument("leaf: no rows");
  LeafFitResult r;
  r.n = n;
  r.ybar = y.mean();
  r.spreads = leaf_spreads(y);
  r.nc_ix = non_constant_cols(X);
  r.p = static_cast<Index>(r.nc_ix.size());
  r.scaler = fit_scaler(opt.scaling, X);
  // Read from the unscaled block before it is scaled in place.
  if (P > 0) r.top = top_correlated(X, y);
  scaler_transform_inplace(r.scaler, X);
  r.X_scaled = std::move(X);
  r.SST = sse_const(y, r.ybar);
  const TruncSettings& s = opt.trunc;

  if (r.nc_ix.empty()) {
    r.constant_leaf = true;
    r.keepEN = false;
    r.trunc_star = {0.1, -1};
    Bounds b = leaf_bounds(0.1, r.spreads, s);
    // Global truncation replaces both bounds by the tightest of three: with ymin 2, sigma_L 5,
    // YLB_root0 1 and y_LB 0, lb is max(1.5, 1, 0) = 1.5.
    if (s.trunc_global) {
      b.lb = std::max(std::max(r.spreads.ymin - 0.1 * r.spreads.sigma_L, s.YLB_root0), s.y_LB);
      b.ub = std::min(std::min(r.spreads.ymax + 0.1 * r.spreads.sigma_H, s.YUB_root0), s.y_UB);
    }
    r.yLB = b.lb;
    r.yUB = b.ub;
    r.SSE = r.SST;
    r.betas = Vec::Constant(1, r.ybar);
    r.p_true = 0;
    r.Y_hat = Vec::Constant(n, r.ybar);
  } else {
    // Every column varies in most leaves: the scaled block is then read as
    // it is instead of through a copy of the same numbers.
    Mat Xnc_own;
    // Column k of Xnc is column nc_ix[k] of X. Coefficients and cols_ix follow Xnc's numbering:
    // with nc_ix {0, 2}, position 1 means column 2 of X.
    if (r.p != P) {
      Xnc_own.resize(n, r.p);
      for (Index k = 0; k < r.p; ++k) Xnc_own.col(k) = r.X_scaled.col(r.nc_ix[static_cast<std::size_t>(k)]);
    }
    const Mat& Xnc = r.p == P ? r.X_scaled : Xnc_own;
    Vec sse_vec = Vec::Zero(static_cast<Index>(opt.trunc_list.size()));
    const UnscaleInfo un{opt.scaling, &r.scaler, &r.nc_ix};
    LeafModelResult m = fit_leaf_model(Xnc, y, n, r.spreads, opt, &sse_vec, un, false);
    r.notes = std::move(m.notes);
    r.betas = std::move(m.betas);
    r.betas_orig = std::move(m.betas_orig);
    r.SSE = m.sse;
    r.Y_hat = std::move(m.y_hat_star);
    r.yLB = m.yLB;
    r.yUB = m.yUB;
    r.trunc_star = m.t_star;
    r.keepEN = m.keepEN;
    r.zanil_feats = m.cols_ix;
    r.p_true = static_cast<Index>(m.cols_ix.size());
    // Pruning starts from the fitted values already moved into r, so those moves come first. The
    // bounds, trunc_star and zanil_feats stay those of the unpruned fit.
    if (opt.mdl && !r.keepEN) {
      MdlResult pr = mdl_prune(m.cols_ix, r.betas, r.betas_orig, r.Y_hat, r.SSE, Xnc, y, opt.trunc_list, r.spreads,
                               &sse_vec, s, opt.scaling, &r.scaler, &r.nc_ix, r.SST, opt.verbose);
      r.pruned = true;
      r.betas = std::move(pr.betas);
      r.betas_orig = std::move(pr.betas_orig);
      r.p_true = pr.p_true;
      r.Y_hat = std::move(pr.y_hat);
      r.SSE = pr.sse;
      r.notes.insert(r.notes.end(), pr.notes.begin(), pr.notes.end());
    }
  }
  // Uses the final SSE, after any pruning. SSR may be negative and enters the F test as it is,
  // while R2 stops at 0: SST 10 and SSE 12 give SSR -2 and R2 0.
  r.SSR = r.SST - r.SSE;
  r.R2_defined = r.SST > 1e-12;
  r.R2 = r.R2_defined ? std::max(r.SSR / r.SST, 0.0) : 0.0;
  r.Fpval = f_test_pvalue(n, r.p_true, r.SSR, r.SSE, true);
  return r;
}

}  // namespace qelta
