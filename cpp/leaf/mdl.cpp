/*
 * Scores linear models by fit error plus a size penalty, and uses that score to shrink a leaf's
 * model one column at a time. The result starts as a copy of the given model, and each accepted
 * step overwrites it, so stopping at any point leaves a complete model. During the loop the
 * coefficients are compact, one per active column; they are spread over all p columns and unscaled
 * only at the end.
 */
#include "leaf/mdl.hpp"

#include <cmath>
#include <stdexcept>

#include "common/arrays.hpp"
#include "leaf/solver_bridge.hpp"

namespace qelta {

constexpr double kMdlFloor = 1e-12;

double mdl_score(Index n, Index k, double sse, double floor) {
  const double nd = static_cast<double>(n), kd = static_cast<double>(k);
  const double s = std::sqrt(nd);
  const double w_lin = (s - 1) / s, w_log = 1 / s;
  // With n = 100, s is 10: k = 3 costs 5.4 + 0.22 = 5.62 and k = 2 costs 3.74, so dropping that
  // column pays while the error grows by less than about 1.9%.
  const double complexity_tax = 2 * kd * w_lin + 2 * std::log(kd) * w_log;
  return nd * std::log(std::max(sse, floor) / nd) + complexity_tax;
}

double mdl_floor(const VecRef& y) {
  if (y.size() == 0) return kMdlFloor;
  const double sst = sse_const(y, y.mean());
  // A zero, NaN or infinite sum of squares falls back to the absolute floor.
  return sst > 0 && std::isfinite(sst) ? kMdlFloor * sst : kMdlFloor;
}

MdlResult mdl_prune(const std::vector<Index>& cols_ix, const VecRef& leaf_betas, const VecRef& leaf_betas_orig,
                    const VecRef& leaf_y_hat, double leaf_sse, const MatRef& X, const VecRef& y,
                    const std::vector<double>& trunc_list, const LeafSpreads& sp, Vec* sse_vec,
                    const TruncSettings& s, Scaling scaling, const ScalerStats* stats,
                    const std::vector<Index>* nc_ix, std::optional<double> sst, int verbose) {
  const Index n = X.rows(), p = X.cols();
  if (leaf_betas.size() != p + 1) throw std::invalid_argument("pruning: leaf_betas must hold p + 1 entries");
  MdlResult r;
  r.active = cols_ix;
  r.y_hat = leaf_y_hat;
  r.sse = leaf_sse;
  r.betas = leaf_betas;
  r.betas_orig = leaf_betas_orig;

  // Without active columns the given coefficients, in both units, pass through untouched.
  if (!r.active.empty()) {
    Vec current(static_cast<Index>(r.active.size()) + 1);
    current[0] = leaf_betas[0];
    for (std::size_t k = 0; k < r.active.size(); ++k) {
      const Index c = r.active[k];
      if (c < 0 || c >= p) throw std::invalid_argument("pruning: active column outside leaf_X");
      current[static_cast<Index>(k) + 1] = leaf_betas[c + 1];
    }
    const double floor = mdl_floor(y);
    double current_score = mdl_score(n, static_cast<Index>(r.active.size()) + 1, leaf_sse, floor);

    while (r.active.size() > 1) {
      Index drop = 0;
      // Entry 0 is the intercept and never a candidate; for {5, 0.3, -0.1, 0.1} drop becomes 1,
      // the second active column.
      for (Index k = 1; k < current.size() - 1; ++k)
        if (std::abs(current[k + 1]) < std::abs(current[drop + 1])) drop = k;
      std::vector<Index> cand;
      cand.reserve(r.active.size() - 1);
      for (std::size_t k = 0; k < r.active.size(); ++k)
        if (static_cast<Index>(k) != drop) cand.push_back(r.active[k]);

      Mat Xc(n, static_cast<Index>(cand.size()));
      for (std::size_t k = 0; k < cand.size(); ++k) Xc.col(static_cast<Index>(k)) = X.col(cand[k]);
      // Notes of a refit that is then rejected stay in the result too.
      Vec b = refit_least_squares(Xc, y, verbose, r.notes);
      Vec yh = y_hat_star(b, Xc, trunc_list, sp, y, sse_vec, s);
      const double err = sse(y, yh);
      const double score = mdl_score(n, static_cast<Index>(cand.size()) + 1, err, floor);
      // The negated test also stops on a NaN score.
      if (!(score <= current_score)) break;  // equal scores keep the smaller model
      r.active = std::move(cand);
      current = std::move(b);
      r.y_hat = std::move(yh);
      r.sse = err;
      current_score = score;
    }

    r.betas = Vec::Zero(p + 1);
    r.betas[0] = current[0];
    for (std::size_t k = 0; k < r.active.size(); ++k) r.betas[r.active[k] + 1] = current[static_cast<Index>(k) + 1];
    r.betas_orig = unscale_betas(scaling, r.betas[0], r.betas.tail(p), stats, nc_ix);
  }
  r.p_true = static_cast<Index>(r.active.size());
  if (sst) r.ssr = *sst - r.sse;
  return r;
}

}  // namespace qelta
