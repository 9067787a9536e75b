// Small array kernels shared by the solvers, leaf models and tree growth.
#pragma once
#include <vector>

#include "common/types.hpp"

namespace qelta {

// Sum of squared residuals; NaN in either input gives NaN.
double sse(const VecRef& y, const VecRef& y_hat);
double sse_const(const VecRef& y, double c);

// Columns of X that are not constant, ascending. A column is constant when
// every row equals the first row exactly; NaN differs from everything, so a
// column holding NaN counts as non-constant. With at most one row every
// column is returned.
std::vector<Index> non_constant_cols(const MatRef& X);

// Replaces the NaN entries of X in place: column cols[k] takes fill[k].
// Other columns are left alone (categorical columns are never filled).
void fill_nans_inplace(Eigen::Ref<Mat> X, const std::vector<Index>& cols, const VecRef& fill);

// The given rows of X (or entries of y), in the order listed, as a new
// column-major block: the training and test blocks of a fold. Positions
// are not checked.
Mat take_rows(const MatRef& X, const std::vector<Index>& rows);
Vec take(const VecRef& y, const std::vector<Index>& rows);

// The listed rows of X's first `cols` columns into the column-major block at
// `out` (leading dimension m), in the order listed. A band of row positions
// serves every column before the next band is read, four columns at a time,
// so a position is read once per four values; after_band(j, lo, hi) runs on
// column j's rows [lo, hi) of the block once they are in, while they are
// still in cache. Positions are not checked.
template <class AfterBand>
void take_rows_banded(const MatRef& X, Index cols, const Index* idx, Index m, double* out, AfterBand&& after_band) {
  constexpr Index kBand = 1024;
  const Index os = X.outerStride();
  for (Index lo = 0; lo < m; lo += kBand) {
    const Index hi = lo + kBand < m ? lo + kBand : m;
    Index c = 0;
    for (; c + 4 <= cols; c += 4) {
      const double* s0 = X.data() + c * os;
      const double *s1 = s0 + os, *s2 = s1 + os, *s3 = s2 + os;
      double* d0 = out + c * m;
      double *d1 = d0 + m, *d2 = d1 + m, *d3 = d2 + m;
      for (Index r = lo; r < hi; ++r) {
        const Index k = idx[r];
        d0[r] = s0[k];
        d1[r] = s1[k];
        d2[r] = s2[k];
        d3[r] = s3[k];
      }
      for (Index t = c; t < c + 4; ++t) after_band(t, lo, hi);
    }
    for (; c < cols; ++c) {
      const double* src = X.data() + c * os;
      double* dst = out + c * m;
      for (Index r = lo; r < hi; ++r) dst[r] = src[idx[r]];
      after_band(c, lo, hi);
    }
  }
}

// Any matrix or vector layout (row-major tables and views of them included).
using StridedMatRef = Eigen::Ref<const Mat, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
using StridedVecRef = Eigen::Ref<const Vec, 0, Eigen::InnerStride<>>;

// The listed rows of X, in the order listed, written into the first X.cols()
// columns of `out` (rows.size() rows), and the listed entries of y, when
// given, into the column after them: a fold's training block, column-major,
// straight from a row-major table. Bands of rows run in parallel; every entry
// is a plain copy. Throws std::invalid_argument for a row outside X (or y)
// or an `out` of another shape.
void gather_rows_into(const StridedMatRef& X, const StridedVecRef* y, const Index* rows, Index m, Eigen::Ref<Mat> out);

// Column means and population standard deviations over each column's
// non-NaN entries, and the standardised table (x - mean) / sd. A column
// without any value gets mean 0; a spread of 0 or without any value becomes
// 1. NaN entries stay NaN. Columns run in parallel; each column's sums are
// taken in one fixed order, so the result does not depend on the thread count.
struct Standardized {
  Vec mean, sd;
  Mat z;
};
Standardized standardize_columns(const MatRef& X);
// The same with the standardised table written into z (X's shape).
void standardize_columns_into(const MatRef& X, Vec& mean, Vec& sd, Eigen::Ref<Mat> z);

// Hands the heap's free pages back to the system after a large piece of work
// (a tree growth frees hundreds of node blocks and candidate lists across the
// threads' arenas; kept, they would count against every later phase's peak).
// Does nothing where the C library offers no way to do it.
void release_free_memory();

// While alive, the C library gives blocks of at least `bytes` mappings of
// their own, returned to the system as soon as they are freed (see the
// definition for why and for the setting left behind).
class LargeBlocksMapped {
 public:
  explicit LargeBlocksMapped(std::size_t bytes);
  ~LargeBlocksMapped();
  LargeBlocksMapped(const LargeBlocksMapped&) = delete;
  LargeBlocksMapped& operator=(const LargeBlocksMapped&) = delete;
};

}  // namespace qelta
