/*
 * Exposes the elastic-net paths, their cross-validation and the Zanil fit to Python. The solver
 * bindings gather the loose arguments into an option struct, check shapes and counts, run the core
 * with the GIL released and then repack the result as a tuple or dict. Small converters translate
 * folds and error cubes between Python and C++ layouts, and they touch Python objects, so they run
 * outside the released blocks. The steps of Zanil can be called one by one or as a whole fit, and
 * no state passes between calls except through the values returned.
 */
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>

#include "bindings/checks.hpp"
#include "bindings/register.hpp"
#include "solvers/enet_cv.hpp"
#include "solvers/enet_path.hpp"
#include "solvers/zanil.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {

// Shared by both path bindings, with fn putting the right name in the error. An explicit alphas
// array takes precedence: n_alphas = 0 passes when alphas has at least one entry, and an empty
// alphas fails whatever n_alphas is. coef_init is optional too, and when given needs one entry per
// column of X.
void path_checks(const char* fn, const qelta::MatRef& X, const qelta::VecRef& y, int n_alphas,
                 const std::optional<qelta::Vec>& alphas, const std::optional<qelta::Vec>& coef_init) {
  check::same(fn, "rows of X", X.rows(), "length of y", y.size());
  if (alphas)
    check::at_least(fn, "length of alphas", alphas->size(), 1);
  else
    check::at_least(fn, "n_alphas", n_alphas, 1);
  if (coef_init) check::same(fn, "length of coef_init", coef_init->size(), "columns of X", X.cols());
}

// The order of the items is the contract of both path functions, so a change here reaches the
// callers of each. The arrays are copied out of r and do not depend on its lifetime.
py::tuple path_to_tuple(const qelta::EnetPathResult& r) {
  return py::make_tuple(r.alphas, r.coefs, r.dual_gaps, py::cast(r.n_iter), r.converged);
}

// Taking a list of generic sequences lets a fold be a tuple or a list. Row positions are converted
// but not compared with the row count, which enet_cv does afterwards.
std::vector<qelta::Fold> folds_from_list(const py::list& folds) {
  std::vector<qelta::Fold> out;
  for (const auto& item : folds) {
    auto pair = item.cast<py::sequence>();
    // The size is tested before the items are read, so a fold of three arrays is refused rather
    // than cut to its first two. pybind11 turns std::invalid_argument into ValueError.
    if (pair.size() != 2) throw std::invalid_argument("each fold must be a (train, test) pair");
    qelta::Fold f;
    f.train = pair[0].cast<std::vector<qelta::Index>>();
    f.test = pair[1].cast<std::vector<qelta::Index>>();
    out.push_back(std::move(f));
  }
  return out;
}


// Moves the fold axis from last to outermost: entry (i, k, f) of the array becomes cube[f](i, k).
// An array of shape (50, 4, 5) gives 5 matrices of 50 by 4, each with penalties in rows and thetas
// in columns.
std::vector<qelta::Mat> cube_from_array(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& a) {
  if (a.ndim() != 3) throw std::invalid_argument("the error cube must be three-dimensional");
  auto r = a.unchecked<3>();
  std::vector<qelta::Mat> cube(r.shape(2), qelta::Mat(r.shape(0), r.shape(1)));
  // The accessor does no bounds checks, so the loops take their limits from its own shape.
  // Together they visit each entry once, which matters because the matrices start uninitialized.
  for (py::ssize_t f = 0; f < r.shape(2); ++f)
    for (py::ssize_t i = 0; i < r.shape(0); ++i)
      for (py::ssize_t k = 0; k < r.shape(1); ++k) cube[f](i, k) = r(i, k, f);
  return cube;
}

// The inverse of cube_from_array: 5 matrices of 50 by 4 give an array of shape (50, 4, 5).
py::array_t<double> cube_to_array(const std::vector<qelta::Mat>& cube) {
  const py::ssize_t K = static_cast<py::ssize_t>(cube.size());
  // An empty cube has no first matrix to measure, so it gives shape (0, 0, 0). Otherwise the first
  // matrix sets the size for the whole cube, and the others must have the same shape.
  const py::ssize_t R = K ? cube[0].rows() : 0, C = K ? cube[0].cols() : 0;
  py::array_t<double> out({R, C, K});
  auto w = out.mutable_unchecked<3>();
  for (py::ssize_t f = 0; f < K; ++f)
    for (py::ssize_t i = 0; i < R; ++i)
      for (py::ssize_t k = 0; k < C; ++k) w(i, k, f) = cube[f](i, k);
  return out;
}

