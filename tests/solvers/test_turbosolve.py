"""turbosolve against a step-by-step numpy/SciPy reference, route by route."""
import inspect
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from scipy.linalg import LinAlgWarning

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from oracles.turbosolve_ref import turbosolve_ref  # noqa: E402

import qelta_free  # noqa: E402
from qelta_free import _core, turbosolve  # noqa: E402
from qelta_free.solvers.turbosolve import _resolve_ridge  # noqa: E402

# The reference averages an empty diagonal when there is nothing to fit.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Mean of empty slice:RuntimeWarning", "ignore:invalid value encountered:RuntimeWarning"
)

NOTE_ILL = "Gram matrix is not singular but severely ill-conditioned\n"
NOTE_NO_RIDGE = "Singular Gram and no ridge penalty. Fallback solver triggered.\n"
NOTE_LOW_RIDGE = "Singular Gram and not enough ridge penalty. Fallback solver triggered.\n"


def make_data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.1, 10.0, size=p) + rng.normal(size=p)
    y = X @ rng.normal(size=p) + 3.0 + rng.normal(size=n)
    return X, y


def design(X, fit_intercept):
    return np.column_stack([np.ones(len(X)), X]) if fit_intercept else X


def core_stage(X, y, fit_intercept=True, ridge=True, ridge_scale=1e-12):
    return _core.turbosolve(X, y, fit_intercept, *_resolve_ridge(ridge, ridge_scale), False)[2]


def reference(X, y, **kw):
    trace = []
    out = turbosolve_ref(X, y, trace=trace, **kw)
    return out, trace[0]


def assert_same_solution(X, y, fit_intercept, got, want, coef_rtol=1e-8):
    (b, sse), (b_ref, sse_ref) = got, want
    assert b.shape == b_ref.shape and b.dtype == np.float64
    scale = max(np.abs(b_ref).max(initial=0.0), 1e-300)
    np.testing.assert_allclose(b, b_ref, rtol=coef_rtol, atol=coef_rtol * scale)
    A = design(X, fit_intercept)
    np.testing.assert_allclose(A @ b, A @ b_ref, rtol=0, atol=1e-9 * max(np.abs(y).max(initial=0.0), 1.0))
    assert isinstance(sse, np.float64)
    assert abs(sse - sse_ref) <= 1e-9 * max(y @ y, 1.0)


# (n, p, fit_intercept, stage): every side of the route boundaries.
SHAPES = [
    (50, 8, True, "direct"),  # k = 9
    (50, 9, False, "direct"),  # k = 9
    (50, 9, True, "cholesky"),  # k = 10
    (50, 10, False, "cholesky"),  # k = 10
    (400, 50, True, "cholesky"),
    (20, 19, True, "cholesky"),  # square
    (30, 0, True, "direct"),  # intercept only
    (30, 0, False, "direct"),  # nothing to fit
    (2, 10, True, "wide_numpy"),  # k = 11 > 5 n
    (3, 2001, False, "wide_numpy"),  # k > 2000, n k = 6003
    (5, 2001, False, "wide_scipy"),  # n k = 10005
    (10, 830, False, "wide_numpy"),  # n k = 8300
    (10, 829, True, "wide_numpy"),  # n k = 8300 with the intercept column
    (3, 2767, False, "wide_scipy"),  # n k = 8301
]
RIDGES = [True, False, 0, 0.5, 1]


@pytest.mark.parametrize("n,p,fit_intercept,stage", SHAPES)
@pytest.mark.parametrize("ridge", RIDGES)
def test_routes_match_reference(n, p, fit_intercept, stage, ridge, capsys):
    X, y = make_data(n, p, seed=n + p)
    want, ref_stage = reference(X, y, fit_intercept=fit_intercept, ridge=ridge)
    got = turbosolve(X, y, fit_intercept=fit_intercept, ridge=ridge)
    assert ref_stage == stage
    assert core_stage(X, y, fit_intercept, ridge) == stage
    assert_same_solution(X, y, fit_intercept, got, want)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("n,p,fit_intercept", [(2, 9, True), (5, 19, True), (5, 25, False), (400, 1999, False)])
