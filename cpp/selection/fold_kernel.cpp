#include "selection/fold_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/arrays.hpp"
#include "common/parallel.hpp"
#include "leaf/model_stats.hpp"

namespace qelta {

namespace {

// The listed rows of the training matrix's features, gathered column by
// column with the training fill put in on the way, and their targets.
void gather_filled(const MatRef& train, const std::vector<Index>& rows, const LeafFill& fill, Mat& X, Vec& y) {
  const Index n = Index(rows.size()), p = train.cols() - 1;
  X.resize(n, p);
  y.resize(n);
  const Index* idx = rows.data();
  // The fill goes in by a second, branch-free pass over each band while it
  // is in cache: missing values come at random, so a branch on each value
  // would be mispredicted every time one does.
  take_rows_banded(train, p, idx, n, X.data(), [&](Index j, Index lo, Index hi) {
    if (!(fill.active && j < Index(fill.fillable.size()) && fill.fillable[j])) return;
    const double v = fill.value[j];
    double* dst = X.col(j).data();
    for (Index i = lo; i < hi; ++i) dst[i] = std::isnan(dst[i]) ? v : dst[i];
  });
  const double* ysrc = train.col(p).data();
  for (Index i = 0; i < n; ++i) y[i] = ysrc[idx[i]];
}

double depth_tolerance(const CutSettings& s, int depth) {
  if (s.tol_fixed) return s.leaf.tol;
  // Shallow blocks are large and cheap to solve tightly; deep ones are small.
  return depth == 0 ? 1e-05 : (depth == 1 ? 0.0001 : 0.001);
}

// Appends the leaf to a flat tree at node k, with shrinkage decided at psi.
void install_leaf(FlatTree& t, Index k, const CutLeaf& leaf, Scaling scaling, double psi) {
  const Index slot = Index(t.intercept.size());
  t.kind[k] = kLeaf;
  t.leaf[k] = slot;
  t.intercept.push_back(leaf.betas[0]);
  const Index m = Index(leaf.nc_ix.size());
  int32_t kind = kRaw;
  for (Index c = 0; c < m; ++c) {
    const Index j = leaf.nc_ix[c];
    double shift = 0.0, factor = 1.0;
    switch (scaling) {
      case Scaling::Robust:
        kind = kCenterScale;
        shift = leaf.scaler.center[j];
        factor = leaf.scaler.scale[j];
        break;
      case Scaling::Standard:
        kind = kCenterScale;
        shift = leaf.scaler.mean[j];
        factor = leaf.scaler.scale[j];
        break;
      case Scaling::MinMax:
        kind = kMulAdd;
        shift = leaf.scaler.min[j];
        factor = leaf.scaler.scale[j];
        break;
      case Scaling::None:
        kind = kRaw;
        break;
    }
    t.col.push_back(j);
    t.beta.push_back(leaf.betas[c + 1]);
    t.shift.push_back(shift);
    t.factor.push_back(factor);
  }
  t.coef_begin.push_back(Index(t.col.size()));
  t.scale_kind.push_back(kind);
  t.clip_lo.push_back(0.0);
  t.clip_hi.push_back(0.0);
  if (leaf.p_true > 0 && leaf.Fpval > psi) {
    t.mode.push_back(kShrink);
    t.ybar.push_back(leaf.ybar);
    t.fpval.push_back(leaf.Fpval);
  } else if (leaf.p_true == 0) {
    t.mode.push_back(kMean);
    t.ybar.push_back(leaf.ybar);
    t.fpval.push_back(NAN);
  } else {
    t.mode.push_back(kKeep);
    t.ybar.push_back(NAN);
    t.fpval.push_back(NAN);
  }
  t.lb.push_back(leaf.yLB);
  t.ub.push_back(leaf.yUB);
  t.error.push_back(kLeafOk);
}

Vec predict_clipped(const FlatTree& t, const RowsRef& X, const CutSettings& s, double y_LB, double y_UB) {
  PredictOptions opt;
  opt.truncation = true;
  opt.y_lb = y_LB;
  opt.y_ub = y_UB;
  Vec v = predict_rows(t, X, X, s.fill, opt).value;
  if (s.global_clip)
    for (Index i = 0; i < v.size(); ++i) v[i] = std::min(std::max(v[i], s.global_lo), s.global_hi);
  return v;
}

}  // namespace

CutLeaf refit_cut_leaf(const CutCandidate& c, const MatRef& train, const CutSettings& s) {
  CutLeaf out;
  Mat X;
  Vec y;
  gather_filled(train, c.rows, s.fill, X, y);
  const Index n = X.rows();
  out.n = n;
  out.ybar = y.mean();
  out.spreads = leaf_spreads(y);
  const LeafSpreads& sp = out.spreads;
  const Index T = Index(s.leaf.trunc_list.size());
  Vec sse_buf;
  Vec* sse_vec = nullptr;
  if (n >= s.leaf.trunc.min_samples_trunc && T != 1) {
    sse_buf = Vec::Zero(T);
    sse_vec = &sse_buf;
  }
  out.nc_ix = non_constant_cols(X);
  const double SST = sse_const(y, out.ybar);
  if (out.nc_ix.empty()) {
    out.keepEN = false;
    out.t_star = 0.1;
    double lo = sp.ymin - 0.1 * sp.sigma_L, hi = sp.ymax + 0.1 * sp.sigma_H;
    if (s.leaf.trunc.trunc_global) {
      lo = std::max(lo, s.Ymin_root);
      hi = std::min(hi, s.Ymax_root);
    }
    out.yLB = std::max(lo, s.leaf.trunc.y_LB);
    out.yUB = std::min(hi, s.leaf.trunc.y_UB);
    out.SSE = SST;
    out.betas = Vec::Constant(1, out.ybar);
    out.scaler = fit_scaler(s.leaf.scaling, X);
  } else {
    out.scaler = fit_scaler(s.leaf.scaling, X);
    // The block is the model's own from here: scaled where it lies, and
    // narrowed to the varying columns only when some column is constant.
    scaler_transform_inplace(out.scaler, X);
    if (Index(out.nc_ix.size()) < X.cols()) {
      Mat Xnc(n, Index(out.nc_ix.size()));
      for (Index k = 0; k < Xnc.cols(); ++k) Xnc.col(k) = X.col(out.nc_ix[k]);
      X = std::move(Xnc);
    }
    LeafOptions opt = s.leaf;
    opt.tol = depth_tolerance(s, c.depth);
    LeafModelResult r = fit_leaf_model(X, y, n, sp, opt, sse_vec, UnscaleInfo{}, /*short_form=*/true);
    out.betas = r.betas;
    out.SSE = r.sse;
    out.yLB = r.yLB;
    out.yUB = r.yUB;
    out.t_star = r.t_star.value;
    out.keepEN = r.keepEN;
    out.notes = std::move(r.notes);
  }
  out.p_true = 0;
  for (Index k = 1; k < out.betas.size(); ++k) out.p_true += out.betas[k] != 0.0;
  out.Fpval = 1.0;
  const double dfd = double(n - out.p_true - 1);
  if (out.p_true > 0 && dfd > 0 && out.SSE > 0) {
    const double F = ((SST - out.SSE) / double(out.p_true)) / (out.SSE / dfd);
    out.Fpval = f_upper_tail(F, double(out.p_true), dfd);
  }
  return out;
}

CutScores score_fold_cuts(FlatTree tree_a, FlatTree tree_b, const std::vector<CutCandidate>& candidates,
                          const MatRef& train, const std::vector<int>& depths, const RowsRef& X_test, const VecRef& y_test,
                          const FoldRoot& root, double y_LB, double y_UB, const CutSettings& s) {
  if (tree_a.kind.size() != tree_b.kind.size())
    throw std::invalid_argument("fold cuts: the two flat trees differ in size");
  for (const auto& c : candidates) {
    if (c.flat_node < 0 || c.flat_node >= Index(tree_a.kind.size()))
      throw std::invalid_argument("fold cuts: a candidate points outside the flat tree");
    for (const Index r : c.rows)
      if (r < 0 || r >= train.rows())
        throw std::invalid_argument("fold cuts: a candidate row is outside the training matrix");
  }
  for (size_t k = 1; k < depths.size(); ++k)
    if (depths[k] >= depths[k - 1]) throw std::invalid_argument("fold cuts: depths must be descending");
  CutScores out;
  // Every refit reads only its own block, never the tree, so the refits of
  // all depths share out the threads in one loop, largest blocks first: per
  // depth, the one or two large blocks of a shallow cut would each hold a
  // thread while the others wait. The cuts then go in, deepest first.
  std::vector<std::vector<Index>> at(depths.size());
  // jobs: candidates in cut order (depth by depth); a failure is reported
  // for the first of them in that order, as cutting one depth at a time would.
  std::vector<Index> jobs;
  for (size_t d = 0; d < depths.size(); ++d)
    for (Index k = 0; k < Index(candidates.size()); ++k)
      if (candidates[k].depth == depths[d]) {
        at[d].push_back(k);
        jobs.push_back(k);
      }
  std::vector<Index> by_size(jobs.size());
  for (Index t = 0; t < Index(jobs.size()); ++t) by_size[t] = t;
  std::stable_sort(by_size.begin(), by_size.end(), [&](Index a, Index b) {
    return candidates[jobs[a]].rows.size() > candidates[jobs[b]].rows.size();
  });
  std::vector<CutLeaf> leaves(candidates.size());
  ItemErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (Index t = 0; t < Index(by_size.size()); ++t) {
    const Index pos = by_size[t];
    errors.run(pos, [&] { leaves[jobs[pos]] = refit_cut_leaf(candidates[jobs[pos]], train, s); });
  }
  errors.rethrow();
  for (size_t d = 0; d < depths.size(); ++d) {
    for (const Index k : at[d]) {
      const Index node = candidates[k].flat_node;
      install_leaf(tree_a, node, leaves[k], s.leaf.scaling, s.psi_a);
      install_leaf(tree_b, node, leaves[k], s.leaf.scaling, s.psi_b);
      for (auto& note : leaves[k].notes) out.notes.push_back(std::move(note));
      // Installed in both trees: its coefficients are not needed any more.
      leaves[k] = CutLeaf();
    }
    const Vec pa = predict_clipped(tree_a, X_test, s, y_LB, y_UB);
    const Vec pb = predict_clipped(tree_b, X_test, s, y_LB, y_UB);
    out.scores.push_back(tree_variant_scores(y_test, pa, pb, root, y_LB, y_UB));
  }
  return out;
}

}  // namespace qelta
