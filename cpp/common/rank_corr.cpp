#include "common/rank_corr.hpp"

#include "common/cpu.hpp"
#include "common/parallel.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qelta {

namespace {

// For every finite row, the sorted positions [lo, hi) of its group of equal values.
void group_bounds(const std::vector<double>& sorted, const Index* order, Index n, Index n_finite,
                  std::vector<GroupPos>& lo, std::vector<GroupPos>& hi) {
  lo.assign(n, 0);
  hi.assign(n, 0);
  Index r = 0;
  while (r < n_finite) {
    Index r2 = r + 1;
    while (r2 < n_finite && sorted[r2] == sorted[r]) ++r2;
    for (Index k = r; k < r2; ++k) {
      lo[order[k]] = static_cast<GroupPos>(r);
      hi[order[k]] = static_cast<GroupPos>(r2);
    }
    r = r2;
  }
}

}  // namespace

namespace {

inline KeyedRow keyed_row(const VecRef& col, Index i, bool nonfinite_last) {
  return {static_cast<uint32_t>(sort_key(col(i), nonfinite_last) >> 32), static_cast<uint32_t>(i)};
}

// The top bits of a nonfinite value's key when nonfinite values sort last:
// no finite value's key has them.
constexpr uint32_t kNonfiniteTop = 0xffffffffu;

// The rows of col (fewer than 2^32) in ascending key order, stable: a
// least-significant-digit radix sort of (top key bits, row) pairs in the
// caller's buffers, which are reused from column to column (fresh memory
// costs a fault per page). Digits of 11 bits keep the counters in the
// first-level cache, and all histograms are taken in one pass. The top 32
// bits of a key (sign, exponent and 20 bits of mantissa) are rarely shared
// unless the values are equal, so the runs that share them are then put in
// full key order where they are not in it already.
void radix_sort_rows(const VecRef& col, bool nonfinite_last, std::vector<KeyedRow>& items,
                     std::vector<KeyedRow>& spare) {
  const Index n = col.size();
  items.resize(n);
  spare.resize(n);
  for (Index i = 0; i < n; ++i) items[i] = keyed_row(col, i, nonfinite_last);
  constexpr int kBits = 11, kPasses = 3;
  constexpr std::size_t kBuckets = std::size_t(1) << kBits;
  std::vector<Index> count(kBuckets * kPasses, 0);
  for (Index i = 0; i < n; ++i)
    for (int d = 0; d < kPasses; ++d) ++count[d * kBuckets + ((items[i].top >> (d * kBits)) & (kBuckets - 1))];
  for (int d = 0; d < kPasses; ++d) {
    Index* c = count.data() + d * kBuckets;
    const int shift = d * kBits;
    // A digit that all keys share leaves the order as it is.
    if (c[(items[0].top >> shift) & (kBuckets - 1)] == n) continue;
    Index run = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const Index here = c[b];
      c[b] = run;
      run += here;
    }
    for (Index i = 0; i < n; ++i) spare[c[(items[i].top >> shift) & (kBuckets - 1)]++] = items[i];
    items.swap(spare);
  }
  // Within a run of equal top bits the rows are in row order, so the run is
  // in (key, row) order exactly when its full keys do not decrease.
  std::vector<std::pair<uint64_t, uint32_t>> run_keys;
  Index k = 0;
  while (k < n) {
    const uint32_t top = items[k].top;
    Index k2 = k + 1;
    while (k2 < n && items[k2].top == top) ++k2;
    if (k2 - k > 1) {
      bool sorted = true;
      uint64_t prev = sort_key(col(items[k].row), nonfinite_last);
      for (Index t = k + 1; t < k2 && sorted; ++t) {
        const uint64_t here = sort_key(col(items[t].row), nonfinite_last);
        sorted = prev <= here;
        prev = here;
      }
      if (!sorted) {
        run_keys.clear();
        for (Index t = k; t < k2; ++t)
          run_keys.emplace_back(sort_key(col(items[t].row), nonfinite_last), items[t].row);
        std::sort(run_keys.begin(), run_keys.end());
        for (Index t = k; t < k2; ++t) items[t].row = run_keys[t - k].second;
      }
    }
    k = k2;
  }
}

}  // namespace