@pytest.mark.parametrize("ridge", [True, 1e-3])
def test_gram_route_below_full_rank_gives_the_same_fit(n, p, fit_intercept, ridge):
    # n < k but not wide: the Gram matrix has rank <= n before the penalty,
    # so only the fitted values (not each coefficient) are well determined.
    X, y = make_data(n, p, seed=p)
    (b_ref, sse_ref), stage = reference(X, y, fit_intercept=fit_intercept, ridge=ridge)
    b, sse = turbosolve(X, y, fit_intercept=fit_intercept, ridge=ridge)
    assert stage == core_stage(X, y, fit_intercept, ridge) == "cholesky"
    A = design(X, fit_intercept)
    np.testing.assert_allclose(A @ b, A @ b_ref, rtol=0, atol=1e-6 * np.abs(y).max())
    assert abs(sse - sse_ref) <= 1e-9 * (y @ y)


@pytest.fixture
def zero_column_data():
    def make(p):
        X, y = make_data(40, p, seed=p)
        X[:, 2] = 0.0
        return X, y

    return make


@pytest.mark.parametrize("p,fit_intercept", [(5, True), (9, False), (12, True), (10, False)])
@pytest.mark.parametrize(
    "kw,note",
    [
        (dict(ridge=False), NOTE_NO_RIDGE),
        (dict(ridge=True, ridge_scale=0), NOTE_LOW_RIDGE),
        (dict(ridge=0), NOTE_LOW_RIDGE),
        (dict(ridge=0.5, ridge_scale=-1.0), NOTE_LOW_RIDGE),
    ],
)
def test_zero_column_without_penalty_falls_back_to_lstsq(zero_column_data, p, fit_intercept, kw, note, capsys):
    X, y = zero_column_data(p)
    want, stage = reference(X, y, fit_intercept=fit_intercept, **kw)
    assert stage == "lstsq_fallback"
    assert capsys.readouterr().out == note
    got = turbosolve(X, y, fit_intercept=fit_intercept, **kw)
    assert capsys.readouterr().out == note
    assert core_stage(X, y, fit_intercept, **kw) == "lstsq_fallback"
    assert_same_solution(X, y, fit_intercept, got, want)
    assert abs(got[0][2 + fit_intercept]) < 1e-12

    turbosolve(X, y, fit_intercept=fit_intercept, verbose=0, **kw)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("p,fit_intercept", [(5, True), (12, True), (10, False)])
def test_zero_column_with_automatic_penalty_has_coefficient_zero(zero_column_data, p, fit_intercept, capsys):
    X, y = zero_column_data(p)
    want, stage = reference(X, y, fit_intercept=fit_intercept)
    got = turbosolve(X, y, fit_intercept=fit_intercept)
    assert stage == core_stage(X, y, fit_intercept) == ("direct" if p + fit_intercept < 10 else "cholesky")
    assert got[0][2 + fit_intercept] == 0.0
    assert_same_solution(X, y, fit_intercept, got, want)
    assert capsys.readouterr().out == ""


def test_indefinite_gram_takes_the_symmetric_solve(capsys):
    # A negative penalty below -n makes the first Cholesky pivot negative
    # while the matrix stays regular: only the first fallback runs.
    X, y = make_data(40, 12, seed=3)
    with warnings.catch_warnings():
        warnings.simplefilter("error", LinAlgWarning)
        want, stage = reference(X, y, ridge=-80.0)
        assert capsys.readouterr().out == NOTE_ILL
        got = turbosolve(X, y, ridge=-80.0)
    assert capsys.readouterr().out == NOTE_ILL
    assert stage == core_stage(X, y, ridge=-80.0) == "symmetric_fallback"
    assert_same_solution(X, y, True, got, want)
    turbosolve(X, y, ridge=-80.0, verbose=0)
    assert capsys.readouterr().out == ""


