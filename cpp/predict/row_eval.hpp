// The per-row descent and leaf evaluation shared by every prediction entry.
//
// A row is read through two accessors, `route(c)` for the split columns and
// `leaf(c)` for the model columns, so that callers can hand over a row of a
// matrix, a row buffer with some columns replaced, or a missing scalar whose
// leaf row is the imputation vector, and all evaluate alike.
#pragma once
#include <cmath>

#include "predict/predict.hpp"

namespace qelta {

// Python's min(out, ub, y_ub) then max(lb, y_lb, m): each builtin keeps its
// running value unless the next argument compares strictly better, so the
// upper bounds act first and a crossing lower bound wins.
inline double truncate_prediction(double out, double lb, double ub, double y_lb, double y_ub) {
  double m = out;
  if (ub < m) m = ub;
  if (y_ub < m) m = y_ub;
  double M = lb;
  if (y_lb > M) M = y_lb;
  if (m > M) M = m;
  return M;
}

struct RowOutcome {
  double value = NAN;
  int8_t status = kRowErrRouting;
  Index node = 0;
};

// The descent of one row: the node where it stopped and the routing status
// (kRowOk when that node is a leaf). `on_split(c)` sees the column read at
// each split on the way.
template <class RouteRow, class OnSplit>
inline RowOutcome route_row(const FlatTree& t, const RouteRow& route, const PredictOptions& opt, OnSplit&& on_split) {
  RowOutcome r;
  // A well-formed descent visits each node at most once; more steps mean a cycle.
  const Index max_steps = static_cast<Index>(t.kind.size());
  Index k = 0;
  int8_t status = kRowErrRouting;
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
    const Index c = opt.scalar_routing ? 0 : t.feature[k];
    on_split(c);
    const double v = route(c);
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
  r.node = k;
  r.status = status;
  return r;
}

// Status of a row that reached leaf slot s: the fill check over the whole
// row, then the leaf's own recorded failure.
template <class LeafRow>
inline int8_t leaf_status(const FlatTree& t, Index s, const LeafRow& leaf, const LeafFill& fill) {
  if (fill.active)
    for (Index c : fill.unfillable)
      if (std::isnan(leaf(c))) return kRowErrFill;
  if (t.error[s] == kLeafErrBeforeModel) return kRowErrRouting;
  if (t.error[s] == kLeafErrAfterModel) return kRowErrAfterModel;
  return kRowOk;
}

// Term q of the leaf's dot product for the model column value x (slot s).
inline double leaf_term(const FlatTree& t, Index s, Index q, double x, const LeafFill& fill) {
  const Index c = t.col[q];
  if (fill.active && std::isnan(x) && fill.fillable[c]) x = fill.value(c);
  const int32_t sk = t.scale_kind[s];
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
  return x * t.beta[q];
}

// The leaf's value from its summed terms (`dot`, ignored without coefficients):
// intercept, shrinkage or mean, then the bounds.
inline double leaf_value(const FlatTree& t, Index s, double dot, const PredictOptions& opt) {
  double out = t.intercept[s];
  if (t.coef_begin[s + 1] > t.coef_begin[s]) out = out + dot;
  if (t.mode[s] == kShrink) {
    const double f = t.fpval[s];
    out = t.ybar[s] * f + out * (1.0 - f);
  } else if (t.mode[s] == kMean) {
    out = t.ybar[s];
  }
  // A NaN value stays NaN instead of turning into the lower bound.
  if (opt.truncation && !std::isnan(out)) out = truncate_prediction(out, t.lb[s], t.ub[s], opt.y_lb, opt.y_ub);
  return out;
}

template <class RouteRow, class LeafRow>
inline RowOutcome evaluate_row(const FlatTree& t, const RouteRow& route, const LeafRow& leaf, const LeafFill& fill,
                               const PredictOptions& opt) {
  RowOutcome r = route_row(t, route, opt, [](Index) {});
  if (r.status == kRowOk) {
    const Index s = t.leaf[r.node];
    r.status = leaf_status(t, s, leaf, fill);
    if (r.status == kRowOk) {
      double dot = 0.0;
      for (Index q = t.coef_begin[s], e = t.coef_begin[s + 1]; q < e; ++q) dot += leaf_term(t, s, q, leaf(t.col[q]), fill);
      r.value = leaf_value(t, s, dot, opt);
    }
  }
  return r;
}

}  // namespace qelta
