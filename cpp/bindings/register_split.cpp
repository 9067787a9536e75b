/*
 * Makes the split search and tree growth of the qelta core callable from Python. A call's row
 * orders become an index view over a numpy buffer and its shapes are compared, and its options are
 * packed into a struct. The search, scoring and growth calls then run with the interpreter lock
 * released, and their results turn into dicts or tuples once the lock is held again. The small
 * numeric helpers at the end skip these steps and pass straight through.
 */
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>

#include "bindings/leaf_dict.hpp"
#include "bindings/checks.hpp"
#include "bindings/register.hpp"
#include "common/arrays.hpp"
#include "tree/grow.hpp"
#include "tree/split_search.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {

// Several neighbouring parameters share a type (stopping_r2, clip_lo, clip_hi), so a swapped pair
// compiles without complaint. SplitOptions fields not assigned here keep their own defaults;
// best_split sets four of them afterwards.
qelta::SplitOptions split_options(const qelta::Vec& fill, const std::vector<qelta::Index>& catvar, bool in_cv,
                                  int curr_depth, int max_depth, double stopping_r2, double clip_lo,
                                  double clip_hi, int verbose, bool exact) {
  qelta::SplitOptions o;
  o.fill = fill;
  o.catvar = catvar;
  o.in_cv = in_cv;
  o.curr_depth = curr_depth;
  o.max_depth = max_depth;
  o.stopping_r2 = stopping_r2;
  o.clip_lo = clip_lo;
  o.clip_hi = clip_hi;
  o.verbose = verbose;
  o.exact = exact;
  return o;
}

// Row orders as the core reads them: 32- or 64-bit integers whose columns
// are contiguous are viewed where they lie (a large fit's orders are not
// copied); any other array is converted to 64-bit integers, as before.
struct Orders {
  // Owns the buffer that ref points into, and after a conversion it is what keeps the new array
  // alive. An Orders must therefore outlive every use of its ref. Returning one by value is fine,
  // since the handle moves and the buffer stays put.
  py::array held;
  qelta::IMatRef ref;
};

// Elements between the starts of neighbouring columns, or 0 when a column's
// values are not contiguous (a dimension of length 1 may carry any stride).
template <class T>
py::ssize_t column_step(const py::array& a) {
  // numpy strides count bytes, so they are compared with and divided by the element size.
  const auto size = static_cast<py::ssize_t>(sizeof(T));
  // The type test accepts an array only if it already holds T; nothing is converted here. Reading
  // shape(1) below needs two dimensions, which orders_of establishes first.
  if (!py::isinstance<py::array_t<T>>(a) || (a.shape(0) > 1 && a.strides(0) != size)) return 0;
  // With at most one column there is no neighbour to measure, so the row count serves as the step.
  // It is raised to 1 for an empty column because 0 means the array cannot be viewed.
  if (a.shape(1) <= 1) return std::max<py::ssize_t>(a.shape(0), 1);
  // A column-major int32 matrix of 1000 x 3 has strides (4, 4000) and gives 1000; taking every
  // second column gives 8000 / 4 = 2000. The row-major form has strides (12, 4) and already failed
  // the row test. Reversed columns have a negative stride and give 0.
  return a.strides(1) > 0 && a.strides(1) % size == 0 ? a.strides(1) / size : 0;
}

Orders orders_of(const py::handle& src) {
  // ensure returns an empty handle instead of throwing when the conversion fails, hence the test
  // that follows. Lists and other array-likes are accepted too.
  py::array a = py::array::ensure(src);
  if (!a) throw py::type_error("sorted_ix must be an array of row positions");
  // A flat list of positions counts as the order of a single feature, so n entries become an n x 1
  // matrix.
  if (a.ndim() == 1) a = a.reshape({a.shape(0), py::ssize_t(1)});
  if (a.ndim() != 2) throw py::type_error("sorted_ix must be a matrix of row positions");
  if (const py::ssize_t step = column_step<int32_t>(a))
    return Orders{a, qelta::IMatRef(static_cast<const int32_t*>(a.data()), a.shape(0), a.shape(1), step)};
  // Reached when the int32 view was not possible. Row-major input, gaps within a column or another
  // element type lead to a column-major int64 copy, so a row-major 1000 x 3 matrix comes back with
  // a step of 1000. forcecast lets floats through by truncation: 2.7 becomes 2.
  if (!column_step<int64_t>(a)) {
    a = py::array_t<int64_t, py::array::f_style | py::array::forcecast>::ensure(a);
    if (!a) throw py::type_error("sorted_ix must hold integer row positions");
  }
  // The step is computed again because a may have been replaced by the converted copy, whose
  // strides differ from the input's.
  return Orders{a, qelta::IMatRef(static_cast<const int64_t*>(a.data()), a.shape(0), a.shape(1),
                                  column_step<int64_t>(a))};
}

