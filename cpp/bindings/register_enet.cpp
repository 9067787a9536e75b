#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <optional>

#include "bindings/register.hpp"
#include "solvers/enet_cv.hpp"
#include "solvers/enet_path.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {

py::tuple path_to_tuple(const qelta::EnetPathResult& r) {
  return py::make_tuple(r.alphas, r.coefs, r.dual_gaps, py::cast(r.n_iter), r.converged);
}

std::vector<qelta::Fold> folds_from_list(const py::list& folds) {
  std::vector<qelta::Fold> out;
  for (const auto& item : folds) {
    auto pair = item.cast<py::sequence>();
    if (pair.size() != 2) throw std::invalid_argument("each fold must be a (train, test) pair");
    qelta::Fold f;
    f.train = pair[0].cast<std::vector<qelta::Index>>();
    f.test = pair[1].cast<std::vector<qelta::Index>>();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace


void register_enet(py::module_& m) {
  m.def(
      "enet_alpha_grid",
      [](const qelta::MatRef& X, const qelta::VecRef& y, double l1_ratio, double eps, int n_alphas,
         bool fit_intercept) {
        return qelta::enet_alpha_grid(X, y, l1_ratio, eps, n_alphas, fit_intercept);
      },
      py::arg("X"), py::arg("y"), py::arg("l1_ratio"), py::arg("eps"), py::arg("n_alphas"),
      py::arg("fit_intercept"), py::call_guard<py::gil_scoped_release>(),
      "Automatic penalty grid of the elastic-net path, largest first.");
  m.def(
      "enet_path",
      [](const qelta::MatRef& X, const qelta::VecRef& y, double l1_ratio, double eps, int n_alphas,
         std::optional<qelta::Vec> alphas, double tol, int max_iter, int precompute,
         std::optional<qelta::Vec> coef_init) {
        qelta::EnetPathOptions o;
        o.l1_ratio = l1_ratio;
        o.eps = eps;
        o.n_alphas = n_alphas;
        o.tol = tol;
        o.max_iter = max_iter;
        o.precompute = precompute;
        qelta::EnetPathResult r;
        {
          py::gil_scoped_release release;
          r = qelta::enet_path(X, y, o, alphas, coef_init);
        }
        return path_to_tuple(r);
      },
      py::arg("X"), py::arg("y"), py::arg("l1_ratio"), py::arg("eps"), py::arg("n_alphas"),
      py::arg("alphas"), py::arg("tol"), py::arg("max_iter"), py::arg("precompute"),
      py::arg("coef_init"),
      "Elastic-net path by coordinate descent: (alphas, coefs, dual_gaps, n_iter, converged).");
  m.def(
      "celer_path",
      [](const qelta::MatRef& X, const qelta::VecRef& y, double l1_ratio, double eps, int n_alphas,
         std::optional<qelta::Vec> alphas, double tol, int max_iter, int max_epochs, int p0,
         bool prune, std::optional<qelta::Vec> coef_init) {
        qelta::EnetPathOptions o;
        o.l1_ratio = l1_ratio;
        o.eps = eps;
        o.n_alphas = n_alphas;
        o.tol = tol;
        o.max_ws_iter = max_iter;
        o.max_epochs = max_epochs;
        o.p0 = p0;
        o.prune = prune;
        qelta::EnetPathResult r;
        {
          py::gil_scoped_release release;
          r = qelta::celer_path(X, y, o, alphas, coef_init);
        }
        return path_to_tuple(r);
      },
      py::arg("X"), py::arg("y"), py::arg("l1_ratio"), py::arg("eps"), py::arg("n_alphas"),
      py::arg("alphas"), py::arg("tol"), py::arg("max_iter"), py::arg("max_epochs"), py::arg("p0"),
      py::arg("prune"), py::arg("coef_init"),
      "Elastic-net path with working sets: (alphas, coefs, dual_gaps, n_iter, converged).");
  m.def(
      "enet_cv",
      [](const qelta::MatRef& X, const qelta::VecRef& y, const py::list& folds, double l1_ratio,
         double eps, int n_alphas, std::optional<qelta::Vec> alphas, bool fit_intercept, double tol,
         int max_iter, int path, int p0, bool prune) {
        qelta::EnetCVOptions o;
        o.l1_ratio = l1_ratio;
        o.eps = eps;
        o.n_alphas = n_alphas;
        o.alphas = alphas;
        o.fit_intercept = fit_intercept;
        o.tol = tol;
        o.max_iter = max_iter;
        o.path = path == 1 ? qelta::PathKind::Celer : qelta::PathKind::Enet;
        o.p0 = p0;
        o.prune = prune;
        const auto fl = folds_from_list(folds);
        qelta::EnetCVResult r;
        {
          py::gil_scoped_release release;
          r = qelta::enet_cv(X, y, fl, o);
        }
        py::dict d;
        d["alpha_"] = r.alpha;
        d["best_index"] = r.best_index;
        d["alphas_"] = r.alphas;
        d["mse_path_"] = r.mse_path;
        d["coef_"] = r.coef;
        d["intercept_"] = r.intercept;
        d["dual_gap_"] = r.dual_gap;
        d["n_iter_"] = r.n_iter;
        return d;
      },
      py::arg("X"), py::arg("y"), py::arg("folds"), py::arg("l1_ratio"), py::arg("eps"),
      py::arg("n_alphas"), py::arg("alphas"), py::arg("fit_intercept"), py::arg("tol"),
      py::arg("max_iter"), py::arg("path") = 0, py::arg("p0") = 10, py::arg("prune") = true,
      "Cross-validated elastic net over the given (train, test) folds; dict of fitted values.");
}

}  // namespace qelta_bind
