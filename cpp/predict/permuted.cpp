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
  const Index n = X.rows(), q = Z.cols();
  PermutedResult res;
  res.local.resize(n, q);
  res.score.resize(n, q);
  res.signed_dy.resize(n, q);
  Mat scratch(n, q);
  PermutedOut out{Eigen::Map<Mat>(res.local.data(), n, q), Eigen::Map<Mat>(res.score.data(), n, q),
                  Eigen::Map<Mat>(res.signed_dy.data(), n, q), Eigen::Map<Mat>(scratch.data(), n, q), {}};
  predict_permuted_into(t, X, Z, plan, scoring, fill, opt, out);
  res.n_zero = std::move(out.n_zero);
  return res;
}

void predict_permuted_into(const FlatTree& t, const RowsRef& X, const RowsRef& Z, const PermutationPlan& plan,
                           const RowScoring& scoring, const LeafFill& fill, const PredictOptions& opt,
                           PermutedOut& res) {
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

  for (const Eigen::Map<Mat>* m : {&res.local, &res.score, &res.signed_dy, &res.scratch})
    if (m->rows() != n || m->cols() != q)
      throw std::invalid_argument("predict_permuted: the result matrices must be rows x features");
  // Column-major: each feature's permuted column is built in one piece.
  Eigen::Map<Mat>& zp = res.scratch;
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

  // Per leaf slot, the first coefficient of each table column (-1: none), and
  // per coefficient the next one of the same column (-1: none).
  const Index n_slots = static_cast<Index>(t.intercept.size());
  std::vector<int32_t> coef_first(static_cast<std::size_t>(n_slots * p), -1);
  std::vector<int32_t> coef_next(t.col.size(), -1);
  for (Index s = 0; s < n_slots; ++s)
    for (Index qq = t.coef_begin[s + 1] - 1; qq >= t.coef_begin[s]; --qq) {
      int32_t& f = coef_first[s * p + t.col[qq]];
      coef_next[qq] = f < 0 ? -1 : static_cast<int32_t>(t.coef_begin[s]) + f;
      f = static_cast<int32_t>(qq - t.coef_begin[s]);
    }
  std::vector<char> unfillable(p, 0);
  if (fill.active)
    for (Index c : fill.unfillable) unfillable[c] = 1;

  // Rows outer, features inner. Each row is routed and its leaf terms formed
  // once. A perturbed version of the row re-routes only when a moved cell lies
  // on the row's path; when it reaches the same leaf, only the terms of moved
  // cells are formed anew, and the leaf sums of all features are then run side
  // by side, each in the leaf's own order from the first term on, so that
  // every prediction is the batch predictor's to the last bit. A perturbed row
  // that reaches another leaf is evaluated in full.
  std::vector<std::vector<Index>> zero_rows;
  ItemErrors row_errors;
  // Rows go in blocks: a block's cells are read column by column into row-major
  // buffers, and its results written back column by column, so that the
  // per-row work touches a few cache lines instead of one page per column.
  constexpr Index kBlock = 128;
  const Index n_blocks = (n + kBlock - 1) / kBlock;
#pragma omp parallel if (n > 2048)
  {
    std::vector<double> buf(p);
    std::vector<Index> zeros(q, 0);
    std::vector<Index> path;
    std::vector<double> term, lanes, dots(q), ys(q), own_values(q);
    // Per feature: 0 the leaf's sum decides, 1 the value in ys stands.
    std::vector<char> settled(q);
    std::vector<double> xb(kBlock * p), zb(kBlock * q), zpb(kBlock * q);
    std::vector<double> out_local(kBlock * q), out_score(kBlock * q), out_signed(kBlock * q);
    auto cell = [&](Index c) { return buf[c]; };
    auto noop = [](Index) {};
#pragma omp for schedule(static)
    for (Index blk = 0; blk < n_blocks; ++blk) row_errors.run(blk, [&] {
      const Index lo = blk * kBlock, len = std::min(kBlock, n - lo);
      for (Index c = 0; c < p; ++c)
        for (Index r = 0; r < len; ++r) xb[r * p + c] = X(lo + r, c);
      // Z's own cells matter only for the dragged features' moves.
      for (Index j = 0; j < q; ++j)
        for (Index r = 0; r < len; ++r) zpb[r * q + j] = zp(lo + r, j);
      if (plan.propagate)
        for (Index j = 0; j < q; ++j)
          for (Index r = 0; r < len; ++r) zb[r * q + j] = Z(lo + r, j);
      for (Index r = 0; r < len; ++r) {
        const Index i = lo + r;
        const double* xr = &xb[r * p];
        const double* zr = &zb[r * q];
        const double* zpr = &zpb[r * q];
        for (Index c = 0; c < p; ++c) buf[c] = xr[c];
        // The unperturbed row: its path and its leaf terms.
        path.clear();
        const RowOutcome base = route_row(t, cell, opt, [&](Index c) { path.push_back(c); });
        bool traced = false;
        Index s0 = -1, b0 = 0, nc = 0;
        if (base.status == kRowOk) {
          s0 = t.leaf[base.node];
          if (leaf_status(t, s0, cell, fill) == kRowOk) {
            traced = true;
            b0 = t.coef_begin[s0];
            nc = t.coef_begin[s0 + 1] - b0;
            term.resize(nc);
            for (Index k = 0; k < nc; ++k) term[k] = leaf_term(t, s0, b0 + k, buf[t.col[b0 + k]], fill);
            // lanes(k, j): term k of feature j's perturbed row, the row's own until replaced.
            lanes.resize(nc * q);
            for (Index k = 0; k < nc; ++k)
              for (Index j = 0; j < q; ++j) lanes[k * q + j] = term[k];
          }
        }
        for (Index j = 0; j < q; ++j) {
          const FeatureMove& m = moves[j];
          // An undefined change of the feature leaves the dragged cells as observed.
          const double d = m.dragged.empty() ? 0.0 : zpr[j] - zr[j];
          const std::size_t n_dragged = std::isnan(d) ? 0 : m.dragged.size();
          own_values[j] = back(zpr[j], j);
          buf[m.own] = own_values[j];
          for (std::size_t e = 0; e < n_dragged; ++e) {
            const Index k = m.dragged[e];
            buf[plan.table_col[k]] = back(zr[k] + m.rho[e] * d, k);
          }
          auto each_moved = [&](auto&& f) {
            f(m.own);
            for (std::size_t e = 0; e < n_dragged; ++e) f(plan.table_col[m.dragged[e]]);
          };
          bool same_leaf = traced;
          if (same_leaf) {
            bool on_path = false;
            each_moved([&](Index c) {
              for (Index pc : path) on_path |= (c == pc);
            });
            if (on_path) {
              const RowOutcome rr = route_row(t, cell, opt, noop);
              same_leaf = rr.status == kRowOk && t.leaf[rr.node] == s0;
            }
          }
          if (!same_leaf) {
            settled[j] = 1;
            ys[j] = evaluate_row(t, cell, cell, fill, opt).value;
          } else {
            // Only a moved cell can fail the fill check the row passed.
            bool fill_fails = false;
            each_moved([&](Index c) { fill_fails |= unfillable[c] && std::isnan(buf[c]); });
            settled[j] = fill_fails ? 1 : 0;
            ys[j] = NAN;
            if (!fill_fails)
              each_moved([&](Index c) {
                for (int32_t k = coef_first[s0 * p + c]; k >= 0;) {
                  const Index qq = b0 + k;
                  lanes[k * q + j] = leaf_term(t, s0, qq, buf[c], fill);
                  k = coef_next[qq] < 0 ? -1 : static_cast<int32_t>(coef_next[qq] - b0);
                }
              });
          }
          each_moved([&](Index c) { buf[c] = xr[c]; });
        }
        if (traced) {
          for (Index j = 0; j < q; ++j) dots[j] = 0.0;
          for (Index k = 0; k < nc; ++k) {
            const double* lk = &lanes[k * q];
            for (Index j = 0; j < q; ++j) dots[j] += lk[j];
          }
          for (Index j = 0; j < q; ++j)
            if (!settled[j]) ys[j] = leaf_value(t, s0, dots[j], opt);
        }
        for (Index j = 0; j < q; ++j) {
          const FeatureMove& m = moves[j];
          double y = ys[j];
          if (scoring.clip && !std::isnan(y)) {
            // numpy's clip: the lower bound first, then the upper one.
            y = y > scoring.clip_lo ? y : scoring.clip_lo;
            y = y < scoring.clip_hi ? y : scoring.clip_hi;
          }
          const double dy = y - scoring.baseline(i);
          const double dx = own_values[j] - xr[m.own];
          const double score = scoring.squared ? dy * dy : std::fabs(dy);
          double sdx = np_sign(dx);
          if (std::isnan(sdx)) sdx = 0.0;
          out_score[r * q + j] = score;
          out_local[r * q + j] = score * np_sign(dx * dy);
          out_signed[r * q + j] = sdx * dy;
          if (sdx == 0.0) ++zeros[j];
        }
      }
      for (Index j = 0; j < q; ++j)
        for (Index r = 0; r < len; ++r) {
          res.score(lo + r, j) = out_score[r * q + j];
          res.local(lo + r, j) = out_local[r * q + j];
          res.signed_dy(lo + r, j) = out_signed[r * q + j];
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
}

}  // namespace qelta
