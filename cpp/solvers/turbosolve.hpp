// Least squares with an optional intercept and a small data-scaled ridge,
// routed by the shape of the data: minimum-norm least squares on the design
// matrix for wide data, otherwise the Gram system (direct solve below 10
// coefficients, Cholesky from 10), with two fallback stages for Gram systems
// that the factorisations reject.
//
// Coefficients: intercept first when fitted, then one per column of X.
// Every function here is reentrant (no shared state, single-threaded inside),
// so callers may run many fits at once from their own OpenMP loops.
// The fallback notes travel back in `notes`; the caller prints them (the
// Python face does so only when its `verbose` is above 0).
#pragma once
#include <limits>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "solvers/dense_lapack.hpp"

namespace qelta {

// Default scale of the automatic penalty (times the mean Gram diagonal).
constexpr double kDefaultRidgeScale = 1e-12;

// The penalty added to every diagonal entry of the Gram matrix.
struct Ridge {
  enum class Kind { Off, Auto, Fixed };
  Kind kind = Kind::Auto;
  double value = 0.0;  // the penalty itself for Kind::Fixed

  static Ridge off() { return {Kind::Off, 0.0}; }        // `ridge=False`
  static Ridge automatic() { return {Kind::Auto, 0.0}; }  // `ridge=True`: ridge_scale x mean Gram diagonal
  static Ridge fixed(double v) { return {Kind::Fixed, v}; }
};

// Which stage produced the coefficients.
enum class Stage {
  WideNumpy,          // wide data, n*k <= 8300: lstsq with rcond = eps * max(n, k)
  WideScipy,          // wide data, n*k > 8300: lstsq with rcond = eps
  Direct,             // k < 10: LU solve of the Gram system
  Cholesky,           // k >= 10: Cholesky and two triangular solves
  SymmetricFallback,  // Cholesky rejected the Gram matrix; Bunch-Kaufman solved it
  LstsqFallback,      // the Gram system failed; lstsq on the design matrix
  NeedsDesign,        // turbosolve_gram only: this case needs X and y (see there)
};
const char* stage_name(Stage s);

struct TurbosolveResult {
  Vec betas;                                              // length k
  double sse = std::numeric_limits<double>::quiet_NaN();  // set when asked for
  Stage stage = Stage::Direct;
  Notes notes;  // fallback notes, in the order they arose
  // SymmetricFallback only: the reciprocal condition estimate of the Gram
  // matrix (SciPy warns with LinAlgWarning below machine epsilon or on NaN).
  double sym_rcond = std::numeric_limits<double>::quiet_NaN();
};

// The notes, exactly as they are printed.
extern const char* const kNoteIllConditioned;    // symmetric fallback succeeded
extern const char* const kNoteSingularNoRidge;   // lstsq fallback, ridge off
extern const char* const kNoteSingularLowRidge;  // lstsq fallback, any other ridge

// True when (n, k) takes the wide route: n < k and (k > 2000 or k / n > 5).
// Throws std::domain_error for n == 0 with 0 < k <= 2000 (the ratio divides by n).
bool turbosolve_is_wide(Index n, Index k);

// Diagonal positions that the automatic penalty averages for k coefficients:
// all of them up to 1000, else numpy's linspace(0, k - 1, 1001) truncated
// toward zero (first and last included, some positions repeated or skipped).
std::vector<Index> ridge_sample_positions(Index k);

// Fits y ~ [1] X. X: n x p, y: length n. The penalty is applied when
// ridge is not off and ridge_scale > 0. With want_sse the residual sum of
// squares is computed from X, y and the coefficients. Throws
// std::invalid_argument on mismatched shapes and LinAlgError when a
// least-squares stage meets a non-finite design matrix.
TurbosolveResult turbosolve(const MatRef& X, const VecRef& y, bool fit_intercept, const Ridge& ridge,
                            double ridge_scale, bool want_sse);

// The same with `ridge` a bool (true = automatic penalty, false = none).
TurbosolveResult turbosolve(const MatRef& X, const VecRef& y, bool fit_intercept = true, bool ridge = true,
                            double ridge_scale = kDefaultRidgeScale, bool want_sse = true);
// A number as `ridge` would silently become a bool above; say Ridge::fixed(v).
TurbosolveResult turbosolve(const MatRef& X, const VecRef& y, bool fit_intercept, double ridge, double ridge_scale,
                            bool want_sse) = delete;

// The coefficients alone, with the automatic penalty at its default scale:
// the refits inside the model. Fallback notes are appended to
// `notes` when verbose > 0.
Vec turbosolve_refit(const MatRef& X, const VecRef& y, bool fit_intercept, int verbose, Notes& notes);

// The Gram system of a fit: ATA (k x k) and ATy (length k), with the
// intercept row/column first when fitted (ATA(0,0) = n, then the column sums
// of X), y'y (only the SSE reads it) and the row count n.
struct GramSystem {
  Mat ATA;
  Vec ATy;
  double yty = 0.0;
  Index n = 0;
};

// Builds the Gram system of X, y exactly as turbosolve's Gram route does.
GramSystem gram_system(const MatRef& X, const VecRef& y, bool fit_intercept);

// Solves from sufficient statistics (e.g. Gram systems accumulated over
// sorted rows in the split search) with the Gram route of turbosolve: ridge,
// direct solve / Cholesky, symmetric fallback. ATA is read whole (it must be
// symmetric); it is not modified. Two cases need the design matrix itself
// and come back with stage NeedsDesign and empty betas, without notes:
// wide data, and Gram systems that reach the lstsq fallback; call turbosolve
// on X, y for them. With want_sse, SSE = y'y - 2 b'ATy + b'ATA b on the
// unpenalised ATA: equal in exact arithmetic to the residual form, but it
// loses digits to cancellation when the fit is close to exact.
TurbosolveResult turbosolve_gram(const MatRef& ATA, const VecRef& ATy, Index n, double yty, const Ridge& ridge,
                                 double ridge_scale, bool want_sse);

}  // namespace qelta
