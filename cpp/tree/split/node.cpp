// The node's set-up for both scorers: checks and filling, the exact fits
// (the node's own and a child's), and the centres of the fast scorer's
// records. The records themselves are made in node_records.cpp.
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <Eigen/Cholesky>

#include "common/arrays.hpp"
#include "solvers/turbosolve.hpp"
#include "tree/split/node.hpp"
#include "tree/split/thinning.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

ExactFit fit_design(const MatRef& D, const Vec& yb, const SplitOptions& opt, Notes& notes) {
  ExactFit out;
  out.sst = fast_sst(yb);
  const Index m = yb.size(), q = D.cols();
  out.betas = turbosolve_refit(D, yb, /*fit_intercept=*/true, opt.verbose, notes);
  Vec yhat = D * out.betas.tail(q);
  yhat.array() += out.betas[0];
  for (Index r = 0; r < m; ++r) {
    if (yhat[r] < opt.clip_lo) yhat[r] = opt.clip_lo;
    if (yhat[r] > opt.clip_hi) yhat[r] = opt.clip_hi;
  }
  out.sse = sse(yb, yhat);
  return out;
}

ExactFit fit_design_far(Eigen::Ref<Mat> D, const Vec& yb, const SplitOptions& opt, Notes& notes) {
  const Index m = yb.size(), q = D.cols(), k = q + 1;
  if (q == 0 || turbosolve_is_wide(m, k)) return fit_design(D, yb, opt, notes);
  const double md = static_cast<double>(m);
  // The solver's own penalty: its scale is the uncentred Gram diagonal [m, x_j'x_j].
  std::vector<double> diag(static_cast<std::size_t>(k));
  diag[0] = md;
  for (Index j = 0; j < q; ++j) diag[static_cast<std::size_t>(j + 1)] = D.col(j).squaredNorm();
  double dsum = 0.0;
  const std::vector<Index> pos = ridge_sample_positions(k);
  for (const Index i : pos) dsum += diag[static_cast<std::size_t>(i)];
  const double lam = kDefaultRidgeScale * dsum / static_cast<double>(pos.size());
  // Centred in place (the caller's copy of the rows is its own), twice: the
  // rounded mean of values far from zero is off by up to half their spacing,
  // and every residual would carry that offset. The differences from it are
  // exact, so their own mean takes it out; the target's mean is kept as the
  // pair e + de.
  const Vec xbar = D.colwise().mean().transpose();
  D.rowwise() -= xbar.transpose();
  D.rowwise() -= D.colwise().mean();
  const double e = yb.mean();
  Vec yc = yb.array() - e;
  const double de = yc.mean();
  yc.array() -= de;
  Mat B = Mat::Zero(q, q);
  B.selfadjointView<Eigen::Lower>().rankUpdate(D.transpose());
  B.diagonal().array() += lam;
  const Vec c = D.transpose() * yc;
  Eigen::LLT<Mat> llt(B.selfadjointView<Eigen::Lower>());
  if (llt.info() != Eigen::Success || !(lam > 0) || !std::isfinite(lam)) {
    // The design as it came, to the rounding of its centring.
    D.rowwise() += xbar.transpose();
    return fit_design(D, yb, opt, notes);
  }
  const Vec bc = llt.solve(c), ux = llt.solve(xbar);
  const double mu = md * lam / (md + lam);
  const double s1 = xbar.dot(bc), t1 = mu * xbar.dot(ux);
  // r = e - xbar'b: the level the slopes leave to the intercept, which the
  // penalty shrinks to m r / (m + lam).
  const double r = ((e - s1) + de) / (1.0 + t1);
  const Vec b = bc + (mu * r) * ux;
  ExactFit out;
  out.sst = fast_sst(yb);
  out.betas.resize(k);
  out.betas[0] = md * r / (md + lam);
  out.betas.tail(q) = b;
  // Residuals of their own size, never the difference of two values of the
  // target's: rows whose fitted value leaves the clip range take the bound's.
  Vec res = yc - D * b;
  res.array() += r * lam / (md + lam);
  for (Index i = 0; i < m; ++i) {
    const double fit = yb[i] - res[i];
    if (fit < opt.clip_lo) res[i] = yb[i] - opt.clip_lo;
    if (fit > opt.clip_hi) res[i] = yb[i] - opt.clip_hi;
  }
  out.sse = res.squaredNorm();
  return out;
}

ExactFit fit_rows(const NodeData& nd, const std::vector<Index>& rows, const SplitOptions& opt, Notes& notes,
                  Room room) {
  const Index m = static_cast<Index>(rows.size());
  Vec yb(m);
  for (Index r = 0; r < m; ++r) yb[r] = nd.y[rows[r]];
  if (m <= 1 || nd.q == 0) {
    ExactFit out;
    out.sst = fast_sst(yb);
    const double mean = m > 0 ? yb.mean() : kNaN;
    out.betas = Vec::Constant(1, mean);
    out.sse = sse_const(yb, mean);
    return out;
  }
  // The node's filled values, read from its raw rows: the filled copy of
  // the node is gone once the fast scorer's set-up has read it.
  const NodeRows& src = *nd.src;
  // A child of a large node is nearly as large as its features: held in
  // lent memory when there is enough of it, rather than beside it.
  Mat own;
  if (room.data == nullptr || room.size < m * nd.q) own.resize(m, nd.q);
  Eigen::Map<Mat> D(own.size() > 0 ? own.data() : room.data, m, nd.q);
  for (Index c = 0; c < nd.q; ++c) {
    const Index j = nd.nc[c];
    const double fill = opt.fill[j];
    for (Index r = 0; r < m; ++r) {
      const double v = src(rows[r], j);
      D(r, c) = std::isnan(v) ? fill : v;
    }
  }
  return nd.reduced ? fit_design_far(D, yb, opt, notes) : fit_design(D, yb, opt, notes);
}

