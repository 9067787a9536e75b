#include "leaf/spreads.hpp"

#include "leaf/order_stats.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace qelta {

namespace {

double std_dev(const std::vector<double>& v, double ddof) {
  const double n = static_cast<double>(v.size());
  double sum = 0;
  for (double x : v) sum += x;
  const double mean = sum / n;
  double ss = 0;
  for (double x : v) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / (n - ddof));
}

// Two-sided spreads around the median.
void side_spreads(const std::vector<double>& all, double median, LeafSpreads& out) {
  std::vector<double> low, high;
  for (double x : all) (x < median ? low : high).push_back(x);
  if (low.size() > 1 && high.size() > 1) {
    out.sigma_L = std_dev(low, 1.0);
    out.sigma_H = std_dev(high, 1.0);
  } else {
    out.sigma_L = out.sigma_H = std_dev(all, 1.0);
  }
}

// A target with NaN is outside the contract; it keeps the answer a sorted
// copy has always given it rather than a new one.
LeafSpreads nan_target_spreads(const std::vector<double>& all, LeafSpreads& out) {
  std::vector<double> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  std::size_t distinct = 0;
  double last = 0;
  for (std::size_t i = 0; i < sorted.size() && distinct < 4; ++i)
    if (distinct == 0 || !(last == sorted[i])) {
      ++distinct;
      last = sorted[i];
    }
  if (distinct < 4) {
    out.sigma_L = out.sigma_H = std_dev(all, 0.0);
    return out;
  }
  const std::size_t n = sorted.size();
  side_spreads(all, n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0, out);
  return out;
}

}  // namespace

LeafSpreads leaf_spreads(const VecRef& y) {
  if (y.size() == 0) throw std::invalid_argument("leaf spreads of an empty target");
  LeafSpreads out;
  out.ymin = y.minCoeff();
  out.ymax = y.maxCoeff();
  std::vector<double> all(y.data(), y.data() + y.size());
  const Index n = y.size();
  const Index ks[2] = {(n - 1) / 2, n / 2};
  double mid[2];
  OrderStats os;
  if (!os.select(y.data(), n, ks, 2, mid)) return nan_target_spreads(all, out);
  // Distinct values are counted only up to 4 (nearly always reached within
  // the first few values); equality is ==, as a sorted copy compares them.
  std::size_t distinct = 0;
  double seen[4];
  for (std::size_t i = 0; i < all.size() && distinct < 4; ++i) {
    bool is_new = true;
    for (std::size_t k = 0; k < distinct; ++k)
      if (seen[k] == all[i]) is_new = false;
    if (is_new) seen[distinct++] = all[i];
  }
  if (distinct < 4) {
    out.sigma_L = out.sigma_H = std_dev(all, 0.0);
    return out;
  }
  const double median = n % 2 ? mid[1] : (mid[0] + mid[1]) / 2.0;
  side_spreads(all, median, out);
  return out;
}

}  // namespace qelta
