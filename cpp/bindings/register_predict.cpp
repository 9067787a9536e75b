#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/register.hpp"
#include "predict/predict.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {

template <typename T>
std::vector<T> field(const py::dict& d, const char* key) {
  if (!d.contains(key)) throw py::key_error(std::string("flat tree lacks '") + key + "'");
  // One buffer copy: element-wise conversion of a sequence would cost a Python call per entry.
  auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(d[key]);
  if (!a || a.ndim() != 1) throw py::value_error(std::string("flat tree field '") + key + "' is not a flat array");
  return std::vector<T>(a.data(), a.data() + a.size());
}

qelta::FlatTree flat_tree_from(const py::dict& d) {
  qelta::FlatTree t;
  t.kind = field<int32_t>(d, "kind");
  t.feature = field<qelta::Index>(d, "feature");
  t.threshold = field<double>(d, "threshold");
  t.left = field<qelta::Index>(d, "left");
  t.right = field<qelta::Index>(d, "right");
  t.leaf = field<qelta::Index>(d, "leaf");
  t.intercept = field<double>(d, "intercept");
  t.coef_begin = field<qelta::Index>(d, "coef_begin");
  t.scale_kind = field<int32_t>(d, "scale_kind");
  t.clip_lo = field<double>(d, "clip_lo");
  t.clip_hi = field<double>(d, "clip_hi");
  t.mode = field<int32_t>(d, "mode");
  t.ybar = field<double>(d, "ybar");
  t.fpval = field<double>(d, "fpval");
  t.lb = field<double>(d, "lb");
  t.ub = field<double>(d, "ub");
  t.error = field<int32_t>(d, "error");
  t.col = field<qelta::Index>(d, "col");
  t.beta = field<double>(d, "beta");
  t.shift = field<double>(d, "shift");
  t.factor = field<double>(d, "factor");
  return t;
}

}  // namespace

void register_predict(py::module_& m) {
  m.def(
      "predict_tree",
      [](const py::dict& tree, const qelta::RowsRef& X, const qelta::RowsRef& X_leaf, bool fill_active,
         const qelta::Vec& fill_value, const std::vector<int8_t>& fillable, const std::vector<qelta::Index>& unfillable,
         bool truncation, double y_lb, double y_ub, bool scalar_routing) {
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
