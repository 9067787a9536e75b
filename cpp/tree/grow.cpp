#include "tree/grow.hpp"

#include <omp.h>

#include "common/parallel.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qelta {

namespace {

struct Grower {
  const MatRef& top;
  const IVec& top_rows;
  const MatRef& ref_ds;
  const IMatRef& sorted_ix;
  const GrowOptions& opt;
  GrowResult res;

  // Returns the index of the subtree root in res.nodes.
  int grow(const std::vector<Index>& rows, int depth, double curr_R2, int64_t& next_id) {
    const int me = static_cast<int>(res.nodes.size());
    res.nodes.emplace_back();
    res.nodes[me].node_id = next_id;
    res.nodes[me].depth = depth;
    res.nodes[me].rows = rows;
    const Index n = static_cast<Index>(rows.size());
    const bool eligible = static_cast<double>(n) > opt.min_samples_split &&
                          (opt.split.max_depth < 0 || depth < opt.split.max_depth) && curr_R2 < opt.split.stopping_r2;
    SplitRecord rec;
    if (eligible) {
      IVec idx(n);
      for (Index r = 0; r < n; ++r) idx[r] = top_rows[rows[r]];
      SplitOptions so = opt.split;
      so.curr_depth = depth;
      rec = best_split_rows(top, rows, idx, ref_ds, sorted_ix, so);
    }
    if (!(eligible && rec.found && rec.sse_red > 0)) {
      res.nodes[me].leaf = true;
      res.nodes[me].notes = std::move(rec.notes);  // candidates were scored even when no split is kept
      ++next_id;
      return me;
    }
    {
      GrownNode& nd = res.nodes[me];
      nd.split_type = rec.split_type;
      nd.feature_index = rec.feature_index;
      nd.threshold = rec.threshold;
      nd.sse_red = rec.sse_red;
      nd.betas = rec.betas;
      nd.notes = std::move(rec.notes);
    }
    std::vector<Index> lrows(rec.left_rows.size()), rrows(rec.right_rows.size());
    for (std::size_t t = 0; t < lrows.size(); ++t) lrows[t] = rows[rec.left_rows[t]];
    for (std::size_t t = 0; t < rrows.size(); ++t) rrows[t] = rows[rec.right_rows[t]];
    ++next_id;
    const int l = grow(lrows, depth + 1, rec.r2_left, next_id);
    const int r = grow(rrows, depth + 1, rec.r2_right, next_id);
    res.nodes[me].left = l;
    res.nodes[me].right = r;
    return me;
  }
};

double leaf_tol(const GrowOptions& opt, int depth) {
  if (opt.en_tol > 0) return opt.en_tol;
  return depth == 0 ? 1e-05 : depth == 1 ? 0.0001 : 0.001;
}

}  // namespace

GrowResult grow_tree(const MatRef& block, const IVec& row_indices, const MatRef& ref_ds, const IMatRef& sorted_ix,
                     int curr_depth, double curr_R2, int64_t node_id, const GrowOptions& opt) {
  if (row_indices.size() != block.rows())
    throw std::invalid_argument("tree growth: one row index per block row is needed");
  if (block.cols() < 1) throw std::invalid_argument("tree growth: the block has no target column");
  Grower g{block, row_indices, ref_ds, sorted_ix, opt, {}};
  std::vector<Index> all(block.rows());
  for (Index i = 0; i < block.rows(); ++i) all[i] = i;
  int64_t next_id = node_id;
  g.grow(all, curr_depth, curr_R2, next_id);
  GrowResult res = std::move(g.res);
  res.next_id = next_id;

  // Scaling switch of non-stationary series: from the first large leaf on, in pre-order.
  std::vector<int> leaves;
  bool off = opt.leaf.scaling == Scaling::None;
  for (int i = 0; i < static_cast<int>(res.nodes.size()); ++i) {
    GrownNode& nd = res.nodes[i];
    if (!nd.leaf) continue;
    if (opt.ts_not_stationary && static_cast<Index>(nd.rows.size()) >= opt.leaf.trunc.min_samples_trunc && !off) {
      off = true;
      res.scaling_switched = true;
    }
    nd.scaling_off = off;
    leaves.push_back(i);
  }
  const Index p = block.cols() - 1;
  ItemErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (int t = 0; t < static_cast<int>(leaves.size()); ++t) {
    errors.run(t, [&] {
      GrownNode& nd = res.nodes[leaves[t]];
      const Index n = static_cast<Index>(nd.rows.size());
      Mat X(n, p);
      Vec y(n);
      for (Index r = 0; r < n; ++r) {
        X.row(r) = block.row(nd.rows[r]).head(p);
        y[r] = block(nd.rows[r], p);
      }
      for (Index j = 0; j < p; ++j) {
        const double v = opt.split.fill.size() == p ? opt.split.fill[j] : std::numeric_limits<double>::quiet_NaN();
        if (std::isnan(v)) continue;
        for (Index r = 0; r < n; ++r)
          if (std::isnan(X(r, j))) X(r, j) = v;
      }
      if (!y.allFinite() || !X.allFinite())
        throw std::invalid_argument("tree growth: a leaf block holds NaN or infinite values after filling");
      LeafOptions lo = opt.leaf;
      lo.tol = leaf_tol(opt, nd.depth);
      if (nd.scaling_off) lo.scaling = Scaling::None;
      nd.fit = fit_leaf(X, y, lo);
    });
  }
  errors.rethrow();
#if defined(__GLIBC__)
  // Once large blocks have been freed, glibc serves blocks of that size from
  // its heap and keeps the pages after they are freed: a fit of several trees
  // would hold every search's arrays at once. Hand the free pages back.
  malloc_trim(0);
#endif
  return res;
}

}  // namespace qelta
