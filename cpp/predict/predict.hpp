// Row prediction through a flattened model tree.
//
// The Python side turns the tree of Node records into the flat arrays below
// once per call (every decision that depends on Python types or on the
// estimator's options is taken there); the core only routes rows and applies
// the leaf models, so it never needs the interpreter.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace qelta {

// Any row layout numpy hands over (C order, Fortran order, strided views).
using RowsRef = Eigen::Ref<const RowMat, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

enum NodeKind : int32_t {
  kLeaf = 0,
  kMissingness = 1,   // missing left, present right
  kMissingRight = 2,  // present and <= threshold left; missing or larger right
  kMissingLeft = 3,   // missing or <= threshold left; larger right
  kNanNode = 4,       // routing gives up: the row's prediction is NaN
  kErrorNode = 5,     // reaching it is an error for the row (bad index, absent child)
};

enum ScaleKind : int32_t {
  kRaw = 0,          // the model reads the filled feature as it is
  kCenterScale = 1,  // (x - shift) / factor: robust and standard scalers
  kMulAdd = 2,       // x * factor + shift: min-max scaler
  kMulAddClip = 3,   // the same, then clipped to [clip_lo, clip_hi]
};

enum LeafMode : int32_t {
  kKeep = 0,    // the model's value stands
  kShrink = 1,  // blended toward the leaf mean with weight fpval
  kMean = 2,    // no active feature: the leaf mean
};

enum LeafError : int32_t {
  kLeafOk = 0,
  kLeafErrBeforeModel = 1,  // fails before the linear model is applied
  kLeafErrAfterModel = 2,   // fails while applying the model, shrinkage or bounds
};

enum RowStatus : int8_t {
  kRowOk = 0,
  kRowNan = 1,              // NaN by a routing rule (no threshold, unknown split kind)
  kRowErrRouting = 2,       // error before the leaf model (routing or leaf set-up)
  kRowErrAfterModel = 3,    // error once the leaf's model was being applied
  kRowErrFill = 4,          // a missing value whose column has no imputation value
};

// The tree, flattened. Node 0 is where the descent starts.
struct FlatTree {
  // One entry per node.
  std::vector<int32_t> kind;
  std::vector<Index> feature;  // column read at a split (ignored with scalar routing)
  std::vector<double> threshold;
  std::vector<Index> left, right;
  std::vector<Index> leaf;  // slot of a leaf node in the per-leaf arrays, -1 otherwise

  // One entry per leaf slot; coefficients of slot s are coef_begin[s] .. coef_begin[s + 1].
  std::vector<double> intercept;
  std::vector<Index> coef_begin;
  std::vector<int32_t> scale_kind;
  std::vector<double> clip_lo, clip_hi;
  std::vector<int32_t> mode;
  std::vector<double> ybar, fpval;
  std::vector<double> lb, ub;  // the leaf's own bounds
  std::vector<int32_t> error;

  // One entry per coefficient.
  std::vector<Index> col;
  std::vector<double> beta, shift, factor;

  // Throws std::invalid_argument when the arrays disagree in length or point
  // outside themselves.
  void validate() const;
};

// Missing-value filling applied at the leaf, before the model.
struct LeafFill {
  bool active = false;            // the model has imputation values at all
  Vec value;                      // per column of the leaf row
  std::vector<int8_t> fillable;   // 1: NaN takes value; 0: NaN stays (categorical)
  std::vector<Index> unfillable;  // non-categorical columns without a value: NaN there is an error
};

struct PredictOptions {
  bool truncation = true;
  double y_lb = -INFINITY, y_ub = INFINITY;  // the user's bounds
  bool scalar_routing = false;  // every split reads column 0 (a scalar row)
};

struct PredictResult {
  Vec value;                                      // NaN unless status is kRowOk
  Eigen::Matrix<int8_t, Eigen::Dynamic, 1> status;
  IVec node;                                      // node where each row's descent ended
};

// Throws std::invalid_argument when a split column lies outside rows of
// p_route features, or a model or fill column outside rows of p_leaf features.
void check_layout(const FlatTree& tree, Index p_route, Index p_leaf, const LeafFill& fill, const PredictOptions& opt);

// Predicts every row of X (routing) whose leaf models read the same row of
// X_leaf (usually X itself; differs only for a missing scalar that is replaced
// by the imputation values). Rows are independent and spread over OpenMP
// threads; the result does not depend on the thread count.
PredictResult predict_rows(const FlatTree& tree, const RowsRef& X, const RowsRef& X_leaf, const LeafFill& fill,
                           const PredictOptions& opt);

}  // namespace qelta