def test_symmetric_solve_warns_on_ill_conditioning_like_scipy(capsys):
    X = np.eye(10)
    X[0, 0] = 1e9  # Gram diagonal 1e18, 1, ..., 1; minus 2: indefinite, rcond 1e-18
    y = np.ones(10)
    with pytest.warns(LinAlgWarning) as ref_warnings:
        want = turbosolve_ref(X, y, fit_intercept=False, ridge=-2.0)
    with pytest.warns(LinAlgWarning) as our_warnings:
        got = turbosolve(X, y, fit_intercept=False, ridge=-2.0)
    assert [str(w.message) for w in our_warnings] == [str(w.message) for w in ref_warnings]
    assert capsys.readouterr().out == 2 * NOTE_ILL
    assert_same_solution(X, y, False, got, want)


@pytest.mark.parametrize(
    "kw,denominator",
    [
        (dict(), lambda n: n + 1e-12 * n),
        (dict(ridge_scale=1e-3), lambda n: n + 1e-3 * n),
        (dict(ridge=1), lambda n: n + 1.0),  # a number is the penalty itself
        (dict(ridge=np.True_), lambda n: n + 1.0),  # only the bool True itself is automatic
        (dict(ridge=0.5, ridge_scale=0), lambda n: n),
        (dict(ridge=0), lambda n: n),
        (dict(ridge=False), lambda n: n),
        (dict(ridge="0.25"), lambda n: n + 0.25),  # converted like np.float64(ridge)
    ],
)
def test_ridge_argument_semantics_on_the_intercept_only_fit(kw, denominator):
    # With no columns the fit is one division, sum(y) / (n + penalty): the
    # intercept's diagonal entry is penalised too.
    y = np.arange(1.0, 8.0)
    X = np.empty((7, 0))
    b, sse = turbosolve(X, y, **kw)
    np.testing.assert_allclose(b, [y.sum() / denominator(7.0)], rtol=1e-15)
    np.testing.assert_allclose(b, turbosolve_ref(X, y, **kw)[0], rtol=1e-15)
    np.testing.assert_allclose(sse, ((y - b[0]) ** 2).sum(), rtol=1e-14)


def test_automatic_penalty_samples_the_diagonal_like_linspace():
    for k in list(range(1, 1200, 7)) + [2000, 2001, 4999, 12345, 100003]:
        want = np.arange(k) if k <= 1000 else np.linspace(0, k - 1, 1001).astype(np.intp)
        np.testing.assert_array_equal(_core.turbosolve_ridge_positions(k), want)


@pytest.mark.parametrize("n,p,fit_intercept", [(250, 1000, True), (250, 1200, False)])
def test_automatic_penalty_above_1000_coefficients(n, p, fit_intercept):
    # A large ridge_scale makes the penalty (and so the sampled mean) decide
    # the coefficients; column scales spread the diagonal over 1e-2..1e2.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(n, p)) * np.logspace(-1, 1, p)[rng.permutation(p)]
    y = rng.normal(size=n)
    want = turbosolve_ref(X, y, fit_intercept=fit_intercept, ridge_scale=0.3)
    got = turbosolve(X, y, fit_intercept=fit_intercept, ridge_scale=0.3)
    assert_same_solution(X, y, fit_intercept, got, want, coef_rtol=1e-10)


@pytest.mark.parametrize("p,fit_intercept", [(0, False), (2000, True)])
def test_no_rows_where_the_route_test_does_not_divide(p, fit_intercept):
    X, y = np.zeros((0, p)), np.zeros(0)
    b, sse = turbosolve(X, y, fit_intercept=fit_intercept)
    b_ref, sse_ref = turbosolve_ref(X, y, fit_intercept=fit_intercept)
    np.testing.assert_array_equal(b, b_ref)
    assert sse == sse_ref == 0.0