// Gathers the settings shared by the single-fold error grid and the full cross-validation. It
// checks nothing, so its callers validate the counts themselves.
qelta::ZanilCVSettings cv_settings(double l1_ratio, int n_alphas, const qelta::Vec& theta_grid,
                                   int cv_n_folds, bool TS, double cv_tol, double se_mult) {
  qelta::ZanilCVSettings s;
  s.l1_ratio = l1_ratio;
  s.n_alphas = n_alphas;
  s.theta_grid = theta_grid;
  s.cv_n_folds = cv_n_folds;
  s.TS = TS;
  s.cv_tol = cv_tol;
  s.se_mult = se_mult;
  return s;
}

void register_zanil(py::module_& m) {
  // The enum is handed out as a plain int, so no enum type has to be registered with pybind11. The
  // numbers are part of the Python interface.
  m.def("zanil_path_kind", [](qelta::Index n, qelta::Index p, double l1) {
    return static_cast<int>(qelta::zanil_path_kind(n, p, l1)); },
        py::arg("n"), py::arg("p"), py::arg("l1_ratio"),
        "Path routine of Zanil for n rows and p columns: 0 enet_path, 1 celer_path.");
  m.def("zanil_cv_kind", [](qelta::Index n, qelta::Index p, double l1) {
    return static_cast<int>(qelta::zanil_cv_kind(n, p, l1)); },
        py::arg("n"), py::arg("p"), py::arg("l1_ratio"),
        "Cross-validated elastic net of non-relaxed Zanil: 0 scikit-learn's kind, 1 celer's.");
  m.def("zanil_fold_count", &qelta::usable_fold_count, py::arg("n"), py::arg("requested"),
        "Effective Zanil fold count for n rows.");
  m.def(
      "zanil_choose",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& cube,
         const qelta::Vec& theta_grid, double se_mult, bool fewer_rows_than_cols) {
        // The second dimension can be compared only if the array has one in the expected place.
        // Other ranks skip this check and are refused by cube_from_array just below.
        if (cube.ndim() == 3)
          check::same("zanil_choose", "second dimension of cube", cube.shape(1), "length of theta_grid",
                      theta_grid.size());
        // The cube is copied into C++ matrices while the GIL is held, so the choice itself can run
        // without it.
        const auto c = cube_from_array(cube);
        qelta::ZanilChoice ch;
        {
          py::gil_scoped_release release;
          ch = qelta::zanil_choose(c, theta_grid, se_mult, fewer_rows_than_cols);
        }
        return py::make_tuple(ch.lambda_idx, ch.theta, ch.theta_col);
      },
      py::arg("cube"), py::arg("theta_grid"), py::arg("se_mult"), py::arg("fewer_rows_than_cols"),
      "One-standard-error choice on an (n_alphas, n_thetas, n_folds) error cube: "
      "(penalty index, theta, theta column).");
  m.def(
      "zanil_path_mse",
      [](const qelta::MatRef& Xtc, const qelta::VecRef& ytc, const qelta::MatRef& Xs,
         const qelta::VecRef& ys, const qelta::MatRef& coefs, const qelta::VecRef& alphas,
         const qelta::VecRef& xt_mean, double yt_mean, double l1_ratio, int n_alphas,
         const qelta::Vec& theta_grid, double cv_tol) {
        const char* fn = "zanil_path_mse";
        check::same(fn, "rows of X_train_c", Xtc.rows(), "length of y_train_c", ytc.size());
        check::same(fn, "rows of X_test", Xs.rows(), "length of y_test", ys.size());
        check::same(fn, "columns of X_test", Xs.cols(), "columns of X_train_c", Xtc.cols());
        check::same(fn, "length of Xt_mean", xt_mean.size(), "columns of X_train_c", Xtc.cols());
        // The path holds one row per column of X and one column per penalty, the transpose of a
        // table with a row for each fit.
        check::same(fn, "rows of path_coefs", coefs.rows(), "columns of X_train_c", Xtc.cols());
        check::at_least(fn, "n_alphas", n_alphas, 1);
        check::at_least(fn, "length of theta_grid", theta_grid.size(), 1);
        // A longer path than needed is accepted here and for the penalties below: with n_alphas =
        // 50, 60 columns pass and 40 fail.
        check::at_least(fn, "columns of path_coefs", coefs.cols(), n_alphas);
        check::at_least(fn, "length of path_alphas", alphas.size(), n_alphas);
        // This function takes no fold count, TS flag or error multiplier from Python, so those
        // three settings get the fixed values 2, false and 1.0.
        const auto s = cv_settings(l1_ratio, n_alphas, theta_grid, 2, false, cv_tol, 1.0);
        // The core adds its messages to this object instead of going through Python, which it
        // could not do while the GIL is released. They are returned next to the grid.
        qelta::Notes notes;
        qelta::Mat r;
        {
          py::gil_scoped_release release;
          r = qelta::zanil_path_mse(Xtc, ytc, Xs, ys, coefs, alphas, xt_mean, yt_mean, s, notes);
        }
        return py::make_tuple(r, notes);
      },
      py::arg("X_train_c"), py::arg("y_train_c"), py::arg("X_test"), py::arg("y_test"),
      py::arg("path_coefs"), py::arg("path_alphas"), py::arg("Xt_mean"), py::arg("yt_mean"),
      py::arg("l1_ratio"), py::arg("n_alphas"), py::arg("theta_grid"), py::arg("cv_tol"),
      "Held-out error grid of one fold: (results_mse, notes).");
  m.def(
      "zanil_perform_cv",
      [](const qelta::MatRef& X, const qelta::VecRef& y, double l1_ratio, int n_alphas,
         const qelta::Vec& theta_grid, int cv_n_folds, bool TS, double cv_tol, double se_mult) {
        const char* fn = "zanil_perform_cv";
        check::same(fn, "rows of X", X.rows(), "length of y", y.size());
        check::at_least(fn, "n_alphas", n_alphas, 1);
        check::at_least(fn, "length of theta_grid", theta_grid.size(), 1);
        // A single fold would hold out all rows at once and leave none to train on.
        check::at_least(fn, "cv_n_folds", cv_n_folds, 2);
        const auto s = cv_settings(l1_ratio, n_alphas, theta_grid, cv_n_folds, TS, cv_tol, se_mult);
        qelta::ZanilCVResult r;
        {
          py::gil_scoped_release release;
          r = qelta::zanil_perform_cv(X, y, s);
        }
        // The cube goes out with its axes in the order that zanil_choose reads, so it can be
        // passed there unchanged to repeat the choice with another se_mult.
        return py::make_tuple(r.lambda_star_idx, r.theta_star, cube_to_array(r.cube), r.notes);
      },
      py::arg("X"), py::arg("y"), py::arg("l1_ratio"), py::arg("n_alphas"), py::arg("theta_grid"),
      py::arg("cv_n_folds"), py::arg("TS"), py::arg("cv_tol"), py::arg("se_mult"),
      "Zanil cross-validation: (penalty index, theta, error cube, notes).");
  m.def(
      "zanil_fit",
      [](const qelta::MatRef& X, const qelta::VecRef& y, double l1_ratio, bool relax, int n_alphas,
         int cv_n_folds, double se_mult, std::optional<double> tol, bool TS, int verbose) {
        check::same("zanil_fit", "rows of X", X.rows(), "length of y", y.size());
        check::at_least("zanil_fit", "n_alphas", n_alphas, 1);
        qelta::ZanilOptions o;
        o.l1_ratio = l1_ratio;
        o.relax = relax;
        o.n_alphas = n_alphas;
        o.cv_n_folds = cv_n_folds;
        o.se_mult = se_mult;
        // None from Python arrives as an empty optional and is handed on as such, leaving the
        // tolerance to the core.
        o.tol = tol;
        o.TS = TS;
        o.verbose = verbose;
        qelta::ZanilResult r;
        {
          py::gil_scoped_release release;
          r = qelta::zanil_fit(X, y, o);
        }
        py::dict d;
        d["n_samples"] = r.n_samples;
        d["n_features"] = r.n_features;
        d["cv_n_folds"] = r.cv_n_folds;
        d["coef_"] = r.coef;
        d["intercept_"] = r.intercept;
        d["relaxed"] = r.relaxed;
        // The test uses the flag of the result, not the relax argument. lambda_star_idx and
        // theta_star are optionals, and reading an empty one is undefined, so the core must have
        // set both whenever relaxed is true. For other fits these six keys are absent from the
        // dict, and callers have to test "relaxed" before reading them.
        if (r.relaxed) {
          d["theta_grid"] = r.theta_grid;
          d["main_tol_"] = r.main_tol;
          d["cv_tol_"] = r.cv_tol;
          d["n_thetas"] = r.n_thetas;
          d["lambda_star_idx_"] = *r.lambda_star_idx;
          d["theta_star_"] = *r.theta_star;
        }
        d["notes"] = r.notes;
        d["n_unconverged"] = r.n_unconverged;
        return d;
      },
      py::arg("X"), py::arg("y"), py::arg("l1_ratio"), py::arg("relax"), py::arg("n_alphas"),
      py::arg("cv_n_folds"), py::arg("se_mult"), py::arg("tol"), py::arg("TS"), py::arg("verbose"),
      "Full Zanil fit: dict of the fitted attributes and the notes to print.");
}

}  // namespace

