#include "leaf/spreads.hpp"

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

}  // namespace

LeafSpreads leaf_spreads(const VecRef& y) {
  if (y.size() == 0) throw std::invalid_argument("leaf spreads of an empty target");
  LeafSpreads out;
  out.ymin = y.minCoeff();
  out.ymax = y.maxCoeff();
  std::vector<double> all(y.data(), y.data() + y.size());
  // One sorted copy serves both the count of distinct values (as std::unique
  // counts them, each against the last one kept) and the median.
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
  const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  std::vector<double> low, high;
  for (double x : all) (x < median ? low : high).push_back(x);
  if (low.size() > 1 && high.size() > 1) {
    out.sigma_L = std_dev(low, 1.0);
    out.sigma_H = std_dev(high, 1.0);
  } else {
    out.sigma_L = out.sigma_H = std_dev(all, 1.0);
  }
  return out;
}

}  // namespace qelta