@pytest.mark.parametrize("p,fit_intercept", [(0, True), (5, False), (1999, True)])
def test_no_rows_with_up_to_2000_coefficients_fails_in_the_route_test(p, fit_intercept):
    with pytest.raises(ZeroDivisionError, match="X has 0 rows"):
        turbosolve(np.zeros((0, p)), np.zeros(0), fit_intercept=fit_intercept)


@pytest.mark.parametrize(
    "X,y,match",
    [
        (np.ones(5), np.ones(5), "X must be a two-dimensional"),
        (np.ones((5, 2, 1)), np.ones(5), "X must be a two-dimensional"),
        (np.ones((5, 2)), np.ones(4), r"one value per row of X \(5\); got shape \(4,\)"),
        (np.ones((5, 2)), np.ones((5, 1)), r"got shape \(5, 1\)"),
        (np.ones((3, 40)), np.ones(2), "one value per row"),  # wide route
    ],
)
def test_mismatched_shapes_raise_value_error(X, y, match):
    with pytest.raises(ValueError, match=match):
        turbosolve(X, y)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("p", [5, 12, 60])
@pytest.mark.parametrize("where", ["X", "y"])
def test_non_finite_input_on_the_gram_route_is_refused(bad, p, where, capsys):
    # NaN or infinity would flow through to coefficients that look like a result.
    X, y = make_data(40 + p, p, seed=p)
    (X if where == "X" else y)[3, ...] = bad
    with pytest.raises(ValueError, match="finite numbers only") as info:
        turbosolve(X, y)
    assert "\n" not in str(info.value)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("n,p", [(3, 40), (5, 2001)])
def test_non_finite_input_on_the_wide_route_is_refused(n, p):
    # Both least-squares branches (numpy's and, from 8301 entries, SciPy's).
    X, y = make_data(n, p)
    X[1, 1] = np.nan
    with pytest.raises(ValueError, match="finite numbers only"):
        turbosolve(X, y)
    b, _ = turbosolve(*make_data(n, p))  # a finite design still solves
    assert np.isfinite(b).all()


def test_non_finite_input_of_other_element_types_is_refused():
    X, y = make_data(30, 4, seed=2)
    X32 = X.astype(np.float32)
    X32[0, 0] = np.inf
    with pytest.raises(ValueError, match="finite numbers only"):
        turbosolve(X32, y.astype(np.float32))
    # Integers cannot hold NaN: nothing to refuse, and nothing is converted to look for it.
    b, _ = turbosolve(np.rint(X).astype(np.int64), y)
    assert np.isfinite(b).all()


def test_element_types():
    X, y = make_data(60, 6, seed=9)
    # float32 keeps numpy's float32 products, as the reference does.
    X32, y32 = X.astype(np.float32), y.astype(np.float32)
    for fit_intercept in (True, False):
        b, sse = turbosolve(X32, y32, fit_intercept=fit_intercept)
        b_ref, sse_ref = turbosolve_ref(X32, y32, fit_intercept=fit_intercept)
        np.testing.assert_array_equal(b, b_ref)
        assert sse == sse_ref
    # Integers and booleans are widened to float64 exactly.
    Xi = np.rint(X).astype(np.int64)
    assert_same_solution(Xi, y, True, turbosolve(Xi, y), turbosolve_ref(Xi.astype(float), y))
    Xb = X > 0
    assert_same_solution(Xb, y, True, turbosolve(Xb, y), turbosolve_ref(Xb.astype(float), y))
    yi = np.rint(y).astype(np.int64)
    assert_same_solution(X, yi, True, turbosolve(X, yi), turbosolve_ref(X, yi.astype(float)))
    # Non-contiguous views and C-ordered arrays give the same numbers.
    Xf = np.asfortranarray(X)
    np.testing.assert_array_equal(turbosolve(X[:, ::2], y)[0], turbosolve(np.ascontiguousarray(X[:, ::2]), y)[0])
    np.testing.assert_allclose(turbosolve(Xf, y)[0], turbosolve(X, y)[0], rtol=1e-13)


