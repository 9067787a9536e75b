#include "predict/permuted.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <stdexcept>

#include "predict/row_eval.hpp"

namespace qelta {

Vec rank_shift_column(const Vec& col) {
  const Index n = col.size();
  if (n < 2) return col;
  std::vector<Index> sorted_idx(n);
  std::iota(sorted_idx.begin(), sorted_idx.end(), Index(0));
  // numpy's ascending order with missing values last; equal values keep row order.
  std::stable_sort(sorted_idx.begin(), sorted_idx.end(), [&](Index a, Index b) {
    const double x = col(a), y = col(b);
    return !std::isnan(x) && (std::isnan(y) || x < y);
  });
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
  Index own = 0;                 // table column of the feature
  std::vector<int32_t> role;     // per table column: -1 untouched, -2 the feature, k >= 0 drags Z column k
  std::vector<double> rho;       // per table column: the drag factor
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
  Mat zp(n, q);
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
      m.role.assign(p, -1);
      m.rho.assign(p, 0.0);
      m.role[m.own] = -2;
      if (plan.propagate) {
        for (Index k = 0; k < q; ++k) {
          if (k == j) continue;
          const double rho = plan.corr(j, k);
          if (std::abs(rho) > plan.tau) {
            m.role[plan.table_col[k]] = static_cast<int32_t>(k);
            m.rho[plan.table_col[k]] = rho;
          }
        }
      }
    } catch (...) {
      errors[j] = std::current_exception();
    }
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);

  const Index total = n * q;
#pragma omp parallel for schedule(static) if (total > 2048)
  for (Index idx = 0; idx < total; ++idx) {
    const Index j = idx / n, i = idx % n;
    const FeatureMove& m = moves[j];
    auto cell = [&](Index c) -> double {
      const int32_t r = m.role[c];
      if (r == -1) return X(i, c);
      if (r == -2) return res.moved(i, j);
      const double d = zp(i, j) - Z(i, j);
      // An undefined change of the feature leaves the dragged cell as observed.
      if (std::isnan(d)) return X(i, c);
      return back(Z(i, r) + m.rho[c] * d, r);
    };
    res.prediction(i, j) = evaluate_row(t, cell, cell, fill, opt).value;
  }
  return res;
}

}  // namespace qelta