NodeData prepare_node(const NodeRows& block, const SplitOptions& opt) {
  NodeData nd;
  nd.n = block.n;
  nd.p = block.top.cols() - 1;
  if (nd.p < 0) throw std::invalid_argument("split search: the node block has no target column");
  if (opt.fill.size() != nd.p)
    throw std::invalid_argument("split search: one imputation value per feature column is needed");
  if (block.rows) {
    nd.Xf.resize(nd.n, nd.p);
    nd.y.resize(nd.n);
    for (Index j = 0; j < nd.p; ++j)
      for (Index i = 0; i < nd.n; ++i) nd.Xf(i, j) = block(i, j);
    for (Index i = 0; i < nd.n; ++i) nd.y[i] = block(i, nd.p);
  } else {
    bool fills = false;
    for (Index j = 0; j < nd.p && !fills; ++j) fills = !std::isnan(opt.fill[j]) && block.top.col(j).hasNaN();
    if (fills) {
      nd.Xf = block.top.leftCols(nd.p);
    } else {
      nd.own_x = false;
      nd.top_x = block.top.data();
      nd.top_stride = block.top.outerStride();
    }
    nd.y = block.top.col(nd.p);
  }
  if (nd.own_x) {
    for (Index j = 0; j < nd.p; ++j) {
      const double v = opt.fill[j];
      if (std::isnan(v)) continue;
      for (Index i = 0; i < nd.n; ++i)
        if (std::isnan(nd.Xf(i, j))) nd.Xf(i, j) = v;
    }
  }
  const NodeData::XMap X = nd.X();
  if (!nd.y.allFinite())
    throw std::invalid_argument("split search: the target holds NaN or infinite values");
  if (!X.allFinite())
    throw std::invalid_argument(
        "split search: the features hold NaN or infinite values that no imputation value replaces");
  nd.nc = non_constant_cols(X);
  if (nd.n <= 1) nd.nc.clear();
  nd.q = static_cast<Index>(nd.nc.size());
  nd.k = nd.q + 1;
  nd.sst_node = fast_sst(nd.y);
  return nd;
}

void fit_node(NodeData& nd, const SplitOptions& opt) {
  ExactFit fit;
  if (nd.q == nd.p && nd.n > 1 && nd.q > 0) {
    if (nd.reduced) {
      Mat D = nd.X();
      fit = fit_design_far(D, nd.y, opt, nd.notes);
    } else {
      fit = fit_design(nd.X(), nd.y, opt, nd.notes);
    }
  } else {
    std::vector<Index> all(nd.n);
    std::iota(all.begin(), all.end(), Index(0));
    fit = fit_rows(nd, all, opt, nd.notes);
  }
  nd.betas = std::move(fit.betas);
  nd.sse_parent = fit.sse;
}

void centre_node(NodeData& nd) {
  nd.ybar = nd.y.mean();
  nd.m.resize(nd.q);
  const NodeData::XMap X = nd.X();
  for (Index c = 0; c < nd.q; ++c) {
    const auto col = X.col(nd.nc[c]);
    nd.m[c] = col.mean();
    const double centred = (col.array() - nd.m[c]).square().sum();
    const double raw = col.squaredNorm();
    if (centred > 0) nd.noise_scale = std::max(nd.noise_scale, raw / centred);
    nd.x_max2 += col.cwiseAbs2().maxCoeff();
  }
}

namespace {

// Share of the walk's tolerance that the estimated rounding of a node's
// centred systems may take before the node counts as far from zero.
constexpr double kUnreliableShare = 1e-2;
// rows * mean(y)^2 / (total sum of squares) beyond which the solver's Gram
// route rounds the node's fits by more than the walk's tolerance allows,
// whatever the features: mean(y) a hundred spreads from zero.
constexpr double kFarTargetRatio = 1e4;

}  // namespace

// The fast scorer's coordinates are centred on the node, but the solver's
// ridge acts on the uncentred intercept: written in the centred coordinates
// the penalty adds terms of size lam * (ybar^2 + m^2 + b0^2) that later
// cancel. lam / rows grows with the features' squared magnitude (timestamps
// in seconds give about 1e6), and beyond lam ~ rows each step of the
// factorisation loses another factor lam / rows. Every child's penalised
// intercept obeys lam * b0^2 <= sum of y^2, so with rho = lam / rows bounded
// over all children, the cancelled terms stay below rho (1 + rho) rows
// max(y^2). Where that error could reach the tolerance the walk settles
// close calls with, or the target lies so far from zero for its spread that
// the solver's own Gram route rounds its fits by more, the node is far from
// zero.
bool far_from_zero(const NodeData& nd) {
  const Index n = nd.n, q = nd.q;
  if (n <= 1 || q == 0) return false;
  const double y_mean = nd.y.mean();
  const double sst = (nd.y.array() - y_mean).square().sum();
  const double y_max2 = nd.y.cwiseAbs2().maxCoeff();
  if (!(sst > 0) || !std::isfinite(sst) || !std::isfinite(y_max2) || !std::isfinite(nd.x_max2)) return false;
  const double eps = std::numeric_limits<double>::epsilon();
  const double rho = kDefaultRidgeScale * (1.0 + nd.x_max2) / static_cast<double>(q + 1);
  const double err = eps * rho * (1.0 + rho) * static_cast<double>(n) * y_max2;
  const double tol = (kMargin + 64 * eps * nd.noise_scale) * sst;
  if (err > kUnreliableShare * tol) return true;
  return static_cast<double>(n) * y_mean * y_mean / sst > kFarTargetRatio;
}

}  // namespace split
}  // namespace qelta