def test_sse_flag_and_inputs_left_unchanged():
    X, y = make_data(30, 4)
    X0, y0 = X.copy(), y.copy()
    b = turbosolve(X, y, SSE=False)
    assert isinstance(b, np.ndarray) and b.shape == (5,)
    b2, _ = turbosolve(X, y, SSE=1)  # taken by truth value
    np.testing.assert_array_equal(b, b2)
    assert isinstance(turbosolve(X, y, SSE=[]), np.ndarray)
    np.testing.assert_array_equal(X, X0)
    np.testing.assert_array_equal(y, y0)
    b3 = turbosolve(X, y, fit_intercept=0, SSE=False)  # fit_intercept by truth value
    assert b3.shape == (4,)


def test_signature_and_documentation():
    assert qelta_free.turbosolve is turbosolve
    params = inspect.signature(turbosolve).parameters
    assert [(k, v.default) for k, v in params.items()] == [
        ("X", inspect.Parameter.empty),
        ("y", inspect.Parameter.empty),
        ("fit_intercept", True),
        ("ridge", True),
        ("ridge_scale", 1e-12),
        ("SSE", True),
        ("verbose", 1),
    ]
    assert turbosolve.__doc__ == (
        "High-performance OLS solver with intelligent dispatch and adaptive ridge.\n"
        "    Never slower than standard solvers. Often 2x+ faster, and up to 10x+ faster.\n"
        "    Parameters:\n"
        "    -----------\n"
        "    X: ndarray of shape (n, p) i.e. 2D\n"
        "    y: ndarray of shape (n,) i.e. 1D\n"
        "    fit_intercept: bool, default=True\n"
        "      Adds a column of ones. More consistent with SVD than centering.\n"
        "    ridge: float or bool, default=True\n"
        "      The Ridge penalty. Set to False (preferred) or 0 for pure OLS. \n"
        "    ridge_scale: float, default=1e-12\n"
        "      The scale of the automatic data-aware ridge penalty computed\n"
        "    SSE: bool (default = True). Whether or not to calculate and return SSE.\n"
        "    "
    )


@pytest.mark.parametrize(
    "n,p,fit_intercept,ridge",
    [(50, 8, True, True), (50, 9, False, False), (400, 30, True, True), (40, 12, True, 0.5), (40, 12, True, -80.0)],
)
def test_sufficient_statistics_entry_matches_the_design_entry(n, p, fit_intercept, ridge):
    X, y = make_data(n, p, seed=p)
    ATA, ATy, yty, rows = _core.gram_system(X, y, fit_intercept)
    A = design(X, fit_intercept)
    np.testing.assert_allclose(ATA, A.T @ A, rtol=1e-13, atol=1e-13 * np.abs(ATA).max())
    np.testing.assert_array_equal(ATA, ATA.T)
    np.testing.assert_allclose(ATy, A.T @ y, rtol=1e-12, atol=1e-12 * np.abs(ATy).max())
    assert rows == n and np.isclose(yty, y @ y, rtol=1e-14)
    kind = _resolve_ridge(ridge, 1e-12)
    b, sse, stage, notes, _ = _core.turbosolve_gram(ATA, ATy, n, yty, *kind, True)
    b_full, sse_full, stage_full, notes_full, _ = _core.turbosolve(X, y, fit_intercept, *kind, True)
    assert (stage, notes) == (stage_full, notes_full)
    np.testing.assert_allclose(b, b_full, rtol=1e-12, atol=1e-12 * np.abs(b_full).max())
    # The statistics form of the SSE cancels digits; the scale is y'y.
    assert abs(sse - sse_full) <= 1e-9 * yty