void register_enet(py::module_& m) {
  m.def(
      "enet_alpha_grid",
      [](const qelta::MatRef& X, const qelta::VecRef& y, double l1_ratio, double eps, int n_alphas,
         bool fit_intercept) {
        check::same("enet_alpha_grid", "rows of X", X.rows(), "length of y", y.size());
        check::at_least("enet_alpha_grid", "n_alphas", n_alphas, 1);
        // Both checks come before the release, and the grid is converted to a numpy array after
        // the lambda has returned and the GIL is back.
        py::gil_scoped_release release;
        return qelta::enet_alpha_grid(X, y, l1_ratio, eps, n_alphas, fit_intercept);
      },
      py::arg("X"), py::arg("y"), py::arg("l1_ratio"), py::arg("eps"), py::arg("n_alphas"),
      py::arg("fit_intercept"),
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
        path_checks("enet_path", X, y, n_alphas, alphas, coef_init);
        qelta::EnetPathResult r;
        {
          py::gil_scoped_release release;
          // alphas and coef_init travel beside the options, unlike in enet_cv, where the penalties
          // are a field of the option struct. None for either arrives as an empty optional.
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
        // The max_iter argument limits the working-set iterations here, so it goes to max_ws_iter
        // and the struct's own max_iter keeps its default. max_epochs is a separate limit.
        o.max_ws_iter = max_iter;
        o.max_epochs = max_epochs;
        o.p0 = p0;
        o.prune = prune;
        path_checks("celer_path", X, y, n_alphas, alphas, coef_init);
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
        // Only 1 selects the celer path. Other numbers, such as 2 or -1, fall back to the plain
        // path without an error. The coding agrees with the one documented for zanil_cv_kind.
        o.path = path == 1 ? qelta::PathKind::Celer : qelta::PathKind::Enet;
        o.p0 = p0;
        o.prune = prune;
        check::same("enet_cv", "rows of X", X.rows(), "length of y", y.size());
        // The folds are converted under the GIL and then checked against the rows of X, since the
        // core uses them as raw row positions.
        const auto fl = folds_from_list(folds);
        check::folds("enet_cv", fl, X.rows());
        // The same precedence as in path_checks: n_alphas is looked at only when no explicit
        // penalties are given.
        if (alphas)
          check::at_least("enet_cv", "length of alphas", alphas->size(), 1);
        else
          check::at_least("enet_cv", "n_alphas", n_alphas, 1);
        qelta::EnetCVResult r;
        {
          py::gil_scoped_release release;
          r = qelta::enet_cv(X, y, fl, o);
        }
        // Keys with a trailing underscore follow scikit-learn's naming of fitted attributes.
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
  // The Zanil functions go into the same module object, so Python sees them next to the path
  // functions.
  register_zanil(m);
}

}  // namespace qelta_bind
