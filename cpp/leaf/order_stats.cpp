#include "leaf/order_stats.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qelta {

namespace {

// Below this many values a copy and plain selection cost no more than the
// counting passes.
constexpr Index kFewValues = 512;
constexpr int kMaxRanks = 8;

// Puts at each of the ascending, distinct positions ks of v[0..n) the value a
// full sort would put there. Every position below `start` already holds its
// sorted value and nothing above it is smaller, so the next position is
// selected among the rest only (and the very next one is their minimum).
void select_in_place(double* v, Index n, const Index* ks, int m) {
  Index start = 0;
  for (int i = 0; i < m; ++i) {
    const Index k = ks[i];
    if (k == start && start > 0)
      std::iter_swap(v + k, std::min_element(v + k, v + n));
    else
      std::nth_element(v + start, v + k, v + n);
    start = k + 1;
  }
}

}  // namespace

bool OrderStats::select(const double* x, Index n, const Index* ranks, int m, double* out) {
  if (m < 1 || m > kMaxRanks) throw std::invalid_argument("order statistics: between 1 and 8 positions");
  for (int i = 0; i < m; ++i)
    if (ranks[i] < 0 || ranks[i] >= n) throw std::invalid_argument("order statistics: a position outside the column");
  Index ks[kMaxRanks];
  std::copy(ranks, ranks + m, ks);
  std::sort(ks, ks + m);
  const int mk = static_cast<int>(std::unique(ks, ks + m) - ks);

  // One branch-free pass for the range (and whether there is a NaN), which
  // maps every value to one of B buckets by a non-decreasing function, so a
  // bucket's values all lie between those of its neighbours.
  double lo = x[0], hi = x[0];
  bool nan = false;
  Index i0 = 0;
#ifdef __SSE2__
  // Two lanes of minima and maxima (the compiler leaves such a loop scalar:
  // it cannot tell that the order of a NaN-free minimum does not matter;
  // with a NaN the range is not used).
  if (n >= 2) {
    __m128d vlo = _mm_loadu_pd(x), vhi = vlo, bad = _mm_cmpunord_pd(vlo, vlo);
    for (i0 = 2; i0 + 2 <= n; i0 += 2) {
      const __m128d v = _mm_loadu_pd(x + i0);
      vlo = _mm_min_pd(v, vlo);
      vhi = _mm_max_pd(v, vhi);
      bad = _mm_or_pd(bad, _mm_cmpunord_pd(v, v));
    }
    nan = _mm_movemask_pd(bad) != 0;
    const double l[2] = {_mm_cvtsd_f64(vlo), _mm_cvtsd_f64(_mm_unpackhi_pd(vlo, vlo))};
    const double h[2] = {_mm_cvtsd_f64(vhi), _mm_cvtsd_f64(_mm_unpackhi_pd(vhi, vhi))};
    lo = l[1] < l[0] ? l[1] : l[0];
    hi = h[1] > h[0] ? h[1] : h[0];
  }
#endif
  for (Index i = i0; i < n; ++i) {
    const double v = x[i];
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    nan |= v != v;
  }
  if (nan) return false;
  if (!(hi > lo)) {
    for (int i = 0; i < m; ++i) out[i] = lo;
    return true;
  }
  Index B = 64;
  while (B < 4096 && B * 8 < n) B *= 2;
  const double width = hi - lo;
  const double scale = static_cast<double>(B) / width;

  if (n < kFewValues || !std::isfinite(width) || !std::isfinite(scale)) {
    buf_.assign(x, x + n);
    select_in_place(buf_.data(), n, ks, mk);
    for (int i = 0; i < m; ++i) out[i] = buf_[static_cast<std::size_t>(ranks[i])];
    return true;
  }

  const uint32_t last = static_cast<uint32_t>(B - 1);
  auto bucket = [&](double v) -> uint32_t {
    const uint32_t b = static_cast<uint32_t>((v - lo) * scale);
    return b < last ? b : last;
  };
  counts_.assign(static_cast<std::size_t>(B), 0u);
  uint32_t* counts = counts_.data();
  for (Index i = 0; i < n; ++i) ++counts[bucket(x[i])];

  // The bucket of each wanted position, and the position within it.
  uint32_t bk[kMaxRanks];
  Index below[kMaxRanks];
  {
    Index cum = 0;
    uint32_t b = 0;
    for (int i = 0; i < mk; ++i) {
      while (cum + counts[b] <= ks[i]) cum += counts[b++];
      bk[i] = b;
      below[i] = cum;
    }
  }
  // The wanted buckets' values, bucket after bucket in a buffer of their own.
  if (slot_.size() < static_cast<std::size_t>(B)) slot_.resize(static_cast<std::size_t>(B), -1);
  Index begin[kMaxRanks], fill[kMaxRanks];
  int nb = 0;
  Index total = 0;
  for (int i = 0; i < mk; ++i)
    if (i == 0 || bk[i] != bk[i - 1]) {
      slot_[bk[i]] = nb;
      begin[nb] = fill[nb] = total;
      total += counts[bk[i]];
      ++nb;
    }
  if (buf_.size() < static_cast<std::size_t>(total)) buf_.resize(static_cast<std::size_t>(total));
  double* buf = buf_.data();
  const int32_t* slot = slot_.data();
  for (Index i = 0; i < n; ++i) {
    const double v = x[i];
    const int32_t s = slot[bucket(v)];
    if (s >= 0) buf[fill[s]++] = v;
  }
  // Selection inside each wanted bucket, at the positions it holds.
  double val[kMaxRanks];
  for (int i = 0; i < mk;) {
    const int s = slot_[bk[i]];
    int j = i;
    Index local[kMaxRanks];
    while (j < mk && bk[j] == bk[i]) {
      local[j - i] = ks[j] - below[j];
      ++j;
    }
    double* seg = buf + begin[s];
    select_in_place(seg, counts[bk[i]], local, j - i);
    for (int t = i; t < j; ++t) val[t] = seg[local[t - i]];
    i = j;
  }
  for (int i = 0; i < mk; ++i) slot_[bk[i]] = -1;
  for (int i = 0; i < m; ++i) out[i] = val[std::lower_bound(ks, ks + mk, ranks[i]) - ks];
  return true;
}

}  // namespace qelta
