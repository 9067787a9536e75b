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

void RankShift::apply(const double* col, Index n, double* out) {
  if (n < 2) {
    std::copy(col, col + n, out);
    return;
  }
  // Rows in numpy's stable ascending order, NaN last; the sorter's buffers
  // serve one column after another.
  order_.resize(n);
  sorter_.sort(Eigen::Map<const Vec>(col, n), false, order_.data());
  shift_by_order(col, n, order_.data(), out);
}

bool RankShift::apply_known(const double* col, Index n, const Index* order, double* out) {
  if (n < 2) {
    std::copy(col, col + n, out);
    return true;
  }
  // Keys that never decrease along the order, with rows rising among equal
  // keys, leave no room for a row to come twice: in range, it is a permutation.
  // The shift is written in the same pass; a failed check leaves out partly written.
  const Index k = n / 2;
  uint64_t prev = 0;
  Index prev_row = -1;
  for (Index r = 0; r < n; ++r) {
    const Index i = order[r];
    const Index from = order[r < n - k ? r + k : r + k - n];
    if (i < 0 || i >= n || from < 0 || from >= n) return false;
    const uint64_t key = sort_key(col[i], false);
    if (r > 0 && (prev > key || (prev == key && prev_row >= i))) return false;
    prev = key;
    prev_row = i;
    out[i] = col[from];
  }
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

// numpy's sign: NaN stays NaN and both zeros give 0.0. Written as selects
// (no branches): the signs of the changes follow no pattern.
inline double np_sign(double x) {
  double s = x + 0.0;
  s = x > 0 ? 1.0 : s;
  s = x < 0 ? -1.0 : s;
  return s;
}

}  // namespace

namespace {

// numpy's pairwise summation: the first index of each piece it sums directly,
// in order, then n.
void pairwise_pieces(Index start, Index n, std::vector<Index>& starts) {
  if (n <= 128) {
    starts.push_back(start);
    return;
  }
  Index half = n / 2;
  half -= half % 8;
  pairwise_pieces(start, half, starts);
  pairwise_pieces(start + half, n - half, starts);
}

double piece_sum(const double* a, Index n) {
  if (n < 8) {
    double res = 0.0;
    for (Index i = 0; i < n; ++i) res += a[i];
    return res;
  }
  double r[8];
  for (int k = 0; k < 8; ++k) r[k] = a[k];
  Index i = 8;
  for (; i < n - (n % 8); i += 8)
    for (int k = 0; k < 8; ++k) r[k] += a[i + k];
  double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  for (; i < n; ++i) res += a[i];
  return res;
}

// The pairwise sum of n values from the sums of its pieces, taken in order.
double join_pieces(const double* piece, Index n, Index& next) {
  if (n <= 128) return piece[next++];
  Index half = n / 2;
  half -= half % 8;
  const double left = join_pieces(piece, half, next);
  return left + join_pieces(piece, n - half, next);
}

}  // namespace

double numpy_sum(const double* a, Index n) {
  std::vector<Index> starts;
  pairwise_pieces(0, n, starts);
  starts.push_back(n);
  std::vector<double> piece(starts.size() - 1);
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) piece[k] = piece_sum(a + starts[k], starts[k + 1] - starts[k]);
  Index next = 0;
  return 0.0 + join_pieces(piece.data(), n, next);
}

