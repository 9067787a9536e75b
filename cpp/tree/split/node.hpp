// The node a split search works on: its rows, filled features and target,
// the exact fit of the node shared by every candidate, and the row records
// the fast scorer reads. Both scorers and the walk depend on this and on
// nothing of each other.
#pragma once
#include <limits>
#include <memory>
#include <vector>

#include "common/types.hpp"
#include "tree/split/internal.hpp"
#include "tree/split_search.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The rows of a node: the whole of `top`, or the listed rows of it, read in
// place rather than copied into a block of their own.
struct NodeRows {
  const MatRef& top;
  const Index* rows;  // null: every row of top, in order
  Index n;
  double operator()(Index i, Index j) const { return top(rows ? rows[i] : i, j); }
};

// One column of the node's row records: a value every `stride` doubles.
struct RecordCol {
  const double* base = nullptr;
  Index stride = 0;
  double operator[](Index i) const { return base[i * stride]; }
};

// The leading `cols` values of each of the node's row records.
struct RecordRows {
  const double* base = nullptr;
  Index stride = 0, cols = 0;
  Eigen::Map<const Eigen::RowVectorXd> row(Index i) const { return {base + i * stride, cols}; }
};

struct FreeDeleter {
  void operator()(double* p) const { std::free(p); }
};

struct NodeData {
  Index n = 0, p = 0, q = 0, k = 0;
  const NodeRows* src = nullptr;  // the node's raw values (NaN kept)
  Mat Xf;  // filled features, where the node needs a copy of its own (see X)
  // A node of the whole block with nothing to fill reads the block's features
  // in place: the copy was as large as the block, beside the records made from it.
  bool own_x = true;
  const double* top_x = nullptr;
  Index top_stride = 0;
  using XMap = Eigen::Map<const Mat, 0, Eigen::OuterStride<>>;
  XMap X() const {
    return own_x ? XMap(Xf.data(), Xf.rows(), Xf.cols(), Eigen::OuterStride<>(std::max<Index>(Xf.rows(), 1)))
                 : XMap(top_x, n, p, Eigen::OuterStride<>(top_stride));
  }
  Vec y;
  std::vector<Index> nc;
  // Exact fit of the whole node block, shared by every candidate.
  Vec betas;
  double sse_parent = 0.0;
  Notes notes;
  double sst_node = 0.0;
  double noise_scale = 1.0;  // largest ratio of uncentred to centred sum of squares of a column
  double x_max2 = 0.0;       // sum over the varying columns of each one's largest squared value
  // Far from zero (see far_from_zero): the exact fits are taken centred
  // (fit_design_far) and the fast scorer's children in the reduced form
  // (reduced_fit, batch_reduced), whose errors are measured against err_scale.
  bool reduced = false;
  // What the walk's tolerance is relative to: the node's total sum of
  // squares, or for a node far from zero, its error where that is larger
  // (the penalised intercept's share of the error can outgrow the spread).
  double err_scale = 0.0;
  // Fast scorer: one record per row, [1, x - m | yc | f | sh] (f and sh when
  // the clip bound is active), padded to whole cache lines and starting on
  // one. The sweeps read the rows in each feature's order, that is at random,
  // and a row then costs its record's lines and no more.
  std::unique_ptr<double[], FreeDeleter> rec;
  Index rs = 0;  // doubles per record
  RecordRows A;  // rows [1, x - m] of the varying columns, centred on the node:
                 // kf = qf + 1 columns, columns exactly dependent on others in the node left out
  Index qf = 0, kf = 1;
  RecordCol yc;  // the target, centred on the node
  double ybar = 0.0;
  Vec m;
  // Clip bound: fitted value minus its intercept is f_i + (x_i - m)'delta with
  // |(x_i - m)'delta| <= sqrt(h_i * delta'M delta) (Cauchy-Schwarz in the metric M).
  bool clip_active = false;
  RecordCol f, sh;          // sh = sqrt(h)
  std::vector<Index> by_f;  // rows by descending f
  std::vector<double> f_desc;  // f in that order
  Vec bref;
  Mat Lm;  // lower Cholesky factor of M
  double Lm_norm = 0.0;  // a bound of |L' d| / |d|, at most |L|_F
  double sh_mean = 0.0;
  // Far from zero: each kept column's largest |x - m| over the node's rows
  // (see fit_scale).
  Vec amax;
};

struct ExactFit {
  double sse = 0.0, sst = 1e-09;
  Vec betas;
};

// Fit of the targets yb on the design D (the node's varying columns, filled).
ExactFit fit_design(const MatRef& D, const Vec& yb, const SplitOptions& opt, Notes& notes);

// The same fit for a node far from zero (see far_from_zero), to the
// precision of the centred values: the solver's penalty, intercept included,
// with the intercept eliminated in closed form (as reduced_fit, from the rows
// themselves). Its Gram route rounds such data at the scale of the uncentred
// values. D is centred in place (and left so); falls back to fit_design where
// the centred system cannot be factored.
ExactFit fit_design_far(Eigen::Ref<Mat> D, const Vec& yb, const SplitOptions& opt, Notes& notes);

// Memory a caller lends for the copy of a child's rows: scratch of its own
// that sits idle while the child is refitted.
struct Room {
  double* data = nullptr;
  Index size = 0;
};

// Exact fit of the listed node rows (a child), read from the node's raw rows.
ExactFit fit_rows(const NodeData& nd, const std::vector<Index>& rows, const SplitOptions& opt, Notes& notes,
                  Room room = {});

// The node's values, checked and filled, its varying columns and total sum
// of squares.
NodeData prepare_node(const NodeRows& block, const SplitOptions& opt);

// Fit of the whole node, shared by every candidate. Run while the filled
// features can be read (see NodeData::X): when every column varies, they are
// the design itself, and no second copy of the node is made beside them.
void fit_node(NodeData& nd, const SplitOptions& opt);

// The centres of the fast scorer's records, from the node's filled features.
void centre_node(NodeData& nd);

// Whether the node's features or target lie so far from zero, next to the
// solver's penalty, that its fits must be taken centred (see fit_design_far
// and reduced_fit). Reads what centre_node leaves.
bool far_from_zero(const NodeData& nd);

// The fast scorer's records, once centre_node has run. Where the node's
// filled copy is gone, its raw rows are filled value by value, which gives
// the copy's values.
void prepare_fast(NodeData& nd, const SplitOptions& opt);

}  // namespace split
}  // namespace qelta