void ColumnSorter::sort(const VecRef& col, bool nonfinite_last, Index* out) {
  const Index n = col.size();
  if (n < 2 || n > static_cast<Index>(UINT32_MAX)) {
    std::iota(out, out + n, Index(0));
    std::stable_sort(out, out + n, [&](Index a, Index b) {
      return sort_key(col(a), nonfinite_last) < sort_key(col(b), nonfinite_last);
    });
    return;
  }
  radix_sort_rows(col, nonfinite_last, items_, spare_);
  for (Index i = 0; i < n; ++i) out[i] = items_[i].row;
}

std::vector<Index> stable_argsort(const VecRef& col, bool nonfinite_last) {
  std::vector<Index> out(col.size());
  ColumnSorter().sort(col, nonfinite_last, out.data());
  return out;
}

// A ranking of n rows and q columns with its per-column slots in place.
static RankedColumns sized_ranking(Index n, Index q) {
  RankedColumns r;
  r.n = n;
  r.finite.resize(q);
  r.full_rank.resize(n, q);
  r.group_lo.resize(q);
  r.group_hi.resize(q);
  r.nonfinite_rows.resize(q);
  return r;
}

// The doubled ranks of a ranking from its full ranks, columns in parallel.
static void doubled_ranks(RankedColumns& r) {
  const Index n = r.n, q = r.full_rank.cols();
  r.doubled.assign(q, {});
  ItemErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (Index j = 0; j < q; ++j) errors.run(j, [&] {
      const double* rank = r.full_rank.col(j).data();
      const char* fin = r.finite[j].data();
      auto& u = r.doubled[j];
      u.resize(n);
      // Without branches: a row without a value takes the mean rank.
      const double mid = 0.5 * static_cast<double>(n + 1);
      for (Index i = 0; i < n; ++i) u[i] = static_cast<int32_t>(2.0 * ((fin[i] ? rank[i] : mid) - mid));
  });
  errors.rethrow();
}

RankedColumns rank_columns(const MatRef& X, Index* order_out) {
  const Index n = X.rows(), q = X.cols();
  if (n >= static_cast<Index>(UINT32_MAX)) throw std::invalid_argument("rank_columns: too many rows");
  RankedColumns r = sized_ranking(n, q);
  r.order.assign(q, nullptr);
  if (!order_out) r.order_store.resize(q);
  r.sorted.resize(q);
  r.ties.assign(q, 0);
  r.n_finite.assign(q, 0);
  ItemErrors errors;
#pragma omp parallel
  {
    std::vector<KeyedRow> items, spare;
#pragma omp for schedule(dynamic, 1)
    for (Index j = 0; j < q; ++j) errors.run(j, [&] {
        const auto col = X.col(j);
        if (n >= 2) {
          radix_sort_rows(col, true, items, spare);
        } else {
          items.assign(n, KeyedRow{0, 0});
          for (Index i = 0; i < n; ++i) items[i] = keyed_row(col, i, true);
        }
        // Nonfinite values share the largest key and end the order, in row order.
        Index m = n;
        while (m > 0 && items[m - 1].top == kNonfiniteTop) --m;
        r.n_finite[j] = m;
        if (!order_out) r.order_store[j].resize(n);
        Index* order = order_out ? order_out + j * n : r.order_store[j].data();
        r.order[j] = order;
        auto& sorted = r.sorted[j];
        // Only the group bounds of tables too long for exact sums read the values.
        const bool keep_values = !exact_rank_sums(n);
        if (keep_values) sorted.resize(n);
        r.finite[j].assign(n, 1);
        double* rank = r.full_rank.col(j).data();
        // Equal keys are equal values: one walk gives the order, the values
        // and the average ranks of the groups of equal values.
        bool ties = false;
        // Rows whose top key bits differ hold different values; others are
        // compared in full.
        Index k = 0;
        while (k < m) {
          const uint32_t top = items[k].top;
          Index k2 = k + 1;
          if (k2 < m && items[k2].top == top) {
            const double value = col(items[k].row);
            while (k2 < m && items[k2].top == top && col(items[k2].row) == value) ++k2;
          }
          ties |= k2 - k > 1;
          const double avg = static_cast<double>(k + k2 + 1) / 2.0;
          for (Index t = k; t < k2; ++t) {
            const uint32_t row = items[t].row;
            order[t] = row;
            if (keep_values) sorted[t] = col(items[k].row);
            rank[row] = avg;
          }
          k = k2;
        }
        r.ties[j] = ties ? 1 : 0;
        for (Index t = m; t < n; ++t) {
          const uint32_t row = items[t].row;
          order[t] = row;
          if (keep_values) sorted[t] = col(row);
          rank[row] = NAN;
          r.finite[j][row] = 0;
          r.nonfinite_rows[j].push_back(row);
        }
    });
  }
  errors.rethrow();
  // Pairs drop rows only where some column has gaps; the group bounds serve
  // the row-by-row sums that the exact sums replace.
  bool gaps = false;
  for (Index j = 0; j < q; ++j) gaps |= r.n_finite[j] < n;
  if (!gaps) return r;
  if (exact_rank_sums(n)) {
    doubled_ranks(r);
    return r;
  }
  ItemErrors group_errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (Index j = 0; j < q; ++j) group_errors.run(j, [&] {
      group_bounds(r.sorted[j], r.order[j], n, r.n_finite[j], r.group_lo[j], r.group_hi[j]);
  });
  group_errors.rethrow();
  return r;
}

