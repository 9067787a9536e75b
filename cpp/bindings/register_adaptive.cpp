/*
 * Exposes ridge cross-validation and the adaptive elastic net to Python. Both bindings take the
 * same path: shapes are checked and Python objects are turned into C++ values first, the solver
 * then runs with the GIL released, and its result struct is unpacked into a dict once the GIL is
 * held again. No state is kept between calls.
 */
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings/checks.hpp"
#include "bindings/register.hpp"
#include "common/folds.hpp"
#include "solvers/adaptive.hpp"
#include "solvers/ridge_cv.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace py = pybind11;

namespace qelta_bind {

namespace {
using IndexVec = std::vector<qelta::Index>;

// Fold is filled by position, so the (train, test) order of the pair relies on the field order of
// Fold. The range of the positions is left to the caller, which knows the row count.
std::vector<qelta::Fold> folds_from_list(const std::vector<std::pair<IndexVec, IndexVec>>& pairs) {
  std::vector<qelta::Fold> folds;
  folds.reserve(pairs.size());
  for (const auto& pr : pairs) folds.push_back(qelta::Fold{pr.first, pr.second});
  return folds;
}
// gamma as the Python estimator reads it: text "cv" in any case searches,
// other text fails like a power of the wrong type, numbers are powers.
std::optional<double> gamma_from(const py::object& gamma) {
  if (py::isinstance<py::str>(gamma)) {
    std::string s = gamma.cast<std::string>();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char of non-ASCII text can hold. Only the copy s is lowercased, so the error below
    // quotes the text as it was given.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "cv") return std::nullopt;
    throw py::type_error("gamma must be \"cv\" or a number, got '" + gamma.cast<std::string>() + "'");
  }
  return gamma.cast<double>();
}
}  // namespace

void register_adaptive(py::module_& m) {
  m.def(
      "ridge_cv",
      [](const qelta::Mat& X, const qelta::Vec& y, const std::vector<double>& alphas,
         bool fit_intercept, const std::vector<std::pair<IndexVec, IndexVec>>& folds) {
        check::same("ridge_cv", "rows of X", X.rows(), "length of y", y.size());
        const auto f = folds_from_list(folds);
        // With 10 rows, positions 0 to 9 pass and -1 is refused rather than counted from the end.
        // An empty fold passes, as there is nothing to compare.
        check::folds("ridge_cv", f, X.rows());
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
  m.def(
      "adaptive_fit",
      [](const qelta::Mat& X, const qelta::Vec& y, double l1_ratio, const py::object& gamma,
         const py::object& alphas, int cv_n_folds, double eps, bool fit_intercept, int max_iter,
         double tol, bool TS) {
        check::same("adaptive_fit", "rows of X", X.rows(), "length of y", y.size());
        qelta::AdaptiveOptions o;
        o.l1_ratio = l1_ratio;
        // gamma and alphas are still Python objects, so both are resolved into option fields
        // before the GIL is released.
        o.gamma = gamma_from(gamma);
        // Python's bool is a subclass of int, so without the second test True would be read as a
        // grid of one penalty. An int such as 50 sets the grid size, and other input is cast to a
        // vector of explicit penalties. The field not chosen keeps its default.
        if (py::isinstance<py::int_>(alphas) && !py::isinstance<py::bool_>(alphas))
          o.n_alphas = alphas.cast<int>();
        else
          o.alphas = alphas.cast<qelta::Vec>();
        o.cv_n_folds = cv_n_folds;
        o.eps = eps;
        o.fit_intercept = fit_intercept;
        o.max_iter = max_iter;
        o.tol = tol;
        o.ts = TS;
        qelta::AdaptiveResult r;
        {
          py::gil_scoped_release release;
          r = qelta::adaptive_fit(X, y, o);
        }
        py::dict out;
        out["intercept"] = r.intercept;
        out["coef"] = r.coef;
        out["gamma"] = r.gamma;
        out["weights"] = r.weights;
        out["n_folds"] = r.n_folds;
        out["pilot_alpha"] = r.pilot_alpha;
        out["pilot_coef"] = r.pilot_coef;
        out["pilot_intercept"] = r.pilot_intercept;
        out["alpha"] = r.alpha;
        out["alphas"] = r.alphas;
        out["net_coef"] = r.net_coef;
        out["mse_path"] = r.mse_path;
        out["bic"] = r.bic;
        return out;
      },
      py::arg("X"), py::arg("y"), py::arg("l1_ratio") = 0.5, py::arg("gamma") = "cv",
      py::arg("alphas") = 50, py::arg("cv_n_folds") = 5, py::arg("eps") = 0.001,
      py::arg("fit_intercept") = true, py::arg("max_iter") = 100, py::arg("tol") = 0.0001,
      py::arg("TS") = false,
      "AdaptiveNetCV(...).fit(X, y) in the core. Returns a dict: intercept, coef, gamma "
      "(power used), weights, n_folds (folds used), pilot_alpha, pilot_coef, pilot_intercept, "
      "alpha, alphas, net_coef (elastic net on the reweighted columns), mse_path, bic "
      "(per gamma candidate, or the single fit's).");
}

}  // namespace qelta_bind