// The node block (features, target last), its rows in the reference
// dataset and the reference dataset's per-column row orders.
void check_node(const char* fn, const qelta::MatRef& block, const qelta::IVec& row_indices, qelta::Index ref_rows,
                qelta::Index ref_cols, const qelta::IMatRef& sorted_ix, const std::vector<qelta::Index>& catvar,
                bool rows_of_block = false) {
  // Comes first because the later checks use block.cols() - 1 as the feature count, which needs
  // the target column to exist.
  check::at_least(fn, "columns of block", block.cols(), 1);
  // In place, the block is its own reference and row_indices may list just some of its rows: 200
  // indices into a 1000-row block pass. Otherwise row i of the block belongs to row_indices[i], so
  // the two lengths must agree.
  if (rows_of_block)
    check::same(fn, "rows of ref_ds", ref_rows, "rows of block", block.rows());
  else
    check::same(fn, "length of row_indices", row_indices.size(), "rows of block", block.rows());
  check::same(fn, "columns of ref_ds", ref_cols, "columns of block", block.cols());
  check::same(fn, "rows of sorted_ix", sorted_ix.rows(), "rows of ref_ds", ref_rows);
  // A lower bound, as an order for the target is optional: a block of 5 columns accepts 4 or 5
  // orders.
  check::at_least(fn, "columns of sorted_ix", sorted_ix.cols(), block.cols() - 1);
  check::positions(fn, "row_indices", row_indices, ref_rows, "rows of ref_ds");
  // Measured against the features alone, so the target's position cannot be listed as categorical.
  check::positions(fn, "catvar", catvar, block.cols() - 1, "feature columns of block");
}

}  // namespace