bool is_stable_argsort(const VecRef& col, const Index* order) {
  const Index n = col.size();
  std::vector<char> seen(n, 0);
  for (Index r = 0; r < n; ++r) {
    const Index i = order[r];
    if (i < 0 || i >= n || seen[i]) return false;
    seen[i] = 1;
    if (r == 0) continue;
    const uint64_t prev = sort_key(col(order[r - 1]), false), here = sort_key(col(i), false);
    if (prev > here || (prev == here && order[r - 1] > i)) return false;
  }
  return true;
}

RankedColumns permuted_ranking(const RankedColumns& r, const IndexMatRef& perm) {
  const Index n = r.n, q = static_cast<Index>(r.order.size());
  if (perm.rows() != n || perm.cols() != q)
    throw std::invalid_argument("permuted_ranking: one row order of the table's length per column is needed");
  RankedColumns out = sized_ranking(n, q);
  out.n_finite = r.n_finite;
  out.ties = r.ties;
  out.order.assign(q, nullptr);
  out.order_store.resize(q);
  bool any_gaps = false;
  for (Index j = 0; j < q; ++j) any_gaps |= r.n_finite[j] < n;
  // The sums with gaps read only the doubled ranks: the full ranks are not laid out.
  const bool doubled = !r.doubled.empty();
  if (doubled) {
    out.full_rank.resize(0, 0);
    out.doubled.resize(q);
  }
  ItemErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (Index j = 0; j < q; ++j) errors.run(j, [&] {
      const auto pj = perm.col(j);
      const char* fin = r.finite[j].data();
      out.finite[j].resize(n);
      // The row order serves only the sums of tables with gaps, and there only
      // the walk over a column with equal values.
      if (any_gaps && r.ties[j]) {
        // Row i holds row pj(i) of the ranked column: the ascending order of the
        // permuted column lists, for each sorted row, the row that now holds it.
        std::vector<Index> holder(n, -1);
        for (Index i = 0; i < n; ++i) {
          const Index k = pj(i);
          if (k < 0 || k >= n || holder[k] >= 0)
            throw std::invalid_argument("permuted_ranking: a row order is not a permutation");
          holder[k] = i;
        }
        auto& store = out.order_store[j];
        store.resize(n);
        for (Index k = 0; k < n; ++k) store[k] = holder[r.order[j][k]];
        out.order[j] = store.data();
      } else {
        std::vector<char> seen(n, 0);
        for (Index i = 0; i < n; ++i) {
          const Index k = pj(i);
          if (k < 0 || k >= n || seen[k]) throw std::invalid_argument("permuted_ranking: a row order is not a permutation");
          seen[k] = 1;
        }
      }
      char* out_fin = out.finite[j].data();
      for (Index i = 0; i < n; ++i) out_fin[i] = fin[pj(i)];
      if (doubled) {
        const int32_t* u = r.doubled[j].data();
        auto& out_u = out.doubled[j];
        out_u.resize(n);
        for (Index i = 0; i < n; ++i) out_u[i] = u[pj(i)];
      } else {
        const double* rank = r.full_rank.col(j).data();
        double* out_rank = out.full_rank.col(j).data();
        for (Index i = 0; i < n; ++i) out_rank[i] = rank[pj(i)];
      }
      for (Index i = 0; i < n; ++i)
        if (!out_fin[i]) out.nonfinite_rows[j].push_back(i);
      if (!r.group_lo[j].empty()) {
        out.group_lo[j].resize(n);
        out.group_hi[j].resize(n);
        for (Index i = 0; i < n; ++i) {
          out.group_lo[j][i] = r.group_lo[j][pj(i)];
          out.group_hi[j][i] = r.group_hi[j][pj(i)];
        }
      }
  });
  errors.rethrow();
  return out;
}

}  // namespace qelta
