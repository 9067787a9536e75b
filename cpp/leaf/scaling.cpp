#include "leaf/scaling.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/parallel.hpp"
#include "leaf/order_stats.hpp"

namespace qelta {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
// Blocks from this many values on fit their columns in parallel.
constexpr Index kParallelCells = 200000;

// The two positions of a sorted column of n values that numpy's linear
// quantile q interpolates between.
void quantile_positions(Index n, double q, Index* out) {
  const double virt = static_cast<double>(n - 1) * q;
  const Index lo = std::min<Index>(static_cast<Index>(std::floor(virt)), n - 1);
  out[0] = lo;
  out[1] = std::min<Index>(lo + 1, n - 1);
}

// numpy's linear-interpolation quantile from the values a and b at its two
// positions, with its lerp (the upper form for weights of 0.5 and above) so
// the IQR matches bit for bit.
double interpolated_quantile(Index n, double q, double a, double b) {
  const double virt = static_cast<double>(n - 1) * q;
  const double g = virt - std::floor(virt);
  const double diff = b - a;
  return g >= 0.5 ? b - diff * (1.0 - g) : a + diff * g;
}

// Median, first and third quartile of the n values of x into center and
// scale as RobustScaler sets them; false, with nothing set, if x holds a NaN.
bool robust_column(OrderStats& os, const double* x, Index n, double& center, double& scale) {
  // Positions: the median's two, then each quartile's two.
  Index ks[6];
  ks[0] = (n - 1) / 2;
  ks[1] = n / 2;
  quantile_positions(n, 0.25, &ks[2]);
  quantile_positions(n, 0.75, &ks[4]);
  double v[6];
  if (!os.select(x, n, ks, 6, v)) return false;
  center = n % 2 == 1 ? v[1] : (v[0] + v[1]) / 2.0;
  const double iqr = interpolated_quantile(n, 0.75, v[4], v[5]) - interpolated_quantile(n, 0.25, v[2], v[3]);
  scale = iqr < 10 * kEps ? 1.0 : iqr;
  return true;
}

}  // namespace

Scaling parse_scaling(const std::string& option) {
  if (option == "robs") return Scaling::Robust;
  if (option == "stds") return Scaling::Standard;
  if (option == "minmaxs") return Scaling::MinMax;
  if (option == "none") return Scaling::None;
  throw std::invalid_argument("scaling must be one of {'RobS', 'StdS', 'MinMaxS', 'none'}");
}

ScalerStats fit_scaler(Scaling kind, const MatRef& X) {
  ScalerStats st;
  st.kind = kind;
  st.n_samples_seen = X.rows();
  const Index n = X.rows(), p = X.cols();
  if (kind == Scaling::None) return st;
  if (n == 0) throw std::invalid_argument("scaler fit needs at least one row");
  switch (kind) {
    case Scaling::Robust: {
      st.center.resize(p);
      st.scale.resize(p);
      // Columns are independent: large blocks outside a parallel region
      // (the root and fold-root models) share them out among the threads.
      ItemErrors errors;
#pragma omp parallel if (p > 1 && n * p >= kParallelCells && !omp_in_parallel())
      {
        OrderStats os;
        std::vector<double> col;
#pragma omp for schedule(dynamic, 1)
        for (Index j = 0; j < p; ++j)
          errors.run(j, [&] {
            const double* x = X.col(j).data();
            // The blocks are filled: a column holds no NaN, almost always,
            // and is read where it lies.
            if (robust_column(os, x, n, st.center[j], st.scale[j])) return;
            // Missing values are ignored, as scikit-learn's nan-aware statistics do.
            col.clear();
            for (Index i = 0; i < n; ++i)
              if (!std::isnan(x[i])) col.push_back(x[i]);
            if (col.empty()) {
              st.center[j] = st.scale[j] = std::numeric_limits<double>::quiet_NaN();
              return;
            }
            robust_column(os, col.data(), static_cast<Index>(col.size()), st.center[j], st.scale[j]);
          });
      }
      errors.rethrow();
      break;
    }
    case Scaling::Standard: {
      st.mean.resize(p);
      st.var.resize(p);
      st.scale.resize(p);
      for (Index j = 0; j < p; ++j) {
        // Row-order sums and the corrected two-pass variance, as scikit-learn
        // computes them for a first fit; missing values are skipped.
        double sum = 0;
        Index cnt = 0;
        for (Index i = 0; i < n; ++i)
          if (!std::isnan(X(i, j))) sum += X(i, j), ++cnt;
        const double nd = static_cast<double>(cnt);
        const double mean = sum / nd;
        double corr = 0, sq = 0;
        for (Index i = 0; i < n; ++i) {
          if (std::isnan(X(i, j))) continue;
          const double t = X(i, j) - mean;
          corr += t;
          sq += t * t;
        }
        const double var = (sq - corr * corr / nd) / nd;
        st.mean[j] = mean;
        st.var[j] = var;
        const double bound = nd * kEps * var + (nd * mean * kEps) * (nd * mean * kEps);
        st.scale[j] = var <= bound ? 1.0 : std::sqrt(var);
      }
      break;
    }
    case Scaling::MinMax: {
      st.data_min.resize(p);
      st.data_max.resize(p);
      for (Index j = 0; j < p; ++j) {
        double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
        for (Index i = 0; i < n; ++i) {
          const double x = X(i, j);
          if (std::isnan(x)) continue;
          if (std::isnan(lo) || x < lo) lo = x;
          if (std::isnan(hi) || x > hi) hi = x;
        }
        st.data_min[j] = lo;
        st.data_max[j] = hi;
      }
      st.data_range = st.data_max - st.data_min;
      st.scale.resize(p);
      st.min.resize(p);
      for (Index j = 0; j < p; ++j) {
        const double r = st.data_range[j] < 10 * kEps ? 1.0 : st.data_range[j];
        st.scale[j] = 2.0 / r;
        st.min[j] = -1.0 - st.data_min[j] * st.scale[j];
      }
      break;
    }
    case Scaling::None:
      break;
  }
  return st;
}

