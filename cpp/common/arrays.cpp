#include "common/arrays.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qelta {

double sse(const VecRef& y, const VecRef& y_hat) {
  if (y.size() != y_hat.size()) throw std::invalid_argument("sse: y and y_hat differ in length");
  return (y - y_hat).squaredNorm();
}

double sse_const(const VecRef& y, double c) { return (y.array() - c).matrix().squaredNorm(); }

std::vector<Index> non_constant_cols(const MatRef& X) {
  const Index n = X.rows(), p = X.cols();
  std::vector<Index> out;
  for (Index j = 0; j < p; ++j) {
    if (n <= 1) {
      out.push_back(j);
      continue;
    }
    const double first = X(0, j);
    for (Index i = 1; i < n; ++i) {
      // `!=` is true whenever either side is NaN, which is the rule we want.
      if (X(i, j) != first) {
        out.push_back(j);
        break;
      }
    }
  }
  return out;
}

void fill_nans_inplace(Eigen::Ref<Mat> X, const std::vector<Index>& cols, const VecRef& fill) {
  if (static_cast<Index>(cols.size()) > fill.size())
    throw std::out_of_range("fill_nans: fewer fill values than columns to fill");
  for (std::size_t k = 0; k < cols.size(); ++k) {
    const Index j = cols[k];
    if (j < 0 || j >= X.cols()) throw std::out_of_range("fill_nans: column position out of range");
    for (Index i = 0; i < X.rows(); ++i)
      if (std::isnan(X(i, j))) X(i, j) = fill[static_cast<Index>(k)];
  }
}

Mat take_rows(const MatRef& X, const std::vector<Index>& rows) {
  const Index m = static_cast<Index>(rows.size());
  Mat out(m, X.cols());
  take_rows_banded(X, X.cols(), rows.data(), m, out.data(), [](Index, Index, Index) {});
  return out;
}

Vec take(const VecRef& y, const std::vector<Index>& rows) {
  Vec out(static_cast<Index>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) out[static_cast<Index>(r)] = y[rows[r]];
  return out;
}

void gather_rows_into(const StridedMatRef& X, const StridedVecRef* y, const Index* rows, Index m, Eigen::Ref<Mat> out) {
  const Index p = X.cols();
  if (out.rows() != m || out.cols() != p + (y ? 1 : 0))
    throw std::invalid_argument("gather_rows: the output block has the wrong shape");
  if (y && y->size() != X.rows()) throw std::invalid_argument("gather_rows: y needs one entry per row of X");
  for (Index r = 0; r < m; ++r)
    if (rows[r] < 0 || rows[r] >= X.rows()) throw std::invalid_argument("gather_rows: a row index is outside X");
  // A band of rows is read row by row (a row-major row is contiguous) and
  // written column by column; a band's rows stay in cache meanwhile.
  constexpr Index kBand = 256;
  const Index bands = (m + kBand - 1) / kBand;
#pragma omp parallel for schedule(static) if (m * p >= 100000)
  for (Index b = 0; b < bands; ++b) {
    const Index lo = b * kBand, hi = std::min(m, lo + kBand);
    for (Index j = 0; j < p; ++j) {
      double* dst = &out.coeffRef(0, j);
      for (Index r = lo; r < hi; ++r) dst[r] = X(rows[r], j);
    }
    if (y) {
      double* dst = &out.coeffRef(0, p);
      for (Index r = lo; r < hi; ++r) dst[r] = (*y)[rows[r]];
    }
  }
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// glibc serves a block below its mmap threshold from its heaps, and that
// threshold rises to the size of any mapped block freed (up to 32 MB): after
// the first search, every node-sized block of the next comes from a heap,
// and one freed below a live one stays resident while the search goes on
// (a worker thread's heap also keeps its freed top until it passes the trim
// threshold, which rises with the other). For the largest search of a
// growth that is 10-15 MB more at the fit's peak. Mapping its large blocks
// returns each at once when freed. Afterwards both thresholds are left at
// the ceiling glibc's own rule reaches, so everything else is served from
// the heaps as before (mapping every large block costs a page fault per
// page each time, which smaller searches do not need to pay).
LargeBlocksMapped::LargeBlocksMapped(std::size_t bytes) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

LargeBlocksMapped::~LargeBlocksMapped() {
#if defined(__GLIBC__)
  constexpr int kMmapCeiling = 32 << 20;  // glibc's largest dynamic mmap threshold on 64-bit systems
  mallopt(M_MMAP_THRESHOLD, kMmapCeiling);
  mallopt(M_TRIM_THRESHOLD, 2 * kMmapCeiling);  // as the dynamic rule sets it
#endif
}

Standardized standardize_columns(const MatRef& X) {
  Standardized out;
  out.z.resize(X.rows(), X.cols());
  standardize_columns_into(X, out.mean, out.sd, out.z);
  return out;
}

void standardize_columns_into(const MatRef& X, Vec& mean_out, Vec& sd_out, Eigen::Ref<Mat> z_out) {
  const Index n = X.rows(), q = X.cols();
  if (z_out.rows() != n || z_out.cols() != q)
    throw std::invalid_argument("standardize_columns: the standardised table must have X's shape");
  mean_out.resize(q);
  sd_out.resize(q);
  ItemErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (Index j = 0; j < q; ++j) errors.run(j, [&] {
      const double* x = X.col(j).data();
      // Four running sums, combined in a fixed order.
      double s[4] = {0, 0, 0, 0};
      Index c[4] = {0, 0, 0, 0};
      Index i = 0;
      for (; i + 4 <= n; i += 4)
        for (int u = 0; u < 4; ++u)
          if (!std::isnan(x[i + u])) {
            s[u] += x[i + u];
            ++c[u];
          }
      for (; i < n; ++i)
        if (!std::isnan(x[i])) {
          s[0] += x[i];
          ++c[0];
        }
      const Index count = c[0] + c[1] + c[2] + c[3];
      double mean = 0.0, sd = 1.0;
      if (count > 0) {
        mean = ((s[0] + s[1]) + (s[2] + s[3])) / static_cast<double>(count);
        double v[4] = {0, 0, 0, 0};
        for (i = 0; i + 4 <= n; i += 4)
          for (int u = 0; u < 4; ++u)
            if (!std::isnan(x[i + u])) {
              const double d = x[i + u] - mean;
              v[u] += d * d;
            }
        for (; i < n; ++i)
          if (!std::isnan(x[i])) {
            const double d = x[i] - mean;
            v[0] += d * d;
          }
        const double var = ((v[0] + v[1]) + (v[2] + v[3])) / static_cast<double>(count);
        sd = std::sqrt(var);
        if (!(sd != 0.0) || std::isnan(sd)) sd = 1.0;
        if (std::isnan(mean)) mean = 0.0;
      }
      mean_out(j) = mean;
      sd_out(j) = sd;
      double* z = z_out.col(j).data();
      for (i = 0; i < n; ++i) z[i] = (x[i] - mean) / sd;
  });
  errors.rethrow();
}

}  // namespace qelta
