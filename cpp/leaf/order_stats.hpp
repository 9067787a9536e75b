// Values at a few positions of a column as if it were sorted, without sorting
// it: the medians and quartiles of the leaf statistics.
#pragma once
#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace qelta {

// Reusable workspace; one per thread.
class OrderStats {
 public:
  // out[i] = the value at position ranks[i] (0 <= ranks[i] < n) of x[0..n)
  // sorted ascending; x is not changed. Returns false, leaving `out` alone,
  // when x holds a NaN (a sorted position has no meaning then). Equal values
  // are interchangeable, so any exact selection gives the numbers a full sort
  // would; the one freedom is the sign of a zero among tied -0.0 and +0.0.
  bool select(const double* x, Index n, const Index* ranks, int m, double* out);

 private:
  std::vector<double> buf_;
  std::vector<uint32_t> counts_;
  std::vector<int32_t> slot_;
};

}  // namespace qelta
