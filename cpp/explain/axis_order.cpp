#include "explain/axis_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace qelta {

namespace {

// np.add.reduce over a short contiguous float64 array: the identity 0.0 plus
// numpy's pairwise sum (a plain loop below 8 entries, eight accumulators
// combined as a tree from 8 on).
double numpy_sum(const double* a, Index n) {
  double res;
  if (n < 8) {
    res = -0.0;
    for (Index i = 0; i < n; ++i) res += a[i];
  } else {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    Index i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
  }
  return 0.0 + res;
}

// np.max: a NaN anywhere makes the result NaN.
double numpy_max(const double* a, Index n) {
  double m = a[0];
  for (Index i = 1; i < n && !std::isnan(m); ++i)
    if (std::isnan(a[i]) || a[i] > m) m = a[i];
  return m;
}

// Python's max(a, b): b only when b > a.
double py_max(double a, double b) { return b > a ? b : a; }

struct Score {
  double mean_jump;
  double max_jump;
};

// Python's tuple order (s < best): the second members decide only when the
// first compare equal; NaN is never equal, never smaller.
bool better(const Score& s, const Score& best) {
  return s.mean_jump == best.mean_jump ? s.max_jump < best.max_jump : s.mean_jump < best.mean_jump;
}

// |v[i] - v[j]|, the same number whichever way round it is subtracted.
Mat jump_table(const Vec& v) {
  const Index n = v.size();
  Mat d(n, n);
  for (Index j = 0; j < n; ++j)
    for (Index i = 0; i < n; ++i) d(i, j) = std::abs(v[i] - v[j]);
  return d;
}

void check_pair(const Vec& v1, const Vec& v2) {
  if (v1.size() != v2.size()) throw std::invalid_argument("the two profiles must have the same number of values");
}

}  // namespace

std::vector<Index> radar_axis_order_exhaustive(const Vec& v1, const Vec& v2) {
  check_pair(v1, v2);
  const Index n = v1.size();
  std::vector<Index> perm(n), best(n);
  std::iota(perm.begin(), perm.end(), Index{0});
  best = perm;
  if (n == 0) return best;
  const Mat d1 = jump_table(v1), d2 = jump_table(v2);
  std::vector<double> diffs1(n), diffs2(n);
  Score best_score{0.0, 0.0};
  bool have_best = false;
  do {
    for (Index k = 0; k < n; ++k) {
      const Index a = perm[k], b = perm[(k + 1) % n];
      diffs1[k] = d1(a, b);
      diffs2[k] = d2(a, b);
    }
    const double mean1 = numpy_sum(diffs1.data(), n) / static_cast<double>(n);
    const double mean2 = numpy_sum(diffs2.data(), n) / static_cast<double>(n);
    const Score s{py_max(mean1, mean2), py_max(numpy_max(diffs1.data(), n), numpy_max(diffs2.data(), n))};
    if (!have_best || better(s, best_score)) {
      best_score = s;
      best = perm;
      have_best = true;
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

std::vector<Index> radar_axis_order_greedy(const Vec& v1, const Vec& v2) {
  check_pair(v1, v2);
  const Index n = v1.size();
  std::vector<Index> order;
  if (n == 0) return order;
  order.reserve(n);
  // np.argmax of the mean profile: the first NaN, else the first largest.
  const Vec avg = (v1 + v2) / 2.0;
  Index start = 0;
  for (Index i = 1; i < n && !std::isnan(avg[start]); ++i)
    if (std::isnan(avg[i]) || avg[i] > avg[start]) start = i;
  order.push_back(start);
  std::vector<Index> remaining;
  for (Index i = 0; i < n; ++i)
    if (i != start) remaining.push_back(i);
  const double inf = std::numeric_limits<double>::infinity();
  while (!remaining.empty()) {
    const Index last = order.back();
    std::size_t pick = 0;  // no finite jump at all: the first remaining position
    double min_jump = inf;
    for (std::size_t k = 0; k < remaining.size(); ++k) {
      const Index next = remaining[k];
      const double j1 = std::abs(v1[last] - v1[next]), j2 = std::abs(v2[last] - v2[next]);
      const double jump = (std::isnan(j1) || std::isnan(j2)) ? inf : std::max(j1, j2);
      if (jump < min_jump) {
        min_jump = jump;
        pick = k;
      }
    }
    order.push_back(remaining[pick]);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return order;
}

std::vector<Index> radar_axis_order(const Vec& v1, const Vec& v2) {
  return v1.size() <= kRadarExhaustiveMax ? radar_axis_order_exhaustive(v1, v2) : radar_axis_order_greedy(v1, v2);
}

}  // namespace qelta
