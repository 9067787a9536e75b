/*
 * Checks a flattened tree and its row layout, then evaluates the rows in parallel. The order
 * matters: validate settles array lengths and internal indices, check_layout then compares the
 * tree's columns with the row widths, and evaluate_row indexes by both without range checks of its
 * own. Malformed input throws before any row is read, whereas a row that fails in routing or at
 * its leaf is reported through its status.
 */
#include "predict/predict.hpp"

#include "predict/row_eval.hpp"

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

}  // namespace

// Lengths are compared before any element is read, so the later loops can index every array of a
// group by one counter.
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
  // With the length check above, coef_begin has at least one entry, so front and back exist even
  // for zero leaves.
  require(coef_begin.front() == 0 && static_cast<std::size_t>(coef_begin.back()) == n_coef,
          "coefficient ranges do not cover the coefficients");
  // Matching ends are not enough: {0, 3, 2, 5} covers 5 coefficients, yet slot 1 would run from 3
  // to 2.
  for (std::size_t s = 0; s < n_leaves; ++s) require(coef_begin[s] <= coef_begin[s + 1], "coefficient ranges decrease");
  for (std::size_t k = 0; k < n_nodes; ++k) {
    switch (kind[k]) {
      case kLeaf:
        require(leaf[k] >= 0 && static_cast<std::size_t>(leaf[k]) < n_leaves, "leaf slot out of range");
        break;
      case kMissingness:
      case kMissingRight:
      case kMissingLeft:
        // Only the range is checked, so a cycle passes here; route_row's step limit ends such a
        // descent with kRowErrRouting.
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

// Expects a validated tree, since feature is indexed by kind's length. Scalar routing reads column
// 0 whatever feature holds, so split columns are then not compared.
void check_layout(const FlatTree& t, Index p_route, Index p_leaf, const LeafFill& fill, const PredictOptions& opt) {
  for (std::size_t k = 0; k < t.kind.size(); ++k) {
    const int32_t kd = t.kind[k];
    if ((kd == kMissingness || kd == kMissingRight || kd == kMissingLeft) && !opt.scalar_routing &&
        t.feature[k] >= p_route)
      throw std::invalid_argument("predict_rows: split column outside the row");
  }
  for (Index c : t.col)
    if (c < 0 || c >= p_leaf) throw std::invalid_argument("predict_rows: model column outside the row");
  // An inactive fill is never read at the leaf, so its vectors may have any length.
  if (fill.active) {
    if (fill.value.size() != p_leaf || static_cast<Index>(fill.fillable.size()) != p_leaf)
      throw std::invalid_argument("predict_rows: fill values differ in length from the row");
    for (Index c : fill.unfillable)
      if (c < 0 || c >= p_leaf) throw std::invalid_argument("predict_rows: unfillable column outside the row");
  }
}

PredictResult predict_rows(const FlatTree& t, const RowsRef& X, const RowsRef& X_leaf, const LeafFill& fill,
                           const PredictOptions& opt) {
  t.validate();
  const Index n = X.rows();
  if (X_leaf.rows() != n) throw std::invalid_argument("predict_rows: X and X_leaf differ in rows");
  check_layout(t, X.cols(), X_leaf.cols(), fill, opt);

  PredictResult res;
  res.value = Vec::Constant(n, NAN);
  res.status.resize(n);
  res.node.resize(n);
  // An exception must not leave an OpenMP region, so each row runs through errors and rethrow
  // comes after the loop.
  ItemErrors errors;
#pragma omp parallel for schedule(static) if (n > 2048)
  for (Index i = 0; i < n; ++i) errors.run(i, [&] {
    const RowOutcome r = evaluate_row(
        t, [&](Index c) { return X(i, c); }, [&](Index c) { return X_leaf(i, c); }, fill, opt);
    res.value(i) = r.value;
    res.status(i) = r.status;
    res.node(i) = r.node;
  });
  errors.rethrow();
  return res;
}

}  // namespace qelta
