// The fast scorer's row records of a node: one record per row in the
// node-centred coordinates, columns exactly dependent on others left out,
// and what the clip bound needs (a metric, reference fitted values and the
// rows in their order). Apart from node.cpp because only the fast scorer
// reads them, and their making is the node set-up's largest part.
#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>
#include <utility>

#include "tree/split/node.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

namespace {

using Records = Eigen::Map<RowMat, 0, Eigen::OuterStride<>>;
using Column = Eigen::Map<const Vec, 0, Eigen::InnerStride<>>;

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

// One record per row, [1, x - m | yc], padded with zeros to the record's
// width (room for f and sh behind yc where extra is 3). Leaves the records
// with the node's varying columns, dependent ones included.
std::unique_ptr<double[], FreeDeleter> fill_records(const NodeData& nd, const SplitOptions& opt, Index extra,
                                                    Index& rs) {
  const Index n = nd.n, q = nd.q, k = nd.k;
  const NodeData::XMap X = nd.X();
  const bool filled = !nd.own_x || nd.Xf.size() > 0;
  const NodeRows& src = *nd.src;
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
  return rec;
}

// Columns exactly dependent on others in the node are left out: the records
// are made afresh without them, and q, k and the node's centres follow.
// Leaves G, the centred Gram of all the varying columns, and the columns
// kept (both empty where fewer than two columns vary) for the clip metric.
void drop_dependent_columns(NodeData& nd, std::unique_ptr<double[], FreeDeleter>& rec, Index& rs, Index extra,
                            Index& q, Index& k, Mat& G, std::vector<Index>& kept) {
  const Index n = nd.n;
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
}

// The clip bound's metric M (the centred Gram over n), its factor Lm with a
// bound Lm_norm of |L' d| / |d|, and the reference coefficients bref, from
// the Gram G of drop_dependent_columns where it was taken. Leaves f, sh and
// their order to clip_rows and order_by_fit.
void clip_metric(NodeData& nd, const Mat& G, const std::vector<Index>& kept) {
  const Index n = nd.n, q = nd.qf, k = nd.kf, rs = nd.rs;
  double* const base = nd.rec.get();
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
  // Far from zero, the penalty moves every child's slopes away from the
  // unpenalised ones alike: the node's own fit is the nearer reference.
  if (nd.reduced && nd.betas.size() == nd.q + 1 && nd.betas.allFinite())
    for (Index t = 0; t < q; ++t) nd.bref[t] = nd.betas[1 + (kept.empty() ? t : kept[t])];
  if (!nd.bref.allFinite()) nd.bref.setZero();
}

// f_i = x_i'bref and sh_i = |L^-1 x_i| of every row, into the records
// beside yc, and the mean of sh. Leaves the rows' order by f to order_by_fit.
void clip_rows(NodeData& nd) {
  const Index n = nd.n, q = nd.qf, k = nd.kf, rs = nd.rs;
  double* const base = nd.rec.get();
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
}

// Rows by descending f, ties in row order: a sort of (f, row) pairs under
// that total order, which reads contiguous keys. A NaN has no place in it,
// so then the rows keep the stable sort by f.
void order_by_fit(NodeData& nd) {
  const Index n = nd.n;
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

}  // namespace

void prepare_fast(NodeData& nd, const SplitOptions& opt) {
  Index q = nd.q, k = nd.k;
  // A record holds f and sh only where a clip range can act on the fit.
  const bool may_clip = q > 0 && (std::isfinite(opt.clip_lo) || std::isfinite(opt.clip_hi));
  const Index extra = may_clip ? 3 : 1;
  Index rs = 0;
  std::unique_ptr<double[], FreeDeleter> rec = fill_records(nd, opt, extra, rs);
  Mat G;  // Gram of the centred columns
  std::vector<Index> kept;
  drop_dependent_columns(nd, rec, rs, extra, q, k, G, kept);
  double* const base = rec.get();
  nd.rec = std::move(rec);
  nd.rs = rs;
  nd.A = RecordRows{base, rs, k};
  nd.yc = RecordCol{base + k, rs};
  nd.qf = q;
  nd.kf = k;
  if (nd.reduced) {
    nd.amax = Vec::Zero(q);
    for (Index i = 0; i < nd.n; ++i)
      for (Index c = 0; c < q; ++c) nd.amax[c] = std::max(nd.amax[c], std::fabs(base[i * rs + c + 1]));
  }
  nd.clip_active = q > 0 && (std::isfinite(opt.clip_lo) || std::isfinite(opt.clip_hi));
  if (!nd.clip_active) return;
  clip_metric(nd, G, kept);
  clip_rows(nd);
  order_by_fit(nd);
}

}  // namespace split
}  // namespace qelta
