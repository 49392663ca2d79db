"""least_squares_solve against NumPy and on its special paths."""

import numpy as np
import pytest

import velmar_core as vc


def random_complex(rng, *shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


@pytest.mark.parametrize("n, k", [(6, 1), (8, 3), (16, 7), (81, 6), (5, 5), (2, 3), (3, 7)])
def test_matches_numpy_lstsq(n, k):
    rng = np.random.default_rng(n * 100 + k)
    a = random_complex(rng, n, k)
    b = random_complex(rng, n)
    ok, coeffs, residual = vc.least_squares_solve(b, [a[:, j] for j in range(k)])
    x, *_ = np.linalg.lstsq(a, b, rcond=None)
    np.testing.assert_allclose(coeffs, x, atol=1e-10)
    assert residual == pytest.approx(np.linalg.norm(b - a @ x), abs=1e-10)
    assert coeffs.shape == (k,) and coeffs.dtype == np.complex128
    assert ok is bool(residual <= 1e-5 * np.linalg.norm(b) + 1e-8)


def test_exact_combination_and_defaults():
    rng = np.random.default_rng(3)
    b0, b1 = random_complex(rng, 4), random_complex(rng, 4)
    target = 2 * b0 - 1j * b1
    ok, coeffs, residual = vc.least_squares_solve(target, [b0, b1])
    np.testing.assert_allclose(coeffs, [2, -1j], atol=1e-12)
    assert ok and residual < 1e-12
    # Defaults are rtol=1e-05, atol=1e-08: a residual just inside that passes.
    basis = [np.array([1, 0, 0], complex)]
    assert vc.least_squares_solve(np.array([1, 0, 1e-8 * 0.99], complex), basis)[0] is True
    assert vc.least_squares_solve(np.array([1, 0, 2e-5], complex), basis)[0] is False
    assert vc.least_squares_solve(np.array([1, 0, 2e-5], complex), basis, rtol=1e-4)[0] is True


def test_empty_basis_uses_strict_absolute_tolerance():
    ok, coeffs, residual = vc.least_squares_solve(np.zeros(3, complex), [])
    assert (ok, coeffs.shape, residual) == (True, (0,), 0.0)
    assert vc.least_squares_solve(np.zeros(3, complex), [], atol=0.0)[0] is False
    ok, _, residual = vc.least_squares_solve(np.array([0.3, 0.4j]), [])
    assert (ok, residual) == (False, 0.5)


def test_conditioning_test_rejects_repeated_columns():
    rng = np.random.default_rng(4)
    b = random_complex(rng, 6)
    target = random_complex(rng, 6)
    ok, coeffs, residual = vc.least_squares_solve(target, [b, b], rtol=1e6, atol=1e6)
    assert ok is False
    assert np.isfinite(residual)
    best_single = vc.least_squares_solve(target, [b])[2]
    assert residual >= best_single - 1e-9


def test_all_zero_basis_gives_finite_unsuccessful_fit():
    target = np.array([3, 4j, 0])
    ok, coeffs, residual = vc.least_squares_solve(target, [np.zeros(3, complex)] * 2)
    assert ok is False
    assert residual == 5.0
    assert np.all(np.isfinite(coeffs))


def test_svd_path_returns_minimum_norm_solution():
    target = np.array([1, 1j])
    basis = [np.array([1, 0], complex), np.array([0, 1], complex), np.array([1, 1], complex)]
    ok, coeffs, residual = vc.least_squares_solve(target, basis)
    np.testing.assert_allclose(coeffs, np.linalg.pinv(np.array(basis).T) @ target, atol=1e-14)
    assert ok and residual < 1e-14


def test_nan_target_never_succeeds():
    target = np.array([np.nan, 1, 0], complex)
    ok, _, _ = vc.least_squares_solve(target, [np.array([1, 0, 0], complex)], atol=1e300)
    assert ok is False


@pytest.mark.parametrize(
    "target, basis",
    [
        (np.full(4, np.nan), [np.ones(4)]),
        (np.ones(4), [np.array([1, np.nan, 0, 0])]),
        (np.array([1, complex(0, np.nan), 0]), [np.eye(3)[0], np.eye(3)[1]]),
    ],
    ids=["NaN target", "NaN state", "NaN imaginary part"],
)
def test_nan_entries_propagate_into_the_residual_as_documented(target, basis):
    # The fit's documented behaviour for NaN (infinite entries are refused):
    # a NaN residual that no tolerance accepts, never a number that looks like a fit.
    ok, coefficients, residual = vc.least_squares_solve(target, basis, atol=1e300)
    assert ok is False and np.isnan(residual)
    assert np.isnan(coefficients).any()


def dependent_bases():
    rng = np.random.default_rng(21)
    b = random_complex(rng, 8)
    c = random_complex(rng, 8)
    s = random_complex(rng, 2)
    return {
        "duplicate": (random_complex(rng, 8), [b, b]),
        "duplicate among others": (random_complex(rng, 8), [b, c, b]),
        "zero column": (random_complex(rng, 8), [b, np.zeros(8, complex)]),
        "all zero": (random_complex(rng, 8), [np.zeros(8, complex)] * 2),
        "nearly dependent": (random_complex(rng, 8), [b, b * (1 + 1e-17j) + 1e-17]),
        "square dependent": (random_complex(rng, 2), [s, 1j * s]),
        "multiple of another": (random_complex(rng, 8), [b, c, 2 * b - c]),
    }


@pytest.mark.parametrize("case", sorted(dependent_bases()))
def test_dependent_bases_give_the_minimum_norm_fit(case):
    target, basis = dependent_bases()[case]
    ok, coeffs, residual = vc.least_squares_solve(target, basis)
    a = np.column_stack(basis)
    x, *_ = np.linalg.lstsq(a, target, rcond=None)
    np.testing.assert_allclose(coeffs, x, atol=1e-9)
    assert residual == pytest.approx(np.linalg.norm(target - a @ x), abs=1e-9)
    assert residual == pytest.approx(np.linalg.norm(target - a @ coeffs), abs=1e-12)
    assert ok is False


BELL = np.array([1, 0, 0, 1]) / np.sqrt(2)
E0 = np.array([1, 0, 0, 0], complex)


@pytest.mark.parametrize("scale", [1e155, 1e154, 1e-160, 2.0**700])
def test_amplitudes_far_from_one_fit_as_at_unit_scale(scale):
    # Their squares overflow or underflow; the fit is made at a power-of-two
    # scale instead, which is exact.
    fit = vc.least_squares_solve(BELL * scale, [BELL * scale, E0 * scale])
    assert fit.success
    np.testing.assert_allclose(fit.coefficients, [1, 0], atol=1e-12)
    assert fit.residual_norm <= 1e-12 * scale
    # Target and states of different scales: the coefficient carries the ratio.
    fit = vc.least_squares_solve(BELL * scale, [BELL, E0])
    np.testing.assert_allclose(fit.coefficients / scale, [1, 0], atol=1e-12)


def test_settings_and_values_that_are_refused():
    with pytest.raises(ValueError, match=r"^rtol must be a non-negative finite number\.$"):
        vc.least_squares_solve(BELL, [BELL], rtol=-1)
    with pytest.raises(ValueError, match=r"^atol must be a non-negative finite number\.$"):
        vc.least_squares_solve(BELL, [BELL], atol=np.nan)
    with pytest.raises(ValueError, match=r"^target and basis_funcs must not hold infinite values\.$"):
        vc.least_squares_solve(BELL, [np.array([np.inf, 0, 0, 0])])
