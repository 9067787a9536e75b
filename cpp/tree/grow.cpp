#include "tree/grow.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/arrays.hpp"
#include "common/parallel.hpp"

namespace qelta {

namespace {

// A node waiting for, or back from, its search. Nodes of one level are
// searched together; the tree is put in pre-order once its shape is known.
struct Pending {
  int depth = 0;
  double curr_R2 = 0;
  std::vector<Index> rows;  // positions in the top block, ascending
  IMat32 order;             // per feature, the node's rows (positions in `rows`) in the order of sorted_ix
                            // (the top node reads sorted_ix itself)
  bool top = false;
  bool eligible = false;
  SplitRecord rec;
  bool split = false;
  int left = -1, right = -1;  // indices into the pending list
};

// Blocks of the top node's search at least this large get mappings of their own.
constexpr std::size_t kLargeBlock = std::size_t(4) << 20;

bool eligible_node(Index n, int depth, double curr_R2, const GrowOptions& opt) {
  return static_cast<double>(n) > opt.min_samples_split && (opt.split.max_depth < 0 || depth < opt.split.max_depth) &&
         curr_R2 < opt.split.stopping_r2;
}

// Where each row of a split node's source order goes: its position in the
// left child (>= 0), in the right child (encoded -2 - position), or nowhere
// (-1: a reference row outside the top block). For the top node the source
// is sorted_ix itself, whose entries are reference rows; for any other node
// it is the node's own orders, whose entries are positions in its rows.
std::vector<Index> child_slots(Index n_source, const std::vector<Index>& left, const std::vector<Index>& right,
                               const IVec* top_rows) {
  std::vector<Index> slot(static_cast<std::size_t>(n_source), -1);
  auto at = [&](Index i) { return static_cast<std::size_t>(top_rows ? (*top_rows)[i] : i); };
  for (std::size_t t = 0; t < left.size(); ++t) slot[at(left[t])] = static_cast<Index>(t);
  for (std::size_t t = 0; t < right.size(); ++t) slot[at(right[t])] = -2 - static_cast<Index>(t);
  return slot;
}

// Column j of both children's orders: the source order kept where the row
// went to each side, so every node sweeps its rows in the order a filter of
// the top order gives. A child without orders (not eligible) has 0 columns.
template <class Source>
void split_order_column(const Source& source, Index j, const std::vector<Index>& slot, IMat32& left, IMat32& right) {
  const bool want_l = left.cols() > 0, want_r = right.cols() > 0;
  Index tl = 0, tr = 0;
  for (Index r = 0; r < source.rows(); ++r) {
    const Index v = slot[static_cast<std::size_t>(source(r, j))];
    if (v >= 0) {
      if (want_l) left(tl, j) = static_cast<int32_t>(v);
      ++tl;
    } else if (v <= -2) {
      if (want_r) right(tr, j) = static_cast<int32_t>(-2 - v);
      ++tr;
    }
  }
}

struct Grower {
  const MatRef& top;
  const IVec& top_rows;
  Index ref_rows;
  const IMatRef& sorted_ix;
  const GrowOptions& opt;
  std::vector<Pending> all;

  void search(Pending& nd, bool is_top) {
    SplitOptions so = opt.split;
    so.curr_depth = nd.depth;
    if (is_top && opt.rows_of_block) {
      // The block is its own reference, and the top node's rows are read in place.
      nd.rec = best_split_rows(top, nd.rows, top_rows, top, sorted_ix, so);
    } else if (is_top) {
      // The top node holds every row of the top block, in order: no copy.
      nd.rec = best_split_sized(top, top_rows, ref_rows, sorted_ix, so);
    } else {
      // The node is its own reference: its orders index its rows directly,
      // and the rows are read in place.
      nd.rec = best_split_local(top, nd.rows, nd.order, so);
    }
    nd.split = nd.rec.found && nd.rec.sse_red > 0;
  }

  // Children of a split node without their orders: rows, R2, eligibility.
  void make_children(Pending& nd, Pending& l, Pending& r) {
    l.depth = r.depth = nd.depth + 1;
    l.curr_R2 = nd.rec.r2_left;
    r.curr_R2 = nd.rec.r2_right;
    l.rows.resize(nd.rec.left_rows.size());
    r.rows.resize(nd.rec.right_rows.size());
    for (std::size_t t = 0; t < l.rows.size(); ++t) l.rows[t] = nd.rows[nd.rec.left_rows[t]];
    for (std::size_t t = 0; t < r.rows.size(); ++t) r.rows[t] = nd.rows[nd.rec.right_rows[t]];
    l.eligible = eligible_node(static_cast<Index>(l.rows.size()), l.depth, l.curr_R2, opt);
    r.eligible = eligible_node(static_cast<Index>(r.rows.size()), r.depth, r.curr_R2, opt);
  }

