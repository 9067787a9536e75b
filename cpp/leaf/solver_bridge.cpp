/*
 * Forwards leaf fits to the solvers: a least-squares refit goes straight through, while a
 * regressor fit copies the leaf options into the chosen solver's own options and moves its result
 * into a common record.
 */
#include "leaf/solver_bridge.hpp"

#include "leaf/leaf_fit.hpp"
#include "solvers/adaptive.hpp"
#include "solvers/turbosolve.hpp"
#include "solvers/zanil.hpp"

namespace qelta {

Vec refit_least_squares(const MatRef& X, const VecRef& y, int verbose, Notes& notes) {
  return turbosolve_refit(X, y, /*fit_intercept=*/true, verbose, notes);
}

// `n` only sets the error margin: 9 rows give 0, 10 give `opt.se`.
RegressorFit fit_leaf_regressor(const MatRef& X, const VecRef& y, Index n, const LeafOptions& opt) {
  RegressorFit out;
  if (opt.model == LeafModelKind::Zanil) {
    ZanilOptions z;
    z.l1_ratio = opt.l1_ratio;
    z.relax = opt.relax;
    z.n_alphas = opt.n_alphas;
    z.cv_n_folds = opt.n_folds;
    // Few rows give noisy fold errors: the plain minimum is used below 10.
    z.se_mult = n >= 10 ? opt.se : 0.0;
    z.tol = opt.tol;
    z.TS = opt.trunc.TS;
    ZanilResult r = zanil_fit(X, y, z);
    out.intercept = r.intercept;
    out.coefs = std::move(r.coef);
    // Without relaxation, `theta_star` keeps its default.
    if (r.relaxed) out.theta_star = r.theta_star;
    out.notes = std::move(r.notes);
  } else {
    // Every other model kind lands here; `se` and `relax` are not read, and `notes` and
    // `theta_star` stay at their defaults.
    AdaptiveOptions a;
    a.l1_ratio = opt.l1_ratio;
    // Under `gamma_cv`, `opt.gamma` is ignored and the solver's default stands.
    if (!opt.gamma_cv) a.gamma = opt.gamma;
    a.n_alphas = opt.n_alphas;
    a.cv_n_folds = opt.n_folds;
    a.tol = opt.tol;
    a.ts = opt.trunc.TS;
    AdaptiveResult r = adaptive_fit(X, y, a);
    out.intercept = r.intercept;
    out.coefs = std::move(r.coef);
  }
  return out;
}

}  // namespace qelta
