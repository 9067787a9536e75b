/*
 * Computes the full symmetric matrix X'X. On x86-64 with a GNU-compatible compiler a vectorised
 * routine is built in and used when the processor supports it and the columns are long enough;
 * otherwise Eigen's rank update does the work. Both routes compute one triangle and mirror it,
 * since callers may read whole columns. Their results can differ in the last bits because the sums
 * are formed in different orders.
 */
#include "solvers/gram.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QELTA_GRAM_AVX2 1
#endif

namespace qelta {
namespace {

#ifdef QELTA_GRAM_AVX2
// Dot products of column a with columns b0..b3 at once: one load of a
// serves four fused multiply-adds.
__attribute__((target("avx2,fma"))) void dot4(const double* a, const double* b0, const double* b1,
                                               const double* b2, const double* b3, Index n,
                                               double* out) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
  Index i = 0;
  // Stops at the last full group of four and leaves i at the first unread row: with n = 10, rows 8
  // and 9 go to the scalar tail below.
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(a + i);
    s0 = _mm256_fmadd_pd(x, _mm256_loadu_pd(b0 + i), s0);
    s1 = _mm256_fmadd_pd(x, _mm256_loadu_pd(b1 + i), s1);
    s2 = _mm256_fmadd_pd(x, _mm256_loadu_pd(b2 + i), s2);
    s3 = _mm256_fmadd_pd(x, _mm256_loadu_pd(b3 + i), s3);
  }
  alignas(32) double t[4][4];
  _mm256_store_pd(t[0], s0);
  _mm256_store_pd(t[1], s1);
  _mm256_store_pd(t[2], s2);
  _mm256_store_pd(t[3], s3);
  const double* bs[4] = {b0, b1, b2, b3};
  for (int k = 0; k < 4; ++k) {
    double r = (t[k][0] + t[k][1]) + (t[k][2] + t[k][3]);
    for (Index j = i; j < n; ++j) r += a[j] * bs[k][j];
    out[k] = r;
  }
}

// Two accumulators let consecutive multiply-adds overlap instead of waiting for each other. For n
// = 15 it takes one block of eight, one of four and three single rows.
__attribute__((target("avx2,fma"))) double dot1(const double* a, const double* b, Index n) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  Index i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
    s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4), s1);
  }
  for (; i + 4 <= n; i += 4) s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
  alignas(32) double t[4];
  _mm256_store_pd(t, _mm256_add_pd(s0, s1));
  double r = (t[0] + t[1]) + (t[2] + t[3]);
  for (; i < n; ++i) r += a[i] * b[i];
  return r;
}

Mat gram_avx2(const MatRef& X) {
  // Columns are ld apart, which may exceed n when X is a block of a larger matrix.
  const Index n = X.rows(), p = X.cols(), ld = X.outerStride();
  const double* base = X.data();
  Mat G(p, p);
  double out[4];
  for (Index i = 0; i < p; ++i) {
    const double* a = base + i * ld;
    Index j = 0;
    // Only columns up to the diagonal are computed: for i = 5 one group covers j = 0 to 3, and
    // dot1 handles 4 and 5.
    for (; j + 4 <= i + 1; j += 4) {
      dot4(a, base + j * ld, base + (j + 1) * ld, base + (j + 2) * ld, base + (j + 3) * ld, n, out);
      for (int k = 0; k < 4; ++k) G(i, j + k) = G(j + k, i) = out[k];
    }
    for (; j <= i; ++j) G(i, j) = G(j, i) = dot1(a, base + j * ld, n);
  }
  return G;
}

bool have_avx2() {
  // A static local is initialised once, even with concurrent callers, so the processor is queried
  // a single time.
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
}
#endif

}  // namespace

Mat gram(const MatRef& X) {
#ifdef QELTA_GRAM_AVX2
  if (have_avx2() && X.rows() >= 8) return gram_avx2(X);
#endif
  // rankUpdate adds to what is there, so G must start at zero.
  Mat G = Mat::Zero(X.cols(), X.cols());
  G.selfadjointView<Eigen::Lower>().rankUpdate(X.transpose());
  G.triangularView<Eigen::StrictlyUpper>() = G.transpose();
  return G;
}

}  // namespace qelta
