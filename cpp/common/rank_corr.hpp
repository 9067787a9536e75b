// Sorting and rank correlation of columns: the ascending order numpy's
// stable argsort gives, and pandas' pairwise Spearman correlation.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/types.hpp"

namespace qelta {

// A key whose unsigned order is the ascending order of the doubles: the two
// zeros equal, NaN last (with nonfinite_last, infinities with the NaN).
inline uint64_t sort_key(double x, bool nonfinite_last) {
  if (std::isnan(x) || (nonfinite_last && std::isinf(x))) return ~uint64_t(0);
  if (x == 0.0) x = 0.0;
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  // Negative values flip every bit, others only the sign: no branch on the
  // sign, which random data leaves unpredictable.
  const uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(u) >> 63);
  return u ^ (negative | (uint64_t(1) << 63));
}

// Row order that sorts col ascending; equal values (-0.0 equals 0.0) keep
// their row order and NaN sorts after every number, as numpy's stable
// argsort. With nonfinite_last, infinities sort with the NaN.
std::vector<Index> stable_argsort(const VecRef& col, bool nonfinite_last = false);

// A row with the top 32 bits of its value's sort_key.
struct KeyedRow {
  uint32_t top;
  uint32_t row;
};

// stable_argsort for many columns in turn, into the caller's array, with its
// working buffers kept from one column to the next (fresh memory costs a
// fault per page).
class ColumnSorter {
 public:
  void sort(const VecRef& col, bool nonfinite_last, Index* out);

 private:
  std::vector<KeyedRow> items_, spare_;
};

// Whether order (n rows) is the order stable_argsort(col) gives.
bool is_stable_argsort(const VecRef& col, const Index* order);

using IndexMat = Eigen::Matrix<Index, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using IndexMatRef = Eigen::Ref<const IndexMat>;

// A sorted position; 32 bits keep the per-pair lookups in cache.
using GroupPos = uint32_t;

// The columns of a table in ascending order, with their average ranks.
struct RankedColumns {
  Index n = 0;
  // Per column: its rows in ascending order, nonfinite values last (null
  // where not kept), in order_store or in the caller's buffer; moving the
  // ranking keeps them valid.
  std::vector<const Index*> order;
  std::vector<std::vector<Index>> order_store;
  std::vector<std::vector<double>> sorted;  // the values in that order, kept only for tables too
                                            // long for exact sums (empty after permuted_ranking)
  std::vector<char> ties;                   // per column: whether two finite values are equal
  std::vector<std::vector<char>> finite;    // per row
  std::vector<Index> n_finite;
  Mat full_rank;                            // average ranks from 1 over the finite rows, NaN elsewhere
                                            // (empty after permuted_ranking where doubled is kept)
  // Per column, when some column has gaps and the sums are exact (else
  // empty): twice the average rank less n + 1, 0 for rows without a value.
  // The sums with gaps read these alone.
  std::vector<std::vector<int32_t>> doubled;
  // Per finite row, when some column of the table has gaps (else empty):
  // the sorted positions [lo, hi) of its group of equal values.
  std::vector<std::vector<GroupPos>> group_lo, group_hi;
  std::vector<std::vector<Index>> nonfinite_rows;  // ascending
};

// Centred average ranks are multiples of 1/2, so their products are
// multiples of 1/4 of at most n^2 / 4 each. While n^3 quarters fit in the 53
// bits of a double, every partial sum over the rows is exact, in any order:
// complete pairs are then summed as one matrix product with the very sums
// of the row-by-row loop.
inline bool exact_rank_sums(Index n) {
  const long double m = static_cast<long double>(n);
  return m * m * m <= 9007199254740992.0L;
}

// Sorts every column (columns in parallel). With order_out (n x columns,
// column-major), the row orders are written there, and the ranking reads
// them from there while it is used.
RankedColumns rank_columns(const MatRef& X, Index* order_out = nullptr);

// The ranking of the table whose column j holds row perm(i, j) of the ranked
// table in row i, without sorting again: the groups of equal values are the
// same. It carries no sorted values, and the row order only of the columns
// with equal values in a table with gaps (the sums need no other).
RankedColumns permuted_ranking(const RankedColumns& r, const IndexMatRef& perm);


// Spearman correlation of every pair of columns over the rows where both
// are finite (average ranks for ties), with the sums pandas'
// DataFrame.corr(method="spearman") forms; NaN where a pair has no spread.
Mat spearman_matrix(const RankedColumns& r);
// spearman_matrix of the table whose column j holds row perm(i, j) of the
// ranked table in row i (permuted_ranking's table), from the same sort.
Mat spearman_matrix_permuted(const RankedColumns& r, const IndexMatRef& perm);
Mat spearman_matrix(const MatRef& X);

}  // namespace qelta