namespace {

// The inputs' shapes and ranges, checked before anything is read.
void check_permuted_inputs(const FlatTree& t, const RowsRef& X, const RowsRef& Z, const PermutationPlan& plan,
                           const RowScoring& scoring, const LeafFill& fill, const PredictOptions& opt,
                           const PermutedOut& res) {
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
  if (res.local.rows() != n || res.local.cols() != q)
    throw std::invalid_argument("predict_permuted: the local matrix must be rows x features");
}

// A perturbed cell of feature j in table units.
inline double back(const PermutationPlan& plan, double z, Index j) {
  return plan.standardized ? z * plan.sigma(j) + plan.mu(j) : z;
}

// Each feature's permuted column, built in one piece in zp (the local
// matrix, column-major), where the row loop reads each piece before it
// writes the piece's scores over it; and what moving each feature does to
// the columns of a row.
std::vector<FeatureMove> permute_columns(const RowsRef& Z, const PermutationPlan& plan, Eigen::Map<Mat>& zp) {
  const Index n = Z.rows(), q = Z.cols();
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
        // A column-major Z is read in place; other layouts through a copy of the column.
        const double* zj = Z.data() + j * Z.innerStride();
        if (Z.outerStride() != 1 && n > 1) {
          col.resize(n);
          for (Index i = 0; i < n; ++i) col[i] = Z(i, j);
          zj = col.data();
        }
        const Index* given = plan.sorted_order ? plan.sorted_order + j * n : nullptr;
        if (!given || !shift.apply_known(zj, n, given, out)) shift.apply(zj, n, out);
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
  return moves;
}

// Per feature: the table columns it moves (its own first, then the dragged
// ones), and per leaf slot the coefficients that read one of them; whether a
// moved column may fail to be filled.
struct MovedReads {
  std::vector<std::vector<Index>> cols;
  std::vector<std::vector<SlotReads>> reads;
  std::vector<char> any_unfillable, unfillable;
  Index max_cells = 1;  // most columns one feature moves
};

MovedReads moved_reads(const FlatTree& t, const PermutationPlan& plan, const std::vector<FeatureMove>& moves,
                       const LeafFill& fill, Index p) {
  const Index q = static_cast<Index>(moves.size());
  const Index n_slots = static_cast<Index>(t.intercept.size());
  MovedReads mr;
  mr.cols.resize(q);
  mr.reads.assign(q, std::vector<SlotReads>(n_slots));
  mr.any_unfillable.assign(q, 0);
  mr.unfillable.assign(p, 0);
  if (fill.active)
    for (Index c : fill.unfillable) mr.unfillable[c] = 1;
  std::vector<int32_t> cell_of(p, -1);
  for (Index j = 0; j < q; ++j) {
    auto& cols = mr.cols[j];
    cols.push_back(moves[j].own);
    for (Index k : moves[j].dragged) cols.push_back(plan.table_col[k]);
    for (std::size_t e = 0; e < cols.size(); ++e) cell_of[cols[e]] = static_cast<int32_t>(e);
    for (Index s = 0; s < n_slots; ++s)
      for (Index qq = t.coef_begin[s]; qq < t.coef_begin[s + 1]; ++qq) {
        const int32_t e = cell_of[t.col[qq]];
        if (e < 0) continue;
        mr.reads[j][s].pos.push_back(qq - t.coef_begin[s]);
        mr.reads[j][s].cell.push_back(e);
      }
    if (fill.active)
      for (Index c : fill.unfillable)
        if (cell_of[c] >= 0) mr.any_unfillable[j] = 1;
    for (Index c : cols) cell_of[c] = -1;
  }
  std::size_t m = 1;
  for (const auto& cols : mr.cols) m = std::max(m, cols.size());
  mr.max_cells = static_cast<Index>(m);
  return mr;
}

// Blocks are whole pieces of numpy's pairwise sum over the rows, so that
// each block sums its pieces of every score column, and the column sums
// join the pieces afterwards as numpy would.
constexpr Index kBlock = 512;

struct RowBlocks {
  std::vector<Index> piece_start;  // first row of each piece, then n
  std::vector<Index> block_piece;  // first piece of each block, then the piece count
  Index n_pieces = 0, n_blocks = 0;
  explicit RowBlocks(Index n) {
    pairwise_pieces(0, n, piece_start);
    n_pieces = static_cast<Index>(piece_start.size());
    piece_start.push_back(n);
    block_piece.push_back(0);
    for (Index k = 0; k < n_pieces; ++k)
      if (piece_start[k + 1] - piece_start[block_piece.back()] > kBlock) block_piece.push_back(k);
    block_piece.push_back(n_pieces);
    n_blocks = static_cast<Index>(block_piece.size()) - 1;
  }
};

// What every thread's blocks read, and the pieces of the column sums they
// write (per feature and piece: the sums of the scores and of sign(dx) * dy).
struct PermutedContext {
  const FlatTree& t;
  const RowsRef& X;
  const RowsRef& Z;
  const PermutationPlan& plan;
  const RowScoring& scoring;
  const LeafFill& fill;
  const PredictOptions& opt;
  const Eigen::Map<Mat>& zp;
  Eigen::Map<Mat>& local;
  const std::vector<FeatureMove>& moves;
  const MovedReads& mr;
  const RowBlocks& rb;
  std::vector<double>& score_piece;
  std::vector<double>& signed_piece;
};

// Rows go in blocks. Each block's rows are routed and their leaf terms and
// running sums formed once, the rows grouped by leaf. A permuted feature
// then changes a row's leaf sum from its first coefficient that reads a
// moved cell on, so the sum is resumed from the running sum there and
// finished with the moved terms in place: the batch predictor's sum to the
// last bit, for all rows of a leaf in one loop. A row whose path reads a
// moved cell is routed again and, when it reaches another leaf (or the row
// fails to evaluate as it is), evaluated in full. One object per thread,
// its buffers serving block after block.
class BlockScorer {
 public:
  explicit BlockScorer(const PermutedContext& cx);
  void block(Index blk);
  std::vector<Index> zeros;  // per feature, rows where dx is 0 or undefined

