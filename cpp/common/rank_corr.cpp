#include "common/rank_corr.hpp"

#include "common/parallel.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>

namespace qelta {

namespace {

// A key whose unsigned order is the ascending order of the doubles.
inline uint64_t sort_key(double x, bool nonfinite_last) {
  if (std::isnan(x) || (nonfinite_last && std::isinf(x))) return ~uint64_t(0);
  if (x == 0.0) x = 0.0;
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u & (uint64_t(1) << 63)) ? ~u : (u | (uint64_t(1) << 63));
}

// Average ranks (from 1) of the rows flagged in `use`, walked in the
// column's sorted order (sorted holds the values in that order); other rows
// are skipped.
template <class Use>
void average_ranks(const std::vector<double>& sorted, const std::vector<Index>& order, Index n_finite, const Use& use,
                   Vec& rank) {
  Index pos = 0, r = 0;
  while (r < n_finite) {
    // The tie group: every following row of equal value.
    const double v = sorted[r];
    Index r2 = r, count = 0;
    while (r2 < n_finite && sorted[r2] == v) {
      count += use(order[r2]) ? 1 : 0;
      ++r2;
    }
    if (count > 0) {
      const double avg = static_cast<double>(2 * pos + count + 1) / 2.0;
      for (Index k = r; k < r2; ++k)
        if (use(order[k])) rank(order[k]) = avg;
      pos += count;
    }
    r = r2;
  }
}

}  // namespace

std::vector<Index> stable_argsort(const Vec& col, bool nonfinite_last) {
  const Index n = col.size();
  std::vector<Index> out(n);
  if (n < 2 || n > static_cast<Index>(UINT32_MAX)) {
    for (Index i = 0; i < n; ++i) out[i] = i;
    if (n < 2) return out;
    std::stable_sort(out.begin(), out.end(), [&](Index a, Index b) {
      return sort_key(col(a), nonfinite_last) < sort_key(col(b), nonfinite_last);
    });
    return out;
  }
  // Least-significant-digit radix sort of (key, row) pairs, stable by
  // construction; digits of 11 bits keep the counters in the first-level
  // cache, and all six histograms are taken in one pass over the keys.
  struct Item {
    uint64_t key;
    uint32_t row;
  };
  std::vector<Item> items(n), spare(n);
  for (Index i = 0; i < n; ++i) items[i] = {sort_key(col(i), nonfinite_last), static_cast<uint32_t>(i)};
  constexpr int kBits = 11, kPasses = 6;
  constexpr std::size_t kBuckets = std::size_t(1) << kBits;
  std::vector<Index> count(kBuckets * kPasses, 0);
  for (Index i = 0; i < n; ++i)
    for (int d = 0; d < kPasses; ++d) ++count[d * kBuckets + ((items[i].key >> (d * kBits)) & (kBuckets - 1))];
  for (int d = 0; d < kPasses; ++d) {
    Index* c = count.data() + d * kBuckets;
    const int shift = d * kBits;
    // A digit that all keys share leaves the order as it is.
    if (c[(items[0].key >> shift) & (kBuckets - 1)] == n) continue;
    Index run = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const Index here = c[b];
      c[b] = run;
      run += here;
    }
    for (Index i = 0; i < n; ++i) spare[c[(items[i].key >> shift) & (kBuckets - 1)]++] = items[i];
    items.swap(spare);
  }
  for (Index i = 0; i < n; ++i) out[i] = items[i].row;
  return out;
}

Mat spearman_matrix(const MatRef& X) {
  const Index n = X.rows(), q = X.cols();
  std::vector<std::vector<double>> sorted(q);
  std::vector<std::vector<Index>> order(q);
  std::vector<std::vector<char>> finite(q);
  std::vector<Index> n_finite(q);
  Mat full_rank(n, q);
  ItemErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (Index j = 0; j < q; ++j) errors.run(j, [&] {
      const Vec col = X.col(j);
      order[j] = stable_argsort(col, true);
      sorted[j].resize(n);
      for (Index r = 0; r < n; ++r) sorted[j][r] = col(order[j][r]);
      finite[j].resize(n);
      Index m = 0;
      for (Index i = 0; i < n; ++i) m += (finite[j][i] = std::isfinite(col(i)) ? 1 : 0);
      n_finite[j] = m;
      Vec r = Vec::Constant(n, NAN);
      average_ranks(sorted[j], order[j], m, [](Index) { return true; }, r);
      full_rank.col(j) = r;
  });
  errors.rethrow();

  Mat result(q, q);
  const Index n_pairs = q * (q + 1) / 2;
  ItemErrors pair_errors;
#pragma omp parallel
  {
    Vec rx(n), ry(n);
#pragma omp for schedule(dynamic, 1)
    for (Index pr = 0; pr < n_pairs; ++pr) pair_errors.run(pr, [&] {
        // Pair pr is (a, b) with b <= a, in row-major order of the lower triangle.
        Index a = 0;
        while ((a + 1) * (a + 2) / 2 <= pr) ++a;
        const Index b = pr - a * (a + 1) / 2;
        const auto& fa = finite[a];
        const auto& fb = finite[b];
        Index nobs = 0;
        bool same_rows = true;
        if (n_finite[a] == n && n_finite[b] == n) {
          nobs = n;
        } else {
          for (Index i = 0; i < n; ++i) {
            same_rows &= (fa[i] == fb[i]);
            nobs += (fa[i] && fb[i]);
          }
        }
        double value = NAN;
        if (nobs >= 1) {
          // Within a column's finite rows the pair's rows are those where the
          // other column is finite; when that drops none, the full ranks are
          // the pair's ranks.
          const bool a_full = same_rows || nobs == n_finite[a];
          const bool b_full = same_rows || nobs == n_finite[b];
          if (!a_full) average_ranks(sorted[a], order[a], n_finite[a], [&](Index row) { return fb[row] != 0; }, rx);
          if (!b_full) average_ranks(sorted[b], order[b], n_finite[b], [&](Index row) { return fa[row] != 0; }, ry);
          const double mean = (static_cast<double>(nobs) + 1.0) / 2.0;
          double sumx = 0.0, sumxx = 0.0, sumyy = 0.0;
          const double* px = a_full ? full_rank.col(a).data() : rx.data();
          const double* py = b_full ? full_rank.col(b).data() : ry.data();
          if (nobs == n) {
            for (Index i = 0; i < n; ++i) {
              const double vx = px[i] - mean, vy = py[i] - mean;
              sumx += vx * vy;
              sumxx += vx * vx;
              sumyy += vy * vy;
            }
          } else {
            for (Index i = 0; i < n; ++i) {
              if (!(fa[i] && fb[i])) continue;
              const double vx = px[i] - mean, vy = py[i] - mean;
              sumx += vx * vy;
              sumxx += vx * vx;
              sumyy += vy * vy;
            }
          }
          const double divisor = std::sqrt(sumxx * sumyy);
          if (divisor != 0) value = sumx / divisor;
        }
        result(a, b) = result(b, a) = value;
    });
  }
  pair_errors.rethrow();
  return result;
}

}  // namespace qelta