  // The children's orders of one split node, column by column in parallel
  // (the root's split is one node with the largest orders of the tree); the
  // parent's orders and its split's row lists go after.
  void split_orders(Pending& nd, Pending& l, Pending& r) {
    const Index p = top.cols() - 1;
    if (l.eligible || r.eligible) {
      if (l.eligible) l.order = IMat32(static_cast<Index>(l.rows.size()), p);
      if (r.eligible) r.order = IMat32(static_cast<Index>(r.rows.size()), p);
      const std::vector<Index> slot =
          nd.top ? child_slots(sorted_ix.rows(), nd.rec.left_rows, nd.rec.right_rows, &top_rows)
                 : child_slots(static_cast<Index>(nd.rows.size()), nd.rec.left_rows, nd.rec.right_rows, nullptr);
      ItemErrors errors;
#pragma omp parallel for schedule(dynamic, 1) if (p > 1 && static_cast<Index>(nd.rows.size()) * p >= 20000)
      for (Index j = 0; j < p; ++j)
        errors.run(j, [&] {
          if (nd.top)
            split_order_column(sorted_ix, j, slot, l.order, r.order);
          else
            split_order_column(nd.order, j, slot, l.order, r.order);
        });
      errors.rethrow();
    }
    nd.order = IMat32();
    nd.rec.left_rows = std::vector<Index>();
    nd.rec.right_rows = std::vector<Index>();
  }

  // The children of every split node of a level. Their orders are made one
  // parent at a time, each parent's freed before the next is split, so a
  // level never holds much more than one copy of the orders.
  void split_level(const std::vector<int>& parents) {
    const int m = static_cast<int>(parents.size());
    ItemErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
    for (int t = 0; t < m; ++t)
      errors.run(t, [&] {
        Pending& nd = all[parents[t]];
        make_children(nd, all[nd.left], all[nd.right]);
      });
    errors.rethrow();
    for (int t = 0; t < m; ++t) {
      Pending& nd = all[parents[t]];
      split_orders(nd, all[nd.left], all[nd.right]);
    }
  }

  // Searches one level: nodes side by side when there are enough of them to
  // keep every thread busy, else one after another with the features of each
  // node in parallel. Either way each node's search is the same, so results
  // do not depend on the thread count.
  void run_level(const std::vector<int>& level, bool is_top) {
    // Positions in the level of the nodes to search; a failure is reported
    // for the first of them in level order.
    std::vector<int> todo;
    for (int k = 0; k < static_cast<int>(level.size()); ++k)
      if (all[level[k]].eligible) todo.push_back(k);
    // Largest first, so one big node does not start last.
    std::stable_sort(todo.begin(), todo.end(),
                     [&](int a, int b) { return all[level[a]].rows.size() > all[level[b]].rows.size(); });
    const int threads = omp_get_max_threads();
    const int m = static_cast<int>(todo.size());
    ItemErrors errors;
    if (m >= 2 * threads && threads > 1) {
#pragma omp parallel for schedule(dynamic, 1)
      for (int t = 0; t < m; ++t) errors.run(todo[t], [&] { search(all[level[todo[t]]], is_top); });
    } else {
      for (int t = 0; t < m; ++t) errors.run(todo[t], [&] { search(all[level[todo[t]]], is_top); });
    }
    errors.rethrow();
  }

  void grow(int depth, double curr_R2) {
    all.emplace_back();
    all[0].depth = depth;
    all[0].top = true;
    all[0].curr_R2 = curr_R2;
    const Index n_top = top_rows.size();
    all[0].rows.resize(n_top);
    for (Index i = 0; i < n_top; ++i) all[0].rows[i] = opt.rows_of_block ? top_rows[i] : i;
    all[0].eligible = eligible_node(n_top, depth, curr_R2, opt);
    std::vector<int> level{0};
    bool is_top = true;
    while (!level.empty()) {
      if (is_top) {
        // The top node's search holds the growth's largest blocks: its peak is the growth's.
        LargeBlocksMapped mapped(kLargeBlock);
        run_level(level, is_top);
      } else {
        run_level(level, is_top);
      }
      is_top = false;
      std::vector<int> next;
      for (int k : level) {
        if (!(all[k].eligible && all[k].split)) continue;
        all[k].left = static_cast<int>(all.size());
        all[k].right = all[k].left + 1;
        next.push_back(all[k].left);
        next.push_back(all[k].right);
        all.emplace_back();
        all.emplace_back();
      }
      std::vector<int> parents;
      for (int k : level)
        if (all[k].left >= 0 && all[k].split && all[k].eligible) parents.push_back(k);
      split_level(parents);
      level.swap(next);
    }
  }

