/*
 * Binds prediction with a flattened tree: predict_tree for plain rows, predict_permuted for
 * scoring features by permutation, and two small numeric helpers. Both predictors turn the Python
 * dict into a FlatTree and pack their loose arguments into option structs while the GIL is held,
 * then release it for the computation. Results come back as tuples of arrays, and the permuted
 * local scores are written straight into memory that numpy allocated.
 */
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/flat_tree.hpp"
#include "bindings/checks.hpp"
#include "bindings/register.hpp"
#include "predict/permuted.hpp"
#include "predict/predict.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {

// The two column arguments differ in form: fillable has one entry per leaf column, while
// unfillable lists column positions.
qelta::LeafFill leaf_fill(bool active, const qelta::Vec& value, const std::vector<int8_t>& fillable,
                          const std::vector<qelta::Index>& unfillable) {
  qelta::LeafFill fill;
  fill.active = active;
  fill.value = value;
  fill.fillable = fillable;
  fill.unfillable = unfillable;
  return fill;
}

// Shared by both predictors; predict_permuted fixes scalar_routing to false, so only predict_tree
// lets the caller choose it.
qelta::PredictOptions options(bool truncation, double y_lb, double y_ub, bool scalar_routing) {
  qelta::PredictOptions opt;
  opt.truncation = truncation;
  opt.y_lb = y_lb;
  opt.y_ub = y_ub;
  opt.scalar_routing = scalar_routing;
  return opt;
}

}  // namespace

