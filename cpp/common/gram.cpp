/*
 * Computes all pairwise dot products of a list of columns. gram turns a matrix into column
 * pointers for gram_of_columns, which checks the shape of G, picks a kernel by processor and row
 * count, and lets it fill the lower triangle. The upper triangle is then mirrored from the lower
 * one, so a kernel's duty ends at the diagonal.
 */
#include "common/gram.hpp"

#include <stdexcept>
#include <vector>

#include "common/cpu.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QELTA_GRAM_AVX2 1
#include <immintrin.h>
#endif

namespace qelta {

namespace {

void gram_eigen(const std::vector<const double*>& cols, Index n, Eigen::Ref<Mat> G) {
  // The columns may lie anywhere in memory, while the rank update wants one dense block, hence the
  // copy.
  Mat C(n, static_cast<Index>(cols.size()));
  for (std::size_t j = 0; j < cols.size(); ++j) C.col(static_cast<Index>(j)) = Eigen::Map<const Vec>(cols[j], n);
  // rankUpdate adds to what G holds, so G has to start from zero.
  G.setZero();
  G.template selfadjointView<Eigen::Lower>().rankUpdate(C.transpose());
}

#ifdef QELTA_GRAM_AVX2

// The target attribute enables AVX2 and FMA for single functions in a baseline build, so callers
// must test the processor first; without support these instructions trap.
__attribute__((target("avx2,fma"))) inline double hsum(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v);
  const __m128d hi = _mm256_extractf128_pd(v, 1);
  const __m128d s = _mm_add_pd(lo, hi);  // (l0 + l2, l1 + l3)
  return _mm_cvtsd_f64(s) + _mm_cvtsd_f64(_mm_unpackhi_pd(s, s));
}

// Dot products of columns a[0..1] with b[0..3] over n rows: 8 running sums in
// registers, four rows per step, the leftover rows added last in row order.
__attribute__((target("avx2,fma"))) void tile_2x4(const double* const a[2], const double* const b[4], Index n,
                                                   double out[2][4]) {
  __m256d acc[2][4];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j) acc[i][j] = _mm256_setzero_pd();
  Index r = 0;
  // r stops at the first row that does not fill a vector: with n = 10 it ends at 8, and rows 8 and
  // 9 go through the scalar loop below.
  for (; r + 4 <= n; r += 4) {
    const __m256d b0 = _mm256_loadu_pd(b[0] + r);
    const __m256d b1 = _mm256_loadu_pd(b[1] + r);
    const __m256d b2 = _mm256_loadu_pd(b[2] + r);
    const __m256d b3 = _mm256_loadu_pd(b[3] + r);
    for (int i = 0; i < 2; ++i) {
      // Eight sums, four b vectors and this one make 13 live registers, within the 16 that AVX2
      // offers.
      const __m256d av = _mm256_loadu_pd(a[i] + r);
      acc[i][0] = _mm256_fmadd_pd(av, b0, acc[i][0]);
      acc[i][1] = _mm256_fmadd_pd(av, b1, acc[i][1]);
      acc[i][2] = _mm256_fmadd_pd(av, b2, acc[i][2]);
      acc[i][3] = _mm256_fmadd_pd(av, b3, acc[i][3]);
    }
  }
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 4; ++j) {
      double s = hsum(acc[i][j]);
      for (Index t = r; t < n; ++t) s += a[i][t] * b[j][t];
      out[i][j] = s;
    }
  }
}

// Lower triangle by 2 x 4 tiles of column pairs; columns past the end of a
// tile are stood in for by column 0 and their sums thrown away.
__attribute__((target("avx2,fma"))) void gram_avx2(const std::vector<const double*>& cols, Index n,
                                                    Eigen::Ref<Mat> G) {
  const Index m = static_cast<Index>(cols.size());
  const auto col = [&](Index j) { return cols[static_cast<std::size_t>(j)]; };
  double out[2][4];
  for (Index ib = 0; ib < m; ib += 2) {
    // tile_2x4 reads all its pointers, so a missing partner still needs n readable values. Column
    // 0 exists because gram_of_columns returns early when m is 0.
    const double* a[2] = {col(ib), ib + 1 < m ? col(ib + 1) : col(0)};
    const Index last_a = ib + 1 < m ? ib + 1 : ib;
    // Tiles wholly above the diagonal are skipped. With m = 5, ib = 2 needs just jb = 0, while ib
    // = 4 takes jb = 0 and 4 and keeps only column 4 of the second tile.
    for (Index jb = 0; jb <= last_a; jb += 4) {
      const double* b[4];
      for (int j = 0; j < 4; ++j) b[j] = jb + j < m ? col(jb + j) : col(0);
      tile_2x4(a, b, n, out);
      for (int i = 0; i < 2; ++i) {
        const Index row = ib + i;
        if (row >= m) continue;
        for (int j = 0; j < 4; ++j) {
          const Index c = jb + j;
          if (c <= row) G(row, c) = out[i][j];
        }
      }
    }
  }
}

#endif

}  // namespace

void gram_of_columns(const std::vector<const double*>& cols, Index n, Eigen::Ref<Mat> G) {
  const Index m = static_cast<Index>(cols.size());
  if (G.rows() != m || G.cols() != m) throw std::invalid_argument("gram_of_columns: G must be m x m");
  if (m == 0) return;
#ifdef QELTA_GRAM_AVX2
  if (cpu_has_avx2(/*fma=*/true) && n >= 8) {
    gram_avx2(cols, n, G);
  } else {
    gram_eigen(cols, n, G);
  }
#else
  gram_eigen(cols, n, G);
#endif
  // Reads come from below the diagonal and writes go above it, so transposing in place needs no
  // temporary.
  G.template triangularView<Eigen::StrictlyUpper>() = G.transpose();
}

Mat gram(const MatRef& X) {
  std::vector<const double*> cols(static_cast<std::size_t>(X.cols()));
  // Stepping by outerStride instead of the row count finds the column starts even when X is a
  // block of a larger matrix. The pointers borrow X's storage.
  for (Index j = 0; j < X.cols(); ++j) cols[static_cast<std::size_t>(j)] = X.data() + j * X.outerStride();
  Mat G(X.cols(), X.cols());
  gram_of_columns(cols, X.rows(), G);
  return G;
}

const char* gram_kernel_name() {
#ifdef QELTA_GRAM_AVX2
  // This must stay the same processor test as in gram_of_columns, or the reported name would no
  // longer match the kernel used.
  if (cpu_has_avx2(/*fma=*/true)) return "avx2";
#endif
  return "eigen";
}

}  // namespace qelta