void scaler_transform_inplace(const ScalerStats& st, Mat& X) {
  switch (st.kind) {
    case Scaling::None:
      break;
    case Scaling::Robust:
    case Scaling::Standard: {
      const Vec& c = st.kind == Scaling::Robust ? st.center : st.mean;
      if (c.size() != X.cols()) throw std::invalid_argument("scaler: column count differs from the fitted one");
      for (Index j = 0; j < X.cols(); ++j) X.col(j) = (X.col(j).array() - c[j]) / st.scale[j];
      break;
    }
    case Scaling::MinMax:
      if (st.scale.size() != X.cols()) throw std::invalid_argument("scaler: column count differs from the fitted one");
      for (Index j = 0; j < X.cols(); ++j) X.col(j) = X.col(j).array() * st.scale[j] + st.min[j];
      break;
  }
}

Mat scaler_transform(const ScalerStats& st, const MatRef& X) {
  Mat out = X;
  scaler_transform_inplace(st, out);
  return out;
}

Vec unscale_betas(Scaling kind, double intercept, const VecRef& coefs, const ScalerStats* stats,
                  const std::vector<Index>* nc_ix) {
  const Index p = coefs.size();
  Vec out(p + 1);
  out[0] = intercept;
  out.tail(p) = coefs;
  if (stats == nullptr || stats->kind == Scaling::None || kind == Scaling::None) return out;

  const Vec* cv = nullptr;
  const Vec* sv = nullptr;
  switch (kind) {
    case Scaling::Robust:
      cv = &stats->center, sv = &stats->scale;
      break;
    case Scaling::Standard:
      cv = &stats->mean, sv = &stats->scale;
      break;
    case Scaling::MinMax:
      cv = &stats->data_min, sv = &stats->data_range;
      break;
    case Scaling::None:
      return out;
  }
  if (cv->size() == 0) throw std::invalid_argument("unscale: the scaler lacks the statistics of the scaling option");
  if (nc_ix && static_cast<Index>(nc_ix->size()) != p)
    throw std::invalid_argument("unscale: one column position per coefficient is needed");
  Vec c(p), s(p);
  for (Index j = 0; j < p; ++j) {
    const Index k = nc_ix ? (*nc_ix)[static_cast<std::size_t>(j)] : j;
    if (k < 0 || k >= cv->size()) throw std::invalid_argument("unscale: column position outside the scaler");
    c[j] = (*cv)[k];
    s[j] = (*sv)[k];
  }
  if (!nc_ix && cv->size() != p) throw std::invalid_argument("unscale: coefficient count differs from the scaler's columns");

  if (kind == Scaling::MinMax) {
    // x -> 2 (x - min) / range - 1: the -1 moves Σ coefs into the intercept.
    // A zero-range column is constant where the scaler was fitted; its term
    // is that constant, so it goes to the intercept and the slope is 0.
    Vec u(p);
    for (Index j = 0; j < p; ++j) u[j] = s[j] < 10 * std::numeric_limits<double>::epsilon() ? 0.0 : coefs[j] * 2.0 / s[j];
    out[0] = intercept - coefs.sum() - c.dot(u);
    out.tail(p) = u;
  } else {
    const Vec u = coefs.cwiseQuotient(s);
    out[0] = intercept - c.dot(u);
    out.tail(p) = u;
  }
  return out;
}

}  // namespace qelta