  // Pre-order records with identifiers counted from node_id.
  int emit(int k, int64_t& next_id, GrowResult& res) {
    Pending& pd = all[k];
    const int me = static_cast<int>(res.nodes.size());
    res.nodes.emplace_back();
    {
      GrownNode& nd = res.nodes[me];
      nd.node_id = next_id++;
      nd.depth = pd.depth;
      nd.rows = std::move(pd.rows);
      nd.notes = std::move(pd.rec.notes);  // candidates were scored even when no split is kept
      if (!(pd.eligible && pd.split)) {
        nd.leaf = true;
        return me;
      }
      nd.split_type = pd.rec.split_type;
      nd.feature_index = pd.rec.feature_index;
      nd.threshold = pd.rec.threshold;
      nd.sse_red = pd.rec.sse_red;
      nd.betas = std::move(pd.rec.betas);
    }
    const int l = emit(pd.left, next_id, res);
    const int r = emit(pd.right, next_id, res);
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

GrowResult grow_tree(const MatRef& block, const IVec& row_indices, Index ref_rows, const IMatRef& sorted_ix,
                     int curr_depth, double curr_R2, int64_t node_id, const GrowOptions& opt) {
  if (block.cols() < 1) throw std::invalid_argument("tree growth: the block has no target column");
  if (opt.rows_of_block) {
    if (ref_rows != block.rows())
      throw std::invalid_argument("tree growth: a block grown on its own rows is its own reference");
    for (Index i = 0; i < row_indices.size(); ++i)
      if (row_indices[i] < 0 || row_indices[i] >= block.rows() || (i > 0 && row_indices[i] <= row_indices[i - 1]))
        throw std::invalid_argument("tree growth: the block's rows must be ascending positions in the block");
  } else if (row_indices.size() != block.rows()) {
    throw std::invalid_argument("tree growth: one row index per block row is needed");
  }
  if (row_indices.size() > kMaxNodeRows)
    throw std::invalid_argument("tree growth: a tree grows on at most 2^31 - 1 rows");
  Grower g{block, row_indices, ref_rows, sorted_ix, opt, {}};
  g.grow(curr_depth, curr_R2);
  GrowResult res;
  res.nodes.reserve(g.all.size());
  int64_t next_id = node_id;
  g.emit(0, next_id, res);
  g.all = std::vector<Pending>();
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
      // Gathered column by column, as the block is stored, filling as it goes.
      Mat X(n, p);
      Vec y(n);
      const Index* rows = nd.rows.data();
      for (Index j = 0; j < p; ++j) {
        const double v = opt.split.fill.size() == p ? opt.split.fill[j] : std::numeric_limits<double>::quiet_NaN();
        const double* src = block.col(j).data();
        double* dst = X.col(j).data();
        if (std::isnan(v)) {
          for (Index r = 0; r < n; ++r) dst[r] = src[rows[r]];
        } else {
          for (Index r = 0; r < n; ++r) {
            const double x = src[rows[r]];
            dst[r] = std::isnan(x) ? v : x;
          }
        }
      }
      const double* ysrc = block.col(p).data();
      for (Index r = 0; r < n; ++r) y[r] = ysrc[rows[r]];
      if (!y.allFinite() || !X.allFinite())
        throw std::invalid_argument("tree growth: a leaf block holds NaN or infinite values after filling");
      LeafOptions lo = opt.leaf;
      lo.tol = leaf_tol(opt, nd.depth);
      if (nd.scaling_off) lo.scaling = Scaling::None;
      nd.fit = fit_leaf(std::move(X), y, lo);
      // The caller recomputes a leaf's scaled block from its rows when it is
      // read: holding every leaf's copy at once would double the features.
      nd.fit.X_scaled = Mat();
    });
  }
  errors.rethrow();
  // Once large blocks have been freed, glibc serves blocks of that size from
  // its heap and keeps the pages after they are freed: a fit of several trees
  // would hold every search's arrays at once. Hand the free pages back.
  release_free_memory();
  return res;
}

}  // namespace qelta
