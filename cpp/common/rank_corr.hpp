// Sorting and rank correlation of columns: the ascending order numpy's
// stable argsort gives, and pandas' pairwise Spearman correlation.
#pragma once
#include <vector>

#include "common/types.hpp"

namespace qelta {

// Row order that sorts col ascending; equal values (-0.0 equals 0.0) keep
// their row order and NaN sorts after every number, as numpy's stable
// argsort. With nonfinite_last, infinities sort with the NaN.
std::vector<Index> stable_argsort(const Vec& col, bool nonfinite_last = false);

// Spearman correlation of every pair of columns over the rows where both
// are finite (average ranks for ties), summed in row order as pandas'
// DataFrame.corr(method="spearman") does; NaN where a pair has no spread.
Mat spearman_matrix(const MatRef& X);

}  // namespace qelta