void register_predict(py::module_& m) {
  m.def(
      "predict_tree",
      [](const py::dict& tree, const qelta::RowsRef& X, const qelta::RowsRef& X_leaf, bool fill_active,
         const qelta::Vec& fill_value, const std::vector<int8_t>& fillable, const std::vector<qelta::Index>& unfillable,
         bool truncation, double y_lb, double y_ub, bool scalar_routing) {
        const char* fn = "predict_tree";
        // Row i of X picks the leaf and row i of X_leaf feeds that leaf's model, so the two must
        // have equally many rows. Their column counts may differ.
        check::same(fn, "rows of X", X.rows(), "rows of X_leaf", X_leaf.rows());
        if (scalar_routing) check::at_least(fn, "columns of X", X.cols(), 1);
        // When filling is off the arrays are not checked, so a caller may pass empty ones.
        if (fill_active) {
          check::same(fn, "length of fill_value", fill_value.size(), "columns of X_leaf", X_leaf.cols());
          check::same(fn, "length of fillable", static_cast<qelta::Index>(fillable.size()), "columns of X_leaf",
                      X_leaf.cols());
          check::positions(fn, "unfillable", unfillable, X_leaf.cols(), "columns of X_leaf");
        }
        // Reads a Python dict, so it has to come before the GIL is released.
        const qelta::FlatTree t = flat_tree_from(tree);
        const qelta::LeafFill fill = leaf_fill(fill_active, fill_value, fillable, unfillable);
        const qelta::PredictOptions opt = options(truncation, y_lb, y_ub, scalar_routing);
        qelta::PredictResult r;
        {
          py::gil_scoped_release release;
          r = qelta::predict_rows(t, X, X_leaf, fill, opt);
        }
        return py::make_tuple(std::move(r.value), std::move(r.status), std::move(r.node));
      },
      py::arg("tree"), py::arg("X"), py::arg("X_leaf"), py::arg("fill_active"), py::arg("fill_value"),
      py::arg("fillable"), py::arg("unfillable"), py::arg("truncation"), py::arg("y_lb"), py::arg("y_ub"),
      py::arg("scalar_routing") = false,
      "Routes the rows of X through a flattened tree and applies the leaf models to the rows of X_leaf.\n"
      "Returns (values, status, node): NaN values unless status is 0; node is where each descent ended.");

  m.def(
      "predict_permuted",
      [](const py::dict& tree, const qelta::RowsRef& X, const qelta::RowsRef& Z, const std::vector<qelta::Index>& table_col,
         bool rank_shift, const std::vector<qelta::Index>& order, bool standardized, const qelta::Vec& mu,
         const qelta::Vec& sigma, bool propagate, const qelta::Mat& corr, double tau, const qelta::Vec& baseline,
         bool squared, bool clip, double clip_lo, double clip_hi, bool fill_active,
         const qelta::Vec& fill_value, const std::vector<int8_t>& fillable, const std::vector<qelta::Index>& unfillable,
         bool truncation, double y_lb, double y_ub, const py::object& sorted_order) {
        const qelta::FlatTree t = flat_tree_from(tree);
        qelta::PermutationPlan plan;
        // Declared outside the if because the plan keeps only a raw pointer into this array.
        // Inside the branch, the array could be freed before the prediction reads it. Column-major
        // layout keeps the row order of one feature contiguous.
        py::array_t<qelta::Index, py::array::f_style | py::array::forcecast> orders;
        if (!sorted_order.is_none()) {
          orders = py::array_t<qelta::Index, py::array::f_style | py::array::forcecast>::ensure(sorted_order);
          // ensure yields a null handle instead of throwing when the conversion fails, so that is
          // tested before the shape is read. For 100 rows of X and 4 columns of Z the array must
          // be 100 by 4.
          if (!orders || orders.ndim() != 2 || orders.shape(0) != X.rows() || orders.shape(1) != Z.cols())
            throw py::value_error("predict_permuted: sorted_order must be rows x features row indices");
          plan.sorted_order = orders.data();
        }
        plan.table_col = table_col;
        plan.rank_shift = rank_shift;
        plan.order = order;
        plan.standardized = standardized;
        plan.mu = mu;
        plan.sigma = sigma;
        plan.propagate = propagate;
        plan.corr = corr;
        plan.tau = tau;
        const qelta::LeafFill fill = leaf_fill(fill_active, fill_value, fillable, unfillable);
        const qelta::PredictOptions opt = options(truncation, y_lb, y_ub, false);
        qelta::RowScoring scoring;
        scoring.baseline = baseline;
        scoring.squared = squared;
        scoring.clip = clip;
        scoring.clip_lo = clip_lo;
        scoring.clip_hi = clip_hi;
        // numpy's own allocation: a large one comes on huge pages, where fresh
        // memory costs a fault per 2 MiB instead of one per 4 KiB page.
        const qelta::Index n = X.rows(), q = Z.cols();
        py::array_t<double, py::array::f_style> local({n, q});
        // The map wraps numpy's buffer, so the scores land in local without a copy. It owns
        // nothing, so local has to live as long as out is used. Both are column-major; another
        // layout in either would scramble the scores.
        qelta::PermutedOut out{Eigen::Map<qelta::Mat>(local.mutable_data(), n, q), {}, {}, {}};
        {
          py::gil_scoped_release release;
          qelta::predict_permuted_into(t, X, Z, plan, scoring, fill, opt, out);
        }
        // local is returned as it stands, since the computation filled it through the map; the
        // three per-feature results are converted to numpy arrays here, with the GIL held again.
        return py::make_tuple(local, py::array(py::cast(out.score_sum)), py::array(py::cast(out.signed_sum)),
                              py::array(py::cast(out.n_zero)));
      },
      py::arg("tree"), py::arg("X"), py::arg("Z"), py::arg("table_col"), py::arg("rank_shift"), py::arg("order"),
      py::arg("standardized"), py::arg("mu"), py::arg("sigma"), py::arg("propagate"), py::arg("corr"), py::arg("tau"),
      py::arg("baseline"), py::arg("squared"), py::arg("clip"), py::arg("clip_lo"), py::arg("clip_hi"),
      py::arg("fill_active"), py::arg("fill_value"), py::arg("fillable"), py::arg("unfillable"),
      py::arg("truncation"), py::arg("y_lb"), py::arg("y_ub"), py::arg("sorted_order") = py::none(),
      "Predicts the table X once per column j of Z with that feature permuted (and, with propagate, its\n"
      "correlated features dragged along) and compares each prediction with the baseline.\n"
      "Returns (local, score_sum, signed_sum, n_zero): the n x features local scores, and per feature the\n"
      "sums (as numpy sums a column) of the row scores and of sign(dx) * dy, and the rows where dx is 0.\n"
      "sorted_order (optional, n x features): a known stable ascending row order of each column of Z,\n"
      "used for the rank shift where it is one.");

  // Floating-point addition depends on its order, so a plain left-to-right loop may differ from
  // this sum in the last bits.
  m.def(
      "numpy_sum", [](const qelta::Vec& a) { return qelta::numpy_sum(a.data(), a.size()); }, py::arg("a"),
      "The sum of a as numpy sums a contiguous float64 array (the order of the permuted scores' sums).");

  // For the column 10, 30, 20, 40 the shift is 4 // 2 = 2 places in the sorted order 10, 20, 30,
  // 40, so the entry 10 becomes 30 and the entry 20 becomes 40.
  m.def(
      "rank_shift_column", [](const qelta::Vec& col) { return qelta::rank_shift_column(col); }, py::arg("col"),
      "Each entry takes the value n // 2 places higher in the column's stable ascending order.");
}

}  // namespace qelta_bind
