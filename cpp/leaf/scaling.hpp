// Leaf feature scaling with the statistics of scikit-learn's RobustScaler,
// StandardScaler and MinMaxScaler(feature_range=(-1, 1)), and the mapping of
// a scaled-space linear model back to original units.
#pragma once
#include <string>
#include <vector>

#include "common/types.hpp"

namespace qelta {

enum class Scaling { Robust, Standard, MinMax, None };

// The option text ("robs", "stds", "minmaxs", "none", exact match) as a kind.
// Throws std::invalid_argument with the estimator's message for other texts.
Scaling parse_scaling(const std::string& option);

// Fitted statistics under scikit-learn's attribute names; only the vectors of
// the scaler's kind are filled, the others stay empty.
//   Robust:   center (center_), scale (scale_, zero IQR set to 1)
//   Standard: mean (mean_), var (var_), scale (scale_, near-constant set to 1)
//   MinMax:   data_min, data_max, data_range (raw), scale (scale_ = 2 / range,
//             zero range counted as 1), min (min_ = -1 - data_min * scale_)
struct ScalerStats {
  Scaling kind = Scaling::None;
  Index n_samples_seen = 0;
  Vec center, scale, mean, var, data_min, data_max, data_range, min;
};

// Fits the statistics of `kind` on X; missing values are skipped column by
// column, as scikit-learn does (callers pass filled blocks). Kind None gives an
// empty record.
ScalerStats fit_scaler(Scaling kind, const MatRef& X);

// X transformed exactly as the scikit-learn scaler's transform does it
// (Robust/Standard: (x - centre) / scale; MinMax: x * scale_ + min_).
// Kind None returns a copy of X.
Mat scaler_transform(const ScalerStats& stats, const MatRef& X);
// The same, overwriting X.
void scaler_transform_inplace(const ScalerStats& stats, Mat& X);

// Model in original units, intercept first: for every row x (restricted to the
// model's columns) betas_orig[0] + x . betas_orig[1:] equals
// intercept + transform(x) . coefs. `nc_ix`, when given, names the scaler
// column of each coefficient. A MinMax column of zero range gets coefficient 0
// and its (constant) contribution goes to the intercept. `stats` null or of
// kind None copies [intercept, coefs]. Kind is taken from `kind`, the option
// in force, not from the statistics.
Vec unscale_betas(Scaling kind, double intercept, const VecRef& coefs, const ScalerStats* stats,
                  const std::vector<Index>* nc_ix = nullptr);

}  // namespace qelta