 private:
  void route(Index len);
  void base_sums();
  void moved_cells(Index j, Index len);
  void resumed_sums(Index j);
  void settle_rows(Index j, Index len);
  void score(Index j, Index blk, Index len);

  const PermutedContext& cx;
  const Index n_slots, p, max_nc;
  Index lo = 0;
  std::vector<double> xb, buf;
  std::vector<char> on_path, traced;
  std::vector<Index> slot, group, group_begin, fill_at, live_slots;
  std::vector<double> terms, sums, acc;
  std::vector<double> y_base, y_new, cells;
  std::vector<double> score_rows, signed_rows;
};

Index most_coefficients(const FlatTree& t) {
  Index max_nc = 0;
  for (Index s = 0; s < static_cast<Index>(t.intercept.size()); ++s)
    max_nc = std::max(max_nc, t.coef_begin[s + 1] - t.coef_begin[s]);
  return max_nc;
}

BlockScorer::BlockScorer(const PermutedContext& cx)
    : zeros(cx.Z.cols(), 0),
      cx(cx),
      n_slots(static_cast<Index>(cx.t.intercept.size())),
      p(cx.X.cols()),
      max_nc(most_coefficients(cx.t)),
      xb(kBlock * p),
      buf(p),
      on_path(kBlock * p, 0),
      traced(kBlock),
      slot(kBlock),
      group(kBlock),
      group_begin(n_slots + 1),
      terms(max_nc * kBlock),
      sums((max_nc + 1) * kBlock),
      acc(kBlock),
      y_base(kBlock),
      y_new(kBlock),
      cells(cx.mr.max_cells * kBlock),
      score_rows(kBlock),
      signed_rows(kBlock) {}

void BlockScorer::block(Index blk) {
  const RowBlocks& rb = cx.rb;
  lo = rb.piece_start[rb.block_piece[blk]];
  const Index len = rb.piece_start[rb.block_piece[blk + 1]] - lo;
  for (Index c = 0; c < p; ++c)
    for (Index r = 0; r < len; ++r) xb[r * p + c] = cx.X(lo + r, c);
  route(len);
  base_sums();
  for (Index j = 0; j < static_cast<Index>(cx.moves.size()); ++j) {
    moved_cells(j, len);
    resumed_sums(j);
    settle_rows(j, len);
    score(j, blk, len);
  }
  std::fill(on_path.begin(), on_path.begin() + len * p, 0);
}

// The unperturbed rows: their leaves and the columns on their paths, the
// rows grouped by leaf, and the leaves this block reaches (a deep tree has
// many more than a block does). Leaves the leaf sums to base_sums.
void BlockScorer::route(Index len) {
  const FlatTree& t = cx.t;
  std::fill(group_begin.begin(), group_begin.end(), 0);
  for (Index r = 0; r < len; ++r) {
    const double* xr = &xb[r * p];
    auto row_cell = [xr](Index c) { return xr[c]; };
    const RowOutcome base = route_row(t, row_cell, cx.opt, [&](Index c) { on_path[r * p + c] = 1; });
    traced[r] = 0;
    if (base.status == kRowOk) {
      slot[r] = t.leaf[base.node];
      if (leaf_status(t, slot[r], row_cell, cx.fill) == kRowOk) {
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
  live_slots.clear();
  for (Index s = 0; s < n_slots; ++s)
    if (group_begin[s + 1] > group_begin[s]) live_slots.push_back(s);
}

// Terms and running sums, position-major over the grouped rows, and the
// unperturbed predictions.
void BlockScorer::base_sums() {
  const FlatTree& t = cx.t;
  for (Index s : live_slots) {
    const Index g0 = group_begin[s], g1 = group_begin[s + 1];
    const Index b0 = t.coef_begin[s], nc = t.coef_begin[s + 1] - b0;
    for (Index g = g0; g < g1; ++g) sums[g] = 0.0;
    for (Index k = 0; k < nc; ++k) {
      const Index c = t.col[b0 + k];
      double* tk = &terms[k * kBlock];
      const double* sk = &sums[k * kBlock];
      double* sk1 = &sums[(k + 1) * kBlock];
      for (Index g = g0; g < g1; ++g) {
        tk[g] = leaf_term(t, s, b0 + k, xb[group[g] * p + c], cx.fill);
        sk1[g] = sk[g] + tk[g];
      }
    }
    const double* total = &sums[nc * kBlock];
    for (Index g = g0; g < g1; ++g) y_base[group[g]] = leaf_value(t, s, total[g], cx.opt);
  }
}

// The moved cells of every row under feature j: a dragged cell stays as
// observed where the feature's change is undefined.
void BlockScorer::moved_cells(Index j, Index len) {
  const FeatureMove& m = cx.moves[j];
  const auto& cols = cx.mr.cols[j];
  const Index n_cells = static_cast<Index>(cols.size());
  const PermutationPlan& plan = cx.plan;
  for (Index r = 0; r < len; ++r) cells[r] = back(plan, cx.zp(lo + r, j), j);
  for (Index e = 1; e < n_cells; ++e) {
    const Index k = m.dragged[e - 1];
    const double rho = m.rho[e - 1];
    const Index c = cols[e];
    double* ce = &cells[e * kBlock];
    for (Index r = 0; r < len; ++r) {
      const double d = cx.zp(lo + r, j) - cx.Z(lo + r, j);
      ce[r] = std::isnan(d) ? xb[r * p + c] : back(plan, cx.Z(lo + r, k) + rho * d, k);
    }
  }
}

// The grouped rows' predictions under feature j, each leaf sum resumed at
// its first coefficient that reads a moved cell.
void BlockScorer::resumed_sums(Index j) {
  const FlatTree& t = cx.t;
  for (Index s : live_slots) {
    const Index g0 = group_begin[s], g1 = group_begin[s + 1];
    const SlotReads& rd = cx.mr.reads[j][s];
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
        for (Index g = g0; g < g1; ++g) acc[g] += leaf_term(t, s, b0 + k, ce[group[g]], cx.fill);
        ++next;
      } else {
        const double* tk = &terms[k * kBlock];
        for (Index g = g0; g < g1; ++g) acc[g] += tk[g];
      }
    }
    for (Index g = g0; g < g1; ++g) y_new[group[g]] = leaf_value(t, s, acc[g], cx.opt);
  }
}

// Rows that the leaf sums do not settle: routed again, and evaluated in full
// where they reach another leaf or a moved cell cannot be filled.
void BlockScorer::settle_rows(Index j, Index len) {
  const FlatTree& t = cx.t;
  const auto& cols = cx.mr.cols[j];
  const Index n_cells = static_cast<Index>(cols.size());
  auto cell = [&](Index c) { return buf[c]; };
  for (Index r = 0; r < len; ++r) {
    const bool own_undefined_move = n_cells > 1 && std::isnan(cx.zp(lo + r, j) - cx.Z(lo + r, j));
    const Index live = own_undefined_move ? 1 : n_cells;
    bool route_again = !traced[r], fill_fails = false;
    const char* path_r = &on_path[r * p];
    for (Index e = 0; e < live; ++e) {
      const Index c = cols[e];
      route_again |= path_r[c] != 0;
      if (cx.mr.any_unfillable[j]) fill_fails |= cx.mr.unfillable[c] && std::isnan(cells[e * kBlock + r]);
    }
    if (!route_again && !fill_fails) continue;
    const double* xr = &xb[r * p];
    for (Index c = 0; c < p; ++c) buf[c] = xr[c];
    for (Index e = 0; e < live; ++e) buf[cols[e]] = cells[e * kBlock + r];
    bool same_leaf = traced[r] != 0;
    if (same_leaf && route_again) {
      const RowOutcome rr = route_row(t, cell, cx.opt, [](Index) {});
      same_leaf = rr.status == kRowOk && t.leaf[rr.node] == slot[r];
    }
    if (!same_leaf)
      y_new[r] = evaluate_row(t, cell, cell, cx.fill, cx.opt).value;
    else if (fill_fails)
      y_new[r] = NAN;
  }
}

// Feature j's row scores: the local scores into the local matrix, and this
// block's pieces of the column sums.
void BlockScorer::score(Index j, Index blk, Index len) {
  const RowScoring& scoring = cx.scoring;
  const RowBlocks& rb = cx.rb;
  const Index c_own = cx.moves[j].own;
  const double* base_y = scoring.baseline.data() + lo;
  double* local_j = &cx.local(lo, j);
  Index zeros_j = 0;
  for (Index r = 0; r < len; ++r) {
    double y = y_new[r];
    if (scoring.clip) {
      // numpy's clip: the lower bound first, then the upper one; NaN stays.
      double yc = y > scoring.clip_lo ? y : scoring.clip_lo;
      yc = yc < scoring.clip_hi ? yc : scoring.clip_hi;
      y = std::isnan(y) ? y : yc;
    }
    const double dy = y - base_y[r];
    const double dx = cells[r] - xb[r * p + c_own];
    const double score = scoring.squared ? dy * dy : std::fabs(dy);
    double sdx = np_sign(dx);
    sdx = std::isnan(sdx) ? 0.0 : sdx;
    score_rows[r] = score;
    local_j[r] = score * np_sign(dx * dy);
    signed_rows[r] = sdx * dy;
    zeros_j += sdx == 0.0;
  }
  for (Index k = rb.block_piece[blk]; k < rb.block_piece[blk + 1]; ++k) {
    const Index a = rb.piece_start[k] - lo, m_k = rb.piece_start[k + 1] - rb.piece_start[k];
    cx.score_piece[j * rb.n_pieces + k] = piece_sum(&score_rows[a], m_k);
    cx.signed_piece[j * rb.n_pieces + k] = piece_sum(&signed_rows[a], m_k);
  }
  zeros[j] += zeros_j;
}

}  // namespace

void predict_permuted_into(const FlatTree& t, const RowsRef& X, const RowsRef& Z, const PermutationPlan& plan,
                           const RowScoring& scoring, const LeafFill& fill, const PredictOptions& opt,
                           PermutedOut& res) {
  check_permuted_inputs(t, X, Z, plan, scoring, fill, opt, res);
  const Index n = X.rows(), p = X.cols(), q = Z.cols();
  Eigen::Map<Mat>& zp = res.local;
  const std::vector<FeatureMove> moves = permute_columns(Z, plan, zp);
  const MovedReads mr = moved_reads(t, plan, moves, fill, p);
  const RowBlocks rb(n);
  std::vector<double> score_piece(q * rb.n_pieces), signed_piece(q * rb.n_pieces);
  const PermutedContext cx{t, X, Z, plan, scoring, fill, opt, zp, res.local, moves, mr, rb, score_piece, signed_piece};
  std::vector<std::vector<Index>> zero_rows;
  ItemErrors row_errors;
#pragma omp parallel if (n > 2048)
  {
    BlockScorer scorer(cx);
#pragma omp for schedule(static)
    for (Index blk = 0; blk < rb.n_blocks; ++blk) row_errors.run(blk, [&] { scorer.block(blk); });
#pragma omp critical
    zero_rows.push_back(scorer.zeros);
  }
  row_errors.rethrow();
  res.score_sum.assign(q, 0.0);
  res.signed_sum.assign(q, 0.0);
  for (Index j = 0; j < q; ++j) {
    Index next = 0;
    res.score_sum[j] = 0.0 + join_pieces(&score_piece[j * rb.n_pieces], n, next);
    next = 0;
    res.signed_sum[j] = 0.0 + join_pieces(&signed_piece[j * rb.n_pieces], n, next);
  }
  // Counts add exactly, in any order.
  res.n_zero.assign(q, 0);
  for (const auto& z : zero_rows)
    for (Index j = 0; j < q; ++j) res.n_zero[j] += z[j];
}

}  // namespace qelta
