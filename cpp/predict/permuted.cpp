#include "predict/permuted.hpp"

#include "common/parallel.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>

#include "common/rank_corr.hpp"
#include "predict/row_eval.hpp"

namespace qelta {

namespace {

// A key whose unsigned order is numpy's ascending order of the doubles: the
// two zeros equal, NaN last.
inline uint64_t ascending_key(double x) {
  if (std::isnan(x)) return ~uint64_t(0);
  if (x == 0.0) x = 0.0;
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u & (uint64_t(1) << 63)) ? ~u : (u | (uint64_t(1) << 63));
}

}  // namespace

void RankShift::apply(const double* col, Index n, double* out) {
  if (n < 2) {
    std::copy(col, col + n, out);
    return;
  }
  // Rows need `b` bits; each row is sorted as one word holding the top 64 - b
  // bits of its key above its row number, so that the words sort as (key
  // prefix, row) and half the bytes move per pass. Rows whose keys share the
  // prefix are put in full key order afterwards.
  int b = 1;
  while ((Index(1) << b) < n) ++b;
  if (b > 40) {
    std::vector<Index> order(n);
    std::iota(order.begin(), order.end(), Index(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](Index a, Index c) { return ascending_key(col[a]) < ascending_key(col[c]); });
    shift_by_order(col, n, order.data(), out);
    return;
  }
  const uint64_t row_mask = (uint64_t(1) << b) - 1;
  items_.resize(n);
  spare_.resize(n);
  for (Index i = 0; i < n; ++i) items_[i] = (ascending_key(col[i]) & ~row_mask) | static_cast<uint64_t>(i);
  // Least significant digit first over the prefix bits, in as few passes of
  // at most 11 bits as cover them; the counters stay in the first-level cache.
  const int key_bits = 64 - b, passes = (key_bits + 10) / 11, width = (key_bits + passes - 1) / passes;
  const std::size_t buckets = std::size_t(1) << width;
  counts_.assign(buckets * passes, 0);
  for (Index i = 0; i < n; ++i)
    for (int d = 0; d < passes; ++d) ++counts_[d * buckets + ((items_[i] >> (b + d * width)) & (buckets - 1))];
  for (int d = 0; d < passes; ++d) {
    Index* c = counts_.data() + d * buckets;
    const int shift = b + d * width;
    // A digit that all rows share leaves the order as it is.
    if (c[(items_[0] >> shift) & (buckets - 1)] == n) continue;
    Index run = 0;
    for (std::size_t k = 0; k < buckets; ++k) {
      const Index here = c[k];
      c[k] = run;
      run += here;
    }
    for (Index i = 0; i < n; ++i) spare_[c[(items_[i] >> shift) & (buckets - 1)]++] = items_[i];
    items_.swap(spare_);
  }
  order_.resize(n);
  for (Index r = 0; r < n; ++r) order_[r] = static_cast<Index>(items_[r] & row_mask);
  // Runs of a shared prefix, in row order so far: a stable sort by the full key.
  for (Index r = 0; r < n;) {
    Index e = r + 1;
    while (e < n && (items_[e] >> b) == (items_[r] >> b)) ++e;
    if (e - r > 1)
      std::stable_sort(order_.begin() + r, order_.begin() + e,
                       [&](Index a, Index c) { return ascending_key(col[a]) < ascending_key(col[c]); });
    r = e;
  }
  shift_by_order(col, n, order_.data(), out);
}

bool RankShift::apply_known(const double* col, Index n, const Index* order, double* out) {
  if (n < 2) {
    std::copy(col, col + n, out);
    return true;
  }
  seen_.assign(n, 0);
  uint64_t prev = 0;
  for (Index r = 0; r < n; ++r) {
    const Index i = order[r];
    if (i < 0 || i >= n || seen_[i]) return false;
    seen_[i] = 1;
    const uint64_t key = ascending_key(col[i]);
    if (r > 0 && (prev > key || (prev == key && order[r - 1] > i))) return false;
    prev = key;
  }
  shift_by_order(col, n, order, out);
  return true;
}

