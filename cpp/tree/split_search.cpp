#include "tree/split_search.hpp"

#include <omp.h>

#include "common/parallel.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#include <immintrin.h>  // declares the vector builtins (lanes_sqrt) outside their target functions
#endif

#include "common/arrays.hpp"
#include "solvers/turbosolve.hpp"

namespace qelta {

namespace {

// The hot loops get an AVX2/FMA build next to the baseline one, picked at run
// time, so the package stays portable. The pick goes by instruction-set level:
// an "arch=<cpu>" clone is picked only on that very processor model.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define QELTA_HOT __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QELTA_HOT
#endif
// The body of a hot function shared by its variants: inlined into each
// clone, so that it is built for the clone's instruction set.
#if defined(__GNUC__)
#define QELTA_INLINE __attribute__((always_inline))
#else
#define QELTA_INLINE
#endif

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fast score closer than this (relative to the node's total sum of squares)
// to a decision boundary is settled by an exact refit. The fast scores agree
// with the exact ones to about 1e-12 of that scale on well-conditioned systems;
// features far from zero relative to their spread make the exact (uncentred)
// fits themselves noisier, and the margin widens with that (see noise_scale).
constexpr double kMargin = 1e-10;
// A Cholesky pivot below this fraction of its uncentred Gram diagonal loses
// too many digits to trust the fast score; the solver itself may also leave
// its regular route there, so such children are refitted exactly.
constexpr double kPivotRatio = 1e-11;
constexpr double kRidgeScale = 1e-12;
// Share of the walk's tolerance that the estimated rounding of a node's
// centred systems may take before the node is scored by refitting instead
// (see centred_scores_unreliable).
constexpr double kUnreliableShare = 1e-2;
// Largest rows * mean(y)^2 / (total sum of squares) at which such a node's
// children are solved in the reduced form; beyond it the exact fits' own
// rounding outgrows the walk's tolerance, and the node is refitted.
constexpr double kReducedTargetRatio = 1e4;
// Clip screening: one renewal of a stream's reference costs about as much per
// row of the child as this many visits of a near row.
constexpr double kRenewRatio = 4.0;

// Many small systems at once: up to kLanes children's Gram systems are
// interleaved entry by entry, so every step of the factorisation is a few
// vector operations over the lanes instead of a short loop over one matrix.
// The factorisation is a chain of dependent steps: two vectors of lanes per
// step (two independent halves) keep the arithmetic units busy through each
// step's latency while the batch fits the first-level cache; wider systems
// take eight lanes (see LaneBatch::reset and batch_solve_impl).
constexpr int kLanes = 16;
// Arrays read by vectors are laid out in groups of kVec doubles (one AVX-512
// register) whatever the machine, so the layout never depends on it.
constexpr int kVec = 8;
// The kernels that read them work in vectors of V doubles, V the width of the
// machine's registers (see simd_width): a vector wider than the registers is
// split by the compiler into pieces that go through the stack, which made the
// AVX2 build several times slower than the AVX-512 one. Each lane's arithmetic
// is the same at every width.
template <int V>
struct SimdOf {
  typedef double type __attribute__((vector_size(V * sizeof(double))));
};
template <int V>
using LanesOf = typename SimdOf<V>::type;
template <int V>
QELTA_INLINE inline LanesOf<V> ld(const double* p) {
  LanesOf<V> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class L>
QELTA_INLINE inline void st(double* p, const L& v) {
  std::memcpy(p, &v, sizeof v);
}

// Each lane's own number, 0 to V - 1: compared with a count, it masks off
// the lanes of a vector past the end of a row.
template <int V>
QELTA_INLINE inline LanesOf<V> lane_index() {
  LanesOf<V> lane = LanesOf<V>{} * 0.0;
  for (int l = 0; l < V; ++l) lane[l] = l;
  return lane;
}

// Register width in doubles: 8 where the AVX-512 build runs, 4 for AVX2, 2
// otherwise; the same instruction-set levels the clones are picked by.
// QELTA_SIMD_WIDTH (2 or 4) narrows it, so that the narrower builds can be
// checked against the machine's own; it never widens it.
int simd_width() {
  static const int width = [] {
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
    int w = __builtin_cpu_supports("x86-64-v4") ? 8 : __builtin_cpu_supports("x86-64-v3") ? 4 : 2;
#else
    int w = 2;
#endif
    if (const char* env = std::getenv("QELTA_SIMD_WIDTH")) {
      const int v = std::atoi(env);
      if ((v == 2 || v == 4) && v < w) w = v;
    }
    return w;
  }();
  return width;
}

// One build of a vector kernel per register width, each for its instruction
// set, and a call that picks the one for this machine.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define QELTA_TARGET_8 __attribute__((target("arch=x86-64-v4")))
#define QELTA_TARGET_4 __attribute__((target("arch=x86-64-v3")))
#else
#define QELTA_TARGET_8
#define QELTA_TARGET_4
#endif
#define QELTA_WIDTHS(ret, name, params, args)          \
  QELTA_TARGET_8 ret name##_w8 params { return name##_impl<8> args; } \
  QELTA_TARGET_4 ret name##_w4 params { return name##_impl<4> args; } \
  ret name##_w2 params { return name##_impl<2> args; }                 \
  ret name params {                                                    \
    switch (simd_width()) {                                            \
      case 8: return name##_w8 args;                                   \
      case 4: return name##_w4 args;                                   \
      default: return name##_w2 args;                                  \
    }                                                                  \
  }

// ---------------------------------------------------------------- node data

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
  // Children solved one by one in the reduced form (see reduced_fit) rather
  // than by the batched centred systems, whose penalty terms would swamp them.
  bool reduced = false;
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
};

struct ExactFit {
  double sse = 0.0, sst = 1e-09;
  Vec betas;
};

// Fit of the targets yb on the design D (the node's varying columns, filled).
ExactFit fit_design(const MatRef& D, const Vec& yb, const SplitOptions& opt, Notes& notes) {
  ExactFit out;
  out.sst = fast_sst(yb);
  const Index m = yb.size(), q = D.cols();
  out.betas = turbosolve_refit(D, yb, /*fit_intercept=*/true, opt.verbose, notes);
  Vec yhat = D * out.betas.tail(q);
  yhat.array() += out.betas[0];
  for (Index r = 0; r < m; ++r) {
    if (yhat[r] < opt.clip_lo) yhat[r] = opt.clip_lo;
    if (yhat[r] > opt.clip_hi) yhat[r] = opt.clip_hi;
  }
  out.sse = sse(yb, yhat);
  return out;
}

// Memory a caller lends for the copy of a child's rows: scratch of its own
// that sits idle while the child is refitted.
struct Room {
  double* data = nullptr;
  Index size = 0;
};

ExactFit fit_rows(const NodeData& nd, const std::vector<Index>& rows, const SplitOptions& opt, Notes& notes,
                  Room room = {}) {
  const Index m = static_cast<Index>(rows.size());
  Vec yb(m);
  for (Index r = 0; r < m; ++r) yb[r] = nd.y[rows[r]];
  if (m <= 1 || nd.q == 0) {
    ExactFit out;
    out.sst = fast_sst(yb);
    const double mean = m > 0 ? yb.mean() : kNaN;
    out.betas = Vec::Constant(1, mean);
    out.sse = sse_const(yb, mean);
    return out;
  }
  // The node's filled values, read from its raw rows: the filled copy of
  // the node is gone once the fast scorer's set-up has read it.
  const NodeRows& src = *nd.src;
  // A child of a large node is nearly as large as its features: held in
  // lent memory when there is enough of it, rather than beside it.
  Mat own;
  if (room.data == nullptr || room.size < m * nd.q) own.resize(m, nd.q);
  Eigen::Map<Mat> D(own.size() > 0 ? own.data() : room.data, m, nd.q);
  for (Index c = 0; c < nd.q; ++c) {
    const Index j = nd.nc[c];
    const double fill = opt.fill[j];
    for (Index r = 0; r < m; ++r) {
      const double v = src(rows[r], j);
      D(r, c) = std::isnan(v) ? fill : v;
    }
  }
  return fit_design(D, yb, opt, notes);
}

NodeData prepare_node(const NodeRows& block, const SplitOptions& opt) {
  NodeData nd;
  nd.n = block.n;
  nd.p = block.top.cols() - 1;
  if (nd.p < 0) throw std::invalid_argument("split search: the node block has no target column");
  if (opt.fill.size() != nd.p)
    throw std::invalid_argument("split search: one imputation value per feature column is needed");
  if (block.rows) {
    nd.Xf.resize(nd.n, nd.p);
    nd.y.resize(nd.n);
    for (Index j = 0; j < nd.p; ++j)
      for (Index i = 0; i < nd.n; ++i) nd.Xf(i, j) = block(i, j);
    for (Index i = 0; i < nd.n; ++i) nd.y[i] = block(i, nd.p);
  } else {
    bool fills = false;
    for (Index j = 0; j < nd.p && !fills; ++j) fills = !std::isnan(opt.fill[j]) && block.top.col(j).hasNaN();
    if (fills) {
      nd.Xf = block.top.leftCols(nd.p);
    } else {
      nd.own_x = false;
      nd.top_x = block.top.data();
      nd.top_stride = block.top.outerStride();
    }
    nd.y = block.top.col(nd.p);
  }
  if (nd.own_x) {
    for (Index j = 0; j < nd.p; ++j) {
      const double v = opt.fill[j];
      if (std::isnan(v)) continue;
      for (Index i = 0; i < nd.n; ++i)
        if (std::isnan(nd.Xf(i, j))) nd.Xf(i, j) = v;
    }
  }
  const NodeData::XMap X = nd.X();
  if (!nd.y.allFinite())
    throw std::invalid_argument("split search: the target holds NaN or infinite values");
  if (!X.allFinite())
    throw std::invalid_argument(
        "split search: the features hold NaN or infinite values that no imputation value replaces");
  nd.nc = non_constant_cols(X);
  if (nd.n <= 1) nd.nc.clear();
  nd.q = static_cast<Index>(nd.nc.size());
  nd.k = nd.q + 1;
  nd.sst_node = fast_sst(nd.y);
  return nd;
}

// Fit of the whole node, shared by every candidate. Run while the filled
// features can be read (see NodeData::X): when every column varies, they are
// the design itself, and no second copy of the node is made beside them.
void fit_node(NodeData& nd, const SplitOptions& opt) {
  ExactFit fit;
  if (nd.q == nd.p && nd.n > 1 && nd.q > 0) {
    fit = fit_design(nd.X(), nd.y, opt, nd.notes);
  } else {
    std::vector<Index> all(nd.n);
    std::iota(all.begin(), all.end(), Index(0));
    fit = fit_rows(nd, all, opt, nd.notes);
  }
  nd.betas = std::move(fit.betas);
  nd.sse_parent = fit.sse;
}

// Columns of a centred Gram matrix that are not linear combinations of the
// others (up to rounding), ascending: greedy pivoted Cholesky on the
// correlation scale. Exactly dependent columns stay dependent in every child,
// where they would make every fast system look singular; the solver's ridge
// gives the same fitted values with or without them.
std::vector<Index> independent_columns(const Mat& C, double tol) {
  const Index q = C.rows();
  Vec s = C.diagonal().cwiseMax(0.0).cwiseSqrt();
  Mat L = Mat::Zero(q, q);
  Vec d = Vec::Ones(q);
  std::vector<char> used(q, 0);
  std::vector<Index> kept;
  for (Index i = 0; i < q; ++i)
    if (!(s[i] > 0)) used[i] = 1;
  for (Index step = 0; step < q; ++step) {
    Index j = -1;
    for (Index i = 0; i < q; ++i)
      if (!used[i] && (j < 0 || d[i] > d[j])) j = i;
    if (j < 0 || !(d[j] > tol)) break;
    used[j] = 1;
    kept.push_back(j);
    const double ljj = std::sqrt(d[j]);
    L(j, step) = ljj;
    for (Index i = 0; i < q; ++i) {
      if (used[i]) continue;
      double v = C(i, j) / (s[i] * s[j]);
      for (Index t = 0; t < step; ++t) v -= L(i, t) * L(j, t);
      L(i, step) = v / ljj;
      d[i] -= L(i, step) * L(i, step);
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Room for n row records of `width` doubles each, every record padded to
// whole 64-byte lines and starting on one; `stride` is set to a record's doubles.
std::unique_ptr<double[], FreeDeleter> node_records(Index n, Index width, Index& stride) {
  stride = (width + 7) / 8 * 8;
  const std::size_t bytes = static_cast<std::size_t>(std::max<Index>(n, 1) * stride) * sizeof(double);
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<double[], FreeDeleter>(static_cast<double*>(p));
}

// The centres of the fast scorer's records, from the node's filled features.
void centre_node(NodeData& nd) {
  nd.ybar = nd.y.mean();
  nd.m.resize(nd.q);
  const NodeData::XMap X = nd.X();
  for (Index c = 0; c < nd.q; ++c) {
    const auto col = X.col(nd.nc[c]);
    nd.m[c] = col.mean();
    const double centred = (col.array() - nd.m[c]).square().sum();
    const double raw = col.squaredNorm();
    if (centred > 0) nd.noise_scale = std::max(nd.noise_scale, raw / centred);
    nd.x_max2 += col.cwiseAbs2().maxCoeff();
  }
}

// The fast scorer's records, once centre_node has run. Where the node's
// filled copy is gone, its raw rows are filled value by value, which gives
// the copy's values.
void prepare_fast(NodeData& nd, const SplitOptions& opt) {
  const Index n = nd.n;
  Index q = nd.q, k = nd.k;
  const NodeData::XMap X = nd.X();
  const bool filled = !nd.own_x || nd.Xf.size() > 0;
  const NodeRows& src = *nd.src;
  // A record holds f and sh only where a clip range can act on the fit.
  const bool may_clip = q > 0 && (std::isfinite(opt.clip_lo) || std::isfinite(opt.clip_hi));
  const Index extra = may_clip ? 3 : 1;
  using Records = Eigen::Map<RowMat, 0, Eigen::OuterStride<>>;
  using Column = Eigen::Map<const Vec, 0, Eigen::InnerStride<>>;
  Index rs = 0;
  std::unique_ptr<double[], FreeDeleter> rec = node_records(n, k + extra, rs);
  // Row by row, as the scorer reads A, with the rows shared out over threads
  // (each row is computed alone, so the thread count changes nothing).
  {
    double* const base = rec.get();
#pragma omp parallel for schedule(static)
    for (Index i = 0; i < n; ++i) {
      double* a = base + i * rs;
      a[0] = 1.0;
      if (filled) {
        for (Index c = 0; c < q; ++c) a[c + 1] = X(i, nd.nc[c]) - nd.m[c];
      } else {
        for (Index c = 0; c < q; ++c) {
          const Index j = nd.nc[c];
          const double v = src(i, j);
          a[c + 1] = (std::isnan(v) ? opt.fill[j] : v) - nd.m[c];
        }
      }
      a[k] = nd.y[i] - nd.ybar;
      for (Index c = k + 1; c < rs; ++c) a[c] = 0.0;
    }
  }
  Mat G;  // Gram of the centred columns
  std::vector<Index> kept;
  if (q > 1) {
    const Records A(rec.get(), n, k, Eigen::OuterStride<>(rs));
    G = A.rightCols(q).transpose() * A.rightCols(q);
    kept = independent_columns(G, 1e-12);
    if (static_cast<Index>(kept.size()) < q) {
      const Index k2 = static_cast<Index>(kept.size()) + 1;
      Index rs2 = 0;
      std::unique_ptr<double[], FreeDeleter> rec2 = node_records(n, k2 + extra, rs2);
      Records A2(rec2.get(), n, rs2, Eigen::OuterStride<>(rs2));
      Vec m2(static_cast<Index>(kept.size()));
      A2.setZero();
      A2.col(0).setOnes();
      for (std::size_t t = 0; t < kept.size(); ++t) {
        A2.col(static_cast<Index>(t) + 1) = A.col(kept[t] + 1);
        m2[static_cast<Index>(t)] = nd.m[kept[t]];
      }
      A2.col(k2) = Column(rec.get() + k, n, Eigen::InnerStride<>(rs));  // yc
      rec.swap(rec2);
      rs = rs2;
      nd.m.swap(m2);
      q = static_cast<Index>(kept.size());
      k = q + 1;
    }
  }
  double* const base = rec.get();
  nd.rec = std::move(rec);
  nd.rs = rs;
  nd.A = RecordRows{base, rs, k};
  nd.yc = RecordCol{base + k, rs};
  nd.qf = q;
  nd.kf = k;
  nd.clip_active = q > 0 && (std::isfinite(opt.clip_lo) || std::isfinite(opt.clip_hi));
  if (!nd.clip_active) return;
  const auto Xc = Records(base, n, k, Eigen::OuterStride<>(rs)).rightCols(q);
  Mat C(q, q);
  if (G.rows() == 0) {
    C = Xc.transpose() * Xc;
  } else if (static_cast<Index>(kept.size()) < G.rows()) {
    for (Index r = 0; r < q; ++r)
      for (Index c = 0; c < q; ++c) C(r, c) = G(kept[r], kept[c]);
  } else {
    C = G;
  }
  C /= static_cast<double>(n);
  const double eps = 1e-10 * C.trace() / static_cast<double>(q) + 1e-300;
  C.diagonal().array() += eps;
  Eigen::LLT<Mat> llt(C);
  if (llt.info() == Eigen::Success) {
    nd.Lm = llt.matrixL();
  } else {
    nd.Lm = Mat::Identity(q, q);
  }
  // Any reference coefficients make a valid bound; the node's own fit keeps
  // the deviations of the children's coefficients small.
  const double frob = nd.Lm.norm();
  // No eigenvalue of M = L L' exceeds its largest absolute row sum: where
  // the columns are far from collinear that bounds |L' d| / |d| up to
  // sqrt(q) times closer than |L|_F, and the clip checks settle more
  // children without the product L' d (the margin covers L L' - M's rounding).
  if (llt.info() == Eigen::Success) {
    double g = 0.0;
    for (Index r = 0; r < q; ++r) g = std::max(g, C.row(r).cwiseAbs().sum());
    nd.Lm_norm = std::min(frob, std::sqrt(g) * (1.0 + 1e-6));
  } else {
    nd.Lm_norm = frob;
  }
  Vec rhs = Xc.transpose() * Column(base + k, n, Eigen::InnerStride<>(rs)) / static_cast<double>(n);
  nd.bref = llt.info() == Eigen::Success ? Vec(llt.solve(rhs)) : Vec::Zero(q);
  if (!nd.bref.allFinite()) nd.bref.setZero();
  // f_i = x_i'bref and sh_i = |L^-1 x_i| row by row, over threads, four
  // rows at a time: each row's sums run in the same order as for a row
  // alone, and the four chains of dependent steps overlap. L is read by rows.
  // Both go to the records; sh also to a contiguous array for its mean, which
  // Eigen sums there in vectors but over a strided column one by one (a
  // different rounding).
  Vec sh(n);
  constexpr Index kRows = 4;
  const RowMat Lr = nd.Lm;
  const double* bref = nd.bref.data();
  const Index n_blocks = (n + kRows - 1) / kRows;
  auto keep = [&](Index i, double fi, double s2) {
    sh[i] = std::sqrt(s2);
    base[i * rs + k + 1] = fi;
    base[i * rs + k + 2] = sh[i];
  };
#pragma omp parallel
  {
    std::vector<double> wbuf(static_cast<std::size_t>(kRows * q));
#pragma omp for schedule(static)
    for (Index blk = 0; blk < n_blocks; ++blk) {
      const Index i0 = blk * kRows, m = std::min(kRows, n - i0);
      if (m < kRows) {
        for (Index t = 0; t < m; ++t) {
          const double* x = base + (i0 + t) * rs + 1;
          double* w = wbuf.data();
          double fi = 0.0, s2 = 0.0;
          for (Index r = 0; r < q; ++r) {
            fi += x[r] * bref[r];
            const double* Lrow = Lr.row(r).data();
            double v = x[r];
            for (Index c = 0; c < r; ++c) v -= Lrow[c] * w[c];
            v /= Lrow[r];
            w[r] = v;
            s2 += v * v;
          }
          keep(i0 + t, fi, s2);
        }
        continue;
      }
      const double* x0 = base + i0 * rs + 1;
      const double* x1 = x0 + rs;
      const double* x2 = x1 + rs;
      const double* x3 = x2 + rs;
      double* w0 = wbuf.data();
      double* w1 = w0 + q;
      double* w2 = w1 + q;
      double* w3 = w2 + q;
      double f0 = 0.0, f1 = 0.0, f2 = 0.0, f3 = 0.0;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (Index r = 0; r < q; ++r) {
        const double br = bref[r];
        f0 += x0[r] * br;
        f1 += x1[r] * br;
        f2 += x2[r] * br;
        f3 += x3[r] * br;
        const double* Lrow = Lr.row(r).data();
        double v0 = x0[r], v1 = x1[r], v2 = x2[r], v3 = x3[r];
        for (Index c = 0; c < r; ++c) {
          const double l = Lrow[c];
          v0 -= l * w0[c];
          v1 -= l * w1[c];
          v2 -= l * w2[c];
          v3 -= l * w3[c];
        }
        const double d = Lrow[r];
        v0 /= d;
        v1 /= d;
        v2 /= d;
        v3 /= d;
        w0[r] = v0;
        w1[r] = v1;
        w2[r] = v2;
        w3[r] = v3;
        s0 += v0 * v0;
        s1 += v1 * v1;
        s2 += v2 * v2;
        s3 += v3 * v3;
      }
      keep(i0, f0, s0);
      keep(i0 + 1, f1, s1);
      keep(i0 + 2, f2, s2);
      keep(i0 + 3, f3, s3);
    }
  }
  nd.f = RecordCol{base + k + 1, rs};
  nd.sh = RecordCol{base + k + 2, rs};
  nd.sh_mean = sh.mean();
  sh = Vec();
  // Rows by descending f, ties in row order: a sort of (f, row) pairs under
  // that total order, which reads contiguous keys. A NaN has no place in it,
  // so then the rows keep the stable sort by f.
  nd.by_f.resize(n);
  nd.f_desc.resize(n);
  bool finite = true;
  for (Index i = 0; i < n; ++i) finite = finite && std::isfinite(nd.f[i]);
  if (finite) {
    std::vector<std::pair<double, Index>> key(n);
    for (Index i = 0; i < n; ++i) key[i] = {nd.f[i], i};
    std::sort(key.begin(), key.end(), [](const std::pair<double, Index>& a, const std::pair<double, Index>& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    for (Index t = 0; t < n; ++t) {
      nd.by_f[t] = key[t].second;
      nd.f_desc[t] = key[t].first;
    }
  } else {
    std::iota(nd.by_f.begin(), nd.by_f.end(), Index(0));
    std::stable_sort(nd.by_f.begin(), nd.by_f.end(), [&](Index a, Index b) { return nd.f[a] > nd.f[b]; });
    for (Index t = 0; t < n; ++t) nd.f_desc[t] = nd.f[nd.by_f[t]];
  }
}

// ---------------------------------------------------------------- candidates

// A large node has millions of candidates: the record stays small, and the
// rare solver notes live aside.
struct Candidate {
  double threshold = kNoThreshold;
  // scores: fast (or exact in exact mode)
  double sse_l = 0, sse_r = 0, sst_l = 1e-09, sst_r = 1e-09;
  int32_t pos = 0;  // sorted present rows [0, pos) take part in the left side (see kMaxNodeRows)
  int8_t kind = 0;
  // One byte for the flags: with them the record takes 48 bytes, not 56.
  bool doubt_l : 1, doubt_r : 1;
  bool exact : 1;
  bool skipped : 1;  // never solved: a bound shows that thinning drops it
  Candidate() : doubt_l(false), doubt_r(false), exact(false), skipped(false) {}
};

struct FeatureWork {
  Index feature = -1;
  std::vector<Index> order;  // node rows: present values ascending, then missing ones (while scored)
  Index n_present = 0;
  std::vector<Candidate> cands;
  // Exact children's solver notes (left, then right) by candidate, where any.
  std::unordered_map<Index, Notes> notes;
  // Once thinned (see thin_candidates): how many candidates the feature had,
  // and before each kept one (then after the last) how many were left out.
  Index n_total = 0;
  bool thinned = false;
  std::vector<Index> gaps;
  // Children's systems solved, and candidates left unsolved (see score_feature_fast).
  Index n_solved = 0, n_skipped = 0;
  // Children solved from their grid child's factor (see kSegmentMinK); when
  // checked against the batch, the largest difference of the two errors
  // over the child's total sum of squares, and the children the batch found
  // in doubt.
  Index n_segment = 0, segment_doubt = 0;
  double segment_gap = 0.0;

  // Hands the memory of `other` back by swapping this (empty) work into it.
  void swap_into(FeatureWork& other) {
    order.swap(other.order);
    cands.swap(other.cands);
    notes.swap(other.notes);
    gaps.swap(other.gaps);
    n_present = other.n_present = 0;
    n_total = other.n_total = 0;
    thinned = other.thinned = false;
    n_solved = other.n_solved = 0;
    n_skipped = other.n_skipped = 0;
    n_segment = other.n_segment = 0;
    segment_doubt = other.segment_doubt = 0;
    segment_gap = other.segment_gap = 0.0;
  }
};

// Row sets of one candidate, in block order. A threshold's left side holds
// the present values up to it (the sorted rows [0, pos) are exactly those),
// so the sides are read off the feature's values: the sorted order need not
// outlive the scoring.
void candidate_rows(const NodeData& nd, const FeatureWork& fw, const Candidate& c, std::vector<Index>& left,
                    std::vector<Index>& right) {
  const NodeRows& block = *nd.src;
  const Index j = fw.feature;
  left.clear();
  right.clear();
  const bool missing_left = c.kind != kMissingRight;
  const bool by_value = c.kind != kMissingness;
  const double thr = c.threshold;
  for (Index i = 0; i < nd.n; ++i) {
    const double v = block(i, j);
    const bool l = std::isnan(v) ? missing_left : (by_value && v <= thr);
    (l ? left : right).push_back(i);
  }
}

void generate_candidates(const NodeData& nd, const NodeRows& block, Index j, const std::vector<Index>& inv,
                         const IMatRef& sorted_ix, const SplitOptions& opt, FeatureWork& fw) {
  const Index n_ref = sorted_ix.rows(), n = nd.n;
  fw.feature = j;
  fw.order.clear();
  fw.order.reserve(n);
  fw.cands.clear();
  std::vector<double> vals;  // raw values in sorted order
  vals.reserve(n);
  // The positions of the sorted order point at random into the membership,
  // then into the node's row list and then into its rows: ask for each ahead
  // of its use, one stage at a time, so the reads overlap instead of each
  // waiting.
  constexpr Index kAhead = 24, kStage = kAhead / 3;
  const Index col0 = j * block.top.outerStride();
  for (Index r = 0; r < n_ref; ++r) {
    if (r + kAhead < n_ref) {
      const int64_t far = sorted_ix(r + kAhead, j);
      if (far >= 0 && far < n_ref) __builtin_prefetch(inv.data() + far);
      const int64_t mid = sorted_ix(r + 2 * kStage, j);
      if (block.rows && mid >= 0 && mid < n_ref) {
        const Index i = inv[mid];
        if (i >= 0) __builtin_prefetch(block.rows + i);
      }
      const int64_t near = sorted_ix(r + kStage, j);
      if (near >= 0 && near < n_ref) {
        const Index i = inv[near];
        if (i >= 0) __builtin_prefetch(block.top.data() + (block.rows ? block.rows[i] : i) + col0);
      }
    }
    const int64_t pos = sorted_ix(r, j);
    if (pos < 0 || pos >= n_ref)
      throw std::invalid_argument("split search: a sorted order holds a position out of range");
    const Index i = inv[pos];
    if (i < 0) continue;
    const double v = block(i, j);
    if (!vals.empty()) {
      const double prev = vals.back();
      if (std::isnan(prev) ? !std::isnan(v) : (!std::isnan(v) && v < prev))
        throw std::invalid_argument("split search: a sorted order does not sort its column of the reference matrix");
    }
    fw.order.push_back(i);
    vals.push_back(v);
  }
  if (static_cast<Index>(fw.order.size()) != n)
    throw std::invalid_argument("split search: a sorted order does not cover the node's rows");
  if (n == 0) return;
  Index np = 0;
  while (np < n && !std::isnan(vals[np])) ++np;
  fw.n_present = np;
  const Index n_nan = n - np;

  // Distinct values; a missing value counts as one.
  std::vector<double> distinct;
  for (Index r = 0; r < np; ++r)
    if (distinct.empty() || vals[r] != distinct.back()) distinct.push_back(vals[r]);
  const Index u = static_cast<Index>(distinct.size()) + (n_nan > 0 ? 1 : 0);
  if (u < 2) return;
  const bool categorical = std::find(opt.catvar.begin(), opt.catvar.end(), j) != opt.catvar.end();
  if (!categorical && should_skip(u, nd.p, opt.in_cv, opt.curr_depth, opt.max_depth)) {
    std::vector<double> kept;
    for (std::size_t r = 0; r < distinct.size(); r += 2) kept.push_back(distinct[r]);
    distinct.swap(kept);
  }
  const Index nt = distinct.size() >= 2 ? static_cast<Index>(distinct.size()) - 1 : 0;
  std::vector<double> thr(nt);
  std::vector<Index> pos(nt);
  Index ptr = 0;
  for (Index t = 0; t < nt; ++t) {
    thr[t] = (distinct[t] + distinct[t + 1]) / 2;
    while (ptr < np && vals[ptr] <= thr[t]) ++ptr;
    pos[t] = ptr;
  }
  const Index min_samples = nd.p + 1;
  auto guard = [&](Index n_left) {
    const Index n_right = n - n_left;
    if (n_left > min_samples && n_right > min_samples) return 0;
    return n_right <= min_samples ? 2 : 1;  // 2: larger thresholds cannot pass either
  };
  // Counted first, so that the list is allocated once at its size, and each
  // candidate written in place.
  auto threshold_count = [&](int kind) {
    Index count = 0;
    for (Index t = 0; t < nt; ++t) {
      const int g = guard(pos[t] + (kind == kMissingLeft ? n_nan : 0));
      if (g == 2) break;
      count += g == 0;
    }
    return count;
  };
  auto threshold_loop = [&](int kind) {
    for (Index t = 0; t < nt; ++t) {
      const Index n_left = pos[t] + (kind == kMissingLeft ? n_nan : 0);
      const int g = guard(n_left);
      if (g == 2) break;
      if (g == 1) continue;
      Candidate& c = fw.cands.emplace_back();
      c.kind = static_cast<int8_t>(kind);
      c.threshold = thr[t];
      c.pos = pos[t];
    }
  };
  // At most one candidate per threshold and kind: the list is made at its
  // size, rather than grown by doubling (and held at twice the size while it moves).
  fw.cands.reserve(static_cast<std::size_t>(n_nan > 0 ? 2 * nt + 1 : nt));
  if (n_nan > 0) {
    const bool by_missingness = guard(n_nan) == 0;
    fw.cands.reserve(static_cast<std::size_t>((by_missingness ? 1 : 0) + threshold_count(kMissingRight) +
                                              threshold_count(kMissingLeft)));
    if (by_missingness) {
      Candidate& c = fw.cands.emplace_back();
      c.kind = kMissingness;
      c.threshold = kNoThreshold;
      c.pos = 0;
    }
    threshold_loop(kMissingRight);
    threshold_loop(kMissingLeft);
  } else {
    fw.cands.reserve(static_cast<std::size_t>(threshold_count(kMissingRight)));
    threshold_loop(kMissingRight);
  }
}

// ---------------------------------------------------------------- exact scorer

void rescore_exact(const NodeData& nd, FeatureWork& fw, Index ci, const SplitOptions& opt, Room room = {}) {
  Candidate& c = fw.cands[ci];
  std::vector<Index> left, right;
  candidate_rows(nd, fw, c, left, right);
  Notes notes;
  const ExactFit l = fit_rows(nd, left, opt, notes, room);
  const ExactFit r = fit_rows(nd, right, opt, notes, room);
  if (notes.empty())
    fw.notes.erase(ci);
  else
    fw.notes[ci] = std::move(notes);
  c.sse_l = l.sse;
  c.sst_l = l.sst;
  c.sse_r = r.sse;
  c.sst_r = r.sst;
  c.doubt_l = c.doubt_r = false;
  c.exact = true;
}

void score_feature_exact(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt) {
  for (Index ci = 0; ci < static_cast<Index>(fw.cands.size()); ++ci) rescore_exact(nd, fw, ci, opt);
}

// ---------------------------------------------------------------- thinning

// What the walk over the candidates (see search_node) may rely on when a
// feature's list is thinned before the walk reaches it: `tau` bounds twice
// the rescoring tolerance the walk uses, as long as the running best
// reduction stays within `cap` in size.
struct ThinBound {
  double tau = 0.0, cap = 0.0;
};

double walk_tolerance(const NodeData& nd, double best_red) {
  return (kMargin + 64 * std::numeric_limits<double>::epsilon() * nd.noise_scale) * nd.sst_node +
         kMargin * (std::isfinite(best_red) ? std::fabs(best_red) : 0.0);
}

ThinBound thin_bound(const NodeData& nd) {
  ThinBound b;
  b.cap = 8.0 * nd.sst_node;
  b.tau = 2.0 * walk_tolerance(nd, b.cap);
  return b;
}

// Not in doubt and not near the stop level: the walk refits such a
// candidate only when it is near the best.
bool solid_candidate(const Candidate& c, const SplitOptions& opt, double tau) {
  const double s = c.sse_l + c.sse_r;
  const double r2l = 1 - c.sse_l / c.sst_l, r2r = 1 - c.sse_r / c.sst_r;
  return !c.exact && !c.doubt_l && !c.doubt_r && std::isfinite(s) &&
         std::fabs(r2l - opt.stopping_r2) > tau / c.sst_l && std::fabs(r2r - opt.stopping_r2) > tau / c.sst_r;
}

// One step of the thinning rule (see thin_candidates): whether candidate c
// is dropped, given the floor before it, and the floor after it. The floor
// after a step is a nondecreasing function of the floor before it, and at
// most tau above it.
bool thin_step(const Candidate& c, bool has_notes, const SplitOptions& opt, double tau, double& floor_s) {
  const double s = c.sse_l + c.sse_r;
  const double r2l = 1 - c.sse_l / c.sst_l, r2r = 1 - c.sse_r / c.sst_r;
  const bool stops = !(std::min(r2l, r2r) <= opt.stopping_r2);
  const bool solid = solid_candidate(c, opt, tau);
  bool drop = false;
  if (!has_notes && !stops) drop = c.exact ? opt.exact && s >= floor_s : solid && s > floor_s + 2 * tau;
  if (drop) return true;
  if (c.exact) {
    // Walked without a refit: the best is at least its reduction after it.
    if (s < floor_s) floor_s = s;
  } else {
    floor_s = std::min(floor_s + tau, solid ? s + 2 * tau : kInf);
  }
  return false;
}

// Drops the candidates of a scored feature that cannot matter to the walk,
// whatever the running best is when the walk reaches the feature, and keeps
// the count of those dropped before each kept one.
//
// Exact scores: the running best never falls, and a candidate no better
// than an earlier one of the same feature (sums of child errors compared,
// the node's own error being common to all) never becomes the best.
//
// Fast scores: a candidate is left alone by the walk (neither refitted nor
// chosen) when it is not in doubt, not near the early-stop level, does not
// stop the search, and its reduction lies more than the tolerance below the
// running best. The running best can fall, but only when the best is refitted
// beside a candidate within the tolerance of it, and then by at most the
// tolerance per step; so after a candidate e that is not in doubt and not
// near the stop level it is at least red(e) - 2 tol, and each later step
// lowers that floor by at most tol. Candidates below the floor by more
// than tol are dropped. The walk checks that the tolerance stayed within
// the bound and that no step lowered the best by more; if either failed, the
// search runs again with every candidate kept.
void thin_candidates(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt, const ThinBound& bound) {
  const Index nc = static_cast<Index>(fw.cands.size());
  fw.n_total = nc;
  fw.thinned = true;
  fw.gaps.clear();
  fw.order = std::vector<Index>();
  std::vector<Candidate> kept;
  std::unordered_map<Index, Notes> notes;
  Index gap = 0;
  // Upper bound on the sum of child errors whose reduction the running best
  // is known to reach (fast); least such sum so far (exact).
  double floor_s = kInf;
  for (Index i = 0; i < nc; ++i) {
    const Candidate& c = fw.cands[i];
    const auto cn = fw.notes.find(i);
    // A skipped candidate (see score_feature_fast) is one the walk neither
    // refits nor chooses: dropped unscored, it leaves the floor alone.
    if (c.skipped || thin_step(c, cn != fw.notes.end(), opt, bound.tau, floor_s)) {
      ++gap;
      continue;
    }
    if (cn != fw.notes.end()) notes[static_cast<Index>(kept.size())] = std::move(cn->second);
    fw.gaps.push_back(gap);
    gap = 0;
    kept.push_back(c);
  }
  fw.gaps.push_back(gap);
  fw.cands.swap(kept);
  fw.notes.swap(notes);
}

// ---------------------------------------------------------------- fast scorer

// Packed upper triangle of the augmented Gram [A yc]'[A yc] (K = k + 1
// columns, the last the target's): row r holds columns r..k contiguously, so
// that the factorisation reads rows as streams and A'yc, yc'yc need no
// arrays of their own.
struct Packed {
  Index k = 0, K = 0, size = 0;
  std::vector<Index> rs;  // entry (r, c) lies at rs[r] + c
  explicit Packed(Index k_ = 0) : k(k_), K(k_ + 1), rs(static_cast<std::size_t>(k_ + 1)) {
    Index s = 0;
    for (Index r = 0; r < K; ++r) {
      rs[r] = s - r;
      s += K - r;
    }
    size = s;
  }
  Index at(Index r, Index c) const { return rs[r] + c; }
};

// Bytes of a run's rows that the Gram's blocks take in turn (see gram_rows),
// within the first-level cache beside the blocks of the Gram.
constexpr Index kRunChunkBytes = Index(24) << 10;

// Adds the outer products of `count` rows (the first at v, the next `step`
// further; each row readable up to kp values, kp = K rounded up to whole
// pairs of vectors) to the upper triangle of S, a square scratch of kp rows
// of kp values. Each entry takes the rows one by one in order, so the sums are
// exactly those of adding the rows singly to the packed triangle; but four
// rows and two vectors of columns of S stay in registers through all the
// rows, where a pass over the packed triangle per row was mostly loads,
// stores and the ends of short loops. Entries left of the diagonal and past
// K, up to the end of K's last vector, are computed and ignored; the vectors
// past it (where kp rounds K up further) are left alone.
template <int V>
QELTA_INLINE inline void gram_rows_chunk(double* __restrict S, Index kp, Index K, const double* __restrict v,
                                         Index step, Index count) {
  typedef LanesOf<V> Lanes;
  const Index kq = (K + V - 1) / V * V;
  for (Index r0 = 0; r0 < kq; r0 += 4) {
    double* S0 = S + r0 * kp;
    double* S1 = S0 + kp;
    double* S2 = S1 + kp;
    double* S3 = S2 + kp;
    // From the vector holding column r0 on: an odd count of vectors ends in
    // a block of one.
    Index c = r0 / V * V;
    for (; c + 2 * V <= kq; c += 2 * V) {
      Lanes a00 = ld<V>(S0 + c), a01 = ld<V>(S0 + c + V), a10 = ld<V>(S1 + c), a11 = ld<V>(S1 + c + V);
      Lanes a20 = ld<V>(S2 + c), a21 = ld<V>(S2 + c + V), a30 = ld<V>(S3 + c), a31 = ld<V>(S3 + c + V);
      for (Index t = 0; t < count; ++t) {
        const double* x = v + t * step;
        const Lanes x0 = ld<V>(x + c), x1 = ld<V>(x + c + V);
        const double b0 = x[r0], b1 = x[r0 + 1], b2 = x[r0 + 2], b3 = x[r0 + 3];
        a00 += b0 * x0;
        a01 += b0 * x1;
        a10 += b1 * x0;
        a11 += b1 * x1;
        a20 += b2 * x0;
        a21 += b2 * x1;
        a30 += b3 * x0;
        a31 += b3 * x1;
      }
      st(S0 + c, a00);
      st(S0 + c + V, a01);
      st(S1 + c, a10);
      st(S1 + c + V, a11);
      st(S2 + c, a20);
      st(S2 + c + V, a21);
      st(S3 + c, a30);
      st(S3 + c + V, a31);
    }
    if (c < kq) {
      Lanes a0 = ld<V>(S0 + c), a1 = ld<V>(S1 + c), a2 = ld<V>(S2 + c), a3 = ld<V>(S3 + c);
      for (Index t = 0; t < count; ++t) {
        const double* x = v + t * step;
        const Lanes x0 = ld<V>(x + c);
        a0 += x[r0] * x0;
        a1 += x[r0 + 1] * x0;
        a2 += x[r0 + 2] * x0;
        a3 += x[r0 + 3] * x0;
      }
      st(S0 + c, a0);
      st(S1 + c, a1);
      st(S2 + c, a2);
      st(S3 + c, a3);
    }
  }
}
// Rows a chunk at a time: every block of S passes over all of a chunk's rows,
// and a long run's rows no longer stayed in the first-level cache from one
// block to the next. Each entry still takes the rows in order.
template <int V>
QELTA_INLINE inline void gram_rows_impl(double* __restrict S, Index kp, Index K, const double* __restrict v,
                                        Index step, Index count) {
  const Index row_bytes = static_cast<Index>(sizeof(double)) * std::abs(step);
  if (count * row_bytes <= kRunChunkBytes) {
    gram_rows_chunk<V>(S, kp, K, v, step, count);
    return;
  }
  // Chunks of about equal length: a short last one would cost a pass over S.
  const Index most = std::max<Index>(kRunChunkBytes / row_bytes, 8);
  const Index chunks = (count + most - 1) / most, chunk = (count + chunks - 1) / chunks;
  for (Index t = 0; t < count; t += chunk)
    gram_rows_chunk<V>(S, kp, K, v + t * step, step, std::min(chunk, count - t));
}
QELTA_WIDTHS(void, gram_rows,
             (double* __restrict S, Index kp, Index K, const double* __restrict v, Index step, Index count),
             (S, kp, K, v, step, count))

// Below this many rows a run is added row by row (see Acc::add_run).
constexpr Index kRunRows = 8;

// Sufficient statistics of a set of rows in the node-centred coordinates:
// the packed augmented Gram (A'A, A'yc, yc'yc), and what the clip bound needs.
struct Acc {
  const Packed* pk = nullptr;
  Index n = 0;
  std::vector<double> G;
  double fmax = -kInf, fmin = kInf, shmax = 0.0;

  void reset(const Packed& p) {
    pk = &p;
    n = 0;
    G.assign(p.size, 0.0);
    fmax = -kInf;
    fmin = kInf;
    shmax = 0.0;
  }
  double g(Index r) const { return G[pk->at(r, pk->k)]; }
  double yy() const { return G[pk->at(pk->k, pk->k)]; }
  double gram(Index r, Index c) const { return G[pk->at(r, c)]; }
  // v: a row of A followed by its centred target (K values).
  QELTA_HOT void add_row(const double* __restrict v, double f, double sh, bool clip) {
    ++n;
    add_rows_impl<1>(v, 0);
    if (clip) note_clip(&f, &sh, 0, 1);
  }
  // The range of the rows' fitted values and their largest scale, `count`
  // rows of f and sh `fstep` apart.
  void note_clip(const double* f, const double* sh, Index fstep, Index count) {
    for (Index t = 0; t < count; ++t) {
      fmax = std::max(fmax, f[t * fstep]);
      fmin = std::min(fmin, f[t * fstep]);
      shmax = std::max(shmax, sh[t * fstep]);
    }
  }
  // R rows (the first at v, the next `step` further) in one pass over the
  // triangle: each entry takes them in turn, so the sums are those of adding
  // them singly, for a single load and store of the entry. The sweeps mostly
  // move two or three rows from one solved candidate to the next.
  template <int R>
  QELTA_INLINE inline void add_rows_impl(const double* __restrict v, Index step) {
    const Index K = pk->K;
    const Index* rs = pk->rs.data();
    double* __restrict G0 = G.data();
    const double* x[R];
    for (int q = 0; q < R; ++q) x[q] = v + q * step;
    for (Index r = 0; r < K; ++r) {
      double xr[R];
      for (int q = 0; q < R; ++q) xr[q] = x[q][r];
      double* __restrict Gr = G0 + rs[r];
      for (Index c = r; c < K; ++c) {
        double g = Gr[c];
        for (int q = 0; q < R; ++q) g += xr[q] * x[q][c];
        Gr[c] = g;
      }
    }
  }
  QELTA_HOT void add_rows2(const double* v, Index step) { add_rows_impl<2>(v, step); }
  QELTA_HOT void add_rows3(const double* v, Index step) { add_rows_impl<3>(v, step); }
  // `count` rows in turn, the first at v with the next one `step` further
  // (negative: backwards); f and sh run alongside with step fstep. Runs of
  // kRunRows rows or more go through the square scratch S of kp x kp values
  // (see gram_rows: the same sums as adding the rows singly), and must then
  // be readable up to kp values.
  void add_run(const double* v, Index step, Index count, const double* f, const double* sh, Index fstep, bool clip,
               std::vector<double>& S, Index kp) {
    if (count < kRunRows) {
      if (count == 1) {
        add_row(v, f[0], sh[0], clip);
        return;
      }
      Index t = 0;
      if (count % 2 == 1) {
        add_rows3(v, step);
        t = 3;
      }
      for (; t < count; t += 2) add_rows2(v + t * step, step);
      n += count;
      if (clip) note_clip(f, sh, fstep, count);
      return;
    }
    n += count;
    const Index K = pk->K;
    const Index* rs = pk->rs.data();
    S.resize(static_cast<std::size_t>(kp * kp));
    for (Index r = 0; r < K; ++r) std::copy(G.begin() + rs[r] + r, G.begin() + rs[r] + K, S.begin() + r * kp + r);
    gram_rows(S.data(), kp, K, v, step, count);
    for (Index r = 0; r < K; ++r) std::copy(S.begin() + r * kp + r, S.begin() + r * kp + K, G.begin() + rs[r] + r);
    if (clip) note_clip(f, sh, fstep, count);
  }
};

struct FastOut {
  double sse, sst;
  bool doubt;
};

struct FastWork {
  std::vector<double> H, hv, z, th, dl, diagU;
};

// Which node rows belong to a child of the sweep over one feature.
struct ChildSet {
  const std::vector<Index>* order;
  const std::vector<Index>* rank;
  Index pos, n_present;
  bool lower;  // rows ranked below pos (else at or above it, present only)
  bool with_missing;
  // The node's rows in sweep order: row r of A, then its centred target, at
  // rows + r * stride (at rows + via[r] * stride where via is set: the
  // node's records read through the order); its sh at sh[r].
  const double* rows = nullptr;
  Index stride = 0;
  const double* sh = nullptr;
  const Index* via = nullptr;
  const double* row(Index r) const { return rows + (via ? via[r] : r) * stride; }
  bool operator()(Index i) const {
    const Index r = (*rank)[i];
    if (r >= n_present) return with_missing;
    return lower ? r < pos : r >= pos;
  }
};

double auto_ridge(const std::vector<double>& diag) {
  const Index k = static_cast<Index>(diag.size());
  // Same diagonal positions as the solver's own automatic penalty.
  const std::vector<Index> pos = ridge_sample_positions(k);
  double s = 0.0;
  for (const Index i : pos) s += diag[static_cast<std::size_t>(i)];
  return kRidgeScale * s / static_cast<double>(pos.size());
}

// The lists of one screening pass over a child's rows, an entry per row. The
// four streams of a feature renew their references one at a time, so they
// share one set rather than holding four, each as long as the node.
struct ClipScratch {
  std::vector<double> rad, sel;
  std::vector<Index> pick;
};

// Rows of one stream of children (one sweep direction, with or without the
// missing rows) whose fitted values could leave the clip range. From one
// threshold to the next a child gains a few rows and its coefficients move
// little, so fitted values at a reference solution th_ref bound those of the
// following candidates: with dc the change of intercept and dl that of the
// slopes, row i moves by at most |dc| + sh_i * |L' dl|. While |L' dl| <= R and
// |dc| <= R * sh_mean, a row whose margin to the clip range at th_ref exceeds
// R * (sh_mean + sh_i) cannot be clipped, so only the others are revisited.
// The reference is renewed when the coefficients move further; R is chosen so
// that the kept rows and the renewals cost about the same.
struct ClipTrack {
  bool valid = false;
  std::vector<double> th_ref, dl;
  double R = 0.0, Rc = 0.0;
  Index seen = 0;  // sweep position up to which the child's rows were screened
  Index life = 0;  // candidates served since the last renewal
  // Rows that join the child later are screened against the old reference
  // and pile up near it: their visits beyond the count kept at the renewal,
  // summed over the candidates served, buy one renewal at kRenewRatio visits
  // per row of the child.
  Index near0 = 0;
  double excess = 0.0;
  double target = 64.0;
  Index n_rows = 0;  // rows of the child screened since the last renewal, and at it
  ClipScratch* scratch = nullptr;  // shared with the feature's other streams
  // The near rows, copied column by column so that their fitted values take
  // one vectorised pass: column c of A (c >= 1) at cols[(c - 1) * col_stride + t].
  // The columns lie a line more than the capacity apart: at a power-of-two
  // distance they all fell in the same few sets of the first-level cache, and
  // copying a row in (a value to each column) missed it at every value.
  Index n_near = 0, cap = 0, col_stride = 0;
  std::vector<double> cols, y, yc;

  // Room for `more` near rows beyond n_near.
  void reserve(Index more, Index k) {
    if (n_near + more <= cap) return;
    Index nc = std::max<Index>(64, 2 * cap);
    while (nc < n_near + more) nc *= 2;
    const Index ns = nc + kVec;
    std::vector<double> grown(static_cast<std::size_t>((k - 1) * ns));
    for (Index c = 1; c < k; ++c)
      std::copy(cols.begin() + (c - 1) * col_stride, cols.begin() + (c - 1) * col_stride + n_near,
                grown.begin() + (c - 1) * ns);
    cols.swap(grown);
    cap = nc;
    col_stride = ns;
    y.resize(nc);
    yc.resize(nc);
  }
  // The rows at rows + r * stride for r in rs[0, count), with their targets
  // target(r). The targets are read in a pass of their own: their loads miss
  // the caches, and with no branch between them they overlap.
  template <class Target>
  void push_near(const Index* rs, Index count, const double* rows, Index stride, Index k, const Target& target,
                 const Index* via = nullptr) {
    reserve(count, k);
    double* __restrict yn = y.data() + n_near;
    for (Index t = 0; t < count; ++t) yn[t] = target(rs[t]);
    double* __restrict ycn = yc.data() + n_near;
    double* __restrict cn = cols.data() + n_near;
    for (Index t = 0; t < count; ++t) {
      const double* a = rows + (via ? via[rs[t]] : rs[t]) * stride;
      for (Index c = 1; c < k; ++c) cn[(c - 1) * col_stride + t] = a[c];
      ycn[t] = a[k];
    }
    n_near += count;
  }
};

// init + sum of a[i] * b[i] over [from, to), in four partial sums: one running
// sum is latency-bound, and the clip checks take many short products per
// candidate.
inline double dot4(const double* __restrict a, const double* __restrict b, Index from, Index to, double init) {
  double s0 = init, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  Index i = from;
  for (; i + 3 < to; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < to; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Fitted value of a row of A at centred coefficients th, less the node mean.
inline double row_fit(const double* a, const double* th, Index k) { return dot4(a, th, 1, k, th[0]); }

// |L' d|^2 for the lower triangular L (q x q, column-major) of the clip bound.
inline double lt_norm2(const Mat& L, const double* d, Index q) {
  double s2 = 0.0;
  for (Index c = 0; c < q; ++c) {
    const double s = dot4(L.col(c).data(), d, c, q, 0.0);
    s2 += s * s;
  }
  return s2;
}

// Margin of row i to the clip range at coefficients th, in units of the
// movement bound (see ClipTrack), less a rounding guard.
inline double clip_radius(const NodeData& nd, const double* ar, double shi, const double* th, double lo, double hi,
                          double gb) {
  const Index k = nd.kf;
  double fit = th[0], ab = std::fabs(th[0]);
  double f1 = 0.0, f2 = 0.0, f3 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  Index c = 1;
  for (; c + 3 < k; c += 4) {
    const double t0 = ar[c] * th[c], t1 = ar[c + 1] * th[c + 1];
    const double t2 = ar[c + 2] * th[c + 2], t3 = ar[c + 3] * th[c + 3];
    fit += t0;
    f1 += t1;
    f2 += t2;
    f3 += t3;
    ab += std::fabs(t0);
    a1 += std::fabs(t1);
    a2 += std::fabs(t2);
    a3 += std::fabs(t3);
  }
  for (; c < k; ++c) {
    const double t = ar[c] * th[c];
    fit += t;
    ab += std::fabs(t);
  }
  fit = (fit + f1) + (f2 + f3);
  ab = (ab + a1) + (a2 + a3);
  const double yhat = nd.ybar + fit;
  const double margin = std::min(hi - yhat, yhat - lo);
  const double g = 1e-9 * (ab + std::fabs(nd.ybar) + std::fabs(yhat)) + gb + 1e-300;
  return (margin - g) / ((nd.sh_mean + shi) * (1.0 + 1e-9));
}

// Change of the squared error of a clip track's near rows when their fitted
// values at coefficients th are clipped: V rows to a vector and four vectors
// at a time, each column read once; rows past n_near (up to the next
// multiple of kVec, inside the capacity) are computed and left out.
template <int V>
QELTA_INLINE inline double near_rows_delta_impl(const ClipTrack& tr, const double* th, Index k, double ybar,
                                                 double lo, double hi) {
  typedef LanesOf<V> Lanes;
  const Index nn = tr.n_near;
  const Lanes zero = Lanes{} * 0.0;
  Lanes acc = zero;
  auto settle = [&](const Lanes& f, Index t) {
    const Lanes yhat = ybar + f;
    Lanes cl = yhat < lo ? zero + lo : yhat;
    cl = cl > hi ? zero + hi : cl;
    const Lanes e_old = ld<V>(tr.yc.data() + t) - f;
    const Lanes e_new = ld<V>(tr.y.data() + t) - cl;
    Lanes d = e_new * e_new - e_old * e_old;
    d = cl != yhat ? d : zero;
    if (t + V > nn)
      for (int l = 0; l < V; ++l)
        if (t + l >= nn) d[l] = 0.0;
    acc += d;
  };
  const double* cols = tr.cols.data();
  const Index cap = tr.col_stride;
  Index t = 0;
  for (; t + 4 * V <= nn; t += 4 * V) {
    Lanes f0 = zero + th[0], f1 = f0, f2 = f0, f3 = f0;
    for (Index c = 1; c < k; ++c) {
      const double* col = cols + (c - 1) * cap + t;
      const double tc = th[c];
      f0 += ld<V>(col) * tc;
      f1 += ld<V>(col + V) * tc;
      f2 += ld<V>(col + 2 * V) * tc;
      f3 += ld<V>(col + 3 * V) * tc;
    }
    settle(f0, t);
    settle(f1, t + V);
    settle(f2, t + 2 * V);
    settle(f3, t + 3 * V);
  }
  for (; t < nn; t += V) {
    Lanes f0 = zero + th[0];
    for (Index c = 1; c < k; ++c) f0 += ld<V>(cols + (c - 1) * cap + t) * th[c];
    settle(f0, t);
  }
  double delta = 0.0;
  for (int l = 0; l < V; ++l) delta += acc[l];
  return delta;
}
QELTA_WIDTHS(double, near_rows_delta,
             (const ClipTrack& tr, const double* th, Index k, double ybar, double lo, double hi),
             (tr, th, k, ybar, lo, hi))

// Change of the squared error of the child in_child at coefficients th when
// its fitted values are clipped.
QELTA_HOT double tracked_clip_delta(const NodeData& nd, const double* th, const ChildSet& cs, const SplitOptions& opt,
                          ClipTrack& tr) {
  const Index k = nd.kf, q = nd.qf;
  const double lo = opt.clip_lo, hi = opt.clip_hi;
  const double gb = 1e-9 * ((std::isfinite(lo) ? std::fabs(lo) : 0.0) + (std::isfinite(hi) ? std::fabs(hi) : 0.0));
  const auto& ord = *cs.order;
  bool renew = !tr.valid;
  if (!renew) {
    tr.dl.resize(q);
    for (Index j = 0; j < q; ++j) tr.dl[j] = th[j + 1] - tr.th_ref[j + 1];
    const double sd = std::sqrt(lt_norm2(nd.Lm, tr.dl.data(), q)) * (1.0 + 1e-9);
    const double dc = std::fabs(th[0] - tr.th_ref[0]) * (1.0 + 1e-9);
    renew = !(sd <= tr.R && dc <= tr.Rc) || tr.excess > kRenewRatio * static_cast<double>(tr.n_rows);
  }
  auto row = [&](Index r) { return cs.row(r); };
  // Rows read through the order lie at random in the records: each is asked
  // for a few rows ahead of its use, so the reads overlap instead of each
  // waiting (rows read in place stream through memory on their own).
  constexpr Index kAhead = 8;
  auto ask = [&](Index r) {
    const double* p = cs.rows + cs.via[r] * cs.stride;
    for (Index b = 0; b < k; b += 8) __builtin_prefetch(p + b);
  };
  ClipScratch& sc = *tr.scratch;
  // Rows listed in sc.pick join the near rows.
  auto take = [&](Index count) {
    tr.push_near(sc.pick.data(), count, cs.rows, cs.stride, k, [&](Index r) { return nd.y[ord[r]]; }, cs.via);
  };
  if (renew) {
    if (tr.valid) {
      const double nrows = static_cast<double>(tr.n_rows);
      tr.target = std::sqrt(tr.target * nrows / static_cast<double>(std::max<Index>(tr.life, 1)));
      tr.target = std::min(std::max(tr.target, 16.0), 1e12);
    }
    tr.valid = true;
    tr.th_ref.assign(th, th + k);
    // The child's rows in sweep order: its present range, then the missing rows.
    const Index from = cs.lower ? 0 : cs.pos;
    const Index to = cs.lower ? cs.pos : cs.n_present;
    const Index n_miss = cs.with_missing ? nd.n - cs.n_present : 0;
    const Index m = (to - from) + n_miss;
    auto at = [&](Index t) { return t < to - from ? from + t : cs.n_present + (t - (to - from)); };
    sc.rad.resize(m);
    Index nonpos = 0;
    for (Index t = 0; t < m; ++t) {
      const Index r = at(t);
      if (cs.via && t + kAhead < m) ask(at(t + kAhead));
      sc.rad[t] = clip_radius(nd, row(r), cs.sh[r], th, lo, hi, gb);
      if (!(sc.rad[t] > 0)) ++nonpos;
    }
    tr.n_rows = m;
    tr.n_near = 0;
    tr.R = 0.0;
    if (m > 0) {
      const Index want = std::min<Index>(m, nonpos + static_cast<Index>(tr.target));
      sc.sel.assign(sc.rad.begin(), sc.rad.end());
      std::nth_element(sc.sel.begin(), sc.sel.begin() + (want - 1), sc.sel.end());
      const double r = sc.sel[want - 1];
      tr.R = r > 0 && std::isfinite(r) ? r : 0.0;
      sc.pick.resize(m);
      Index count = 0;
      for (Index t = 0; t < m; ++t) {
        sc.pick[count] = at(t);
        count += !(sc.rad[t] > tr.R);
      }
      take(count);
    }
    tr.Rc = tr.R * nd.sh_mean;
    tr.seen = cs.pos;
    tr.life = 0;
    tr.near0 = tr.n_near;
    tr.excess = 0.0;
  } else {
    // Rows that joined the child since the last screening.
    const Index a = cs.lower ? tr.seen : cs.pos, b = cs.lower ? cs.pos : tr.seen;
    sc.pick.resize(std::max<Index>(b - a, 0));
    Index count = 0;
    for (Index r = a; r < b; ++r) {
      if (cs.via && r + kAhead < b) ask(r + kAhead);
      sc.pick[count] = r;
      count += !(clip_radius(nd, row(r), cs.sh[r], tr.th_ref.data(), lo, hi, gb) > tr.R);
    }
    tr.n_rows += std::max<Index>(b - a, 0);
    take(count);
    tr.seen = cs.pos;
    ++tr.life;
    tr.excess += static_cast<double>(tr.n_near - tr.near0);
  }
  return near_rows_delta(tr, th, k, nd.ybar, lo, hi);
}

// SSE of a solved child system (theta = th, z'z = zz), with the clip range
// applied to the child's fitted values.
QELTA_HOT FastOut fit_tail(const NodeData& nd, double yy, double zz, double lam, Index nc, double fmax, double fmin,
                 double shmax, const double* th, FastOut out, const ChildSet& in_child, const SplitOptions& opt,
                 FastWork& w, ClipTrack* track = nullptr, const double* dd_n2 = nullptr, double sd_cap = kInf) {
  const Index k = nd.kf, q = nd.qf;
  // Two partial sums each: the running sums are latency-bound otherwise.
  double ut0 = th[0], ut1 = 0.0, bb0 = 0.0, bb1 = 0.0;
  const double* m = nd.m.data();
  Index t = 1;
  for (; t + 1 < k; t += 2) {
    ut0 -= m[t - 1] * th[t];
    ut1 -= m[t] * th[t + 1];
    bb0 += th[t] * th[t];
    bb1 += th[t + 1] * th[t + 1];
  }
  for (; t < k; ++t) {
    ut0 -= m[t - 1] * th[t];
    bb0 += th[t] * th[t];
  }
  const double ut = ut0 + ut1, bb = bb0 + bb1;
  double sse_v = yy - zz - lam * (2.0 * nd.ybar * ut + ut * ut + bb);
  if (sse_v < 0) sse_v = 0.0;
  if (!std::isfinite(sse_v)) {
    out.doubt = true;
    out.sse = sse_v;
    return out;
  }
  if (nd.clip_active) {
    // Fitted value of row i minus c0 is f_i + (x_i - m)'delta, and the second
    // term is at most sh_i * sd. Rows are visited one by one only where this
    // bound reaches outside the clip range.
    // dd_n2: |delta|^2 and |L' delta|^2 as batch_tail took them, where given.
    if (!dd_n2) {
      w.dl.resize(q);
      for (Index j = 0; j < q; ++j) w.dl[j] = th[j + 1] - nd.bref[j];
    }
    const double c0 = nd.ybar + th[0];
    const double lo = opt.clip_lo, hi = opt.clip_hi;
    // |L' delta| <= Lm_norm |delta| settles most children without the product.
    double dd = 0.0;
    if (dd_n2)
      dd = dd_n2[0];
    else
      for (Index j = 0; j < q; ++j) dd += w.dl[j] * w.dl[j];
    double sd = nd.Lm_norm * std::sqrt(dd) * (1.0 + 1e-9);
    auto inside = [&](double s) {
      const double spread0 = shmax * s;
      const double guard0 = 1e-9 * (std::fabs(c0) + std::fabs(fmax) + std::fabs(fmin) + spread0) + 1e-300;
      return c0 + fmax + spread0 + guard0 < hi && c0 + fmin - spread0 - guard0 > lo;
    };
    // sd_cap: a bound of |L' delta| the caller had at hand, often settling
    // the child where that one does not, without the product.
    if (inside(sd) || (sd_cap < sd && inside(sd_cap))) {
      out.sse = sse_v;
      return out;
    }
    sd = std::sqrt(dd_n2 ? dd_n2[1] : lt_norm2(nd.Lm, w.dl.data(), q)) * (1.0 + 1e-9);
    const double spread = shmax * sd;
    const double guard = 1e-9 * (std::fabs(c0) + std::fabs(fmax) + std::fabs(fmin) + spread) + 1e-300;
    const bool up_ok = c0 + fmax + spread + guard < hi;
    const bool dn_ok = c0 + fmin - spread - guard > lo;
    if (!up_ok || !dn_ok) {
      double delta = 0.0;
      // side: +1 counts rows above hi, -1 rows below lo, 0 both.
      auto visit = [&](Index i, int side) {
        const double fi = c0 + nd.f[i], si = nd.sh[i] * sd + guard;
        if (fi + si < hi && fi - si > lo) return;
        const double fit = row_fit(nd.A.row(i).data(), th, k);
        const double yhat = nd.ybar + fit;
        double cl = yhat;
        if (side <= 0 && cl < lo) cl = lo;
        if (side >= 0 && cl > hi) cl = hi;
        if (cl != yhat) {
          const double e_old = nd.yc[i] - fit;
          const double e_new = nd.y[i] - cl;
          delta += e_new * e_new - e_old * e_old;
        }
      };
      // Visit whichever is shorter: the rows of the node whose reference fit
      // lies near a bound (in order of that fit), or the child's own rows.
      Index visits = 0;
      if (!up_ok) {
        const double a = hi - c0 - spread - guard;
        visits += std::partition_point(nd.f_desc.begin(), nd.f_desc.end(), [&](double v) { return !(v < a); }) -
                  nd.f_desc.begin();
      }
      if (!dn_ok) {
        const double b = lo - c0 + spread + guard;
        visits += nd.f_desc.end() -
                  std::partition_point(nd.f_desc.begin(), nd.f_desc.end(), [&](double v) { return !(v <= b); });
      }
      // Many rows near a bound: screening against the stream's own recent
      // solution is cheaper than the node-wide reference fit.
      const double budget =
          track ? 1.0 * (track->valid ? std::max<double>(track->n_near, track->target) : track->target) + 16.0
                : kInf;
      if (static_cast<double>(std::min(visits, nc)) > budget) {
        delta = tracked_clip_delta(nd, th, in_child, opt, *track);
      } else if (visits > nc) {
        const auto& ord = *in_child.order;
        const Index from = in_child.lower ? 0 : in_child.pos;
        const Index to = in_child.lower ? in_child.pos : in_child.n_present;
        for (Index r = from; r < to; ++r) visit(ord[r], 0);
        if (in_child.with_missing)
          for (Index r = in_child.n_present; r < nd.n; ++r) visit(ord[r], 0);
      } else {
        if (!up_ok)
          for (Index t = 0; t < nd.n; ++t) {
            if (c0 + nd.f_desc[t] + spread + guard < hi) break;
            const Index i = nd.by_f[t];
            if (in_child(i)) visit(i, +1);
          }
        if (!dn_ok)
          for (Index t = nd.n - 1; t >= 0; --t) {
            if (c0 + nd.f_desc[t] - spread - guard > lo) break;
            const Index i = nd.by_f[t];
            if (in_child(i)) visit(i, -1);
          }
      }
      sse_v += delta;
    }
  }
  out.sse = sse_v;
  return out;
}

// Fit of the child whose statistics are a (+ b when given).
QELTA_HOT FastOut fast_fit(const NodeData& nd, const Acc& a, const Acc* b, const ChildSet& in_child,
                           const SplitOptions& opt, FastWork& w, ClipTrack* track) {
  const Index k = nd.kf, q = nd.qf, kk = k * k;
  const Index nc = a.n + (b ? b->n : 0);
  const double ncd = static_cast<double>(nc);
  w.H.resize(kk);
  w.hv.resize(k);
  double* H = w.H.data();
  for (Index r = 0; r < k; ++r) {
    for (Index c = r; c < k; ++c) H[r * k + c] = a.gram(r, c) + (b ? b->gram(r, c) : 0.0);
    w.hv[r] = a.g(r) + (b ? b->g(r) : 0.0);
  }
  const double yy = a.yy() + (b ? b->yy() : 0.0);
  const double fmax = b ? std::max(a.fmax, b->fmax) : a.fmax;
  const double fmin = b ? std::min(a.fmin, b->fmin) : a.fmin;
  const double shmax = b ? std::max(a.shmax, b->shmax) : a.shmax;
  FastOut out;
  const double g0 = w.hv[0];
  const double sst = yy - g0 * g0 / ncd;
  out.sst = sst > 0 ? sst : 1e-09;
  out.doubt = false;
  if (nc <= 1 || q == 0) {
    out.sse = nc <= 1 ? 0.0 : std::max(0.0, sst);
    return out;
  }
  // Gram diagonal of the uncentred design [1, x]: the solver's ridge scale.
  w.diagU.resize(k);
  w.diagU[0] = ncd;
  for (Index j = 1; j < k; ++j) {
    const double mj = nd.m[j - 1];
    w.diagU[j] = H[j * k + j] + 2.0 * mj * H[j] + ncd * mj * mj;
  }
  const double lam = auto_ridge(w.diagU);
  // The solver's penalty lam * (b0^2 + |b|^2) on the uncentred coefficients,
  // written in the centred ones theta = (a, b), b0 = a + ybar - m'b.
  H[0] += lam;
  for (Index c = 1; c < k; ++c) H[c] -= lam * nd.m[c - 1];
  for (Index r = 1; r < k; ++r) {
    const double lmr = lam * nd.m[r - 1];
    double* Hr = H + r * k;
    const double* mm = nd.m.data() - 1;
    for (Index c = r; c < k; ++c) Hr[c] += lmr * mm[c];
    Hr[r] += lam;
  }
  w.hv[0] -= lam * nd.ybar;
  for (Index j = 1; j < k; ++j) w.hv[j] += lam * nd.ybar * nd.m[j - 1];
  // Upper Cholesky factor in place (H = U'U), with U'z = hv carried along.
  double zz = 0.0;
  for (Index j = 0; j < k; ++j) {
    double* Hj = H + j * k;
    const double d = Hj[j];
    if (!(d > kPivotRatio * w.diagU[j])) {
      out.doubt = true;
      if (!(d > 0)) {
        out.sse = kNaN;
        return out;
      }
    }
    const double ujj = std::sqrt(d);
    const double inv = 1.0 / ujj;
    Hj[j] = ujj;
    for (Index c = j + 1; c < k; ++c) Hj[c] *= inv;
    const double zj = w.hv[j] * inv;
    w.hv[j] = zj;
    zz += zj * zj;
    double* hv = w.hv.data();
    for (Index r = j + 1; r < k; ++r) {
      const double ur = Hj[r];
      double* __restrict Hr = H + r * k;
      const double* __restrict Hjr = Hj;
#pragma GCC ivdep
      for (Index c = r; c < k; ++c) Hr[c] -= ur * Hjr[c];
      hv[r] -= ur * zj;
    }
  }
  w.th.resize(k);
  double* th = w.th.data();
  for (Index j = k - 1; j >= 0; --j) {
    const double* Hj = H + j * k;
    // Four partial sums: the dot product is latency-bound otherwise.
    double s0 = w.hv[j], s1 = 0.0, s2 = 0.0, s3 = 0.0;
    Index c = j + 1;
    for (; c + 3 < k; c += 4) {
      s0 -= Hj[c] * th[c];
      s1 -= Hj[c + 1] * th[c + 1];
      s2 -= Hj[c + 2] * th[c + 2];
      s3 -= Hj[c + 3] * th[c + 3];
    }
    for (; c < k; ++c) s0 -= Hj[c] * th[c];
    th[j] = ((s0 + s1) + (s2 + s3)) / Hj[j];
  }
  return fit_tail(nd, yy, zz, lam, nc, fmax, fmin, shmax, w.th.data(), out, in_child, opt, w, track);
}



// Fit of the child whose statistics are a (+ b when given), for features
// far from zero next to the solver's ridge: the penalty lam * (b0^2 + |b|^2)
// of the uncentred intercept b0 is not written into the centred system
// (where lam m m' would swamp it) but eliminated in closed form. With the
// child's own centred Gram C, cross products c, means xbar (raw) and e (raw
// target), and B = C + lam I, the intercept's elimination leaves the rank-one
// term mu xbar xbar' (mu = n lam / (n + lam)) on B, which Sherman-Morrison
// takes apart: with bc = B^-1 c, ux = B^-1 xbar, s1 = xbar'bc,
// t1 = mu xbar'ux and r = (e - s1) / (1 + t1) = e - xbar'b,
//   b   = bc + mu r ux,
//   SSE = (yy_c - c'bc) + mu r^2 (t1 + lam / (n + lam)) - lam |b|^2,
// every term of which is of the size of the errors themselves.
QELTA_HOT FastOut reduced_fit(const NodeData& nd, const Acc& a, const Acc* b, const ChildSet& in_child,
                              const SplitOptions& opt, FastWork& w, ClipTrack* track) {
  const Index k = nd.kf, q = nd.qf;
  const Index nc = a.n + (b ? b->n : 0);
  const double ncd = static_cast<double>(nc);
  auto gram = [&](Index r, Index c) { return a.gram(r, c) + (b ? b->gram(r, c) : 0.0); };
  auto gy = [&](Index r) { return a.g(r) + (b ? b->g(r) : 0.0); };
  const double yy = a.yy() + (b ? b->yy() : 0.0);
  const double fmax = b ? std::max(a.fmax, b->fmax) : a.fmax;
  const double fmin = b ? std::min(a.fmin, b->fmin) : a.fmin;
  const double shmax = b ? std::max(a.shmax, b->shmax) : a.shmax;
  FastOut out;
  const double g0 = gy(0);
  const double sst = yy - g0 * g0 / ncd;
  out.sst = sst > 0 ? sst : 1e-09;
  out.doubt = false;
  if (nc <= 1 || q == 0) {
    out.sse = nc <= 1 ? 0.0 : std::max(0.0, sst);
    return out;
  }
  w.diagU.resize(k);
  w.diagU[0] = ncd;
  for (Index j = 1; j < k; ++j) {
    const double mj = nd.m[j - 1];
    w.diagU[j] = gram(j, j) + 2.0 * mj * gram(0, j) + ncd * mj * mj;
  }
  const double lam = auto_ridge(w.diagU);
  // The child's own centring: d its mean of the node-centred columns.
  Vec d(q), c(q), xbar(q);
  const double t = g0, ybc = t / ncd;
  for (Index j = 0; j < q; ++j) {
    d[j] = gram(0, j + 1) / ncd;
    c[j] = gy(j + 1) - d[j] * t;
    xbar[j] = nd.m[j] + d[j];
  }
  const double yyc = yy - t * ybc;
  Mat L(q, q);
  for (Index r = 0; r < q; ++r)
    for (Index cc = r; cc < q; ++cc) L(cc, r) = gram(r + 1, cc + 1) - gram(0, r + 1) * d[cc];
  for (Index j = 0; j < q; ++j) L(j, j) += lam;
  // Lower Cholesky factor of B in place. B's pivots are at most those of the
  // solver's own system (which adds the rank-one term): one it would find
  // too small to trust is caught here too.
  for (Index j = 0; j < q; ++j) {
    double dj = L(j, j);
    for (Index r = 0; r < j; ++r) dj -= L(j, r) * L(j, r);
    if (!(dj > kPivotRatio * w.diagU[j + 1])) {
      out.doubt = true;
      if (!(dj > 0)) {
        out.sse = kNaN;
        return out;
      }
    }
    const double ljj = std::sqrt(dj);
    L(j, j) = ljj;
    for (Index i = j + 1; i < q; ++i) {
      double v = L(i, j);
      for (Index r = 0; r < j; ++r) v -= L(i, r) * L(j, r);
      L(i, j) = v / ljj;
    }
  }
  auto forward = [&](Vec& v) {
    for (Index i = 0; i < q; ++i) {
      double x = v[i];
      for (Index r = 0; r < i; ++r) x -= L(i, r) * v[r];
      v[i] = x / L(i, i);
    }
  };
  auto backward = [&](Vec& v) {
    for (Index i = q - 1; i >= 0; --i) {
      double x = v[i];
      for (Index r = i + 1; r < q; ++r) x -= L(r, i) * v[r];
      v[i] = x / L(i, i);
    }
  };
  Vec zc = c, ux = xbar;
  forward(zc);
  forward(ux);
  const double czc = zc.squaredNorm(), t1x = ux.squaredNorm();
  Vec bc = zc;
  backward(bc);
  backward(ux);
  const double mu = ncd * lam / (ncd + lam);
  const double e = nd.ybar + ybc;
  const double s1 = xbar.dot(bc);
  const double t1 = mu * t1x;
  const double r = (e - s1) / (1.0 + t1);
  Vec bv = bc + (mu * r) * ux;
  double sse_v = (yyc - czc) + mu * r * r * (t1 + lam / (ncd + lam)) - lam * bv.squaredNorm();
  if (!std::isfinite(sse_v)) {
    out.doubt = true;
    out.sse = sse_v;
    return out;
  }
  // Centred coefficients for the clip checks: fitted value = ybar + th0 + (x - m)'b.
  w.th.resize(k);
  w.th[0] = ybc - lam * r / (ncd + lam) - d.dot(bv);
  for (Index j = 0; j < q; ++j) w.th[j + 1] = bv[j];
  // The error is final: fit_tail only adds what clipping changes.
  return fit_tail(nd, sse_v, 0.0, 0.0, nc, fmax, fmin, shmax, w.th.data(), out, in_child, opt, w, track);
}

// The solver's penalty lam * (b0^2 + |b|^2) on the uncentred coefficients,
// written in the centred ones theta = (a, b), b0 = a + ybar - m'b, as the
// packed augmented matrix whose lam-multiple is added to a child's system.
std::vector<double> centred_penalty(const NodeData& nd, const Packed& pk) {
  const Index k = pk.k;
  std::vector<double> P(static_cast<std::size_t>(pk.size), 0.0);
  P[pk.at(0, 0)] = 1.0;
  for (Index c = 1; c < k; ++c) P[pk.at(0, c)] = -nd.m[c - 1];
  for (Index r = 1; r < k; ++r)
    for (Index c = r; c < k; ++c) P[pk.at(r, c)] = nd.m[r - 1] * nd.m[c - 1] + (c == r ? 1.0 : 0.0);
  P[pk.at(0, k)] = -nd.ybar;
  for (Index r = 1; r < k; ++r) P[pk.at(r, k)] = nd.ybar * nd.m[r - 1];
  return P;
}

// V lanes' values of V entries (r[l] holds lane l's) turned into V entries'
// values of the lanes (r[j] holds entry j's), in registers.
#if defined(__clang__)
#define QELTA_SHUF(M, a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define QELTA_SHUF(M, a, b, ...) __builtin_shuffle(a, b, M{__VA_ARGS__})
#endif
template <int V>
struct MaskOf {
  typedef long long type __attribute__((vector_size(V * sizeof(long long))));
};
template <int V>
QELTA_INLINE inline void transpose(LanesOf<V>* r) {
  typedef typename MaskOf<V>::type Mask;
  typedef LanesOf<V> Lanes;
  if constexpr (V == 8) {
    Lanes t[8], u[8];
    for (int p = 0; p < 8; p += 2) {
      t[p] = QELTA_SHUF(Mask, r[p], r[p + 1], 0, 8, 2, 10, 4, 12, 6, 14);
      t[p + 1] = QELTA_SHUF(Mask, r[p], r[p + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    for (int p = 0; p < 8; p += 4) {
      u[p] = QELTA_SHUF(Mask, t[p], t[p + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[p + 1] = QELTA_SHUF(Mask, t[p + 1], t[p + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[p + 2] = QELTA_SHUF(Mask, t[p], t[p + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[p + 3] = QELTA_SHUF(Mask, t[p + 1], t[p + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int j = 0; j < 4; ++j) {
      r[j] = QELTA_SHUF(Mask, u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      r[j + 4] = QELTA_SHUF(Mask, u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  } else if constexpr (V == 4) {
    const Lanes t0 = QELTA_SHUF(Mask, r[0], r[1], 0, 4, 2, 6), t1 = QELTA_SHUF(Mask, r[0], r[1], 1, 5, 3, 7);
    const Lanes t2 = QELTA_SHUF(Mask, r[2], r[3], 0, 4, 2, 6), t3 = QELTA_SHUF(Mask, r[2], r[3], 1, 5, 3, 7);
    r[0] = QELTA_SHUF(Mask, t0, t2, 0, 1, 4, 5);
    r[1] = QELTA_SHUF(Mask, t1, t3, 0, 1, 4, 5);
    r[2] = QELTA_SHUF(Mask, t0, t2, 2, 3, 6, 7);
    r[3] = QELTA_SHUF(Mask, t1, t3, 2, 3, 6, 7);
  } else {
    static_assert(V == 2, "the transpose is written for two, four or eight values");
    const Lanes t0 = QELTA_SHUF(Mask, r[0], r[1], 0, 2), t1 = QELTA_SHUF(Mask, r[0], r[1], 1, 3);
    r[0] = t0;
    r[1] = t1;
  }
}
#undef QELTA_SHUF

// Square roots of V lanes in one instruction where the registers have one (the
// same correctly rounded values as std::sqrt). Written lane by lane, the
// library call's check for a negative argument kept the compiler from
// vectorising it, and a pivot's square roots then took longer than the rest
// of its step.
template <int V>
QELTA_INLINE inline LanesOf<V> lanes_sqrt(const LanesOf<V>& v) {
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
  if constexpr (V == 2) {
    return __builtin_ia32_sqrtpd(v);
  } else if constexpr (V == 4) {
    return __builtin_ia32_sqrtpd256(v);
  } else {
    static_assert(V == 8, "square roots are written for two, four or eight values");
    LanesOf<4> lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const double*>(&v) + 4, sizeof hi);
    lo = __builtin_ia32_sqrtpd256(lo);
    hi = __builtin_ia32_sqrtpd256(hi);
    LanesOf<V> r;
    std::memcpy(&r, &lo, sizeof lo);
    std::memcpy(reinterpret_cast<double*>(&r) + 4, &hi, sizeof hi);
    return r;
  }
#else
  double a[V];
  st(a, v);
  for (int l = 0; l < V; ++l) a[l] = std::sqrt(a[l]);
  return ld<V>(a);
#endif
}

// Storage starting on a cache line. The batch's arrays are read a vector at a
// time, a whole line per entry with eight lanes; from the allocator's usual
// 16-byte alignment (and a large block's, 16 bytes past a page) half of the
// factorisation's loads straddled two lines, costing about a quarter of its
// time once the systems outgrow the first-level cache.
template <class T>
struct LineAlloc {
  typedef T value_type;
  static constexpr std::align_val_t kLine{64};
  LineAlloc() = default;
  template <class U>
  LineAlloc(const LineAlloc<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kLine); }
  template <class U>
  bool operator==(const LineAlloc<U>&) const { return true; }
  template <class U>
  bool operator!=(const LineAlloc<U>&) const { return false; }
};
typedef std::vector<double, LineAlloc<double>> LineVec;

struct LaneBatch {
  int count = 0;
  int lanes = kLanes;  // lanes in use: kLanes, or kVec for wide systems
  const Packed* pk = nullptr;
  LineVec H, th, diagU, dl;  // entry-major, lane-minor
  // Each lane's sweep statistics as loaded (lane-major, a lane every `stride`
  // values: whole lines, so that the assembly's vector loads never straddle
  // two), with the missing rows' statistics to add where with_missing is 1,
  // and the penalty matrix.
  LineVec stage;
  Index stride = 0;
  double with_missing[kLanes];
  const double* miss = nullptr;
  const double* penalty = nullptr;
  const double* m = nullptr;  // the node's column means
  double yy[kLanes], nn[kLanes], fmax[kLanes], fmin[kLanes], shmax[kLanes];
  double lam[kLanes], zz[kLanes], sst[kLanes];
  // |dl|^2 and |L' dl|^2 of each lane's clip bound, where batch_tail has
  // taken the latter (has_n2): lane l's pair at dd_n2[2 l].
  double dd_n2[2 * kLanes];
  bool has_n2[kLanes];
  bool doubt[kLanes], failed[kLanes];
  Index nrows[kLanes];
  Index cand[kLanes];
  bool left[kLanes];
  ChildSet cs[kLanes];

  void reset(const Packed& p, const std::vector<double>& P, const double* means) {
    pk = &p;
    penalty = P.data();
    m = means;
    count = 0;
    // Two halves while a batch's systems fit about half the first-level cache.
    lanes = p.size * kLanes * static_cast<Index>(sizeof(double)) <= (Index(32) << 10) ? kLanes : kVec;
    stride = (p.size + kVec - 1) / kVec * kVec;
    // An odd number of lines per lane: at an even number (256 values at twenty
    // features) the lanes that assemble() reads side by side fell in a few
    // sets of the first-level cache.
    if (stride / kVec % 2 == 0) stride += kVec;
    stage.assign(stride * kLanes, 0.0);
    H.assign(p.size * kLanes, 0.0);
    th.assign(p.k * kLanes, 0.0);
    diagU.assign(p.k * kLanes, 0.0);
  }
  // Lane l takes the child whose statistics are a (+ b): they are staged for
  // assemble().
  QELTA_HOT void load(int l, const Acc& a, const Acc* b) {
    const Index T = pk->size;
    nrows[l] = a.n + (b ? b->n : 0);
    const double n = static_cast<double>(nrows[l]);
    nn[l] = n;
    std::copy(a.G.begin(), a.G.begin() + T, stage.begin() + l * stride);
    with_missing[l] = b ? 1.0 : 0.0;
    if (b) miss = b->G.data();
    yy[l] = a.yy() + (b ? b->yy() : 0.0);
    const double g0 = a.g(0) + (b ? b->g(0) : 0.0);
    sst[l] = yy[l] - g0 * g0 / n;
    fmax[l] = b ? std::max(a.fmax, b->fmax) : a.fmax;
    fmin[l] = b ? std::min(a.fmin, b->fmin) : a.fmin;
    shmax[l] = b ? std::max(a.shmax, b->shmax) : a.shmax;
  }
  // Unused lanes repeat lane 0 so that every lane holds a solvable system.
  void pad() {
    const Index T = pk->size;
    for (int l = count; l < lanes; ++l) {
      std::copy(stage.begin(), stage.begin() + T, stage.begin() + l * stride);
      with_missing[l] = with_missing[0];
      nn[l] = nn[0];
      yy[l] = yy[0];
      sst[l] = sst[0];
      fmax[l] = fmax[0];
      fmin[l] = fmin[0];
      shmax[l] = shmax[0];
    }
  }
  // The lanes' systems, interleaved entry by entry: sweep statistics, plus the
  // missing rows' where taken, and each child's automatic ridge, from the
  // Gram diagonal of the uncentred design [1, x] (the factorisation adds it
  // as it reads each entry for the first time). V entries of V lanes (V the
  // register width) go through registers at a time and are written as whole lines: one
  // scattered store per entry and lane stalls once the systems outgrow the
  // first-level cache (about thirty features).
  void assemble();
};

template <int V>
QELTA_INLINE inline void assemble_lanes_impl(LaneBatch& B) {
  typedef LanesOf<V> Lanes;
  const int W = B.lanes;
  const Index k = B.pk->k, T = B.pk->size, ST = B.stride;
  const Index* rs = B.pk->rs.data();
  const double* S = B.stage.data();
  const double* M = B.miss ? B.miss : B.penalty;  // any finite values where no lane takes them
  double* h = B.H.data();
  Index t = 0;
  for (; t + V <= T; t += V) {
    for (int g = 0; g < W; g += V) {
      const Lanes wm = ld<V>(B.with_missing + g);
      Lanes r[V];
      for (int l = 0; l < V; ++l) r[l] = ld<V>(S + (g + l) * ST + t);
      transpose<V>(r);
      for (int j = 0; j < V; ++j) st(h + (t + j) * W + g, r[j] + wm * M[t + j]);
    }
  }
  for (; t < T; ++t)
    for (int l = 0; l < W; ++l) h[t * W + l] = S[l * ST + t] + B.with_missing[l] * M[t];
  const Index d0 = rs[0] * W;  // row 0: the column sums
  for (int g = 0; g < W; g += V) {
    const Lanes n = ld<V>(B.nn + g);
    Lanes dsum = n;
    st(B.diagU.data() + g, n);
    for (Index j = 1; j < k; ++j) {
      const double mj = B.m[j - 1];
      const Lanes gjj = ld<V>(h + (rs[j] + j) * W + g), g0j = ld<V>(h + d0 + j * W + g);
      const Lanes d = gjj + 2.0 * mj * g0j + n * mj * mj;
      st(B.diagU.data() + j * W + g, d);
      dsum += d;
    }
    st(B.lam + g, kRidgeScale * dsum / static_cast<double>(k));
  }
}
QELTA_WIDTHS(void, assemble_lanes, (LaneBatch & B), (B))
void LaneBatch::assemble() { assemble_lanes(*this); }

// The last R columns of row j from column c, each entry's products of the rows
// above in two partial sums (even and odd rows: one running sum is bound by
// its latency), all R columns in one pass over those rows; divided by the
// row's pivot inv on the way out where it is known by then.
template <int V, int NH, int R>
QELTA_INLINE inline void row_tail(double* __restrict H, const Index* rs, int W, Index j, Index c, const double* pc,
                                  const LanesOf<V>* lm, const LanesOf<V>* inv = nullptr) {
  typedef LanesOf<V> Lanes;
  double* e = H + (rs[j] + c) * W;
  Lanes a0[R][NH], a1[R][NH];
  for (int q = 0; q < R; ++q)
    for (int h = 0; h < NH; ++h) {
      a0[q][h] = ld<V>(e + q * W + h * V) + lm[h] * pc[q];
      a1[q][h] = Lanes{} * 0.0;
    }
  Index i = 0;
  for (; i + 1 < j; i += 2) {
    const double* Hi = H + rs[i] * W;
    const double* Hn = H + rs[i + 1] * W;
    for (int h = 0; h < NH; ++h) {
      const Lanes u = ld<V>(Hi + j * W + h * V), un = ld<V>(Hn + j * W + h * V);
      for (int q = 0; q < R; ++q) {
        a0[q][h] -= u * ld<V>(Hi + (c + q) * W + h * V);
        a1[q][h] -= un * ld<V>(Hn + (c + q) * W + h * V);
      }
    }
  }
  for (; i < j; ++i) {
    const double* Hi = H + rs[i] * W;
    for (int h = 0; h < NH; ++h) {
      const Lanes u = ld<V>(Hi + j * W + h * V);
      for (int q = 0; q < R; ++q) a0[q][h] -= u * ld<V>(Hi + (c + q) * W + h * V);
    }
  }
  for (int q = 0; q < R; ++q)
    for (int h = 0; h < NH; ++h) {
      const Lanes a = a0[q][h] + a1[q][h];
      st(e + q * W + h * V, inv ? a * inv[h] : a);
    }
}

// Cholesky factorisation U'U of every lane's system, row by row: each entry of
// row j is finished in registers (four columns at a time) from the rows above
// it, and the target column carried along gives z = U'^-1 A'yc. Then the
// coefficients theta by back substitution.
// The lanes go through in NP parts of NH vectors each, the number of vectors
// whose sums fit the registers. The parts take each row in turn: the next row
// waits for a row's pivot (a square root and a division), and meanwhile the
// other parts' sums keep the arithmetic units busy. The back substitution, a
// chain of divisions, takes every lane at once for the same reason.
template <int V, int NH, int NP>
QELTA_INLINE inline void batch_solve_parts(LaneBatch& B) {
  typedef LanesOf<V> Lanes;
  constexpr int NV = NH * NP, W = NV * V;
  const Index k = B.pk->k, K = B.pk->K;
  const Index* rs = B.pk->rs.data();
  const Lanes zero = Lanes{} * 0.0, one = zero + 1.0;
  // Each entry's first read adds the lane's ridge lam times the penalty entry.
  const double* P = B.penalty;
  Lanes lam[NV], zz[NV], doubt[NV], failed[NV];  // vector v holds lanes v V on; doubt, failed: 1 where set
  for (int v = 0; v < NV; ++v) {
    lam[v] = ld<V>(B.lam + v * V);
    zz[v] = doubt[v] = failed[v] = zero;
  }
  for (Index j = 0; j < k; ++j) {
    for (int part = 0; part < NP; ++part) {
      double* H = B.H.data() + part * NH * V;  // column c of row j at Hj + c * W, half h V * h further
      const double* dU = B.diagU.data() + part * NH * V;
      const Lanes* lm = lam + part * NH;
      double* Hj = H + rs[j] * W;
      // The pivot, its flags and 1 / U_jj for the row's other entries.
      Lanes inv[NH];
      auto pivot = [&](const Lanes* piv) {
        for (int h = 0; h < NH; ++h) {
          const int v = part * NH + h;
          Lanes d = piv[h];
          const Lanes lim = ld<V>(dU + j * W + h * V) * kPivotRatio;
          doubt[v] = d > lim ? doubt[v] : one;
          failed[v] = d > zero ? failed[v] : one;
          d = d > zero ? d : one;
          const Lanes uj = lanes_sqrt<V>(d);
          inv[h] = one / uj;
          st(Hj + j * W + h * V, uj);
        }
      };
      Index c = j;
      // Most rows: the first block of four holds the diagonal, and the pivot
      // is taken from it at once, so that its square root and division run
      // while the row's other blocks are summed, and each entry is divided
      // by it on its way out instead of in a pass of its own over the row.
      const bool early = c + 3 < K;
      for (; c + 3 < K; c += 4) {
        double* e = Hj + c * W;
        const double* pc = P + rs[j] + c;
        Lanes a0[NH], a1[NH], a2[NH], a3[NH];
        for (int h = 0; h < NH; ++h) {
          a0[h] = ld<V>(e + h * V) + lm[h] * pc[0];
          a1[h] = ld<V>(e + W + h * V) + lm[h] * pc[1];
          a2[h] = ld<V>(e + 2 * W + h * V) + lm[h] * pc[2];
          a3[h] = ld<V>(e + 3 * W + h * V) + lm[h] * pc[3];
        }
        for (Index i = 0; i < j; ++i) {
          const double* Hi = H + rs[i] * W;
          const double* uic = Hi + c * W;
          for (int h = 0; h < NH; ++h) {
            const Lanes u = ld<V>(Hi + j * W + h * V);
            a0[h] -= u * ld<V>(uic + h * V);
            a1[h] -= u * ld<V>(uic + W + h * V);
            a2[h] -= u * ld<V>(uic + 2 * W + h * V);
            a3[h] -= u * ld<V>(uic + 3 * W + h * V);
          }
        }
        if (c == j) {
          pivot(a0);
        } else {
          for (int h = 0; h < NH; ++h) st(e + h * V, a0[h] * inv[h]);
        }
        for (int h = 0; h < NH; ++h) {
          st(e + W + h * V, a1[h] * inv[h]);
          st(e + 2 * W + h * V, a2[h] * inv[h]);
          st(e + 3 * W + h * V, a3[h] * inv[h]);
        }
      }
      const double* pc = P + rs[j] + c;
      const Lanes* scale = early ? inv : nullptr;
      switch (K - c) {
        case 1: row_tail<V, NH, 1>(H, rs, W, j, c, pc, lm, scale); break;
        case 2: row_tail<V, NH, 2>(H, rs, W, j, c, pc, lm, scale); break;
        case 3: row_tail<V, NH, 3>(H, rs, W, j, c, pc, lm, scale); break;
        default: break;
      }
      if (!early) {
        Lanes piv[NH];
        for (int h = 0; h < NH; ++h) piv[h] = ld<V>(Hj + j * W + h * V);
        pivot(piv);
        for (Index cc = j + 1; cc < K; ++cc)
          for (int h = 0; h < NH; ++h) st(Hj + cc * W + h * V, ld<V>(Hj + cc * W + h * V) * inv[h]);
      }
      for (int h = 0; h < NH; ++h) {
        const Lanes z = ld<V>(Hj + k * W + h * V);
        zz[part * NH + h] += z * z;
      }
    }
  }
  const double* H = B.H.data();
  double* th = B.th.data();
  for (Index j = k - 1; j >= 0; --j) {
    const double* Hj = H + rs[j] * W;
    Lanes s0[NV], s1[NV];
    for (int v = 0; v < NV; ++v) {
      s0[v] = ld<V>(Hj + k * W + v * V);
      s1[v] = zero;
    }
    Index c = j + 1;
    for (; c + 1 < k; c += 2)
      for (int v = 0; v < NV; ++v) {
        s0[v] -= ld<V>(Hj + c * W + v * V) * ld<V>(th + c * W + v * V);
        s1[v] -= ld<V>(Hj + (c + 1) * W + v * V) * ld<V>(th + (c + 1) * W + v * V);
      }
    for (; c < k; ++c)
      for (int v = 0; v < NV; ++v) s0[v] -= ld<V>(Hj + c * W + v * V) * ld<V>(th + c * W + v * V);
    for (int v = 0; v < NV; ++v) st(th + j * W + v * V, (s0[v] + s1[v]) / ld<V>(Hj + j * W + v * V));
  }
  for (int v = 0; v < NV; ++v)
    for (int l = 0; l < V; ++l) {
      B.zz[v * V + l] = zz[v][l];
      B.doubt[v * V + l] = doubt[v][l] != 0.0;
      B.failed[v * V + l] = failed[v][l] != 0.0;
    }
}
// Sixteen lanes go through as two vectors at a time (two independent halves
// keep the arithmetic units busy through each step's latency). Eight lanes
// (wide systems) go through as one vector of eight or two narrower ones.
// Either way a part's four columns of sums stay within the registers.
template <int V>
QELTA_INLINE inline void batch_solve_impl(LaneBatch& B) {
  constexpr int NH8 = V == 8 ? 1 : 2;
  if (B.lanes == kLanes)
    batch_solve_parts<V, 2, kLanes / (2 * V)>(B);
  else
    batch_solve_parts<V, NH8, kVec / (NH8 * V)>(B);
}
QELTA_WIDTHS(void, batch_solve, (LaneBatch & B), (B))

// The part of fit_tail that reads no rows, for every lane at once: each
// child's squared error before clipping, and whether the clip bound alone
// shows that no fitted value leaves the clip range (then that error stands).
// Lanes left unsettled go through fit_tail one by one.
template <int V>
QELTA_INLINE inline void batch_tail_impl(const NodeData& nd, LaneBatch& B, const SplitOptions& opt, double* sse,
                                      bool* settled) {
  const int W = B.lanes;
  const Index k = nd.kf, q = nd.qf;
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0, one = zero + 1.0;
  auto vabs = [&](const Lanes& v) { return v < zero ? -v : v; };
  auto vsqrt = [](const Lanes& v) { return lanes_sqrt<V>(v); };
  if (nd.clip_active) B.dl.resize(static_cast<std::size_t>(q * W));
  for (int l = 0; l < W; ++l) B.has_n2[l] = false;
  // Lane l of half g at offset g + l of each entry.
  for (int g = 0; g < W; g += V) {
    const double* th = B.th.data() + g;
    Lanes ut = ld<V>(th), bb = zero;
    for (Index t = 1; t < k; ++t) {
      const Lanes v = ld<V>(th + t * W);
      ut -= nd.m[t - 1] * v;
      bb += v * v;
    }
    Lanes e = ld<V>(B.yy + g) - ld<V>(B.zz + g) - ld<V>(B.lam + g) * (2.0 * nd.ybar * ut + ut * ut + bb);
    e = e < zero ? zero : e;
    st(sse + g, e);
    // 1 where the error is finite and, with clipping, the bound settles it.
    Lanes ok = e - e == zero ? one : zero;
    if (nd.clip_active) {
      const double lo = opt.clip_lo, hi = opt.clip_hi;
      double* dl = B.dl.data() + g;
      Lanes dd = zero;
      for (Index j = 0; j < q; ++j) {
        const Lanes d = ld<V>(th + (j + 1) * W) - nd.bref[j];
        st(dl + j * W, d);
        dd += d * d;
      }
      const Lanes c0 = nd.ybar + ld<V>(th);
      const Lanes fmax = ld<V>(B.fmax + g), fmin = ld<V>(B.fmin + g), shmax = ld<V>(B.shmax + g);
      auto inside = [&](const Lanes& sd) {
        const Lanes spread = shmax * sd;
        const Lanes guard = 1e-9 * (vabs(c0) + vabs(fmax) + vabs(fmin) + spread) + 1e-300;
        const Lanes up = c0 + fmax + spread + guard, dn = c0 + fmin - spread - guard;
        return up < hi ? (dn > lo ? one : zero) : zero;
      };
      // |L' delta| <= Lm_norm |delta| settles most children without the product.
      Lanes pass = inside(nd.Lm_norm * vsqrt(dd) * (1.0 + 1e-9));
      bool any = false;
      for (int l = 0; l < V; ++l) any |= ok[l] != 0.0 && pass[l] == 0.0;
      if (any) {
        Lanes n2 = zero;
        for (Index c = 0; c < q; ++c) {
          const double* Lc = nd.Lm.col(c).data();
          Lanes s0 = zero, s1 = zero;
          Index r = c;
          for (; r + 1 < q; r += 2) {
            s0 += Lc[r] * ld<V>(dl + r * W);
            s1 += Lc[r + 1] * ld<V>(dl + (r + 1) * W);
          }
          for (; r < q; ++r) s0 += Lc[r] * ld<V>(dl + r * W);
          const Lanes sc = s0 + s1;
          n2 += sc * sc;
        }
        // Kept for fit_tail: the lanes it takes over need the same bound.
        for (int l = 0; l < V; ++l) {
          B.dd_n2[2 * (g + l)] = dd[l];
          B.dd_n2[2 * (g + l) + 1] = n2[l];
          B.has_n2[g + l] = true;
        }
        const Lanes p1 = inside(vsqrt(n2) * (1.0 + 1e-9));
        pass = pass != zero ? pass : p1;
      }
      ok = pass != zero ? ok : zero;
    }
    for (int l = 0; l < V; ++l) settled[g + l] = ok[l] != 0.0;
  }
}
QELTA_WIDTHS(void, batch_tail,
             (const NodeData& nd, LaneBatch& B, const SplitOptions& opt, double* sse, bool* settled),
             (nd, B, opt, sse, settled))

// Above this many rows a node's rows in sweep order are held a window of
// kWindowRows at a time rather than whole: a thread's copy of a node of a
// million rows took as much memory as the node's records, and the nodes
// this large are few (the top ones of a large fit), so gathering their rows
// again for each pass costs little beside their sweeps.
constexpr Index kWindowedRows = Index(1) << 18;
constexpr Index kWindowRows = Index(1) << 16;
// Rows gathered at a time (unless more are asked for): the resumed passes
// jump between short stretches, each of which would otherwise gather a whole
// window for a few of its rows.
constexpr Index kGatherRows = Index(1) << 12;
bool windowed_node(Index n, const SplitOptions& opt) { return opt.window_rows > 0 || n > kWindowedRows; }

// Working arrays of one thread's features, kept from one feature to the next
// so that each feature does not fault in fresh pages of its own.
struct SweepScratch {
  std::vector<Index> rank;
  RowMat Aord;
  Vec ford, sord, yord;
  // The candidates in the order of each sweep, in half the width of an index:
  // a large node's lists are long.
  std::vector<std::uint32_t> steps[2];
};

// The children of a feature's candidates in the order of one sweep: by sweep
// position (ascending for the left children, descending for the right ones),
// candidates at the same position in list order. The list holds up to three
// runs (one per kind), each ascending in position, so the order is a merge of
// the runs rather than a sort of the whole list.
// The runs of one kind each of a feature's candidate list: a list of many
// candidates does not fit the caches, so it is read for them once rather
// than at every sweep.
struct KindRuns {
  Index lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  int count = 0;
  explicit KindRuns(const std::vector<Candidate>& cands) {
    const Index nc = static_cast<Index>(cands.size());
    for (Index c = 0; c < nc;) {
      Index e = c + 1;
      while (e < nc && cands[e].kind == cands[c].kind) ++e;
      if (count == 3) throw std::logic_error("split search: more than three runs of candidate kinds");
      lo[count] = c;
      hi[count] = e;
      ++count;
      c = e;
    }
  }
};

class SweepOrder {
 public:
  SweepOrder(const std::vector<Candidate>& cands, const KindRuns& kr, bool ascending)
      : cands_(cands), asc_(ascending) {
    for (int r = 0; r < kr.count; ++r) {
      Run& run = runs_[n_runs_++];
      run.lo = kr.lo[r];
      run.hi = kr.hi[r];
      load(run);
    }
  }
  // Next candidate index, or -1 when every candidate was handed out.
  Index next() {
    int best = -1;
    for (int r = 0; r < n_runs_; ++r) {
      const Run& run = runs_[r];
      if (run.lo >= run.hi) continue;
      // Equal positions: the earlier run first, as its candidates come first in the list.
      if (best < 0 || (asc_ ? run.pos < runs_[best].pos : run.pos > runs_[best].pos)) best = r;
    }
    if (best < 0) return -1;
    Run& run = runs_[best];
    const Index c = run.at++;
    if (run.at == run.g_hi) {
      if (asc_)
        run.lo = run.g_hi;
      else
        run.hi = run.g_lo;
      load(run);
    }
    return c;
  }

 private:
  // [lo, hi): the part of the run not yet handed out; [g_lo, g_hi): its group
  // of equal positions handed out next (the first group when ascending, the
  // last one when descending), in list order from `at`.
  struct Run {
    Index lo = 0, hi = 0, g_lo = 0, g_hi = 0, at = 0, pos = 0;
  };
  void load(Run& run) const {
    if (run.lo >= run.hi) return;
    if (asc_) {
      run.g_lo = run.lo;
      run.g_hi = run.lo + 1;
      while (run.g_hi < run.hi && cands_[run.g_hi].pos == cands_[run.g_lo].pos) ++run.g_hi;
    } else {
      run.g_hi = run.hi;
      run.g_lo = run.hi - 1;
      while (run.g_lo > run.lo && cands_[run.g_lo - 1].pos == cands_[run.g_lo].pos) --run.g_lo;
    }
    run.at = run.g_lo;
    run.pos = cands_[run.g_lo].pos;
  }
  const std::vector<Candidate>& cands_;
  bool asc_;
  Run runs_[3];
  int n_runs_ = 0;
};

// Candidates left unsolved. Within one run of one kind the left child's rows
// grow with the sweep position and the right child's shrink, so every
// candidate between two solved ("grid") candidates of the run has, on each
// side, a child that holds the rows of the grid child nearer to it in the
// sweep (the "sub" child), plus the rows in between. With theta_s, M_s the
// sub child's solution and system (the Gram plus its ridge), the candidate's
// system M >= M_s (more rows, a larger ridge), and its solution theta obeys
// M (theta - theta_s) = w = sum over the added rows of a_i r_i plus the ridge
// change times (p - P theta_s), with r_i the rows' residuals at theta_s. So
// |theta - theta_s|_{M_s} <= |w|_{M_s^-1} = D. Over the sub child's rows the
// clipped fitted values move by at most the unclipped ones, whose squares sum
// to at most D^2; dropping the added rows lowers the error, so the candidate's
// clipped error is at least (sqrt(sse_s) - D)^2 whatever the clipping does.
// Cholesky pivots only grow with M, so the sub's pivots against the
// candidate's own Gram diagonal keep it out of doubt (with a factor of 100 to
// spare). A candidate whose lower bounds keep both children below the stop
// level and out of doubt, with a sum more than the thinning's margin above an
// upper bound of the best split's sum when the walk reaches it, is one the
// walk neither refits nor chooses, as thin_candidates argues: it is marked
// and never solved, and thinning drops it. Each bound allows the walk's
// tolerance for the rounding of the fast scores it stands for. (The clip
// screening of each stream sees fewer children then, which may change the
// last bits of a solved child's fast score, as a different batching would:
// the walk's tolerance covers that too.)
constexpr Index kGrid = 64;

// What the skipping needs from the search: the thinning's tolerance, and an
// upper bound of the best split's sum of child errors when the walk reaches
// the feature (infinite when nothing is known), from the features before it.
struct SkipContext {
  ThinBound bound;
  std::function<double()> floor_before;
};

// The bound's vectors and matrices are padded with zeros to whole vectors
// (kp columns), so that every loop runs over whole vectors.
struct BoundScratch {
  Index kp = 0;
  std::vector<double> U, N, th, m, pv, w, wcp, dd, t, cap, sinv, D, dsum;
  std::vector<Index> at, urow;  // urow: where each row of the factor starts (see lower_inverse)
  void resize(Index k, const double* means) {
    kp = (k + kVec - 1) / kVec * kVec;
    urow.assign(static_cast<std::size_t>(k), 0);
    for (auto* v : {&th, &m, &pv, &w, &wcp, &dd, &t, &cap, &sinv})
      v->assign(static_cast<std::size_t>(kp), 0.0);
    U.assign(static_cast<std::size_t>(k * k), 0.0);
    N.assign(static_cast<std::size_t>(kp * kp), 0.0);
    // Column c of the node's rows is centred on means[c - 1]; the intercept
    // column (c = 0) and the padding on nothing.
    for (Index c = 1; c < k; ++c) m[c] = means[c - 1];
  }
};

// The terms of row i of N from rows j = B0 V, ..., B0 V + V - 1 of U^-1
// (those past i and below k), then from the later blocks of V rows: row j
// is zero left of its vector, so the vectors it touches are known at
// compile time, and the loop over j has no branch on them.
template <int V, int NV, int B0>
QELTA_INLINE inline void lower_inverse_terms(const double* __restrict Ui, Index cs, const double* __restrict N, Index i,
                                             Index k, LanesOf<V>* __restrict acc) {
  if constexpr (B0 < NV) {
    constexpr Index kp = NV * V;
    if ((B0 + 1) * V > i + 1 && B0 * V < k) {
#pragma GCC unroll 8
      for (int t = 0; t < V; ++t) {
        const Index j = B0 * V + t;
        if (j <= i || j >= k) continue;
        const double u = Ui[j * cs];
        const double* Nj = N + j * kp;
#pragma GCC unroll 16
        for (int b = B0; b < NV; ++b) acc[b] = acc[b] - u * ld<V>(Nj + b * V);
      }
    }
    lower_inverse_terms<V, NV, B0 + 1>(Ui, cs, N, i, k, acc);
  }
}

// N = U'^-1 for the upper triangular U: column c of N, at N + c * kp, is
// row c of U^-1, built from the last row up (zero outside the triangle and
// the k x k block). Entry (i, j) of U at U + at[i] + j cs: a copy of U
// row-major (cs = 1), or one lane of the batch's factors read in place.
// Up to 32 columns, with kp / V known at compile time: each row of N is
// built in registers, where the general loop read and wrote it back once per
// row of U. The arithmetic, and its order, is the general loop's.
template <int V, int NV>
QELTA_INLINE inline void lower_inverse_fixed(const double* __restrict U, const Index* __restrict at, Index cs,
                                             double* __restrict N, Index k) {
  typedef LanesOf<V> Lanes;
  constexpr Index kp = NV * V;
  const Lanes zero = Lanes{} * 0.0;
  const Lanes lane = lane_index<V>();
  for (Index i = k - 1; i >= 0; --i) {
    const double* Ui = U + at[i];
    const double di = static_cast<double>(i);
    Lanes acc[NV];
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b) acc[b] = lane + static_cast<double>(b * V) == di ? zero + 1.0 : zero;
    lower_inverse_terms<V, NV, 0>(Ui, cs, N, i, k, acc);
    const double inv = 1.0 / Ui[i * cs];
    double* Ni = N + i * kp;
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b) st(Ni + b * V, acc[b] * inv);
  }
}
template <int V>
QELTA_INLINE inline void lower_inverse_impl(const double* __restrict U, const Index* __restrict at, Index cs,
                                            double* __restrict N, Index k, Index kp) {
  switch (kp) {
    case 8: return lower_inverse_fixed<V, 8 / V>(U, at, cs, N, k);
    case 16: return lower_inverse_fixed<V, 16 / V>(U, at, cs, N, k);
    case 24: return lower_inverse_fixed<V, 24 / V>(U, at, cs, N, k);
    case 32: return lower_inverse_fixed<V, 32 / V>(U, at, cs, N, k);
    default: break;
  }
  // Up to 64 columns while a row of N still fits the registers: the wide
  // children of the factor updates (see kSegmentMinK) take one per grid child.
  if constexpr (V >= 4) {
    switch (kp) {
      case 40: return lower_inverse_fixed<V, 40 / V>(U, at, cs, N, k);
      case 48: return lower_inverse_fixed<V, 48 / V>(U, at, cs, N, k);
      case 56: return lower_inverse_fixed<V, 56 / V>(U, at, cs, N, k);
      case 64: return lower_inverse_fixed<V, 64 / V>(U, at, cs, N, k);
      default: break;
    }
  }
  const LanesOf<V> zero = LanesOf<V>{} * 0.0;
  for (Index i = k - 1; i >= 0; --i) {
    double* Ni = N + i * kp;
    const double* Ui = U + at[i];
    for (Index c = 0; c < kp; c += V) st(Ni + c, zero);
    Ni[i] = 1.0;
    for (Index j = i + 1; j < k; ++j) {
      const double u = Ui[j * cs];
      const double* Nj = N + j * kp;
      // Row j of U^-1 is zero left of j: start at the whole vector holding j.
      for (Index c = j / V * V; c < kp; c += V) st(Ni + c, ld<V>(Ni + c) - u * ld<V>(Nj + c));
    }
    const double inv = 1.0 / Ui[i * cs];
    for (Index c = 0; c < kp; c += V) st(Ni + c, ld<V>(Ni + c) * inv);
  }
}
QELTA_WIDTHS(void, lower_inverse,
             (const double* __restrict U, const Index* __restrict at, Index cs, double* __restrict N, Index k,
              Index kp),
             (U, at, cs, N, k, kp))

// Sum of a vector's lanes.
template <int V>
QELTA_INLINE inline double lane_sum(const LanesOf<V>& v) {
  double s = 0.0;
  for (int l = 0; l < V; ++l) s += v[l];
  return s;
}

// |N v| for the N of lower_inverse (t: scratch of kp values). Up to 32
// values wide (16 with the narrowest vectors) the sums stay in registers.
template <int V>
QELTA_INLINE inline double lower_norm_impl(const double* __restrict N, const double* __restrict v,
                                           double* __restrict t, Index kp) {
  typedef LanesOf<V> Lanes;
  constexpr Index R = V == 2 ? 8 : 32 / V;
  const Lanes zero = Lanes{} * 0.0;
  const Index nv = kp / V;
  if (nv <= R) {
    Lanes acc[R];
    for (Index b = 0; b < R; ++b) acc[b] = zero;
    for (Index c = 0; c < kp; ++c) {
      const double vc = v[c];
      const double* Nc = N + c * kp;
      const Index v0 = c / V;
      for (Index b = 0; b < R; ++b)
        if (b >= v0 && b < nv) acc[b] += ld<V>(Nc + b * V) * vc;
    }
    Lanes s = zero;
    for (Index b = 0; b < R; ++b) s += acc[b] * acc[b];
    return std::sqrt(lane_sum<V>(s));
  }
  for (Index j = 0; j < kp; j += V) st(t + j, zero);
  for (Index c = 0; c < kp; ++c) {
    const double vc = v[c];
    const double* Nc = N + c * kp;
    for (Index j = c / V * V; j < kp; j += V) st(t + j, ld<V>(t + j) + ld<V>(Nc + j) * vc);
  }
  Lanes s = zero;
  for (Index j = 0; j < kp; j += V) {
    const Lanes x = ld<V>(t + j);
    s += x * x;
  }
  return std::sqrt(lane_sum<V>(s));
}
QELTA_WIDTHS(double, lower_norm, (const double* N, const double* v, double* t, Index kp), (N, v, t, kp))

// Takes the rows from sweep position cur on (upwards or downwards) until
// position `at` is reached, leaving cur there.
template <class Take>
QELTA_INLINE inline void take_rows_to(Index& cur, Index at, bool up, Take& take) {
  if (up) {
    while (cur < at) take(cur++);
  } else {
    while (cur > at) take(--cur);
  }
}

// The rows of one side's block, from sweep position `from` on (upwards or
// downwards), taken in until each of the `count` positions at[] is reached:
// there D[i] bounds |N w| with w the sum of a_r * (y_r - a_r' th) over the
// rows taken (|N w| itself at every kCheck-th position, and in between that
// value plus |N S|_F |S^-1 (w - w_then)| with S^-1 = sinv, nsf = |N S|_F),
// and dsum[i] is the sum of the uncentred Gram diagonal they add. Stops at
// the first position where a column's diagonal growth reaches its cap;
// returns how many positions were done.
template <int V>
QELTA_INLINE inline Index bound_rows_wide(const double* __restrict rows, Index stride, Index k, BoundScratch& bs,
                                          double nsf, Index count, Index from, bool up) {
  // The bound between exact norms is loose by about the condition of M on
  // its diagonal scale: with ill-conditioned children every norm is taken.
  const Index kCheck = nsf <= 3.0 * std::sqrt(static_cast<double>(k)) ? 4 : 1;
  const Index kp = bs.kp;
  double* w = bs.w.data();
  double* wcp = bs.wcp.data();
  double* dd = bs.dd.data();
  const double* th = bs.th.data();
  const double* m = bs.m.data();
  const double* cap = bs.cap.data();
  const double* sinv = bs.sinv.data();
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0;
  for (Index j = 0; j < kp; j += V) {
    st(w + j, zero);
    st(dd + j, zero);
  }
  Index cur = from;
  // Whole vectors of a row are read in place; its last partial one is read
  // whole (the row's target and the next row, or the block's zero rows,
  // follow it) and the values past the row are masked off in the register:
  // filled lane by lane through the stack, it waited on those stores.
  const Index k8 = k / V * V;  // whole vectors of the row
  const Lanes lane = lane_index<V>();
  const double n_tail = static_cast<double>(k - k8);
  auto take = [&](Index r) {
    const double* src = rows + r * stride;
    const Lanes tail = lane < n_tail ? ld<V>(src + k8) : zero;
    Lanes f = zero;
    for (Index c = 0; c < k8; c += V) f += ld<V>(src + c) * ld<V>(th + c);
    if (k8 < kp) f += tail * ld<V>(th + k8);
    const double res = src[k] - lane_sum<V>(f);
    auto update = [&](Index c, const Lanes& ac) {
      st(w + c, ld<V>(w + c) + res * ac);
      const Lanes x = ac + ld<V>(m + c);
      st(dd + c, ld<V>(dd + c) + x * x);
    };
    for (Index c = 0; c < k8; c += V) update(c, ld<V>(src + c));
    if (k8 < kp) update(k8, tail);
  };
  double Dcp = 0.0;
  for (Index i = 0; i < count; ++i) {
    take_rows_to(cur, bs.at[i], up, take);
    Lanes s = zero, over = zero;
    for (Index c = 0; c < kp; c += V) {
      const Lanes d = ld<V>(dd + c);
      s += d;
      over += d < ld<V>(cap + c) ? zero : zero + 1.0;
    }
    if (lane_sum<V>(over) != 0.0) return i;
    bs.dsum[i] = lane_sum<V>(s);
    if (i % kCheck == 0) {
      Dcp = lower_norm_impl<V>(bs.N.data(), w, bs.t.data(), kp);
      std::memcpy(wcp, w, static_cast<std::size_t>(kp) * sizeof(double));
      bs.D[i] = Dcp;
    } else {
      Lanes x2 = zero;
      for (Index c = 0; c < kp; c += V) {
        const Lanes v = (ld<V>(w + c) - ld<V>(wcp + c)) * ld<V>(sinv + c);
        x2 += v * v;
      }
      bs.D[i] = Dcp + nsf * std::sqrt(lane_sum<V>(x2));
    }
  }
  return count;
}

// The same walk for systems of up to 32 columns, with the row width kp / V
// known at compile time: w and the diagonal growth stay in registers from
// row to row instead of going through memory, and the norm's triangle needs
// no test per vector. The arithmetic, and its order, is bound_rows_wide's.
template <int V, int NV>
QELTA_INLINE inline Index bound_rows_fixed(const double* __restrict rows, Index stride, Index k, BoundScratch& bs,
                                           double nsf, Index count, Index from, bool up) {
  typedef LanesOf<V> Lanes;
  constexpr Index kp = NV * V;
  const Index kCheck = nsf <= 3.0 * std::sqrt(static_cast<double>(k)) ? 4 : 1;
  const double* th = bs.th.data();
  const double* m = bs.m.data();
  const double* cap = bs.cap.data();
  const double* sinv = bs.sinv.data();
  const double* N = bs.N.data();
  const Lanes zero = Lanes{} * 0.0;
  // w and the diagonal growth stay in registers; w at the last exact norm
  // (read only between norms) lives in memory, so that with sixteen
  // registers the other two need not go there.
  Lanes w[NV], dd[NV];
  double* wcp = bs.wcp.data();
#pragma GCC unroll 16
  for (int b = 0; b < NV; ++b) w[b] = dd[b] = zero;
  const Index kb = k / V;  // whole vectors of the row; vector kb holds the rest
  const Index k8 = kb * V;
  // The rest is read as a whole vector and masked, as in bound_rows_wide.
  const Lanes lane = lane_index<V>();
  const double n_tail = static_cast<double>(k - k8);
  Index cur = from;
  auto take = [&](Index r) {
    const double* src = rows + r * stride;
    const Lanes tail = lane < n_tail ? ld<V>(src + k8) : zero;
    Lanes f = zero;
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b)
      if (b < kb) f += ld<V>(src + b * V) * ld<V>(th + b * V);
    if (k8 < kp) f += tail * ld<V>(th + k8);
    const double res = src[k] - lane_sum<V>(f);
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b) {
      if (b > kb || (b == kb && k8 == kp)) continue;
      const Lanes ac = b < kb ? ld<V>(src + b * V) : tail;
      w[b] += res * ac;
      const Lanes x = ac + ld<V>(m + b * V);
      dd[b] += x * x;
    }
  };
  double Dcp = 0.0;
  for (Index i = 0; i < count; ++i) {
    take_rows_to(cur, bs.at[i], up, take);
    Lanes s = zero, over = zero;
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b) {
      s += dd[b];
      over += dd[b] < ld<V>(cap + b * V) ? zero : zero + 1.0;
    }
    if (lane_sum<V>(over) != 0.0) return i;
    bs.dsum[i] = lane_sum<V>(s);
    if (i % kCheck == 0) {
      Lanes acc[NV];
#pragma GCC unroll 16
      for (int b = 0; b < NV; ++b) acc[b] = zero;
#pragma GCC unroll 32
      for (int c = 0; c < kp; ++c) {
        const double vc = w[c / V][c % V];
        const double* Nc = N + c * kp;
#pragma GCC unroll 16
        for (int b = c / V; b < NV; ++b) acc[b] += ld<V>(Nc + b * V) * vc;
      }
      Lanes s2 = zero;
#pragma GCC unroll 16
      for (int b = 0; b < NV; ++b) s2 += acc[b] * acc[b];
      Dcp = std::sqrt(lane_sum<V>(s2));
#pragma GCC unroll 16
      for (int b = 0; b < NV; ++b) st(wcp + b * V, w[b]);
      bs.D[i] = Dcp;
    } else {
      Lanes x2 = zero;
#pragma GCC unroll 16
      for (int b = 0; b < NV; ++b) {
        const Lanes v = (w[b] - ld<V>(wcp + b * V)) * ld<V>(sinv + b * V);
        x2 += v * v;
      }
      bs.D[i] = Dcp + nsf * std::sqrt(lane_sum<V>(x2));
    }
  }
  return count;
}
template <int V>
QELTA_INLINE inline Index bound_rows_impl(const double* __restrict rows, Index stride, Index k, BoundScratch& bs,
                                          double nsf, Index count, Index from, bool up) {
  switch (bs.kp) {
    case 8: return bound_rows_fixed<V, 8 / V>(rows, stride, k, bs, nsf, count, from, up);
    case 16: return bound_rows_fixed<V, 16 / V>(rows, stride, k, bs, nsf, count, from, up);
    case 24: return bound_rows_fixed<V, 24 / V>(rows, stride, k, bs, nsf, count, from, up);
    case 32: return bound_rows_fixed<V, 32 / V>(rows, stride, k, bs, nsf, count, from, up);
    default: return bound_rows_wide<V>(rows, stride, k, bs, nsf, count, from, up);
  }
}
QELTA_WIDTHS(Index, bound_rows,
             (const double* __restrict rows, Index stride, Index k, BoundScratch& bs, double nsf, Index count,
              Index from, bool up),
             (rows, stride, k, bs, nsf, count, from, up))

// Candidates between grid candidates solved from the grid ("sub") child's
// factor rather than factored afresh. With U'U = M_s the sub's system,
// theta_s its solution and E_s = yy - zz its penalised minimum, a candidate
// holding c more rows a_i (residuals r_i at theta_s) has, at the sub's
// ridge, M = M_s + A'A, and by Woodbury, with g_i = U'^-1 a_i and the c x c
// matrix C = I + G'G = LL',
//   E = E_s + |L^-1 r|^2,   theta = theta_s + U^-1 G L'^-1 L^-1 r.
// Row i of L is Z'a_i with Z = U^-1 G L'^-1, whose columns follow one from
// the next as the rows come in, and theta - theta_s = Z L^-1 r grows by a
// column of Z times an entry of L^-1 r: each added row costs O(k^2 + c k)
// and a candidate little more than its fit's tail, where a factorisation
// costs k^3 / 3. C >= I is well conditioned.
// The candidate's own ridge is larger than the sub's by dl; the data error
// rises with the ridge, at the rate 2 lam |p - P theta|^2 over M^-1, and a
// bound of that rise (see segment_side) must stay far below the rounding of
// the fast scores, else the batch solves the candidate. Its pivots are the
// sub's at least, so where the growth of the Gram diagonal stays within the
// cap of bound_side the candidate is out of doubt, as the batch would find.
// At forty columns the two ways cost about the same; at fifty the factors
// save about a quarter of a search that solves every candidate.
constexpr Index kSegmentMinK = 48;   // columns from which the factorisation costs more
constexpr Index kSegmentRows = 128;  // rows added to one sub child at most
constexpr Index kSegmentGrid = 32;   // grid spacing where nothing is skipped
constexpr double kSegmentPivot = 1e-6;  // least pivot^2 over its Gram diagonal of a sub child

// Rows of a segment whose g = U'^-1 a and h = U^-1 g are formed together: each
// column of U'^-1 and U^-1 read from the cache serves that many rows, where
// one row at a time is held up by the reads, not the arithmetic.
constexpr Index kSegmentBlock = 4;

struct SegmentScratch {
  Index rmax = 0, qp = 0;
  std::vector<double> Z, T, L, nl, u, A, G, gg, delta, dd, th, sse[2];
  // The clip bound's factor by rows (row r of L at Lr + r qp, zero right of
  // the diagonal) and a child's deviation from the node's reference fit.
  std::vector<double> Lr, dl, ly;
  FastWork w;
  void clip_rows(const Mat& Lm) {
    const Index q = Lm.rows();
    qp = (q + kVec - 1) / kVec * kVec;
    Lr.assign(static_cast<std::size_t>(q * qp), 0.0);
    dl.assign(static_cast<std::size_t>(qp), 0.0);
    ly.assign(static_cast<std::size_t>(qp), 0.0);
    for (Index r = 0; r < q; ++r)
      for (Index c = 0; c <= r; ++c) Lr[r * qp + c] = Lm(r, c);
  }
  void resize(Index kp, Index nc) {
    rmax = kSegmentRows;
    Z.assign(static_cast<std::size_t>(rmax * kp), 0.0);
    T.assign(static_cast<std::size_t>(kp * kp), 0.0);
    L.assign(static_cast<std::size_t>(kSegmentBlock * rmax), 0.0);
    nl.assign(static_cast<std::size_t>(rmax), 0.0);
    u.assign(static_cast<std::size_t>(rmax), 0.0);
    // Rows past the block's columns stay zero: the kernels read whole vectors.
    A.assign(static_cast<std::size_t>(kSegmentBlock * kp), 0.0);
    G.assign(static_cast<std::size_t>(kSegmentBlock * kp), 0.0);
    gg.assign(static_cast<std::size_t>(kSegmentBlock), 0.0);
    for (auto* v : {&delta, &dd, &th}) v->assign(static_cast<std::size_t>(kp), 0.0);
    for (auto& s : sse) s.assign(static_cast<std::size_t>(nc), kNaN);
  }
};

// a'b over n values (a multiple of kVec), in kVec partial sums (value c in
// sum c mod kVec) added in a fixed order: the same at every register width.
template <int V>
QELTA_INLINE inline double dot_lanes(const double* __restrict a, const double* __restrict b, Index n) {
  typedef LanesOf<V> Lanes;
  constexpr int H = kVec / V;
  Lanes acc[H];
  for (int h = 0; h < H; ++h) acc[h] = Lanes{} * 0.0;
  for (Index c = 0; c < n; c += kVec)
    for (int h = 0; h < H; ++h) acc[h] += ld<V>(a + c + h * V) * ld<V>(b + c + h * V);
  double s[kVec];
  for (int h = 0; h < H; ++h)
    for (int l = 0; l < V; ++l) s[h * V + l] = acc[h][l];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Four dot products a'b_q over n values (b_q = b + q step), each in the
// order of dot_lanes: loading a once for the four.
template <int V>
QELTA_INLINE inline void dot4_lanes(const double* __restrict a, const double* __restrict b, Index step, Index n,
                                    double* __restrict out) {
  typedef LanesOf<V> Lanes;
  constexpr int H = kVec / V;
  Lanes acc[4][H];
  for (int q = 0; q < 4; ++q)
    for (int h = 0; h < H; ++h) acc[q][h] = Lanes{} * 0.0;
  for (Index c = 0; c < n; c += kVec)
    for (int h = 0; h < H; ++h) {
      const Lanes x = ld<V>(a + c + h * V);
      for (int q = 0; q < 4; ++q) acc[q][h] += x * ld<V>(b + q * step + c + h * V);
    }
  for (int q = 0; q < 4; ++q) {
    double s[kVec];
    for (int h = 0; h < H; ++h)
      for (int l = 0; l < V; ++l) s[h * V + l] = acc[q][h][l];
    out[q] = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  }
}

// y[c] += f_0 x_0[c] + ... over R vectors x_q = x + q step, in turn, for
// c in [from, n), in one pass.
template <int V, int R>
QELTA_INLINE inline void axpy_pass(double* __restrict y, const double* __restrict f, const double* __restrict x,
                                   Index step, Index from, Index n) {
  typedef LanesOf<V> Lanes;
  double fq[R];
  for (int q = 0; q < R; ++q) fq[q] = f[q];
  for (Index c = from; c < n; c += V) {
    Lanes t = ld<V>(y + c);
    for (int q = 0; q < R; ++q) t += fq[q] * ld<V>(x + q * step + c);
    st(y + c, t);
  }
}

// The same over `cnt` vectors, four a pass: each entry's sum still taken in
// turn.
template <int V>
QELTA_INLINE inline void axpy_rows(double* __restrict y, const double* __restrict f, const double* __restrict x,
                                   Index step, Index cnt, Index from, Index n) {
  Index q = 0;
  for (; q + 4 <= cnt; q += 4) axpy_pass<V, 4>(y, f + q, x + q * step, step, from, n);
  switch (cnt - q) {
    case 1: axpy_pass<V, 1>(y, f + q, x + q * step, step, from, n); break;
    case 2: axpy_pass<V, 2>(y, f + q, x + q * step, step, from, n); break;
    case 3: axpy_pass<V, 3>(y, f + q, x + q * step, step, from, n); break;
    default: break;
  }
}

// y_r (+)= sum over c in [c0, c1) of (-)f_r[c] x_c for R rows side by side
// over CV vectors of lanes: each x_c loaded once for the R rows, the sums
// held in registers. Each lane's sum is taken in turn over c, as axpy_rows
// takes it, so a row's result is the one a row at a time gives.
template <int V, int R, int CV, bool Neg>
QELTA_INLINE inline void rows_chunk(double* __restrict y, Index ystep, const double* __restrict f, Index fstep,
                                    const double* __restrict x, Index xstep, Index c0, Index c1, bool add) {
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0;
  Lanes acc[R][CV];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < CV; ++v) acc[r][v] = add ? ld<V>(y + r * ystep + v * V) : zero;
  for (Index c = c0; c < c1; ++c) {
    const double* xc = x + c * xstep;
    Lanes xv[CV];
#pragma GCC unroll 4
    for (int v = 0; v < CV; ++v) xv[v] = ld<V>(xc + v * V);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const double fr = Neg ? -f[r * fstep + c] : f[r * fstep + c];
#pragma GCC unroll 4
      for (int v = 0; v < CV; ++v) acc[r][v] += fr * xv[v];
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < CV; ++v) st(y + r * ystep + v * V, acc[r][v]);
}

// The same over lanes [0, kv) (kv a multiple of V), three vectors at a
// time; span(lo, hi) gives the range of c whose x_c can be nonzero somewhere
// in lanes [lo, hi).
template <int V, int R, bool Neg, class Span>
QELTA_INLINE inline void rows_times(double* __restrict y, Index ystep, const double* __restrict f, Index fstep,
                                    const double* __restrict x, Index xstep, Index kv, bool add, const Span& span) {
  constexpr int CV = 3;
  const Index nv = kv / V;
  Index b = 0;
  for (; b + CV <= nv; b += CV) {
    const auto cr = span(b * V, (b + CV) * V);
    rows_chunk<V, R, CV, Neg>(y + b * V, ystep, f, fstep, x + b * V, xstep, cr.first, cr.second, add);
  }
  const auto cr = span(b * V, kv);
  switch (nv - b) {
    case 1: rows_chunk<V, R, 1, Neg>(y + b * V, ystep, f, fstep, x + b * V, xstep, cr.first, cr.second, add); break;
    case 2: rows_chunk<V, R, 2, Neg>(y + b * V, ystep, f, fstep, x + b * V, xstep, cr.first, cr.second, add); break;
    default: break;
  }
}

// Up to four rows at a time: past that the sums no longer fit the registers.
template <int V, bool Neg, class Span>
QELTA_INLINE inline void rows_times_all(double* __restrict y, Index ystep, const double* __restrict f, Index fstep,
                                        const double* __restrict x, Index xstep, Index kv, Index nrows, bool add,
                                        const Span& span) {
  Index r = 0;
  for (; r + 4 <= nrows; r += 4)
    rows_times<V, 4, Neg>(y + r * ystep, ystep, f + r * fstep, fstep, x, xstep, kv, add, span);
  switch (nrows - r) {
    case 1: rows_times<V, 1, Neg>(y + r * ystep, ystep, f + r * fstep, fstep, x, xstep, kv, add, span); break;
    case 2: rows_times<V, 2, Neg>(y + r * ystep, ystep, f + r * fstep, fstep, x, xstep, kv, add, span); break;
    case 3: rows_times<V, 3, Neg>(y + r * ystep, ystep, f + r * fstep, fstep, x, xstep, kv, add, span); break;
    default: break;
  }
}

// out[r ostep + j] = a_r'z_j for R rows a_r (astep apart) and the z_j, j < nz
// (kp apart), each in the order of dot_lanes over lanes [0, kv), the zero
// lanes past them left out; each z_j loaded once for the R rows.
template <int V, int R>
QELTA_INLINE inline void dots_rows(const double* __restrict A, Index astep, const double* __restrict Z, Index nz,
                                   Index kp, Index kv, double* __restrict out, Index ostep) {
  typedef LanesOf<V> Lanes;
  constexpr int H = kVec / V;
  for (Index j = 0; j < nz; ++j) {
    const double* z = Z + j * kp;
    Lanes acc[R][H];
    for (int r = 0; r < R; ++r)
      for (int h = 0; h < H; ++h) acc[r][h] = Lanes{} * 0.0;
    for (Index c = 0; c < kv; c += kVec)
      for (int h = 0; h < H; ++h) {
        if (c + h * V >= kv) break;
        const Lanes zv = ld<V>(z + c + h * V);
        for (int r = 0; r < R; ++r) acc[r][h] += ld<V>(A + r * astep + c + h * V) * zv;
      }
    for (int r = 0; r < R; ++r) {
      double s[kVec];
      for (int h = 0; h < H; ++h)
        for (int l = 0; l < V; ++l) s[h * V + l] = acc[r][h][l];
      out[r * ostep + j] = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    }
  }
}

// The next nb rows of a segment (A: nb rows of kp values, zero past the k
// columns), to enter as rows i0, i0 + 1, ... of Z: row i0 + r of Z gets
// h_r = U^-1 U'^-1 a_r less l_rj z_j for the earlier columns z_j, j < i0
// (row r of L: l_rj = a_r'z_j), and gg[r] = a_r'h_r; segment_row completes
// each row in turn. N: U'^-1 by columns (row c of U^-1 at N + c kp), T: U^-1
// by columns, both zero outside the triangle; G: scratch of nb rows.
template <int V>
QELTA_INLINE inline void segment_block_impl(const double* __restrict N, const double* __restrict T, Index kp, Index k,
                                            const double* __restrict A, Index nb, double* __restrict G,
                                            double* __restrict Z, Index i0, double* __restrict L, Index lstep,
                                            double* __restrict gg) {
  typedef std::pair<Index, Index> Range;
  // Lanes past the vector holding column k - 1 are zero in every operand:
  // left alone.
  const Index kv = (k + V - 1) / V * V;
  // g = U'^-1 a by columns of N, column c zero above row c; then h = U^-1 g
  // by columns of U^-1, zero below their row.
  rows_times_all<V, false>(G, kp, A, kp, N, kp, kv, nb, false,
                           [k](Index, Index hi) { return Range(0, std::min(k, hi)); });
  double* H = Z + i0 * kp;
  rows_times_all<V, false>(H, kp, G, kp, T, kp, kv, nb, false,
                           [k](Index lo, Index) { return Range(std::min(k, lo), k); });
  for (Index r = 0; r < nb; ++r) gg[r] = dot_lanes<V>(A + r * kp, H + r * kp, kp);
  if (i0 == 0) return;
  constexpr Index RD = V == 2 ? 2 : 4;
  Index r = 0;
  for (; r + RD <= nb; r += RD) dots_rows<V, RD>(A + r * kp, kp, Z, i0, kp, kv, L + r * lstep, lstep);
  for (; r < nb; ++r) dots_rows<V, 1>(A + r * kp, kp, Z, i0, kp, kv, L + r * lstep, lstep);
  rows_times_all<V, true>(H, kp, L, lstep, Z, kp, kv, nb, true, [i0](Index, Index) { return Range(0, i0); });
}
QELTA_WIDTHS(void, segment_block,
             (const double* __restrict N, const double* __restrict T, Index kp, Index k, const double* __restrict A,
              Index nb, double* __restrict G, double* __restrict Z, Index i0, double* __restrict L, Index lstep,
              double* __restrict gg),
             (N, T, kp, k, A, nb, G, Z, i0, L, lstep, gg))

// Row i of Z, begun by segment_block with the rows before i0 (a: the row,
// r: its residual at theta_s, gg = a'h, l: its row of L): row i of L,
// l_j = z_j'a, completed for j in [i0, i), z_i = (h - Z l) / l_ii,
// u_i = (r - l'u) / l_ii, and delta += u_i z_i. Returns l_ii. nl: scratch.
template <int V>
QELTA_INLINE inline double segment_row_impl(Index kp, const double* __restrict a, double r, double gg,
                                            double* __restrict Z, Index i0, Index i, double* __restrict l,
                                            double* __restrict nl, double* __restrict u, double* __restrict delta) {
  double* zi = Z + i * kp;
  Index j = i0;
  for (; j + 4 <= i; j += 4) dot4_lanes<V>(a, Z + j * kp, kp, kp, l + j);
  for (; j < i; ++j) l[j] = dot_lanes<V>(Z + j * kp, a, kp);
  double ll = 0.0, lu = 0.0;
  for (j = 0; j < i; ++j) {
    ll += l[j] * l[j];
    lu += l[j] * u[j];
  }
  for (j = i0; j < i; ++j) nl[j] = -l[j];
  axpy_rows<V>(zi, nl + i0, Z + i0 * kp, kp, i - i0, 0, kp);
  const double piv = std::sqrt(1.0 + gg - ll);
  const double ui = (r - lu) / piv;
  u[i] = ui;
  for (Index c = 0; c < kp; c += V) {
    const LanesOf<V> z = ld<V>(zi + c) / piv;
    st(zi + c, z);
    st(delta + c, ld<V>(delta + c) + ui * z);
  }
  return piv;
}
QELTA_WIDTHS(double, segment_row,
             (Index kp, const double* __restrict a, double r, double gg, double* __restrict Z, Index i0, Index i,
              double* __restrict l, double* __restrict nl, double* __restrict u, double* __restrict delta),
             (kp, a, r, gg, Z, i0, i, l, nl, u, delta))
// |L'd|^2 for the rows Lr of segment scratch's clip_rows (d: q values). The
// children solved from a factor take one each where the cheap bounds leave
// their clip check in doubt, most of them: a product per column of L would be
// one chain of dependent additions each, where here the sums of L'd stay in
// registers across the rows and each row is one pass of vectors.
template <int V, int NV, int RB>
QELTA_INLINE inline void lt_rows_terms(const double* __restrict Lr, const double* __restrict d, Index q,
                                       LanesOf<V>* __restrict acc) {
  // Rows RB V, ..., RB V + V - 1 reach the vectors up to RB: known at
  // compile time, so each row is one straight pass.
  if constexpr (RB < NV) {
    constexpr Index qp = NV * V;
    if (RB * V >= q) return;
    const Index r1 = std::min<Index>(q, (RB + 1) * V);
    for (Index r = RB * V; r < r1; ++r) {
      const double dr = d[r];
      const double* row = Lr + r * qp;
#pragma GCC unroll 16
      for (int b = 0; b <= RB; ++b) acc[b] += dr * ld<V>(row + b * V);
    }
    lt_rows_terms<V, NV, RB + 1>(Lr, d, q, acc);
  }
}
template <int V, int NV>
QELTA_INLINE inline double lt_rows_fixed(const double* __restrict Lr, const double* __restrict d, Index q) {
  typedef LanesOf<V> Lanes;
  Lanes acc[NV];
#pragma GCC unroll 16
  for (int b = 0; b < NV; ++b) acc[b] = Lanes{} * 0.0;
  lt_rows_terms<V, NV, 0>(Lr, d, q, acc);
  Lanes s = acc[0] * acc[0];
#pragma GCC unroll 16
  for (int b = 1; b < NV; ++b) s += acc[b] * acc[b];
  return lane_sum<V>(s);
}
template <int V>
QELTA_INLINE inline double lt_rows_impl(const double* __restrict Lr, Index qp, const double* __restrict d, Index q,
                                        double* __restrict y) {
  switch (qp / V) {
    case 1: return lt_rows_fixed<V, 1>(Lr, d, q);
    case 2: return lt_rows_fixed<V, 2>(Lr, d, q);
    case 3: return lt_rows_fixed<V, 3>(Lr, d, q);
    case 4: return lt_rows_fixed<V, 4>(Lr, d, q);
    case 5: return lt_rows_fixed<V, 5>(Lr, d, q);
    case 6: return lt_rows_fixed<V, 6>(Lr, d, q);
    case 7: return lt_rows_fixed<V, 7>(Lr, d, q);
    case 8: return lt_rows_fixed<V, 8>(Lr, d, q);
    case 10: return lt_rows_fixed<V, 10>(Lr, d, q);
    case 12: return lt_rows_fixed<V, 12>(Lr, d, q);
    case 14: return lt_rows_fixed<V, 14>(Lr, d, q);
    case 16: return lt_rows_fixed<V, 16>(Lr, d, q);
    default: break;
  }
  // Wider: the sums in memory (y: qp values).
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0;
  for (Index c = 0; c < qp; c += V) st(y + c, zero);
  for (Index r = 0; r < q; ++r) {
    const double dr = d[r];
    const double* row = Lr + r * qp;
    for (Index c = 0; c <= r; c += V) st(y + c, ld<V>(y + c) + dr * ld<V>(row + c));
  }
  Lanes s = zero;
  for (Index c = 0; c < qp; c += V) s += ld<V>(y + c) * ld<V>(y + c);
  return lane_sum<V>(s);
}
QELTA_WIDTHS(double, lt_rows,
             (const double* __restrict Lr, Index qp, const double* __restrict d, Index q, double* __restrict y),
             (Lr, qp, d, q, y))

// A candidate solved from a factor: whether every column's growth dd of the
// Gram diagonal stays below its cap, and if so sums[0] = the growth's sum,
// theta = theta_s + delta and sums[1] = |delta|^2 (over kp values, zero or
// below their caps past k). Each sum in V partial sums: one running sum
// waited on each of its additions.
template <int V>
QELTA_INLINE inline bool segment_sums_impl(const double* __restrict dd, const double* __restrict cap,
                                           const double* __restrict ths, const double* __restrict delta,
                                           double* __restrict thc, Index kp, double* __restrict sums) {
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0, one = zero + 1.0;
  Lanes over = zero, ds = zero, d2 = zero;
  for (Index c = 0; c < kp; c += V) {
    const Lanes d = ld<V>(dd + c);
    over += d < ld<V>(cap + c) ? zero : one;
    ds += d;
  }
  if (lane_sum<V>(over) != 0.0) return false;
  for (Index c = 0; c < kp; c += V) {
    const Lanes e = ld<V>(delta + c);
    st(thc + c, ld<V>(ths + c) + e);
    d2 += e * e;
  }
  sums[0] = lane_sum<V>(ds);
  sums[1] = lane_sum<V>(d2);
  return true;
}
QELTA_WIDTHS(bool, segment_sums,
             (const double* __restrict dd, const double* __restrict cap, const double* __restrict ths,
              const double* __restrict delta, double* __restrict thc, Index kp, double* __restrict sums),
             (dd, cap, ths, delta, thc, kp, sums))

// dl = a - b over q values, returning |dl|^2 (in V partial sums).
template <int V>
QELTA_INLINE inline double diff_norm2_impl(const double* __restrict a, const double* __restrict b,
                                           double* __restrict dl, Index q) {
  typedef LanesOf<V> Lanes;
  Lanes s = Lanes{} * 0.0;
  Index j = 0;
  for (; j + V <= q; j += V) {
    const Lanes d = ld<V>(a + j) - ld<V>(b + j);
    st(dl + j, d);
    s += d * d;
  }
  double t = lane_sum<V>(s);
  for (; j < q; ++j) {
    dl[j] = a[j] - b[j];
    t += dl[j] * dl[j];
  }
  return t;
}
QELTA_WIDTHS(double, diff_norm2,
             (const double* __restrict a, const double* __restrict b, double* __restrict dl, Index q), (a, b, dl, q))

template <int V>
QELTA_INLINE inline double dot_lanes_any_impl(const double* __restrict a, const double* __restrict b, Index n) {
  return dot_lanes<V>(a, b, n);
}
QELTA_WIDTHS(double, dot_lanes_any, (const double* __restrict a, const double* __restrict b, Index n), (a, b, n))

void score_feature_fast(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt, SweepScratch& scr,
                        const SkipContext* skip) {
  if (fw.cands.empty()) return;
  const Index n = nd.n, np = fw.n_present, k = nd.kf;
  const Index nc = static_cast<Index>(fw.cands.size());
  std::vector<Index>& rank = scr.rank;  // each row's place in the sweep order, set by the copy below
  rank.resize(n);
  const Packed pk(k);
  Acc miss, sweep;
  miss.reset(pk);
  // The present rows in sweep order (with their centred target), copied once
  // so that both sweeps stream through memory instead of jumping between rows
  // of the node; the missing rows after them.
  RowMat& Aord = scr.Aord;
  Vec& ford = scr.ford;
  Vec& sord = scr.sord;
  // Long runs of rows join the sums through a square scratch of kp x kp
  // values, reading each row up to kp values (and the bound walk reads a
  // row's last vector whole): zero rows after the last one keep those reads
  // inside the block.
  const Index two_v = 2 * simd_width();
  const Index kp = (k + 1 + two_v - 1) / two_v * two_v;
  const Index pad_rows = (kp - (k + 1) + k) / (k + 1);
  // Rows [win_lo, win_hi) of the sweep order are held, row r at Aord's row r - win_lo.
  const bool windowed = windowed_node(n, opt);
  const Index held = !windowed ? n : opt.window_rows > 0 ? opt.window_rows : kWindowRows;
  Index win_lo = 0, win_hi = windowed ? 0 : n;
  Aord.resize(held + pad_rows, k + 1);
  std::vector<double> run_scratch;
  ford.resize(n);
  sord.resize(n);
  // The centred target once more, contiguous: the sweeps' running sums of it
  // pass over every row, and reading it out of the rows took a line per row.
  Vec& yord = scr.yord;
  yord.resize(n);
  // The node's rows are read in sweep order, that is at random: ask for
  // each one's record (whole lines) a few rows ahead, so the reads overlap
  // instead of each waiting.
  constexpr Index kAhead = 8;
  const double* const recs = nd.rec.get();
  const Index rs = nd.rs;
  // A's row and yc lie side by side in the record as in Aord's row, and go
  // over in whole groups of four, inline: the last group may spill into the
  // next row, written after this one, or into the zero rows, cleared after
  // the last (they hold at least kp - (k + 1) values).
  auto copy_row = [&](const double* a, double* d) {
    for (Index c = 0; c <= k; c += 4) {
      const double v0 = a[c], v1 = a[c + 1], v2 = a[c + 2], v3 = a[c + 3];
      d[c] = v0;
      d[c + 1] = v1;
      d[c + 2] = v2;
      d[c + 3] = v3;
    }
  };
  for (Index r = 0; r < n; ++r) {
    const Index i = fw.order[r];
    rank[i] = r;
    if (r + kAhead < n) {
      const double* ahead = recs + fw.order[r + kAhead] * rs;
      for (Index b = 0; b < rs; b += 8) __builtin_prefetch(ahead + b);
    }
    const double* a = recs + i * rs;
    if (!windowed) copy_row(a, Aord.row(r).data());
    yord[r] = a[k];
    ford[r] = nd.clip_active ? a[k + 1] : 0.0;
    sord[r] = nd.clip_active ? a[k + 2] : 0.0;
  }
  // Rows [lo, hi) of the sweep order into dst, from its first row, and zero
  // rows after them.
  auto gather_rows = [&](RowMat& dst, Index lo, Index hi) {
    for (Index r = lo; r < hi; ++r) {
      if (r + kAhead < hi) {
        const double* ahead = recs + fw.order[r + kAhead] * rs;
        for (Index b = 0; b < rs; b += 8) __builtin_prefetch(ahead + b);
      }
      copy_row(recs + fw.order[r] * rs, dst.row(r - lo).data());
    }
    dst.middleRows(hi - lo, pad_rows).setZero();
  };
  // Makes the window hold rows [a, b) (at most `held` of them), moved on in
  // the direction the caller walks, with up to kGatherRows taken in at once.
  auto hold = [&](Index a, Index b, bool up) {
    if (a >= win_lo && b <= win_hi) return;
    const Index ahead = std::min(held, kGatherRows);
    win_lo = up ? a : std::max<Index>(0, std::min(a, b - ahead));
    win_hi = up ? std::min(n, std::max(b, a + ahead)) : b;
    gather_rows(Aord, win_lo, win_hi);
  };
  auto held_row = [&](Index r) { return Aord.row(r - win_lo).data(); };
  // A windowed node's children read their rows from the records, through
  // the order, and so does a row read out of the sweep's turn: the window
  // may hold other rows then.
  auto child_set = [&](Index pos, bool left, bool with_missing) {
    return windowed ? ChildSet{&fw.order, &rank, pos, np, left, with_missing, recs, rs, sord.data(),
                               fw.order.data()}
                    : ChildSet{&fw.order, &rank, pos, np, left, with_missing, Aord.data(), k + 1, sord.data()};
  };
  auto sweep_row = [&](Index r) { return windowed ? recs + fw.order[r] * rs : Aord.row(r).data(); };
  if (windowed) {
    for (Index r = np; r < n; ++r) miss.add_row(recs + fw.order[r] * rs, ford[r], sord[r], nd.clip_active);
  } else {
    Aord.bottomRows(pad_rows).setZero();
    for (Index r = np; r < n; ++r) miss.add_row(Aord.row(r).data(), ford[r], sord[r], nd.clip_active);
  }
  FastWork w;
  struct Req {
    Index pos, cand;
    bool with_missing;
  };
  // Left children take the missing rows unless they stay right; right
  // children take them exactly when they stay right.
  auto request = [&](Index c, bool left) {
    const Candidate& cd = fw.cands[c];
    const bool right_missing = cd.kind == kMissingRight;
    return Req{cd.pos, c, left ? !right_missing : right_missing};
  };
  auto store = [&](Index cand, bool left, const FastOut& fo) {
    Candidate& c = fw.cands[cand];
    if (left) {
      c.sse_l = fo.sse;
      c.sst_l = fo.sst;
      c.doubt_l = fo.doubt;
    } else {
      c.sse_r = fo.sse;
      c.sst_r = fo.sst;
      c.doubt_r = fo.doubt;
    }
  };
  const bool batched = nd.qf > 0 && k <= 1000 && !nd.reduced;
  // Clip screening per stream of children: [left side][with the missing rows].
  ClipTrack tracks[2][2];
  ClipScratch clip_scratch;
  LaneBatch B;
  std::vector<double> P;
  if (batched) {
    P = centred_penalty(nd, pk);
    B.reset(pk, P, nd.m.data());
  }

  // Skipping: grid candidates (every kGrid-th of each run, and its last) are
  // solved first; the others are then solved unless their bounds show that
  // thinning drops them.
  const bool skipping = skip != nullptr && batched;
  // Candidates between grid candidates solved from the grid child's factor
  // (see kSegmentMinK); checking: solved by the batch too, and compared.
  const bool segmenting = batched && !skipping && opt.segment != 0 && k >= kSegmentMinK;
  const bool checking = segmenting && opt.segment == 2;
  const bool gridded = skipping || segmenting;
  // Without the bounds, a closer grid: a row added to a grid child costs
  // O(k^2 + c k) after c others, so halving the spacing saves more than the
  // extra grid children cost to factor.
  const Index grid_step = skipping ? kGrid : kSegmentGrid;
  SegmentScratch seg;
  // Bit 0: the left child is solved, bit 1: the right one.
  std::vector<char> want;  // candidates the sweeps solve (every one when empty)
  std::vector<char> grid;
  std::vector<Index> prev_grid, next_grid;
  bool bounding = false;
  BoundScratch bs;
  std::vector<double> Pd;  // the penalty's augmented matrix, dense (k rows of k + 1)
  const KindRuns kind_runs(fw.cands);
  if (gridded) {
    grid.assign(static_cast<std::size_t>(nc), 0);
    prev_grid.assign(static_cast<std::size_t>(nc), -1);
    next_grid.assign(static_cast<std::size_t>(nc), nc);
    for (int run = 0; run < kind_runs.count; ++run) {
      const Index c0 = kind_runs.lo[run], e = kind_runs.hi[run];
      for (Index c = c0; c < e; ++c) grid[c] = (c - c0) % grid_step == 0 || c == e - 1 ? 3 : 0;
      Index last = c0 - 1;
      for (Index c = c0; c < e; ++c) {
        prev_grid[c] = last;
        if (grid[c]) last = c;
      }
      Index nxt = e;
      for (Index c = e - 1; c >= c0; --c) {
        next_grid[c] = nxt;
        if (grid[c]) nxt = c;
      }
    }
    want = grid;
    // Unsolved candidates count as in doubt until a bound clears them; their
    // scores hold the children's lower bounds (NaN: none) until then.
    for (Candidate& c : fw.cands) {
      c.doubt_l = c.doubt_r = true;
      c.sse_l = c.sse_r = kNaN;
    }
    bs.resize(k, nd.m.data());
    if (segmenting) {
      seg.resize(bs.kp, nc);
      if (nd.clip_active) seg.clip_rows(nd.Lm);
    }
    Pd.assign(static_cast<std::size_t>(k * (k + 1)), 0.0);
    for (Index r = 0; r < k; ++r)
      for (Index c = 0; c <= k; ++c) Pd[r * (k + 1) + c] = P[r <= c ? pk.at(r, c) : pk.at(c, r)];
  }

  // The children on one side of the candidates between grid candidate ci,
  // solved in lane l, and its neighbour in the run, from ci's child (see
  // kSegmentMinK), up to the first one the batch must solve: left in
  // seg.sse as NaN. bs holds the sub's factor U, N = U'^-1, theta_s and the
  // caps of the diagonal growth; npv = |N (p - P theta_s)|.
  auto segment_side = [&](int l, Index ci, bool left, Index from, Index to, double dsum0, double npv) {
    const Index kp = bs.kp, rmax = seg.rmax;
    const double* N = bs.N.data();
    const double* ths = bs.th.data();
    const double* m = bs.m.data();
    const double* cap = bs.cap.data();
    double* Z = seg.Z.data();
    double* u = seg.u.data();
    double* delta = seg.delta.data();
    double* dd = seg.dd.data();
    double* thc = seg.th.data();
    std::fill(dd, dd + kp, 0.0);
    std::fill(delta, delta + kp, 0.0);
    double E = B.yy[l] - B.zz[l], yy = B.yy[l];
    const double lam0 = B.lam[l];
    double fmax = B.fmax[l], fmin = B.fmin[l], shmax = B.shmax[l];
    Index nrows = B.nrows[l];
    // The ridge's bound: |P| <= (1 + |m|)^2 and P >= I / (1 + |m|)^2, and
    // M_s >= I / |N|_F^2 as well as >= lam_s P.
    double mm = 0.0;
    for (Index c = 1; c < k; ++c) mm += m[c] * m[c];
    double nf2 = 0.0;
    for (Index c = 0; c < k; ++c) nf2 += dot_lanes_any(N + c * kp, N + c * kp, kp);
    const double pn = (1.0 + std::sqrt(mm)) * (1.0 + std::sqrt(mm));
    const double lmin = std::max(1.0 / nf2, lam0 / pn);
    // U^-1 by columns: column j at Tn + j kp; below the triangle the zeros
    // of seg.resize stay.
    double* Tn = seg.T.data();
    for (Index j = 0; j < k; ++j)
      for (Index c = 0; c <= j; ++c) Tn[j * kp + c] = N[c * kp + j];
    const bool with_missing = B.cs[l].with_missing;
    Index cur = fw.cands[ci].pos, i = 0;
    // Rows the side can take at most, from ci's position to its farthest
    // candidate's: taken kSegmentBlock at a time into seg.A, rows
    // [i0, i0 + nb) of the segment.
    const Index far = fw.cands[left ? to - 1 : from].pos;
    const Index total = std::min(rmax, std::abs(far - cur));
    Index i0 = 0, nb = 0;
    double* A = seg.A.data();
    bool bad = false;
    // The clip check's |L'(theta - bref)| is at most |L'(theta_s - bref)|,
    // taken once here, plus Lm_norm |theta - theta_s|: near the sub that
    // settles most children without a product of their own. ns bounds the
    // rounding of theta_s + delta and of theta_s - bref.
    double ls = kInf, ns = 0.0;
    if (nd.clip_active) {
      const Index q = nd.qf;
      std::vector<double>& ds = seg.w.dl;
      ds.resize(q);
      double t2 = 0.0, s2 = 0.0;
      for (Index j = 0; j < q; ++j) {
        ds[j] = ths[j + 1] - nd.bref[j];
        t2 += ths[j + 1] * ths[j + 1];
        s2 += ds[j] * ds[j];
      }
      ls = std::sqrt(lt_norm2(nd.Lm, ds.data(), q));
      ns = std::sqrt(t2) + std::sqrt(s2);
    }
    auto take = [&](Index r) {
      if (i == i0 + nb) {
        i0 = i;
        nb = std::min(kSegmentBlock, total - i0);
        for (Index q = 0; q < nb; ++q) {
          const double* a = sweep_row(left ? r + q : r - q);
          std::copy(a, a + k, A + q * kp);
        }
        segment_block(N, Tn, kp, k, A, nb, seg.G.data(), Z, i0, seg.L.data(), rmax, seg.gg.data());
      }
      const double* a = sweep_row(r);
      const double* arow = A + (i - i0) * kp;
      const double res = a[k] - dot_lanes_any(arow, ths, kp);
      yy += a[k] * a[k];
      for (Index c = 0; c < k; ++c) {
        const double xc = a[c] + m[c];
        dd[c] += xc * xc;
      }
      const double piv = segment_row(kp, arow, res, seg.gg[i - i0], Z, i0, i, seg.L.data() + (i - i0) * rmax,
                                     seg.nl.data(), u, delta);
      // C >= I: a pivot below one is rounding gone wrong.
      bad |= !(piv >= 0.5);
      E += u[i] * u[i];
      if (nd.clip_active) {
        fmax = std::max(fmax, ford[r]);
        fmin = std::min(fmin, ford[r]);
        shmax = std::max(shmax, sord[r]);
      }
      ++i;
      ++nrows;
    };
    for (Index t = 0; t < to - from; ++t) {
      const Index cand = left ? from + t : to - 1 - t;
      const Index at = fw.cands[cand].pos;
      if (i + std::abs(at - cur) > rmax) return;
      take_rows_to(cur, at, left, take);
      if (bad) return;
      if (i == 0) continue;
      double sums[2];
      if (!segment_sums(dd, cap, ths, delta, thc, kp, sums)) return;
      const double dsum = sums[0], d2 = sums[1];
      // Rise of the data error from the sub's ridge to the candidate's, at
      // most 2 lam dl q^2 with q >= |p - P theta(lam)| over M(lam)^-1 between.
      const double lam = kRidgeScale * (dsum0 + dsum) / static_cast<double>(k);
      const double dl = std::max(0.0, lam - lam0);
      const double q0 = npv + std::sqrt(nf2 * d2) * pn;
      const double q = q0 * (1.0 + pn * dl / lmin);
      const double rise = 2.0 * lam * dl * q * q * (1.0 + 1e-6);
      if (!(rise <= 1e-14 * yy)) continue;
      FastOut fo;
      fo.sst = 1e-09;
      fo.doubt = false;
      const ChildSet cs = child_set(at, left, with_missing);
      // No clip screening by the stream's track: these children grow away
      // from ci as the sweep's would, but most are settled by sd_cap or
      // visit few rows, and the track's products and renewals cost more.
      const double dn = std::sqrt(d2);
      const double sd_cap = (ls + nd.Lm_norm * (dn + 1e-15 * (ns + dn))) * (1.0 + 1e-9);
      // |delta|^2 and |L' delta|^2 for the clip checks, as batch_tail gives
      // them for its lanes (delta: the deviation from the reference fit).
      double dd_n2[2];
      if (nd.clip_active) {
        const Index q = nd.qf;
        dd_n2[0] = diff_norm2(thc + 1, nd.bref.data(), seg.dl.data(), q);
        dd_n2[1] = lt_rows(seg.Lr.data(), seg.qp, seg.dl.data(), q, seg.ly.data());
      }
      fo = fit_tail(nd, E, 0.0, lam0, nrows, fmax, fmin, shmax, thc, fo, cs, opt, seg.w, nullptr,
                    nd.clip_active ? dd_n2 : nullptr, sd_cap);
      if (std::isfinite(fo.sse) && !fo.doubt) seg.sse[left ? 0 : 1][static_cast<std::size_t>(cand)] = fo.sse;
    }
  };

  // Bounds of the children on one side of the candidates between grid
  // candidate ci, solved in lane l of the batch, and its neighbour in the run.
  auto bound_side = [&](int l, Index ci, bool left, const FastOut& fo) {
    const Index from = left ? ci + 1 : prev_grid[ci] + 1;
    const Index to = left ? next_grid[ci] : ci;
    if (from >= to || fo.doubt || B.failed[l] || !std::isfinite(fo.sse)) return;
    const int W = B.lanes;
    const Index* rs = pk.rs.data();
    double* U = bs.U.data();
    double* th = bs.th.data();
    double dsum0 = 0.0, ratio = kInf;
    double* cap = bs.cap.data();
    // Only the bounds read the factor whole; the factor updates read it once,
    // in lower_inverse, straight from the batch: a copy's reads, one value
    // per cache line of the batch, waited on each other.
    const bool copy = skipping;
    for (Index r = 0; r < k; ++r) {
      if (copy)
        for (Index c = r; c < k; ++c) U[r * k + c] = B.H[(rs[r] + c) * W + l];
      bs.urow[r] = copy ? r * k : rs[r] * W + l;
      th[r] = B.th[r * W + l];
      const double urr = B.H[(rs[r] + r) * W + l];
      const double piv = urr * urr;
      const double du = B.diagU[r * W + l];
      dsum0 += du;
      ratio = std::min(ratio, piv / du);
      // Growth of the Gram diagonal a column allows before its pivot could
      // fall near the doubt level.
      cap[r] = piv / (100.0 * kPivotRatio) - du;
    }
    for (Index r = k; r < bs.kp; ++r) cap[r] = kInf;
    const Index kp = bs.kp;
    lower_inverse(copy ? U : B.H.data(), bs.urow.data(), copy ? 1 : W, bs.N.data(), k, kp);
    for (Index r = 0; r < k; ++r) bs.pv[r] = Pd[r * (k + 1) + k] - dot4(Pd.data() + r * (k + 1), th, 0, k, 0.0);
    const double npv = lower_norm(bs.N.data(), bs.pv.data(), bs.t.data(), kp);
    // Near collinear children: the fresh factorisation's rounding and the
    // factor's part ways by more than the fast scores' usual last bits.
    if (segmenting && ratio >= kSegmentPivot) segment_side(l, ci, left, from, to, dsum0, npv);
    if (!skipping) return;
    // Between the positions where |N w| is taken: |N v| <= |N S|_F |S^-1 v|
    // on the diagonal scale S of M = U'U.
    // Four columns at a time: each column's sums still run in order, but as
    // four chains of additions side by side instead of one. Below the
    // diagonal U holds zeros, which add nothing to a column's sum.
    double nsf2 = 0.0;
    const double* N = bs.N.data();
    Index c = 0;
    for (; c + 4 <= k; c += 4) {
      double mcc[4] = {0.0, 0.0, 0.0, 0.0}, ncc[4] = {0.0, 0.0, 0.0, 0.0};
      for (Index r = 0; r < c + 4; ++r)
        for (int l = 0; l < 4; ++l) mcc[l] += U[r * k + c + l] * U[r * k + c + l];
      for (Index j = 0; j < kp; ++j)
        for (int l = 0; l < 4; ++l) ncc[l] += N[(c + l) * kp + j] * N[(c + l) * kp + j];
      for (int l = 0; l < 4; ++l) {
        nsf2 += mcc[l] * ncc[l];
        bs.sinv[c + l] = 1.0 / std::sqrt(mcc[l]);
      }
    }
    for (; c < k; ++c) {
      double mcc = 0.0, ncc = 0.0;
      for (Index r = 0; r <= c; ++r) mcc += U[r * k + c] * U[r * k + c];
      for (Index j = 0; j < kp; ++j) ncc += N[c * kp + j] * N[c * kp + j];
      nsf2 += mcc * ncc;
      bs.sinv[c] = 1.0 / std::sqrt(mcc);
    }
    const double nsf = std::sqrt(nsf2) * (1.0 + 1e-9);
    // The block's candidates in the order their children grow away from ci.
    const Index count = to - from;
    bs.at.resize(static_cast<std::size_t>(count));
    bs.D.resize(static_cast<std::size_t>(count));
    bs.dsum.resize(static_cast<std::size_t>(count));
    for (Index t = 0; t < count; ++t) bs.at[t] = fw.cands[left ? from + t : to - 1 - t].pos;
    // The walk reads the rows between ci's position and the farthest one:
    // held in the window, or past its size in a copy of their own, and
    // addressed from the first of them.
    Index origin = fw.cands[ci].pos;
    const double* rows = Aord.data();
    RowMat span;
    if (windowed) {
      const Index lo = left ? origin : bs.at[count - 1], hi = left ? bs.at[count - 1] : origin;
      Index base = lo;
      if (hi - lo <= held) {
        hold(lo, hi, left);
        base = win_lo;
      } else {
        span.resize(hi - lo + pad_rows, k + 1);
        gather_rows(span, lo, hi);
        rows = span.data();
      }
      origin -= base;
      for (Index t = 0; t < count; ++t) bs.at[t] -= base;
    }
    const Index done = bound_rows(rows, k + 1, k, bs, nsf, count, origin, left);
    const double tau = skip->bound.tau;
    const double s0 = std::sqrt(std::max(0.0, fo.sse - tau));
    // The solution's own rounding, generously.
    const double guard = 1e-6 * std::sqrt(std::max(0.0, B.yy[l])) + 1e-300;
    const double lam0 = B.lam[l];
    // Whether a bound keeps its child below the stop level is settled once
    // the sweeps are over: the child's total sum of squares is recorded when
    // the sweep reaches it, which may be after this batch was solved.
    for (Index t = 0; t < done; ++t) {
      Candidate& c = fw.cands[left ? from + t : to - 1 - t];
      const double lam = kRidgeScale * (dsum0 + bs.dsum[t]) / static_cast<double>(k);
      const double dl = std::fabs(lam - lam0) * (1.0 + 1e-6) + 1e-9 * lam;
      const double D = (bs.D[t] + dl * npv) * (1.0 + 1e-6) + guard;
      (left ? c.sse_l : c.sse_r) = s0 > D ? (s0 - D) * (s0 - D) : 0.0;
    }
  };

  auto flush = [&]() {
    if (B.count == 0) return;
    B.pad();
    B.assemble();
    batch_solve(B);
    double tail_sse[kLanes];
    bool settled[kLanes];
    batch_tail(nd, B, opt, tail_sse, settled);
    w.th.resize(k);
    for (int l = 0; l < B.count; ++l) {
      FastOut fo;
      fo.sst = B.sst[l] > 0 ? B.sst[l] : 1e-09;
      fo.doubt = B.doubt[l];
      if (B.failed[l]) {
        fo.doubt = true;
        fo.sse = kNaN;
      } else if (settled[l]) {
        fo.sse = tail_sse[l];
      } else {
        for (Index t = 0; t < k; ++t) w.th[t] = B.th[t * B.lanes + l];
        fo = fit_tail(nd, B.yy[l], B.zz[l], B.lam[l], B.nrows[l], B.fmax[l], B.fmin[l], B.shmax[l], w.th.data(),
                      fo, B.cs[l], opt, w, &tracks[B.left[l]][B.cs[l].with_missing],
                      B.has_n2[l] ? B.dd_n2 + 2 * l : nullptr);
      }
      store(B.cand[l], B.left[l], fo);
      if (bounding) bound_side(l, B.cand[l], B.left[l], fo);
    }
    B.count = 0;
  };
  auto evaluate = [&](const Req& rq, bool left) {
    ++fw.n_solved;
    const ChildSet cs = child_set(rq.pos, left, rq.with_missing);
    const Acc* extra = rq.with_missing ? &miss : nullptr;
    const Index nrows = sweep.n + (extra ? extra->n : 0);
    if (!batched || nrows <= 1) {
      ClipTrack* const track = &tracks[left][rq.with_missing];
      store(rq.cand, left, nd.reduced ? reduced_fit(nd, sweep, extra, cs, opt, w, track)
                                      : fast_fit(nd, sweep, extra, cs, opt, w, track));
      return;
    }
    const int l = B.count++;
    B.load(l, sweep, extra);
    B.cand[l] = rq.cand;
    B.left[l] = left;
    B.cs[l] = cs;
    if (B.count == B.lanes) flush();
  };
  // The children's total sums of squares, as the solver's batch forms them.
  auto record_sst = [&](const Req& rq, bool left, Index n_sweep, double yy_sweep, double g0_sweep) {
    const Acc* extra = rq.with_missing ? &miss : nullptr;
    const double nrows = static_cast<double>(n_sweep + (extra ? extra->n : 0));
    const double yy = yy_sweep + (extra ? extra->yy() : 0.0);
    const double g0 = g0_sweep + (extra ? extra->g(0) : 0.0);
    const double sst = yy - g0 * g0 / nrows;
    Candidate& c = fw.cands[rq.cand];
    (left ? c.sst_l : c.sst_r) = sst > 0 ? sst : 1e-09;
  };
  // Both sweeps visit every candidate, so the running sums at a solved one
  // are the same whichever others are solved. The first pair of sweeps of a
  // skipping search keeps the sums at every stride-th step of each sweep; the
  // second starts from the one before each solved candidate instead of from
  // the first row, and passes over stretches without one.
  std::vector<Acc> snap_acc[2];
  std::vector<Index> snap_ptr[2];
  const Index stride = std::max<Index>(kGrid, nc / 128 + 1);
  enum { kPlain, kTake, kResume };
  // Each sweep's order of the candidates, merged once for every pass: a
  // resumed pass then goes straight to the stretches it solves in.
  if (static_cast<std::uint64_t>(nc) > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("split search: a feature has more candidates than a sweep can order");
  for (int d = 0; d < 2; ++d) {
    std::vector<std::uint32_t>& steps = scr.steps[d];
    steps.resize(static_cast<std::size_t>(nc));
    SweepOrder order(fw.cands, kind_runs, d == 0);
    for (Index st = 0; st < nc; ++st) steps[static_cast<std::size_t>(st)] = static_cast<std::uint32_t>(order.next());
  }
  auto sweep_dir = [&](bool asc, bool record, int mode) {
    const int d = asc ? 0 : 1;
    const std::uint32_t* steps = scr.steps[d].data();
    std::vector<Index> wanted_steps;
    if (mode == kResume) {
      for (Index st = 0; st < nc; ++st)
        if (want[steps[st]] & (asc ? 1 : 2)) wanted_steps.push_back(st);
      if (wanted_steps.empty()) return;
    }
    std::size_t wi = 0;
    bool live = mode != kResume;
    sweep.reset(pk);
    Index ptr = asc ? 0 : np;
    // The rows up to ptr are counted in n_run and in the target's sums yy_run
    // and g0_run at once; they join the Gram (rows up to in_g) only where a
    // candidate is solved or the sums are kept, several rows to a pass. The
    // Gram's target entries are then set from those running sums, so every
    // pass, whichever candidates it solves, sees the same values.
    Index in_g = ptr, n_run = 0;
    double yy_run = 0.0, g0_run = 0.0;
    const Index yy_at = pk.at(k, k), g0_at = pk.at(0, k);
    // A run's rows join a window at a time: add_run takes them one by one
    // in order however the run is cut, so the sums are the same.
    auto settle_sums = [&] {
      while (asc && in_g < ptr) {
        hold(in_g, in_g + 1, true);
        const Index to = std::min(ptr, win_hi);
        sweep.add_run(held_row(in_g), k + 1, to - in_g, ford.data() + in_g, sord.data() + in_g, 1, nd.clip_active,
                      run_scratch, kp);
        in_g = to;
      }
      while (!asc && in_g > ptr) {
        hold(in_g - 1, in_g, false);
        const Index to = std::max(ptr, win_lo);
        sweep.add_run(held_row(in_g - 1), -(k + 1), in_g - to, ford.data() + in_g - 1, sord.data() + in_g - 1, -1,
                      nd.clip_active, run_scratch, kp);
        in_g = to;
      }
      in_g = ptr;
      sweep.G[static_cast<std::size_t>(yy_at)] = yy_run;
      sweep.G[static_cast<std::size_t>(g0_at)] = g0_run;
    };
    // Counts the rows from ptr up to (or down to) position `to`. The sums
    // run in locals: kept where the lambdas share them, each addition waited
    // on the store of the one before.
    auto count_rows = [&](Index to) {
      const double* yo = yord.data();
      double yy = yy_run, g0 = g0_run;
      if (asc && ptr < to) {
        for (Index r = ptr; r < to; ++r) {
          const double yc = yo[r];
          yy += yc * yc;
          g0 += yc;
        }
        n_run += to - ptr;
        ptr = to;
      } else if (!asc && ptr > to) {
        for (Index r = ptr; r > to;) {
          const double yc = yo[--r];
          yy += yc * yc;
          g0 += yc;
        }
        n_run += ptr - to;
        ptr = to;
      }
      yy_run = yy;
      g0_run = g0;
    };
    // Step st of the sweep is step `phase` of stretch `block` of the snapshots.
    Index st = 0, phase = 0, block = 0;
    auto step = [&] {
      ++st;
      if (++phase == stride) {
        phase = 0;
        ++block;
      }
    };
    for (; st < nc; step()) {
      const Index c = static_cast<Index>(steps[st]);
      if (mode == kResume) {
        while (wi < wanted_steps.size() && wanted_steps[wi] < st) ++wi;
        if (wi == wanted_steps.size()) break;
        if (phase == 0) {
          if (wanted_steps[wi] >= st + stride) {
            live = false;
          } else if (!live) {
            sweep = snap_acc[d][static_cast<std::size_t>(block)];
            ptr = in_g = snap_ptr[d][static_cast<std::size_t>(block)];
            n_run = sweep.n;
            yy_run = sweep.yy();
            g0_run = sweep.g(0);
            live = true;
          }
        }
        if (!live) {
          // On to the stretch of the next solved step, which starts live.
          const Index next = wanted_steps[wi] / stride;
          st = next * stride - 1;
          phase = stride - 1;
          block = next - 1;
          continue;
        }
      }
      const Req rq = request(c, asc);
      count_rows(rq.pos);
      if (mode == kTake && phase == 0) {
        settle_sums();
        snap_acc[d].push_back(sweep);
        snap_ptr[d].push_back(ptr);
      }
      if (record) record_sst(rq, asc, n_run, yy_run, g0_run);
      if (want.empty() || (want[c] & (asc ? 1 : 2))) {
        settle_sums();
        evaluate(rq, asc);
      }
    }
    flush();
  };
  auto sweeps = [&](bool record, int mode) {
    for (auto& side : tracks)
      for (auto& tr : side) {
        tr = ClipTrack();
        tr.scratch = &clip_scratch;
      }
    sweep_dir(true, record, mode);
    sweep_dir(false, record, mode);
  };
  if (!gridded) {
    sweeps(false, kPlain);
    return;
  }
  bounding = true;
  sweeps(true, kTake);
  bounding = false;
  // The candidates solved from their grid child are taken as they are, or,
  // checking, compared with the batch's solution once it is there.
  auto take_segments = [&] {
    if (!segmenting) return;
    for (Index i = 0; i < nc; ++i) {
      if (!want[i]) continue;
      Candidate& c = fw.cands[i];
      for (int side = 0; side < 2; ++side) {
        const double e = seg.sse[side][static_cast<std::size_t>(i)];
        if (!(want[i] & (1 << side)) || std::isnan(e)) continue;
        ++fw.n_segment;
        if (checking) {
          const double sse = side == 0 ? c.sse_l : c.sse_r, sst = side == 0 ? c.sst_l : c.sst_r;
          fw.segment_gap = std::max(fw.segment_gap, std::fabs(e - sse) / sst);
          if (side == 0 ? c.doubt_l : c.doubt_r) ++fw.segment_doubt;
          continue;
        }
        (side == 0 ? c.sse_l : c.sse_r) = e;
        (side == 0 ? c.doubt_l : c.doubt_r) = false;
        want[i] = static_cast<char>(want[i] & ~(1 << side));
      }
    }
  };
  if (!skipping) {
    for (Index i = 0; i < nc; ++i) want[i] = grid[i] ? 0 : 3;
    if (!checking) take_segments();
    // A resumed pass with nothing left to solve returns at once.
    sweeps(false, kResume);
    if (checking) take_segments();
    return;
  }
  // In list order, with an upper bound F of the best split's sum of child
  // errors when the walk reaches the candidate (see thin_candidates): a grid
  // candidate takes the thinning step (nondecreasing in the floor), a skipped
  // one leaves it alone (the walk neither refits nor chooses it, so the best
  // stays), and one still to be solved raises it by at most tau.
  const double tau = skip->bound.tau;
  // A child's lower bound (NaN: none) keeps it out of doubt when it keeps
  // the child below the stop level, with the walk's tolerance to spare.
  auto below_stop = [&](double lb, double sst) {
    return lb > sst * (1.0 - opt.stopping_r2) + 2.0 * tau + 1e-9 * (std::fabs(sst) + lb);
  };
  double F = skip->floor_before();
  bool any = false;
  for (Index i = 0; i < nc; ++i) {
    Candidate& c = fw.cands[i];
    want[i] = 0;
    if (!grid[i]) {
      c.doubt_l = !below_stop(c.sse_l, c.sst_l);
      c.doubt_r = !below_stop(c.sse_r, c.sst_r);
    }
    if (grid[i]) {
      thin_step(c, false, opt, tau, F);
    } else if (!c.doubt_l && !c.doubt_r && c.sse_l + c.sse_r - 2.0 * tau > F + 2.0 * tau) {
      c.skipped = true;
      ++fw.n_skipped;
    } else {
      want[i] = 3;
      any = true;
      F += tau;
    }
  }
  if (!checking) take_segments();
  if (any) sweeps(false, kResume);
  if (checking) take_segments();
}


std::vector<Index> membership(const IVec& row_indices, Index n_ref) {
  std::vector<Index> inv(n_ref, -1);
  for (Index i = 0; i < row_indices.size(); ++i) {
    const int64_t r = row_indices[i];
    if (r < 0 || r >= n_ref) throw std::invalid_argument("split search: a row index lies outside the reference matrix");
    if (inv[r] >= 0) throw std::invalid_argument("split search: a row index appears twice");
    inv[r] = i;
  }
  return inv;
}

}  // namespace

namespace {

// How far the fast scorer's centred systems can be trusted in a node (see
// centred_risk).
enum class CentredRisk { kNone, kReduce, kRefit };

// Whether the fast scorer's systems can lose the digits that decide between
// this node's candidates. Its coordinates are centred on the node, but the
// solver's ridge acts on the uncentred intercept: written in the centred
// coordinates the penalty adds terms of size lam * (ybar^2 + m^2 + b0^2)
// that later cancel. lam / rows grows with the features' squared magnitude
// (timestamps in seconds give about 1e6), and beyond lam ~ rows each step
// of the factorisation loses another factor lam / rows. Every child's
// penalised intercept obeys lam * b0^2 <= sum of y^2, so with
// rho = lam / rows bounded over all children, the cancelled terms stay below
// rho (1 + rho) rows max(y^2). Where that error could reach the tolerance
// the walk settles close calls with, the children are solved in the reduced
// form (see reduced_fit), which keeps no such terms; unless the target lies
// far from zero for its spread: the exact fits then round more than the
// walk's tolerance allows for themselves, and only refitting every candidate
// reproduces their choice.
CentredRisk centred_risk(const NodeData& nd) {
  const Index n = nd.n, q = nd.q;
  if (n <= 1 || q == 0) return CentredRisk::kNone;
  const double y_mean = nd.y.mean();
  const double sst = (nd.y.array() - y_mean).square().sum();
  const double y_max2 = nd.y.cwiseAbs2().maxCoeff();
  if (!(sst > 0) || !std::isfinite(sst) || !std::isfinite(y_max2) || !std::isfinite(nd.x_max2))
    return CentredRisk::kNone;
  const double eps = std::numeric_limits<double>::epsilon();
  const double rho = kRidgeScale * (1.0 + nd.x_max2) / static_cast<double>(q + 1);
  const double err = eps * rho * (1.0 + rho) * static_cast<double>(n) * y_max2;
  const double tol = (kMargin + 64 * eps * nd.noise_scale) * sst;
  if (err <= kUnreliableShare * tol) return CentredRisk::kNone;
  const double y_ratio = static_cast<double>(n) * y_mean * y_mean / sst;
  return y_ratio <= kReducedTargetRatio ? CentredRisk::kReduce : CentredRisk::kRefit;
}

// The reference matrix is only checked for its shape (ref_rows x ref_cols):
// the node's values are read from `block`. With `thin`, each feature's
// candidates are thinned once scored (see thin_candidates); `*thin_failed`
// is set when the walk finds the bound behind the thinning broken, and the
// record must then be discarded.
SplitRecord search_pass(const NodeRows& block, const IVec& row_indices, Index ref_rows, Index ref_cols,
                        const IMatRef& sorted_ix, const SplitOptions& opt, bool thin, bool* thin_failed,
                        bool* refit) {
  if (row_indices.size() != block.n)
    throw std::invalid_argument("split search: one row index per block row is needed");
  if (ref_cols != block.top.cols())
    throw std::invalid_argument("split search: the block and the reference matrix differ in columns");
  if (block.n > kMaxNodeRows) throw std::invalid_argument("split search: a node holds at most 2^31 - 1 rows");
  NodeData nd = prepare_node(block, opt);
  nd.src = &block;
  if (sorted_ix.rows() != ref_rows || sorted_ix.cols() < nd.p)
    throw std::invalid_argument("split search: one sorted order per feature of the reference matrix is needed");
  const std::vector<Index> inv = membership(row_indices, ref_rows);

  SplitRecord rec;
  const Index p = nd.p;
  std::vector<FeatureWork> work(p);
  // Whether any candidate exists decides whether the node is fitted at all.
  // This first look stops at the first feature that has one, and keeps the
  // lists it made; the later ones are made where they are scored, so that
  // they need not all be held at once.
  std::vector<char> generated(p, 0);
  bool any = false;
  for (Index j = 0; j < p && !any; ++j) {
    generate_candidates(nd, block, j, inv, sorted_ix, opt, work[j]);
    generated[j] = 1;
    any = !work[j].cands.empty();
  }
  if (!any) return rec;

  // Later exact fits read the raw rows (see fit_rows): the filled copy, as
  // large as the node's features, is not held through the search. A
  // windowed node's goes before its records are made, which then fill the
  // raw rows themselves: the two together were the set-up's peak.
  if (!opt.exact) centre_node(nd);
  const CentredRisk risk = opt.exact ? CentredRisk::kNone : centred_risk(nd);
  if (risk == CentredRisk::kRefit) {
    *refit = true;
    return SplitRecord();
  }
  fit_node(nd, opt);
  if (windowed_node(nd.n, opt)) nd.Xf = Mat();
  if (!opt.exact) prepare_fast(nd, opt);
  nd.reduced = risk == CentredRisk::kReduce;
  nd.Xf = Mat();
  const ThinBound bound = thin_bound(nd);
  bool broken = false;  // the thinning's bound failed: this pass's record is void

  // The search order: features ascending, then Missingness, Missing-right,
  // Missing-left, thresholds ascending. Ties keep the earlier candidate.
  Index best_j = -1, best_c = -1;
  double best_red = -kInf;
  bool stop = false;
  auto reduction = [&](const Candidate& c) { return nd.sse_parent - (c.sse_l + c.sse_r); };
  // Candidates a thinned list left out: reached, scored, and without effect.
  auto pass_over = [&](Index count) {
    rec.n_scored += count;
    for (Index t = 0; t < count; ++t)
      for (const auto& note : nd.notes) rec.notes.push_back(note);
  };
  // `room()`: where the exact refits copy a child's rows (see fit_rows),
  // asked for at each refit.
  auto walk = [&](Index j, auto&& room) {
    FeatureWork& fw = work[j];
    if (fw.thinned && !opt.exact &&
        (!std::isfinite(nd.sse_parent) || (std::isfinite(best_red) && std::fabs(best_red) > bound.cap)))
      broken = true;
    for (Index ci = 0; ci < static_cast<Index>(fw.cands.size()); ++ci) {
      if (fw.thinned) pass_over(fw.gaps[ci]);
      Candidate& c = fw.cands[ci];
      ++rec.n_scored;
      const double best_before = best_red;
      if (!c.exact) {
        bool need = c.doubt_l || c.doubt_r;
        bool near_best = false;
        const double tol = walk_tolerance(nd, best_red);
        if (!need) {
          const double red = reduction(c);
          near_best = best_j >= 0 && !(std::fabs(red - best_red) > tol);
          const double r2l = 1 - c.sse_l / c.sst_l, r2r = 1 - c.sse_r / c.sst_r;
          const bool near_stop = !(std::fabs(r2l - opt.stopping_r2) > tol / c.sst_l) ||
                                 !(std::fabs(r2r - opt.stopping_r2) > tol / c.sst_r);
          need = near_best || near_stop;
        }
        if (need) {
          rescore_exact(nd, fw, ci, opt, room());
          ++rec.n_rescored;
          if (best_j >= 0) {
            Candidate& bc = work[best_j].cands[best_c];
            if (!bc.exact && !(std::fabs(reduction(c) - best_red) > tol)) {
              rescore_exact(nd, work[best_j], best_c, opt, room());
              ++rec.n_rescored;
              best_red = reduction(bc);
            }
          }
        }
      }
      for (const auto& note : nd.notes) rec.notes.push_back(note);
      const auto cn = fw.notes.find(ci);
      if (cn != fw.notes.end())
        for (const auto& note : cn->second) rec.notes.push_back(note);
      const double red = reduction(c);
      if (red > best_red) {
        best_red = red;
        best_j = j;
        best_c = ci;
      }
      if (thin && !opt.exact && std::isfinite(best_before) &&
          (!(best_red >= best_before - bound.tau / 2) || std::fabs(best_red) > bound.cap))
        broken = true;
      const double r2l = 1 - c.sse_l / c.sst_l, r2r = 1 - c.sse_r / c.sst_r;
      if (std::min(r2l, r2r) > opt.stopping_r2) {
        stop = true;
        break;
      }
    }
    if (!stop && fw.thinned) pass_over(fw.gaps.back());
  };
  auto release = [&](Index j) {
    if (j == best_j) return;
    FeatureWork().swap_into(work[j]);
  };

  // Features are scored in parallel and walked in order as soon as they and
  // every feature before them are done. A walked feature's candidates are
  // dropped unless it holds the best split so far; one scored ahead of the
  // walk waits thinned to what the walk can use.
  const Index n_items = p;
  std::vector<char> scored(n_items, 0), complete(n_items, 0);
  std::vector<SweepScratch> scratch(static_cast<std::size_t>(std::max(1, omp_get_max_threads())));
  // The walking thread's sweep scratch sits idle until its next feature,
  // and is lent to the exact refits. A windowed node's sweeps hold no copy
  // of the node to lend: its refits share one of their own (the walk refits
  // one child at a time), made at a walk's first refit and kept to the next
  // refit (made afresh for each, a fit of a million rows spent a third of
  // its time faulting them in). It goes when the walk is over: few walks
  // refit at all, and held through the scoring it sat beside every
  // thread's sweeps, at the node's peak.
  Mat refit_room;
  const bool own_room = windowed_node(nd.n, opt) && !opt.exact;
  auto room_of = [&](SweepScratch& own) {
    SweepScratch* const lend = &own;
    return [&, lend] {
      if (!own_room) return Room{lend->Aord.data(), lend->Aord.size()};
      if (refit_room.size() == 0) refit_room.resize(nd.n, std::max<Index>(nd.q, 1));
      return Room{refit_room.data(), refit_room.size()};
    };
  };
  // Skipping across features: once a feature before j is scored, its least
  // sum of child errors over solid candidates e bounds the best the walk
  // holds after e (at most 2 tau above it, see thin_candidates), and each
  // later step of the walk lowers the best by at most tau (the walk checks
  // it, and a broken bound voids this pass). The steps up to j are at most
  // the candidates of the features in between: counted where scored, and
  // 2 n + 1 per feature otherwise. Which features are scored when j starts
  // depends on the threads' timing, so the candidates left unsolved do too;
  // but each one left out is one the walk would neither refit nor choose,
  // so the walk's outcome does not.
  std::vector<double> feat_min(static_cast<std::size_t>(p), kInf);
  std::vector<Index> feat_total(static_cast<std::size_t>(p), -1);
  auto floor_before = [&](Index j) {
    double F = kInf, steps = 0.0;
    const double per_feature = 2.0 * static_cast<double>(nd.n) + 1.0;
#pragma omp critical(qelta_split_floor)
    for (Index i = j - 1; i >= 0; --i) {
      const bool done = feat_total[i] >= 0;
      steps += done ? static_cast<double>(feat_total[i]) : per_feature;
      if (done && feat_min[i] < kInf) F = std::min(F, feat_min[i] + bound.tau * (2.0 + steps));
    }
    return F;
  };
  // Skipping costs a second look at every candidate; where it has left few
  // unsolved in the features tried so far, the others are solved outright.
  Index tried_features = 0, tried = 0, skipped = 0;
  auto worth_skipping = [&] {
    bool worth = true;
#pragma omp critical(qelta_split_floor)
    worth = tried_features < 2 || 4 * skipped >= tried;
    return worth;
  };
  auto publish = [&](Index j, bool skipping) {
    double mn = kInf;
    for (const Candidate& c : work[j].cands)
      if (!c.skipped && solid_candidate(c, opt, bound.tau)) mn = std::min(mn, c.sse_l + c.sse_r);
    const Index total = static_cast<Index>(work[j].cands.size());
#pragma omp critical(qelta_split_floor)
    {
      feat_min[j] = mn;
      feat_total[j] = total;
      if (skipping) {
        ++tried_features;
        tried += total;
        skipped += work[j].n_skipped;
      }
    }
  };
  Index cursor = 0;
  bool failed = false;  // an item failed: its error is rethrown, the walk stops there
  std::exception_ptr walk_error;
  ItemErrors score_errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (Index it = 0; it < n_items; ++it) {
    score_errors.run(it, [&] {
      const Index j = it;
      if (!generated[j]) generate_candidates(nd, block, j, inv, sorted_ix, opt, work[j]);
      if (opt.exact) score_feature_exact(nd, work[j], opt);
      if (!opt.exact) {
        const bool skipping = thin && opt.skip_bounded && worth_skipping();
        SkipContext ctx{bound, [&] { return floor_before(j); }};
        SweepScratch& own = scratch[static_cast<std::size_t>(omp_get_thread_num())];
        score_feature_fast(nd, work[j], opt, own, skipping ? &ctx : nullptr);
        // A windowed node's per-row scratch, held idle, would sit beside the
        // walk's refits and the other threads' scoring: it goes, and the next
        // feature faults in its own, little beside a sweep of that many rows.
        if (windowed_node(nd.n, opt)) own = SweepScratch();
        if (thin && opt.skip_bounded) publish(j, skipping);
      }
      if (thin) {
        thin_candidates(nd, work[j], opt, bound);
      } else {
        work[j].n_total = static_cast<Index>(work[j].cands.size());
        work[j].order = std::vector<Index>();  // the sides are read off the values (see candidate_rows)
      }
      complete[it] = 1;
    });
#pragma omp critical(qelta_split_walk)
    {
      scored[it] = 1;
      try {
        while (!failed && !walk_error && cursor < n_items && scored[cursor]) {
          const Index item = cursor++;
          if (!complete[item]) {
            failed = true;
            break;
          }
          const Index w = item;
          rec.n_evaluated += static_cast<int64_t>(work[w].n_total);
          rec.n_solved += static_cast<int64_t>(work[w].n_solved);
          rec.n_skipped += static_cast<int64_t>(work[w].n_skipped);
          rec.n_segment += static_cast<int64_t>(work[w].n_segment);
          rec.segment_doubt += static_cast<int64_t>(work[w].segment_doubt);
          rec.segment_gap = std::max(rec.segment_gap, work[w].segment_gap);
          const Index prev_best = best_j;
          if (!stop) {
            SweepScratch& own = scratch[static_cast<std::size_t>(omp_get_thread_num())];
            walk(w, room_of(own));
          }
          if (prev_best >= 0 && prev_best != best_j) release(prev_best);
          release(w);
        }
        refit_room = Mat();
      } catch (...) {
        walk_error = std::current_exception();
      }
    }
  }
  score_errors.rethrow();
  if (walk_error) std::rethrow_exception(walk_error);
  if (broken) {
    *thin_failed = true;
    return SplitRecord();
  }
  if (best_j < 0) return rec;
  FeatureWork& fw = work[best_j];
  Candidate& c = fw.cands[best_c];
  // Past the scoring only the raw rows are read: the fast scorer's copy of
  // the node and the other threads' scratch go before the last refit, which
  // borrows the first thread's.
  nd.rec.reset();
  scratch.resize(1);
  if (!c.exact) {
    // The record carries exact numbers whichever scorer found it.
    SplitOptions quiet = opt;
    quiet.verbose = 0;
    rescore_exact(nd, fw, best_c, quiet, room_of(scratch[0])());
  }
  rec.found = true;
  rec.split_type = c.kind;
  rec.feature_index = best_j;
  rec.threshold = c.threshold;
  candidate_rows(nd, fw, c, rec.left_rows, rec.right_rows);
  rec.sse_red = reduction(c);
  rec.betas = nd.betas;
  rec.r2_left = 1 - c.sse_l / c.sst_l;
  rec.r2_right = 1 - c.sse_r / c.sst_r;
  return rec;
}

SplitRecord search_node(const NodeRows& block, const IVec& row_indices, Index ref_rows, Index ref_cols,
                        const IMatRef& sorted_ix, const SplitOptions& opt) {
  bool thin_failed = false, refit = false;
  // A node the fast scorer cannot settle (see centred_risk) is searched
  // again by refitting every candidate.
  auto refitted = [&] {
    SplitOptions exact = opt;
    exact.exact = true;
    return search_node(block, row_indices, ref_rows, ref_cols, sorted_ix, exact);
  };
  if (!opt.keep_all_candidates) {
    SplitRecord rec = search_pass(block, row_indices, ref_rows, ref_cols, sorted_ix, opt, true, &thin_failed, &refit);
    if (refit) return refitted();
    if (!thin_failed) return rec;
  }
  SplitRecord rec = search_pass(block, row_indices, ref_rows, ref_cols, sorted_ix, opt, false, &thin_failed, &refit);
  return refit ? refitted() : rec;
}

}  // namespace

SplitRecord best_split(const MatRef& block, const IVec& row_indices, const MatRef& ref_ds, const IMatRef& sorted_ix,
                       const SplitOptions& opt) {
  return search_node(NodeRows{block, nullptr, block.rows()}, row_indices, ref_ds.rows(), ref_ds.cols(), sorted_ix,
                     opt);
}

SplitRecord best_split_sized(const MatRef& block, const IVec& row_indices, Index ref_rows, const IMatRef& sorted_ix,
                             const SplitOptions& opt) {
  return search_node(NodeRows{block, nullptr, block.rows()}, row_indices, ref_rows, block.cols(), sorted_ix, opt);
}

SplitRecord best_split_rows(const MatRef& top, const std::vector<Index>& rows, const IVec& row_indices,
                            const MatRef& ref_ds, const IMatRef& sorted_ix, const SplitOptions& opt) {
  for (const Index r : rows)
    if (r < 0 || r >= top.rows()) throw std::invalid_argument("split search: a node row lies outside the block");
  return search_node(NodeRows{top, rows.data(), static_cast<Index>(rows.size())}, row_indices, ref_ds.rows(),
                     ref_ds.cols(), sorted_ix, opt);
}

SplitRecord best_split_local(const MatRef& top, const std::vector<Index>& rows, const IMatRef& order,
                             const SplitOptions& opt) {
  for (const Index r : rows)
    if (r < 0 || r >= top.rows()) throw std::invalid_argument("split search: a node row lies outside the block");
  const Index n = static_cast<Index>(rows.size());
  IVec idx(n);
  for (Index r = 0; r < n; ++r) idx[r] = r;
  return search_node(NodeRows{top, rows.data(), n}, idx, n, top.cols(), order, opt);
}

SplitScore score_split(const MatRef& node, const MatRef& left, const MatRef& right, const SplitOptions& opt) {
  if (left.cols() != node.cols() || right.cols() != node.cols())
    throw std::invalid_argument("split scoring: the three blocks differ in columns");
  Mat all(node.rows() + left.rows() + right.rows(), node.cols());
  all << node, left, right;
  const MatRef all_ref(all);
  const NodeRows src{all_ref, nullptr, all.rows()};
  NodeData nd = prepare_node(src, opt);
  nd.src = &src;
  // Varying columns come from the node block alone.
  Mat node_f = nd.X().topRows(node.rows());
  nd.nc = non_constant_cols(node_f);
  nd.q = static_cast<Index>(nd.nc.size());
  nd.k = nd.q + 1;
  std::vector<Index> rn(node.rows()), rl(left.rows()), rr(right.rows());
  std::iota(rn.begin(), rn.end(), Index(0));
  std::iota(rl.begin(), rl.end(), node.rows());
  std::iota(rr.begin(), rr.end(), node.rows() + left.rows());
  SplitScore out;
  const ExactFit fn = fit_rows(nd, rn, opt, out.notes);
  const ExactFit fl = fit_rows(nd, rl, opt, out.notes);
  const ExactFit fr = fit_rows(nd, rr, opt, out.notes);
  out.betas = fn.betas;
  out.sse_red = fn.sse - (fl.sse + fr.sse);
  out.r2_left = 1 - fl.sse / fl.sst;
  out.r2_right = 1 - fr.sse / fr.sst;
  return out;
}

// ------------------------------------------------------------- public helpers

int split_vector_width() { return simd_width(); }

double fast_sst(const VecRef& y) {
  const Index n = y.size();
  if (n <= 1) return 1e-09;
  double s2 = 0.0, s1 = 0.0;
  for (Index i = 0; i < n; ++i) {
    s2 += y[i] * y[i];
    s1 += y[i];
  }
  const double s = s2 - s1 * s1 / static_cast<double>(n);
  return s > 0 ? s : 1e-09;
}

Vec unique_sorted_values(const VecRef& sorted) {
  std::vector<double> out;
  if (sorted.size() == 0) throw std::invalid_argument("unique values: the list is empty");
  double last = sorted[0];
  out.push_back(last);
  bool seen_nan = false;
  for (Index i = 1; i < sorted.size(); ++i) {
    const double v = sorted[i];
    if (std::isnan(v)) {
      if (!seen_nan) {
        out.push_back(v);
        seen_nan = true;
        last = v;
      }
    } else if (v != last) {
      out.push_back(v);
      last = v;
    }
  }
  return Eigen::Map<Vec>(out.data(), static_cast<Index>(out.size()));
}

bool should_skip(Index u, Index p, bool in_cv, int d, int max_depth) {
  if (in_cv) return u > 10;
  const double scale = std::ldexp(1.0, d);
  const double ud = static_cast<double>(u), pd = static_cast<double>(p);
  if (d == 0 || d + 1 == max_depth) return ud > 250.0 / scale && ud * pd > 1000.0 / scale;
  return ud > 25.0 / scale && ud * pd > 100.0 / scale;
}

Reduction sse_reduction(const VecRef& y, const VecRef& y_hat, const VecRef& y_left, const VecRef& y_hat_left,
                        const VecRef& y_right, const VecRef& y_hat_right) {
  const double sp = sse(y, y_hat), sl = sse(y_left, y_hat_left), sr = sse(y_right, y_hat_right);
  Reduction r;
  r.sse_red = sp - (sl + sr);
  r.r2_left = 1 - sl / fast_sst(y_left);
  r.r2_right = 1 - sr / fast_sst(y_right);
  return r;
}

}  // namespace qelta
