#include "predict/predict.hpp"

#include <omp.h>

#include "common/parallel.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace qelta {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(std::string("flat tree: ") + what);
}

// Python's min(out, ub, y_ub) then max(lb, y_lb, m): each builtin keeps its
// running value unless the next argument compares strictly better, so the
// upper bounds act first and a crossing lower bound wins.
inline double truncate(double out, double lb, double ub, double y_lb, double y_ub) {
  double m = out;
  if (ub < m) m = ub;
  if (y_ub < m) m = y_ub;
  double M = lb;
  if (y_lb > M) M = y_lb;
  if (m > M) M = m;
  return M;
}

}  // namespace

void FlatTree::validate() const {
  const std::size_t n_nodes = kind.size();
  require(n_nodes > 0, "no nodes");
  require(feature.size() == n_nodes && threshold.size() == n_nodes && left.size() == n_nodes &&
              right.size() == n_nodes && leaf.size() == n_nodes,
          "node arrays differ in length");
  const std::size_t n_leaves = intercept.size();
  require(coef_begin.size() == n_leaves + 1 && scale_kind.size() == n_leaves && clip_lo.size() == n_leaves &&
              clip_hi.size() == n_leaves && mode.size() == n_leaves && ybar.size() == n_leaves &&
              fpval.size() == n_leaves && lb.size() == n_leaves && ub.size() == n_leaves &&
              error.size() == n_leaves,
          "leaf arrays differ in length");
  const std::size_t n_coef = col.size();
  require(beta.size() == n_coef && shift.size() == n_coef && factor.size() == n_coef,
          "coefficient arrays differ in length");
  require(coef_begin.front() == 0 && static_cast<std::size_t>(coef_begin.back()) == n_coef,
          "coefficient ranges do not cover the coefficients");
  for (std::size_t s = 0; s < n_leaves; ++s) require(coef_begin[s] <= coef_begin[s + 1], "coefficient ranges decrease");
  for (std::size_t k = 0; k < n_nodes; ++k) {
    switch (kind[k]) {
      case kLeaf:
        require(leaf[k] >= 0 && static_cast<std::size_t>(leaf[k]) < n_leaves, "leaf slot out of range");
        break;
      case kMissingness:
      case kMissingRight:
      case kMissingLeft:
        require(left[k] >= 0 && static_cast<std::size_t>(left[k]) < n_nodes && right[k] >= 0 &&
                    static_cast<std::size_t>(right[k]) < n_nodes,
                "child out of range");
        require(feature[k] >= 0, "negative split column");
        break;
      case kNanNode:
      case kErrorNode:
        break;
      default:
        require(false, "unknown node kind");
    }
  }
}

PredictResult predict_rows(const FlatTree& t, const RowsRef& X, const RowsRef& X_leaf, const LeafFill& fill,
                           const PredictOptions& opt) {
  t.validate();
  const Index n = X.rows();
  if (X_leaf.rows() != n) throw std::invalid_argument("predict_rows: X and X_leaf differ in rows");
  const Index p_route = X.cols(), p_leaf = X_leaf.cols();
  for (std::size_t k = 0; k < t.kind.size(); ++k) {
    const int32_t kd = t.kind[k];
    if ((kd == kMissingness || kd == kMissingRight || kd == kMissingLeft) && !opt.scalar_routing &&
        t.feature[k] >= p_route)
      throw std::invalid_argument("predict_rows: split column outside the row");
  }
  for (Index c : t.col)
    if (c < 0 || c >= p_leaf) throw std::invalid_argument("predict_rows: model column outside the row");
  if (fill.active) {
    if (fill.value.size() != p_leaf || static_cast<Index>(fill.fillable.size()) != p_leaf)
      throw std::invalid_argument("predict_rows: fill values differ in length from the row");
    for (Index c : fill.unfillable)
      if (c < 0 || c >= p_leaf) throw std::invalid_argument("predict_rows: unfillable column outside the row");
  }

  PredictResult res;
  res.value = Vec::Constant(n, NAN);
  res.status.resize(n);
  res.node.resize(n);
  // A well-formed descent visits each node at most once; more steps mean a cycle.
  const Index max_steps = static_cast<Index>(t.kind.size());

  ItemErrors errors;
#pragma omp parallel for schedule(static) if (n > 2048)
  for (Index i = 0; i < n; ++i) errors.run(i, [&] {
    Index k = 0;
    int8_t status = kRowErrRouting;
    double out = NAN;
    for (Index step = 0; step <= max_steps; ++step) {
      const int32_t kd = t.kind[k];
      if (kd == kLeaf) {
        status = kRowOk;
        break;
      }
      if (kd == kNanNode) {
        status = kRowNan;
        break;
      }
      if (kd == kErrorNode || step == max_steps) {
        status = kRowErrRouting;
        break;
      }
      const double v = X(i, opt.scalar_routing ? 0 : t.feature[k]);
      const bool missing = std::isnan(v);
      bool go_left;
      if (kd == kMissingness)
        go_left = missing;
      else if (kd == kMissingRight)
        go_left = !missing && v <= t.threshold[k];
      else
        go_left = missing || v <= t.threshold[k];
      k = go_left ? t.left[k] : t.right[k];
    }
    res.node(i) = k;
    if (status == kRowOk) {
      const Index s = t.leaf[k];
      if (fill.active) {
        for (Index c : fill.unfillable)
          if (std::isnan(X_leaf(i, c))) {
            status = kRowErrFill;
            break;
          }
      }
      if (status == kRowOk && t.error[s] == kLeafErrBeforeModel) status = kRowErrRouting;
      if (status == kRowOk && t.error[s] == kLeafErrAfterModel) status = kRowErrAfterModel;
      if (status == kRowOk) {
        out = t.intercept[s];
        const Index b = t.coef_begin[s], e = t.coef_begin[s + 1];
        if (e > b) {
          const int32_t sk = t.scale_kind[s];
          double dot = 0.0;
          for (Index q = b; q < e; ++q) {
            const Index c = t.col[q];
            double x = X_leaf(i, c);
            if (fill.active && std::isnan(x) && fill.fillable[c]) x = fill.value(c);
            // Two separately rounded operations, as the scalers' transform does them.
            if (sk == kCenterScale) {
              x = (x - t.shift[q]) / t.factor[q];
            } else if (sk != kRaw) {
              x = x * t.factor[q];
              x = x + t.shift[q];
              if (sk == kMulAddClip) {
                // numpy's clip: NaN passes through.
                if (x < t.clip_lo[s]) x = t.clip_lo[s];
                if (x > t.clip_hi[s]) x = t.clip_hi[s];
              }
            }
            dot += x * t.beta[q];
          }
          out = out + dot;
        }
        if (t.mode[s] == kShrink) {
          const double f = t.fpval[s];
          out = t.ybar[s] * f + out * (1.0 - f);
        } else if (t.mode[s] == kMean) {
          out = t.ybar[s];
        }
        // A NaN value stays NaN instead of turning into the lower bound.
        if (opt.truncation && !std::isnan(out)) out = truncate(out, t.lb[s], t.ub[s], opt.y_lb, opt.y_ub);
        res.value(i) = out;
      }
    }
    res.status(i) = status;
  });
  errors.rethrow();
  return res;
}

}  // namespace qelta