def test_sufficient_statistics_entry_hands_back_the_cases_needing_the_design():
    X, y = make_data(3, 40)
    assert _core.turbosolve_gram(*_core.gram_system(X, y, True)[:2], 3, 0.0, "auto", 0.0, 1e-12, False)[2] == (
        "needs_design"
    )
    X, y = make_data(40, 12)
    X[:, 4] = 0.0
    b, _, stage, notes, _ = _core.turbosolve_gram(*_core.gram_system(X, y, True)[:2], 40, 0.0, "off", 0.0, 0.0, False)
    assert (stage, notes, b.size) == ("needs_design", [], 0)
    with pytest.raises(ValueError):
        _core.turbosolve_gram(np.eye(3), np.ones(2), 10, 0.0, "auto", 0.0, 1e-12, False)


def test_concurrent_calls_agree():
    # The core runs without the GIL; calls from threads must not interfere.
    data = [make_data(300, 20, seed=s) for s in range(8)]
    serial = [turbosolve(X, y)[0] for X, y in data]
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda d: turbosolve(*d)[0], data))
    for a, b in zip(serial, threaded):
        np.testing.assert_array_equal(a, b)


def _gram_cases():
    eye = np.eye(10)

    def edit(base, **entries):
        M = base.copy()
        for key, v in entries.items():
            i, j = int(key[1]), int(key[2])
            M[i, j] = M[j, i] = v
        return M

    ones = np.ones((10, 10))
    two = np.array([[1.0, 2.0], [2.0, 1.0]])
    return {
        # below 10 coefficients: LU with partial pivoting fails on an exact zero pivot only
        "lu_zero_diagonal_regular": np.array([[0.0, 1, 0], [1, 0, 0], [0, 0, 1]]),
        "lu_dependent_rows": np.array([[1.0, 2, 3], [2, 4, 6], [1, 1, 1]]),
        "lu_tiny_pivot": np.diag([1.0, 1e-300, 1.0]),
        "lu_nan": np.array([[1.0, np.nan, 0], [np.nan, 1, 0], [0, 0, 1]]),
        "lu_zero": np.zeros((3, 3)),
        # from 10: Cholesky fails on a pivot <= 0, the symmetric solve on an exactly zero block
        "chol_zero_pivot_zero_column": edit(eye, m33=0.0),
        "chol_zero_pivot_2x2_block": edit(edit(eye, m33=0.0, m44=0.0), m34=1.0),
        "chol_negative_pivot": edit(eye, m33=-1.0),
        "chol_tiny_pivot": edit(eye, m33=1e-300),
        "chol_nan_pivot": edit(eye, m33=np.nan),
        "chol_rank_one": ones,
        "chol_indefinite_block": np.block([[two, np.zeros((2, 8))], [np.zeros((8, 2)), np.eye(8)]]),
    }


def _library_stage(M, b):
    """The stage numpy/SciPy themselves reach on the Gram system M b = ..."""
    import scipy.linalg

    try:
        if len(M) < 10:
            return "direct", np.linalg.solve(M, b)
        try:
            L = scipy.linalg.cholesky(M, lower=True, check_finite=False)
            z = scipy.linalg.solve_triangular(L, b, lower=True, check_finite=False)
            return "cholesky", scipy.linalg.solve_triangular(L, z, lower=True, trans="T", check_finite=False)
        except scipy.linalg.LinAlgError:
            return "symmetric_fallback", scipy.linalg.solve(M, b, assume_a="sym", check_finite=False)
    except (np.linalg.LinAlgError, scipy.linalg.LinAlgError):
        return "needs_design", None


@pytest.mark.parametrize("name,M", list(_gram_cases().items()))
def test_factorisations_fail_where_the_library_routines_fail(name, M):
    b = np.arange(1.0, len(M) + 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", LinAlgWarning)
        want_stage, want = _library_stage(M, b)
        betas, _, stage, notes, _ = _core.turbosolve_gram(M, b, 1000, 0.0, "off", 0.0, 0.0, False)
    assert stage == want_stage
    assert notes == ([NOTE_ILL.strip()] if stage == "symmetric_fallback" else [])
    if want is not None:
        np.testing.assert_array_equal(np.isnan(betas), np.isnan(want))
        np.testing.assert_allclose(betas, want, rtol=1e-12, atol=1e-12)
