#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings/register.hpp"
#include "common/folds.hpp"
#include "solvers/ridge_cv.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {
using IndexVec = std::vector<qelta::Index>;

std::vector<qelta::Fold> folds_from_list(const std::vector<std::pair<IndexVec, IndexVec>>& pairs) {
  std::vector<qelta::Fold> folds;
  folds.reserve(pairs.size());
  for (const auto& pr : pairs) folds.push_back(qelta::Fold{pr.first, pr.second});
  return folds;
}
}  // namespace

void register_adaptive(py::module_& m) {
  m.def(
      "ridge_cv",
      [](const qelta::Mat& X, const qelta::Vec& y, const std::vector<double>& alphas,
         bool fit_intercept, const std::vector<std::pair<IndexVec, IndexVec>>& folds) {
        const auto f = folds_from_list(folds);
        qelta::RidgeCVResult r;
        {
          py::gil_scoped_release release;
          r = qelta::ridge_cv(X, y, alphas, fit_intercept, f);
        }
        py::dict out;
        out["alpha"] = r.alpha;
        out["best_index"] = r.best_index;
        out["mean_scores"] = r.mean_scores;
        out["coef"] = r.coef;
        out["intercept"] = r.intercept;
        return out;
      },
      py::arg("X"), py::arg("y"), py::arg("alphas"), py::arg("fit_intercept"), py::arg("folds"),
      "RidgeCV(alphas, fit_intercept, cv=folds) on (X, y); folds is a list of (train, test) "
      "index arrays. Returns a dict: alpha, best_index, mean_scores (mean test R^2 per "
      "penalty), coef, intercept.");
}

}  // namespace qelta_bind
