#include "predict/permuted.hpp"

#include "common/parallel.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <stdexcept>

#include "common/rank_corr.hpp"
#include "predict/row_eval.hpp"

namespace qelta {

Vec rank_shift_column(const Vec& col) {
  if (col.size() < 2) return col;
  return rank_shift_column(col, stable_argsort(col));
}

Vec rank_shift_column(const Vec& col, const std::vector<Index>& sorted_idx) {
  const Index n = col.size();
  if (n < 2) return col;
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

namespace {

// numpy's sign: NaN stays NaN and both zeros give 0.0.
inline double np_sign(double x) {
  if (x > 0) return 1.0;
  if (x < 0) return -1.0;
  return x == 0 ? 0.0 : x;
}

}  // namespace

PermutedResult predict_permuted(const FlatTree& t, const RowsRef& X, const RowsRef& Z, const PermutationPlan& plan,
                                const RowScoring& scoring, const LeafFill& fill, const PredictOptions& opt) {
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
  if (scoring.baseline.size() != n) throw std::invalid_argument("predict_permuted: one baseline prediction per row is needed");
  check_layout(t, p, p, fill, opt);

  auto back = [&](double z, Index j) { return plan.standardized ? z * plan.sigma(j) + plan.mu(j) : z; };

  PermutedResult res;
  // Column-major: each feature's permuted column is built in one piece.
  Mat zp(n, q);
  res.local.resize(n, q);
  res.score.resize(n, q);
  res.signed_dy.resize(n, q);
  std::vector<FeatureMove> moves(q);
  ItemErrors errors;

#pragma omp parallel for schedule(dynamic, 1)
  for (Index j = 0; j < q; ++j) errors.run(j, [&] {
      Vec col = Z.col(j);
      if (plan.rank_shift) {
        const Index* given = plan.sorted_order ? plan.sorted_order + j * n : nullptr;
        if (given && n >= 2 && is_stable_argsort(col, given))
          zp.col(j) = rank_shift_column(col, std::vector<Index>(given, given + n));
        else
          zp.col(j) = rank_shift_column(col);
      } else {
        for (Index i = 0; i < n; ++i) zp(i, j) = col(plan.order[i]);
      }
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
  });
  errors.rethrow();

  // Rows outer, features inner: each row is read once and every feature's
  // perturbed version of it is evaluated from one small buffer.
  std::vector<std::vector<Index>> zero_rows;
  ItemErrors row_errors;
#pragma omp parallel if (n > 2048)
  {
    std::vector<double> buf(p);
    std::vector<Index> zeros(q, 0);
    auto cell = [&](Index c) { return buf[c]; };
#pragma omp for schedule(static)
    for (Index i = 0; i < n; ++i) row_errors.run(i, [&] {
      for (Index c = 0; c < p; ++c) buf[c] = X(i, c);
      for (Index j = 0; j < q; ++j) {
        const FeatureMove& m = moves[j];
        const double own = back(zp(i, j), j);
        buf[m.own] = own;
        const double d = zp(i, j) - Z(i, j);
        // An undefined change of the feature leaves the dragged cells as observed.
        if (!std::isnan(d))
          for (std::size_t e = 0; e < m.dragged.size(); ++e) {
            const Index k = m.dragged[e];
            buf[plan.table_col[k]] = back(Z(i, k) + m.rho[e] * d, k);
          }
        double y = evaluate_row(t, cell, cell, fill, opt).value;
        if (scoring.clip && !std::isnan(y)) {
          // numpy's clip: the lower bound first, then the upper one.
          y = y > scoring.clip_lo ? y : scoring.clip_lo;
          y = y < scoring.clip_hi ? y : scoring.clip_hi;
        }
        const double dy = y - scoring.baseline(i);
        const double dx = own - X(i, m.own);
        const double score = scoring.squared ? dy * dy : std::fabs(dy);
        double sdx = np_sign(dx);
        if (std::isnan(sdx)) sdx = 0.0;
        res.score(i, j) = score;
        res.local(i, j) = score * np_sign(dx * dy);
        res.signed_dy(i, j) = sdx * dy;
        if (sdx == 0.0) ++zeros[j];
        buf[m.own] = X(i, m.own);
        for (Index k : m.dragged) buf[plan.table_col[k]] = X(i, plan.table_col[k]);
      }
    });
#pragma omp critical
    zero_rows.push_back(zeros);
  }
  row_errors.rethrow();
  // Counts add exactly, in any order.
  res.n_zero.assign(q, 0);
  for (const auto& z : zero_rows)
    for (Index j = 0; j < q; ++j) res.n_zero[j] += z[j];
  return res;
}

}  // namespace qelta
