// Lower and upper spreads of a leaf target, the scale of its prediction bounds.
#pragma once
#include "common/types.hpp"

namespace qelta {

struct LeafSpreads {
  double sigma_L = 0;  // reach below the centre
  double sigma_H = 0;  // reach above the centre
  double ymin = 0;
  double ymax = 0;
};

// Spreads of y (at least one value, no NaN). Fewer than 4 distinct values:
// both spreads are the population standard deviation. Otherwise the values
// below the median and those at or above it give the sample standard
// deviations of the two sides, or, when a side holds at most one value, both
// spreads are the sample standard deviation of all of y.
LeafSpreads leaf_spreads(const VecRef& y);

}  // namespace qelta
