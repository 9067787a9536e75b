#include "predict/permuted.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <exception>
#include <numeric>
#include <stdexcept>

#include "predict/row_eval.hpp"

namespace qelta {

namespace {

// A key whose unsigned order is the ascending order of the doubles, with
// -0.0 equal to 0.0 and every NaN after every number, as numpy sorts them.
inline uint64_t sort_key(double x) {
  if (std::isnan(x)) return ~uint64_t(0);
  if (x == 0.0) x = 0.0;
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u & (uint64_t(1) << 63)) ? ~u : (u | (uint64_t(1) << 63));
}

// Row order that sorts col ascending; equal keys keep their row order
// (least-significant-digit radix sort, stable by construction).
std::vector<Index> stable_argsort(const Vec& col) {
  const Index n = col.size();
  std::vector<uint64_t> key(n), key2(n);
  std::vector<Index> idx(n), idx2(n);
  for (Index i = 0; i < n; ++i) {
    key[i] = sort_key(col(i));
    idx[i] = i;
  }
  // Digits of 11 bits keep the counters in the first-level cache; all six
  // histograms are taken in one pass over the keys.
  constexpr int kBits = 11, kPasses = 6;
  constexpr std::size_t kBuckets = std::size_t(1) << kBits;
  std::vector<Index> count(kBuckets * kPasses, 0);
  for (Index i = 0; i < n; ++i)
    for (int d = 0; d < kPasses; ++d) ++count[d * kBuckets + ((key[i] >> (d * kBits)) & (kBuckets - 1))];
  for (int d = 0; d < kPasses; ++d) {
    Index* c = count.data() + d * kBuckets;
    const int shift = d * kBits;
    // A digit that all keys share leaves the order as it is.
    if (c[(key[0] >> shift) & (kBuckets - 1)] == n) continue;
    Index run = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const Index here = c[b];
      c[b] = run;
      run += here;
    }
    for (Index i = 0; i < n; ++i) {
      const Index at = c[(key[i] >> shift) & (kBuckets - 1)]++;
      key2[at] = key[i];
      idx2[at] = idx[i];
    }
    key.swap(key2);
    idx.swap(idx2);
  }
  return idx;
}

}  // namespace

Vec rank_shift_column(const Vec& col) {
  const Index n = col.size();
  if (n < 2) return col;
  const std::vector<Index> sorted_idx = stable_argsort(col);
  std::vector<Index> rank(n);
  for (Index r = 0; r < n; ++r) rank[sorted_idx[r]] = r;
  const Index k = n / 2;
  Vec out(n);
  for (Index i = 0; i < n; ++i) out(i) = col(sorted_idx[(rank[i] + k) % n]);
  return out;
}

namespace {

// What one permuted feature does to the columns of a row.
struct FeatureMove {
  Index own = 0;               // table column of the feature
  std::vector<Index> dragged;  // used features that move with it
  std::vector<double> rho;     // their drag factors
};

}  // namespace

PermutedResult predict_permuted(const FlatTree& t, const RowsRef& X, const RowsRef& Z, const PermutationPlan& plan,
                                const LeafFill& fill, const PredictOptions& opt) {
  t.validate();
  const Index n = X.rows(), p = X.cols(), q = Z.cols();
  if (Z.rows() != n) throw std::invalid_argument("predict_permuted: X and Z differ in rows");
  if (static_cast<Index>(plan.table_col.size()) != q)
    throw std::invalid_argument("predict_permuted: one table column per permuted feature is needed");
  for (Index c : plan.table_col)
    if (c < 0 || c >= p) throw std::invalid_argument("predict_permuted: feature column outside the table");
  if (!plan.rank_shift) {
    if (static_cast<Index>(plan.order.size()) != n)
      throw std::invalid_argument("predict_permuted: the row order differs in length from the table");
    for (Index r : plan.order)
      if (r < 0 || r >= n) throw std::invalid_argument("predict_permuted: row order outside the table");
  }
  if (plan.standardized && (plan.mu.size() != q || plan.sigma.size() != q))
    throw std::invalid_argument("predict_permuted: one mean and one spread per permuted feature are needed");
  if (plan.propagate && (plan.corr.rows() != q || plan.corr.cols() != q))
    throw std::invalid_argument("predict_permuted: the correlation matrix must be features x features");
  check_layout(t, p, p, fill, opt);

  auto back = [&](double z, Index j) { return plan.standardized ? z * plan.sigma(j) + plan.mu(j) : z; };

  PermutedResult res;
  RowMat zp(n, q);
  res.moved.resize(n, q);
  res.prediction.resize(n, q);
  std::vector<FeatureMove> moves(q);
  std::vector<std::exception_ptr> errors(q);

#pragma omp parallel for schedule(dynamic, 1)
  for (Index j = 0; j < q; ++j) {
    try {
      Vec col = Z.col(j);
      if (plan.rank_shift) {
        zp.col(j) = rank_shift_column(col);
      } else {
        for (Index i = 0; i < n; ++i) zp(i, j) = col(plan.order[i]);
      }
      for (Index i = 0; i < n; ++i) res.moved(i, j) = back(zp(i, j), j);
      FeatureMove& m = moves[j];
      m.own = plan.table_col[j];
      if (plan.propagate) {
        for (Index k = 0; k < q; ++k) {
          if (k == j) continue;
          const double rho = plan.corr(j, k);
          if (std::abs(rho) > plan.tau) {
            m.dragged.push_back(k);
            m.rho.push_back(rho);
          }
        }
      }
    } catch (...) {
      errors[j] = std::current_exception();
    }
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);

  // Rows outer, features inner: each row is read once and every feature's
  // perturbed version of it is evaluated from one small buffer.
#pragma omp parallel if (n > 2048)
  {
    std::vector<double> buf(p);
    auto cell = [&](Index c) { return buf[c]; };
#pragma omp for schedule(static)
    for (Index i = 0; i < n; ++i) {
      for (Index c = 0; c < p; ++c) buf[c] = X(i, c);
      for (Index j = 0; j < q; ++j) {
        const FeatureMove& m = moves[j];
        buf[m.own] = res.moved(i, j);
        const double d = zp(i, j) - Z(i, j);
        // An undefined change of the feature leaves the dragged cells as observed.
        if (!std::isnan(d))
          for (std::size_t e = 0; e < m.dragged.size(); ++e) {
            const Index k = m.dragged[e];
            buf[plan.table_col[k]] = back(Z(i, k) + m.rho[e] * d, k);
          }
        res.prediction(i, j) = evaluate_row(t, cell, cell, fill, opt).value;
        buf[m.own] = X(i, m.own);
        for (Index k : m.dragged) buf[plan.table_col[k]] = X(i, plan.table_col[k]);
      }
    }
  }
  return res;
}

}  // namespace qelta
