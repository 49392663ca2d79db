"""The least-squares fit of a target by the span of a list of states."""

import math
from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core._types import StateArray


class FitResult(NamedTuple):
    """The result of :func:`least_squares_solve`; unpacks as the 3-tuple
    ``(success, coefficients, residual_norm)``."""

    success: bool
    coefficients: NDArray[np.complex128]
    residual_norm: float


def least_squares_solve(
    target: StateArray, basis_funcs: list[StateArray], rtol: float = 1e-05, atol: float = 1e-08
) -> FitResult:
    """Solve least-squares for target = sum(c_i * basis_i).

    Finds the coefficients c minimising ``|target - sum_i c_i * basis_funcs[i]|``,
    the cost function of :func:`run_sa_pauli_expansion`: a Householder QR when
    there are no more states than amplitudes, the minimum-norm solution from
    an SVD otherwise, and also when the states are linearly dependent (or
    zero), where the QR would be unreliable.

    Parameters:
        target: the state to fit (a NumPy array of complex128; other
            numeric dtypes, byte orders, strided and read-only arrays are
            converted).
        basis_funcs: a list or tuple of states of the target's length.
        rtol, atol: the fit is a success when its residual is at most
            ``rtol * |target| + atol`` (defaults 1e-05 and 1e-08); both
            finite and non-negative.

    Returns:
        A :class:`FitResult` ``(success, coefficients, residual_norm)``.
        ``success`` is always False for dependent states; an empty
        ``basis_funcs`` succeeds only when ``atol`` alone exceeds ``|target|``.
        NaN entries propagate into the coefficients and the residual (a
        NaN anywhere makes the residual NaN and ``success`` False); infinite
        entries are refused. Amplitudes beyond 2^±400 in magnitude
        are fitted at exact power-of-two scales of the target and of each
        state, so their squares cannot overflow (1e155 times a Bell state
        fits itself with coefficient 1).

    Runs on the calling thread, holding the interpreter lock; writes nothing.

    Example:
        >>> import numpy as np, velmar_core
        >>> a, b = np.array([1, 0, 0], complex), np.array([0, 1, 0], complex)
        >>> fit = velmar_core.least_squares_solve(2 * a - 1j * b, [a, b])
        >>> fit.success, bool(np.allclose(fit.coefficients, [2, -1j])), fit.residual_norm
        (True, True, 0.0)
    """
    target = _checks.amplitudes(target, "target")
    states = _checks.states(basis_funcs, "basis_funcs")
    rtol = _checks.finite_non_negative(rtol, "rtol")
    atol = _checks.finite_non_negative(atol, "atol")
    if np.isinf(target).any() or any(np.isinf(state).any() for state in states):
        raise ValueError("target and basis_funcs must not hold infinite values.")
    fit = FitResult(*_core.least_squares_solve(target, states, rtol, atol))
    if np.isnan(target).any() or any(np.isnan(state).any() for state in states):
        # The factorisation can cancel a NaN out of the residual (a NaN
        # target over two unit vectors left 0.0): the fit of a NaN is none.
        return FitResult(False, fit.coefficients, math.nan)
    return fit
