// Axis order of the profile radar chart: the circular order of the features
// that makes the two profiles' polygons jump least from axis to axis.
//
// Scores are computed with the same floating-point operations, in the same
// order, as the numpy formulation the order is defined by (np.mean's pairwise
// summation, Python's max and tuple comparison), so that ties between orders
// are broken identically: a coarse grid of values makes exact ties common.
#pragma once
#include <vector>

#include "common/types.hpp"

namespace qelta {

// Up to this many features every ordering is scored; beyond, a greedy walk.
constexpr Index kRadarExhaustiveMax = 9;

// Positions 0..n-1 in radar axis order. v1 and v2 are the two profiles'
// scaled values (same length). NaN values never stall the walk: a NaN jump
// counts as +inf, and a step without a finite candidate takes the first
// remaining position.
std::vector<Index> radar_axis_order(const Vec& v1, const Vec& v2);

// Every ordering in lexicographic order; the first with the smallest
// (largest mean circular jump, largest circular jump) wins.
std::vector<Index> radar_axis_order_exhaustive(const Vec& v1, const Vec& v2);

// From the largest mean value, always on to the nearest remaining feature
// (the larger of the two profiles' jumps; the smaller position among equals).
std::vector<Index> radar_axis_order_greedy(const Vec& v1, const Vec& v2);

}  // namespace qelta
