#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/flat_tree.hpp"
#include "bindings/checks.hpp"
#include "bindings/register.hpp"
#include "predict/predict.hpp"

namespace py = pybind11;

namespace qelta_bind {

void register_predict(py::module_& m) {
  m.def(
      "predict_tree",
      [](const py::dict& tree, const qelta::RowsRef& X, const qelta::RowsRef& X_leaf, bool fill_active,
         const qelta::Vec& fill_value, const std::vector<int8_t>& fillable, const std::vector<qelta::Index>& unfillable,
         bool truncation, double y_lb, double y_ub, bool scalar_routing) {
        const char* fn = "predict_tree";
        check::same(fn, "rows of X", X.rows(), "rows of X_leaf", X_leaf.rows());
        if (scalar_routing) check::at_least(fn, "columns of X", X.cols(), 1);
        if (fill_active) {
          check::same(fn, "length of fill_value", fill_value.size(), "columns of X_leaf", X_leaf.cols());
          check::same(fn, "length of fillable", static_cast<qelta::Index>(fillable.size()), "columns of X_leaf",
                      X_leaf.cols());
          check::positions(fn, "unfillable", unfillable, X_leaf.cols(), "columns of X_leaf");
        }
        const qelta::FlatTree t = flat_tree_from(tree);
        qelta::LeafFill fill;
        fill.active = fill_active;
        fill.value = fill_value;
        fill.fillable = fillable;
        fill.unfillable = unfillable;
        qelta::PredictOptions opt;
        opt.truncation = truncation;
        opt.y_lb = y_lb;
        opt.y_ub = y_ub;
        opt.scalar_routing = scalar_routing;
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
}

}  // namespace qelta_bind
