/*
 * Binds the least-squares solver in two forms, one taking X and y and one taking the Gram sums,
 * along with gram_system, which computes those sums. Both solver bindings check shapes, turn the
 * ridge text into a Ridge value, solve with the GIL released and return the same five-part tuple
 * from result_tuple. An exception translator turns the core's LinAlgError into numpy's class of
 * that name; it is registered globally, so it also applies to other bindings.
 */
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <exception>
#include <string>

#include "bindings/checks.hpp"
#include "bindings/register.hpp"
#include "solvers/dense_lapack.hpp"
#include "common/gram.hpp"
#include "solvers/turbosolve.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {

// The value counts only for "fixed"; the other two kinds ignore it. Unknown text throws
// std::invalid_argument, which pybind11 turns into a Python ValueError.
qelta::Ridge make_ridge(const std::string& kind, double value) {
  if (kind == "off") return qelta::Ridge::off();
  if (kind == "auto") return qelta::Ridge::automatic();
  if (kind == "fixed") return qelta::Ridge::fixed(value);
  throw std::invalid_argument("ridge kind must be 'off', 'auto' or 'fixed'");
}

// Takes the result as an rvalue so that betas can be moved into its numpy array instead of copied.
// The caller must not read r.betas afterwards.
py::tuple result_tuple(qelta::TurbosolveResult&& r) {
  return py::make_tuple(std::move(r.betas), r.sse, qelta::stage_name(r.stage), r.notes, r.sym_rcond);
}

}  // namespace

void register_lstsq(py::module_& m) {
  // The core signals numpy's LinAlgError where numpy/SciPy would raise it.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // An exception of another type leaves the lambda again, and pybind11 then offers it to the
      // next translator.
      if (p) std::rethrow_exception(p);
    } catch (const qelta::LinAlgError& e) {
      // Looked up only when an error arrives. This needs the GIL, which is held by then: unwinding
      // out of a solver call destroys the release object and so takes the lock back.
      py::object cls = py::module_::import("numpy.linalg").attr("LinAlgError");
      PyErr_SetString(cls.ptr(), e.what());
    }
  });

  m.def(
      "turbosolve",
      [](const qelta::MatRef& X, const qelta::VecRef& y, bool fit_intercept, const std::string& ridge_kind,
         double ridge_value, double ridge_scale, bool want_sse) {
        check::same("turbosolve", "rows of X", X.rows(), "length of y", y.size());
        const qelta::Ridge ridge = make_ridge(ridge_kind, ridge_value);
        qelta::TurbosolveResult r;
        {
          py::gil_scoped_release release;
          r = qelta::turbosolve(X, y, fit_intercept, ridge, ridge_scale, want_sse);
        }
        return result_tuple(std::move(r));
      },
      py::arg("X"), py::arg("y"), py::arg("fit_intercept"), py::arg("ridge_kind"), py::arg("ridge_value"),
      py::arg("ridge_scale"), py::arg("want_sse"),
      "(betas, sse, stage, notes, sym_rcond) of the least-squares fit; ridge_kind is 'off', 'auto' or 'fixed'.");

  m.def(
      "turbosolve_gram",
      [](const qelta::MatRef& ATA, const qelta::VecRef& ATy, qelta::Index n, double yty, const std::string& ridge_kind,
         double ridge_value, double ridge_scale, bool want_sse) {
        // ATA must be square and match ATy, so a 3 by 3 ATA goes with an ATy of length 3.
        check::same("turbosolve_gram", "rows of ATA", ATA.rows(), "columns of ATA", ATA.cols());
        check::same("turbosolve_gram", "rows of ATA", ATA.rows(), "length of ATy", ATy.size());
        check::at_least("turbosolve_gram", "n", n, 0);
        const qelta::Ridge ridge = make_ridge(ridge_kind, ridge_value);
        qelta::TurbosolveResult r;
        {
          py::gil_scoped_release release;
          r = qelta::turbosolve_gram(ATA, ATy, n, yty, ridge, ridge_scale, want_sse);
        }
        return result_tuple(std::move(r));
      },
      py::arg("ATA"), py::arg("ATy"), py::arg("n"), py::arg("yty"), py::arg("ridge_kind"), py::arg("ridge_value"),
      py::arg("ridge_scale"), py::arg("want_sse"),
      "The Gram route from sufficient statistics; stage 'needs_design' when X and y are needed.");

  m.def(
      "gram_system",
      [](const qelta::MatRef& X, const qelta::VecRef& y, bool fit_intercept) {
        check::same("gram_system", "rows of X", X.rows(), "length of y", y.size());
        qelta::GramSystem g;
        {
          py::gil_scoped_release release;
          g = qelta::gram_system(X, y, fit_intercept);
        }
        // Mind the order: yty comes before n here, while turbosolve_gram takes n before yty.
        // Unpacking this tuple straight into that call would swap the two, so pass them by name.
        return py::make_tuple(std::move(g.ATA), std::move(g.ATy), g.yty, g.n);
      },
      py::arg("X"), py::arg("y"), py::arg("fit_intercept"), "(ATA, ATy, yty, n) of the Gram route.");

  m.def("gram_kernel_name", &qelta::gram_kernel_name, "Kernel that forms X^T X on this machine.");
  m.def("turbosolve_ridge_positions",
        [](qelta::Index k) {
          check::at_least("turbosolve_ridge_positions", "k", k, 0);
          return qelta::ridge_sample_positions(k);
        },
        py::arg("k"),
        "Diagonal positions the automatic ridge penalty averages.");
}

}  // namespace qelta_bind
