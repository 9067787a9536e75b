#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings/register.hpp"
#include "selection/fold_scores.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {
qelta::FoldRoot make_root(double ybar, double ymin, double ymax, double ylb, double yub) {
  qelta::FoldRoot r;
  r.ybar = ybar;
  r.ymin = ymin;
  r.ymax = ymax;
  r.ylb = ylb;
  r.yub = yub;
  return r;
}
py::tuple scores_tuple(const qelta::VariantScores& s) {
  return py::make_tuple(s.plain, s.global_trunc, s.psi01, s.both);
}
}  // namespace

void register_selection(py::module_& m) {
  m.def("fold_error", &qelta::fold_error, py::arg("y"), py::arg("y_hat"),
        py::call_guard<py::gil_scoped_release>(),
        "SSE / SST of held-out predictions around the held-out mean; NaN for constant targets.");
  m.def(
      "root_variant_predictions",
      [](const qelta::Vec& y_test, const qelta::Vec& raw, qelta::Index n_train, qelta::Index p_true, double ybar,
         double ymin, double ymax, double ylb, double yub, double y_LB, double y_UB) {
        qelta::RootPredictions p;
        {
          py::gil_scoped_release release;
          p = qelta::root_variant_predictions(y_test, raw, n_train, p_true, make_root(ybar, ymin, ymax, ylb, yub),
                                              y_LB, y_UB);
        }
        return py::make_tuple(p.plain, p.global_trunc, p.psi01, p.both);
      },
      py::arg("y_test"), py::arg("raw"), py::arg("n_train"), py::arg("p_true"), py::arg("ybar"), py::arg("ymin"),
      py::arg("ymax"), py::arg("ylb"), py::arg("yub"), py::arg("y_LB"), py::arg("y_UB"),
      "Depth-0 held-out predictions (plain, globalTrunc, psi01, both).");
  m.def(
      "root_variant_scores",
      [](const qelta::Vec& y_test, const qelta::Vec& raw, qelta::Index n_train, qelta::Index p_true, double ybar,
         double ymin, double ymax, double ylb, double yub, double y_LB, double y_UB) {
        qelta::VariantScores s;
        {
          py::gil_scoped_release release;
          s = qelta::root_variant_scores(y_test, raw, n_train, p_true, make_root(ybar, ymin, ymax, ylb, yub), y_LB,
                                         y_UB);
        }
        return scores_tuple(s);
      },
      py::arg("y_test"), py::arg("raw"), py::arg("n_train"), py::arg("p_true"), py::arg("ybar"), py::arg("ymin"),
      py::arg("ymax"), py::arg("ylb"), py::arg("yub"), py::arg("y_LB"), py::arg("y_UB"),
      "Depth-0 fold errors (plain, globalTrunc, psi01, both).");
  m.def(
      "tree_variant_scores",
      [](const qelta::Vec& y_test, const qelta::Vec& pred_psi1, const qelta::Vec& pred_psi01, double ybar,
         double ymin, double ymax, double ylb, double yub, double y_LB, double y_UB) {
        qelta::VariantScores s;
        {
          py::gil_scoped_release release;
          s = qelta::tree_variant_scores(y_test, pred_psi1, pred_psi01, make_root(ybar, ymin, ymax, ylb, yub), y_LB,
                                         y_UB);
        }
        return scores_tuple(s);
      },
      py::arg("y_test"), py::arg("pred_psi1"), py::arg("pred_psi01"), py::arg("ybar"), py::arg("ymin"),
      py::arg("ymax"), py::arg("ylb"), py::arg("yub"), py::arg("y_LB"), py::arg("y_UB"),
      "Tree fold errors (plain, globalTrunc, psi01, both).");
}

}  // namespace qelta_bind