void register_split(py::module_& m) {
  m.def(
      "best_split",
      [](const qelta::MatRef& block, const qelta::IVec& row_indices, const qelta::MatRef& ref_ds,
         const py::object& sorted_ix_array, const qelta::Vec& fill, const std::vector<qelta::Index>& catvar,
         bool in_cv, int curr_depth, int max_depth, double stopping_r2, double clip_lo, double clip_hi,
         int verbose, bool exact, bool keep_all_candidates, bool skip_bounded, int segment,
         qelta::Index window_rows) {
        // Must stay in scope until the core call returns, since sorted_ix reads from the buffer it
        // holds.
        const Orders orders = orders_of(sorted_ix_array);
        const qelta::IMatRef& sorted_ix = orders.ref;
        check_node("best_split", block, row_indices, ref_ds.rows(), ref_ds.cols(), sorted_ix, catvar);
        // An empty fill is accepted here only for a block without features, whereas grow_tree
        // takes one for any block.
        check::same("best_split", "length of fill", fill.size(), "feature columns of block", block.cols() - 1);
        auto opt = split_options(fill, catvar, in_cv, curr_depth, max_depth, stopping_r2, clip_lo, clip_hi,
                                 verbose, exact);
        opt.keep_all_candidates = keep_all_candidates;
        opt.skip_bounded = skip_bounded;
        opt.segment = segment;
        check::at_least("best_split", "window_rows", window_rows, 0);
        opt.window_rows = window_rows;
        qelta::SplitRecord r;
        {
          // No Python object may be created or changed inside this scope. The lock is taken back
          // at the closing brace, also when the core throws, so the dict below is built with it
          // held.
          py::gil_scoped_release release;
          r = qelta::best_split(block, row_indices, ref_ds, sorted_ix, opt);
        }
        py::dict d;
        // The other keys are set even when found is False, so callers must test this one before
        // using the split.
        d["found"] = r.found;
        d["split_type"] = r.split_type;
        d["feature_index"] = r.feature_index;
        d["threshold"] = r.threshold;
        d["left_rows"] = index_array(r.left_rows);
        d["right_rows"] = index_array(r.right_rows);
        d["SSE_red"] = r.sse_red;
        d["betas"] = r.betas;
        d["R2_left"] = r.r2_left;
        d["R2_right"] = r.r2_right;
        d["notes"] = r.notes;
        d["n_scored"] = r.n_scored;
        d["n_evaluated"] = r.n_evaluated;
        d["n_rescored"] = r.n_rescored;
        d["n_solved"] = r.n_solved;
        d["n_skipped"] = r.n_skipped;
        d["n_segment"] = r.n_segment;
        d["segment_gap"] = r.segment_gap;
        d["segment_doubt"] = r.segment_doubt;
        return d;
      },
      py::arg("block"), py::arg("row_indices"), py::arg("ref_ds"), py::arg("sorted_ix"), py::arg("fill"),
      py::arg("catvar"), py::arg("in_cv"), py::arg("curr_depth"), py::arg("max_depth"), py::arg("stopping_r2"),
      py::arg("clip_lo"), py::arg("clip_hi"), py::arg("verbose") = 1, py::arg("exact") = false,
      py::arg("keep_all_candidates") = false, py::arg("skip_bounded") = true, py::arg("segment") = 1,
      py::arg("window_rows") = 0,
      "Best split of a node block: dict with the chosen candidate (block row positions of each side), "
      "solver notes and candidate counts; found is False when no candidate passed the row guard. "
      "keep_all_candidates holds every scored candidate until the search order reaches it instead of "
      "dropping those that cannot be chosen (same result, more memory). skip_bounded leaves unsolved the "
      "candidates whose children's errors a bound puts far enough from the best (same result, less time); "
      "n_solved and n_skipped count the children's systems solved and the candidates left unsolved. segment 1 "
      "solves the children near a solved one from its factor (n_segment of them; same result, less time), 2 "
      "solves them both ways and reports the largest difference (segment_gap) and the fresh solves in doubt "
      "(segment_doubt), 0 solves each afresh. window_rows > 0 sweeps the node's rows that many at a time, as "
      "the largest nodes are (same result).");
  m.def(
      "score_split",
      [](const qelta::MatRef& node, const qelta::MatRef& left, const qelta::MatRef& right, const qelta::Vec& fill,
         double clip_lo, double clip_hi, int verbose) {
        check::at_least("score_split", "columns of node", node.cols(), 1);
        check::same("score_split", "columns of left", left.cols(), "columns of node", node.cols());
        check::same("score_split", "columns of right", right.cols(), "columns of node", node.cols());
        check::same("score_split", "length of fill", fill.size(), "feature columns of node", node.cols() - 1);
        // Only fill, the clip limits and verbose come from the caller. The rest is fixed: no
        // categorical columns, in_cv on, and exact on, which best_split leaves off by default.
        auto opt = split_options(fill, {}, true, 0, -1, 0.95, clip_lo, clip_hi, verbose, true);
        qelta::SplitScore s;
        {
          py::gil_scoped_release release;
          s = qelta::score_split(node, left, right, opt);
        }
        return py::make_tuple(s.betas, s.sse_red, s.r2_left, s.r2_right, s.notes);
      },
      py::arg("node"), py::arg("left"), py::arg("right"), py::arg("fill"), py::arg("clip_lo"), py::arg("clip_hi"),
      py::arg("verbose") = 1, "(betas, reduction, R2_left, R2_right, notes) of one split given as three blocks.");
  // The six vectors share one type and have no argument names, so Python passes them by position:
  // target then fitted values, for node, left and right. The checks catch a wrong order only where
  // lengths differ.
  m.def(
      "sse_reduction",
      [](const qelta::Vec& y, const qelta::Vec& yh, const qelta::Vec& yl, const qelta::Vec& yhl, const qelta::Vec& yr,
         const qelta::Vec& yhr) {
        check::same("sse_reduction", "length of y", y.size(), "length of y_hat", yh.size());
        check::same("sse_reduction", "length of y_left", yl.size(), "length of y_hat_left", yhl.size());
        check::same("sse_reduction", "length of y_right", yr.size(), "length of y_hat_right", yhr.size());
        const auto r = qelta::sse_reduction(y, yh, yl, yhl, yr, yhr);
        return py::make_tuple(r.sse_red, r.r2_left, r.r2_right);
      },
      "(reduction, R2_left, R2_right) from targets and fitted values of node, left and right.");
  m.def(
      "grow_tree",
      [](const qelta::MatRef& block, const qelta::IVec& row_indices, const py::array& ref_ds,
         const py::object& sorted_ix_array, const qelta::Vec& fill, const std::vector<qelta::Index>& catvar,
         bool in_cv, int max_depth, double stopping_r2, double clip_lo, double clip_hi, int verbose, bool exact,
         double min_samples_split, const qelta::LeafOptions& leaf, double en_tol, bool ts_not_stationary,
         int curr_depth, double curr_R2, int64_t node_id, bool in_place) {
        const Orders orders = orders_of(sorted_ix_array);
        const qelta::IMatRef& sorted_ix = orders.ref;
        // Only the reference's shape is read: it may be any two-dimensional array, copied nowhere.
        check::same("grow_tree", "dimensions of ref_ds", ref_ds.ndim(), "a matrix's", 2);
        // The dimension check stands before these reads because shape(1) does not exist for a flat
        // array.
        const auto ref_rows = static_cast<qelta::Index>(ref_ds.shape(0));
        check_node("grow_tree", block, row_indices, ref_rows, static_cast<qelta::Index>(ref_ds.shape(1)), sorted_ix,
                   catvar, in_place);
        // An empty fill skips the check: for a block of 5 columns, length 0 or 4 is accepted.
        if (fill.size() != 0)
          check::same("grow_tree", "length of fill", fill.size(), "feature columns of block", block.cols() - 1);
        qelta::GrowOptions go;
        // keep_all_candidates, skip_bounded, segment and window_rows are not arguments of
        // grow_tree, so they keep the SplitOptions defaults.
        go.split = split_options(fill, catvar, in_cv, curr_depth, max_depth, stopping_r2, clip_lo, clip_hi, verbose,
                                 exact);
        go.min_samples_split = min_samples_split;
        go.leaf = leaf;
        go.en_tol = en_tol;
        go.ts_not_stationary = ts_not_stationary;
        // Must carry the same flag as check_node above, or the growth would read row_indices under
        // a rule that was not checked.
        go.rows_of_block = in_place;
        // Held by pointer so the whole result can be destroyed before the function returns, ahead
        // of the last memory release.
        auto g = std::make_unique<qelta::GrowResult>();
        {
          py::gil_scoped_release release;
          // Pages freed by the work before (the fold's own model fits) go back
          // first, so they do not add to the growth's peak.
          qelta::release_free_memory();
          *g = qelta::grow_tree(block, row_indices, ref_rows, sorted_ix, curr_depth, curr_R2, node_id, go);
        }
        py::list nodes;
        // Taken by non-const reference because each node is emptied once converted, so memory
        // falls as the Python list grows.
        for (auto& nd : g->nodes) {
          py::dict d;
          d["leaf"] = nd.leaf;
          d["node_id"] = nd.node_id;
          d["depth"] = nd.depth;
          d["rows"] = index_array(nd.rows);
          d["left"] = nd.left;
          d["right"] = nd.right;
          d["notes"] = nd.notes;
          // Leaves and splits carry different keys, so a reader must look at leaf before asking
          // for fit or threshold.
          if (nd.leaf) {
            d["fit"] = leaf_fit_dict(nd.fit);
            d["scaling_off"] = nd.scaling_off;
          } else {
            d["split_type"] = nd.split_type;
            d["feature_index"] = nd.feature_index;
            d["threshold"] = nd.threshold;
            d["SSE_red"] = nd.sse_red;
            d["betas"] = nd.betas;
          }
          nodes.append(d);
          nd = qelta::GrownNode();  // converted: its arrays need not be held twice
        }
        // Built before the reset, as it still reads two fields of g.
        const auto result = py::make_tuple(nodes, g->next_id, g->scaling_switched);
        // Freed before the call below, which can hand back only memory that is no longer in use.
        g.reset();
        qelta::release_free_memory();
        return result;
      },
      py::arg("block"), py::arg("row_indices"), py::arg("ref_ds"), py::arg("sorted_ix"), py::arg("fill"),
      py::arg("catvar"), py::arg("in_cv"), py::arg("max_depth"), py::arg("stopping_r2"), py::arg("clip_lo"),
      py::arg("clip_hi"), py::arg("verbose"), py::arg("exact"), py::arg("min_samples_split"), py::arg("leaf"),
      py::arg("en_tol"), py::arg("ts_not_stationary"), py::arg("curr_depth"), py::arg("curr_R2"),
      py::arg("node_id"), py::arg("in_place") = false,
      "Grows a subtree: (nodes in pre-order as dicts, next identifier, whether scaling was switched off). "
      "in_place: row_indices are the subtree's rows of block (ascending), which is its own reference; node rows "
      "are then positions in block.");
  m.def("split_vector_width", &qelta::split_vector_width,
        "Doubles per vector in the split search's kernels on this machine (8: AVX-512, 4: AVX2, 2: other).");
  m.def("fast_sst", [](const qelta::Vec& y) { return qelta::fast_sst(y); },
        "Total sum of squares by one-pass sums, floored at 1e-9.");
  // The values are not sorted here; the caller must pass them in ascending order.
  m.def("unique_sorted_values", [](const qelta::Vec& v) { return qelta::unique_sorted_values(v); },
        "Distinct values of an ascending list (NaN last), one NaN kept.");
  // Argument names attach by position, so they must follow the parameter order of the C++
  // function.
  m.def("should_skip", &qelta::should_skip, py::arg("num_unique"), py::arg("num_features"), py::arg("in_cv"),
        py::arg("curr_depth"), py::arg("max_depth"), "Whether a feature's candidate values are thinned.");
}

}  // namespace qelta_bind
