// The node's set-up for both scorers: checks and filling, the exact fits
// (the node's own and a child's), and the centres of the fast scorer's
// records. The records themselves are made in node_records.cpp.
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "common/arrays.hpp"
#include "solvers/turbosolve.hpp"
#include "tree/split/node.hpp"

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
  return fit_design(D, yb, opt, notes);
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
    fit = fit_design(nd.X(), nd.y, opt, nd.notes);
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

}  // namespace split
}  // namespace qelta