void RankShift::shift_by_order(const double* col, Index n, const Index* order, double* out) {
  // Sorted position r holds row order[r]; it takes the value at position r + n / 2.
  const Index k = n / 2;
  for (Index r = 0; r < n - k; ++r) out[order[r]] = col[order[r + k]];
  for (Index r = n - k; r < n; ++r) out[order[r]] = col[order[r + k - n]];
}

Vec rank_shift_column(const Vec& col) {
  Vec out(col.size());
  RankShift().apply(col.data(), col.size(), out.data());
  return out;
}

namespace {

// The coefficients of one leaf that read a moved cell: their positions in
// the leaf, ascending, and the moved cell each reads (0: the feature's own
// column, e >= 1: its dragged feature e - 1).
struct SlotReads {
  std::vector<Index> pos;
  std::vector<Index> cell;
};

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

#pragma omp parallel
  {
    RankShift shift;
    std::vector<double> col;
#pragma omp for schedule(dynamic, 1)
    for (Index j = 0; j < q; ++j) errors.run(j, [&] {
      double* out = zp.col(j).data();
      if (plan.rank_shift) {
        col.resize(n);
        for (Index i = 0; i < n; ++i) col[i] = Z(i, j);
        const Index* given = plan.sorted_order ? plan.sorted_order + j * n : nullptr;
        if (!given || !shift.apply_known(col.data(), n, given, out)) shift.apply(col.data(), n, out);
      } else {
        for (Index i = 0; i < n; ++i) out[i] = Z(plan.order[i], j);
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
  }
  errors.rethrow();

  const Index n_slots = static_cast<Index>(t.intercept.size());
  Index max_nc = 0;
  for (Index s = 0; s < n_slots; ++s) max_nc = std::max(max_nc, t.coef_begin[s + 1] - t.coef_begin[s]);
  // Per feature: the table columns it moves (its own first, then the dragged
  // ones), and per leaf slot the coefficients that read one of them.
  std::vector<std::vector<Index>> moved_cols(q);
  std::vector<std::vector<SlotReads>> reads(q, std::vector<SlotReads>(n_slots));
  std::vector<char> any_unfillable(q, 0), unfillable(p, 0);
  if (fill.active)
    for (Index c : fill.unfillable) unfillable[c] = 1;
  {
    std::vector<int32_t> cell_of(p, -1);
    for (Index j = 0; j < q; ++j) {
      auto& cols = moved_cols[j];
      cols.push_back(moves[j].own);
      for (Index k : moves[j].dragged) cols.push_back(plan.table_col[k]);
      for (std::size_t e = 0; e < cols.size(); ++e) cell_of[cols[e]] = static_cast<int32_t>(e);
      for (Index s = 0; s < n_slots; ++s)
        for (Index qq = t.coef_begin[s]; qq < t.coef_begin[s + 1]; ++qq) {
          const int32_t e = cell_of[t.col[qq]];
          if (e < 0) continue;
          reads[j][s].pos.push_back(qq - t.coef_begin[s]);
          reads[j][s].cell.push_back(e);
        }
      if (fill.active)
        for (Index c : fill.unfillable)
          if (cell_of[c] >= 0) any_unfillable[j] = 1;
      for (Index c : cols) cell_of[c] = -1;
    }
  }

  // Rows go in blocks. Each block's rows are routed and their leaf terms and
  // running sums formed once, the rows grouped by leaf. A permuted feature
  // then changes a row's leaf sum from its first coefficient that reads a
  // moved cell on, so the sum is resumed from the running sum there and
  // finished with the moved terms in place: the batch predictor's sum to the
  // last bit, for all rows of a leaf in one loop. A row whose path reads a
  // moved cell is routed again and, when it reaches another leaf (or the row
  // fails to evaluate as it is), evaluated in full.
  std::vector<std::vector<Index>> zero_rows;
  ItemErrors row_errors;
  constexpr Index kBlock = 512;
  const Index n_blocks = (n + kBlock - 1) / kBlock;
  const Index max_cells = [&] {
    std::size_t m = 1;
    for (const auto& cols : moved_cols) m = std::max(m, cols.size());
    return static_cast<Index>(m);
  }();
#pragma omp parallel if (n > 2048)
  {
    std::vector<Index> zeros(q, 0);
    std::vector<double> xb(kBlock * p), buf(p);
    std::vector<char> on_path(kBlock * p, 0), traced(kBlock);
    std::vector<Index> slot(kBlock), group(kBlock), group_begin(n_slots + 1), fill_at;
    std::vector<double> terms(max_nc * kBlock), sums((max_nc + 1) * kBlock), acc(kBlock);
    std::vector<double> y_base(kBlock), y_new(kBlock), cells(max_cells * kBlock);
    auto cell = [&](Index c) { return buf[c]; };
#pragma omp for schedule(static)
    for (Index blk = 0; blk < n_blocks; ++blk) row_errors.run(blk, [&] {
      const Index lo = blk * kBlock, len = std::min(kBlock, n - lo);
      for (Index c = 0; c < p; ++c)
        for (Index r = 0; r < len; ++r) xb[r * p + c] = X(lo + r, c);
      // The unperturbed rows: their leaves and the columns on their paths.
      std::fill(group_begin.begin(), group_begin.end(), 0);
      for (Index r = 0; r < len; ++r) {
        const double* xr = &xb[r * p];
        auto row_cell = [xr](Index c) { return xr[c]; };
        const RowOutcome base = route_row(t, row_cell, opt, [&](Index c) { on_path[r * p + c] = 1; });
        traced[r] = 0;
        if (base.status == kRowOk) {
          slot[r] = t.leaf[base.node];
          if (leaf_status(t, slot[r], row_cell, fill) == kRowOk) {
            traced[r] = 1;
            ++group_begin[slot[r] + 1];
          }
        }
      }
      for (Index s = 0; s < n_slots; ++s) group_begin[s + 1] += group_begin[s];
      {
        fill_at.assign(group_begin.begin(), group_begin.end() - 1);
        for (Index r = 0; r < len; ++r)
          if (traced[r]) group[fill_at[slot[r]]++] = r;
      }
      // Terms and running sums, position-major over the grouped rows.
      for (Index s = 0; s < n_slots; ++s) {
        const Index g0 = group_begin[s], g1 = group_begin[s + 1];
        if (g0 == g1) continue;
        const Index b0 = t.coef_begin[s], nc = t.coef_begin[s + 1] - b0;
        for (Index g = g0; g < g1; ++g) sums[g] = 0.0;
        for (Index k = 0; k < nc; ++k) {
          const Index c = t.col[b0 + k];
          double* tk = &terms[k * kBlock];
          const double* sk = &sums[k * kBlock];
          double* sk1 = &sums[(k + 1) * kBlock];
          for (Index g = g0; g < g1; ++g) {
            tk[g] = leaf_term(t, s, b0 + k, xb[group[g] * p + c], fill);
            sk1[g] = sk[g] + tk[g];
          }
        }
        const double* total = &sums[nc * kBlock];
        for (Index g = g0; g < g1; ++g) y_base[group[g]] = leaf_value(t, s, total[g], opt);
      }
      for (Index j = 0; j < q; ++j) {
        const FeatureMove& m = moves[j];
        const auto& cols = moved_cols[j];
        const Index n_cells = static_cast<Index>(cols.size());
        // The moved cells of every row: a dragged cell stays as observed where
        // the feature's change is undefined.
        for (Index r = 0; r < len; ++r) cells[r] = back(zp(lo + r, j), j);
        for (Index e = 1; e < n_cells; ++e) {
          const Index k = m.dragged[e - 1];
          const double rho = m.rho[e - 1];
          const Index c = cols[e];
          double* ce = &cells[e * kBlock];
          for (Index r = 0; r < len; ++r) {
            const double d = zp(lo + r, j) - Z(lo + r, j);
            ce[r] = std::isnan(d) ? xb[r * p + c] : back(Z(lo + r, k) + rho * d, k);
          }
        }
        for (Index s = 0; s < n_slots; ++s) {
          const Index g0 = group_begin[s], g1 = group_begin[s + 1];
          if (g0 == g1) continue;
          const SlotReads& rd = reads[j][s];
          if (rd.pos.empty()) {
            for (Index g = g0; g < g1; ++g) y_new[group[g]] = y_base[group[g]];
            continue;
          }
          const Index b0 = t.coef_begin[s], nc = t.coef_begin[s + 1] - b0;
          const Index first = rd.pos[0];
          for (Index g = g0; g < g1; ++g) acc[g] = sums[first * kBlock + g];
          std::size_t next = 0;
          for (Index k = first; k < nc; ++k) {
            if (next < rd.pos.size() && rd.pos[next] == k) {
              const double* ce = &cells[rd.cell[next] * kBlock];
              for (Index g = g0; g < g1; ++g) acc[g] += leaf_term(t, s, b0 + k, ce[group[g]], fill);
              ++next;
            } else {
              const double* tk = &terms[k * kBlock];
              for (Index g = g0; g < g1; ++g) acc[g] += tk[g];
            }
          }
          for (Index g = g0; g < g1; ++g) y_new[group[g]] = leaf_value(t, s, acc[g], opt);
        }
        // Rows that the leaf sums above do not settle.
        const Index c_own = m.own;
        for (Index r = 0; r < len; ++r) {
          const bool own_undefined_move = n_cells > 1 && std::isnan(zp(lo + r, j) - Z(lo + r, j));
          const Index live = own_undefined_move ? 1 : n_cells;
          bool route_again = !traced[r], fill_fails = false;
          const char* path_r = &on_path[r * p];
          for (Index e = 0; e < live; ++e) {
            const Index c = cols[e];
            route_again |= path_r[c] != 0;
            if (any_unfillable[j]) fill_fails |= unfillable[c] && std::isnan(cells[e * kBlock + r]);
          }
          if (!route_again && !fill_fails) continue;
          const double* xr = &xb[r * p];
          for (Index c = 0; c < p; ++c) buf[c] = xr[c];
          for (Index e = 0; e < live; ++e) buf[cols[e]] = cells[e * kBlock + r];
          bool same_leaf = traced[r] != 0;
          if (same_leaf && route_again) {
            const RowOutcome rr = route_row(t, cell, opt, [](Index) {});
            same_leaf = rr.status == kRowOk && t.leaf[rr.node] == slot[r];
          }
          if (!same_leaf)
            y_new[r] = evaluate_row(t, cell, cell, fill, opt).value;
          else if (fill_fails)
            y_new[r] = NAN;
        }
        for (Index r = 0; r < len; ++r) {
          const Index i = lo + r;
          double y = y_new[r];
          if (scoring.clip && !std::isnan(y)) {
            // numpy's clip: the lower bound first, then the upper one.
            y = y > scoring.clip_lo ? y : scoring.clip_lo;
            y = y < scoring.clip_hi ? y : scoring.clip_hi;
          }
          const double dy = y - scoring.baseline(i);
          const double dx = cells[r] - xb[r * p + c_own];
          const double score = scoring.squared ? dy * dy : std::fabs(dy);
          double sdx = np_sign(dx);
          if (std::isnan(sdx)) sdx = 0.0;
          res.score(i, j) = score;
          res.local(i, j) = score * np_sign(dx * dy);
          res.signed_dy(i, j) = sdx * dy;
          if (sdx == 0.0) ++zeros[j];
        }
      }
      std::fill(on_path.begin(), on_path.begin() + len * p, 0);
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
