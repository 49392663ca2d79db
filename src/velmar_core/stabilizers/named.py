"""Well-known magic states, their tensor powers, and normalisation.

Each named state is a :class:`MagicState`: its ``amplitudes`` (a read-only
complex128 array, qudit 0 the most significant digit, as everywhere in the
package) and its exact amplitudes, ``exact()``, as SymPy expressions, which
:func:`~velmar_core.certify_decomposition` reads. With w = e^(2 pi i / 3):

- ``T``, the qubit T state (|0> + e^(i pi/4)|1>)/sqrt(2) = T|+>;
- ``T_REAL``, its real form cos(pi/8)|0> + sin(pi/8)|1>, the H-type state:
  the +1 eigenstate of the Hadamard gate, which a Clifford maps to |T>;
- ``CCZ``, the three-qubit CCZ|+++> = (sum_x (-1)^(x_0 x_1 x_2)|x>)/sqrt(8);
- ``STRANGE``, the qutrit strange state (|1> - |2>)/sqrt(2);
- ``NORRELL``, the qutrit Norrell state (-|0> + 2|1> - |2>)/sqrt(6);
- ``QUTRIT_T``, the qutrit T state (|0> + e^(2 pi i/9)|1> + e^(-2 pi i/9)|2>)/sqrt(3);
- ``FOURIER_PLUS`` and ``FOURIER_MINUS``, the eigenvectors of the qutrit
  Fourier gate F|j> = sum_l w^(jl)|l>/sqrt(3) of eigenvalues +1 and -1:
  ((1 + sqrt(3))|0> + |1> + |2>)/sqrt(6 + 2 sqrt(3)) and
  ((1 - sqrt(3))|0> + |1> + |2>)/sqrt(6 - 2 sqrt(3)). F's third eigenvector
  (eigenvalue i) is the strange state; none of the three is a stabilizer state;
- :func:`phase_state` (p), the cubic phase state of one qudit of prime
  dimension p, sum_j e^(2 pi i j^3 / D)|j>/sqrt(p) with D = p for p > 3,
  D = 9 for p = 3 (the qutrit T state) and D = 8 for p = 2 (the qubit T
  state): the image of |+> under the diagonal gate with a cubic phase.

>>> from velmar_core import states
>>> states.T
MagicState(name='T', p=2, n=1)
>>> states.T.amplitudes.round(4).tolist()
[(0.7071+0j), (0.5+0.5j)]
>>> states.T.exact()
[sqrt(2)/2, sqrt(2)*exp(I*pi/4)/2]
"""

__all__ = [
    "MagicState", "T", "T_REAL", "CCZ", "STRANGE", "NORRELL", "QUTRIT_T", "FOURIER_PLUS", "FOURIER_MINUS",
    "phase_state", "tensor_power", "normalise",
]

import itertools
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, overload

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks
from velmar_core._types import StateArray

ComplexArray = NDArray[np.complex128]


@dataclass(frozen=True, eq=False)
class MagicState:
    """A named state of n qudits of prime dimension p, with its exact amplitudes.

    Attributes:
        name: the state's name, such as ``"T"`` or ``"STRANGE^2"``.
        p: the qudit dimension.
        n: the number of qudits.
        amplitudes: p**n complex128 amplitudes, read-only (a copy of those given).
        exact_amplitudes: a function of no arguments that returns the p**n
            amplitudes as SymPy expressions, so that SymPy is imported only
            when they are asked for.

    ``exact()`` calls ``exact_amplitudes``. Raises ``ValueError`` when there
    are not p**n amplitudes.

    Example:
        >>> import sympy
        >>> from velmar_core import states
        >>> s = states.STRANGE
        >>> s.name, s.p, s.n, s.exact()
        ('STRANGE', 3, 1, [0, sqrt(2)/2, -sqrt(2)/2])
        >>> plus = states.MagicState("PLUS", 2, 1, [2**-0.5, 2**-0.5], lambda: [1 / sympy.sqrt(2)] * 2)
        >>> plus.exact()
        [sqrt(2)/2, sqrt(2)/2]
    """

    name: str
    p: int
    n: int
    amplitudes: ComplexArray = field(repr=False)
    exact_amplitudes: Callable[[], list[Any]] = field(repr=False)

    def __post_init__(self) -> None:
        amplitudes = np.array(self.amplitudes, dtype=np.complex128)
        if amplitudes.shape != (self.p**self.n,):
            raise ValueError("amplitudes must be a one-dimensional array of p**n numbers.")
        amplitudes.flags.writeable = False
        object.__setattr__(self, "amplitudes", amplitudes)

    def exact(self) -> list[Any]:
        """The p**n amplitudes as SymPy expressions."""
        return self.exact_amplitudes()


def _sympy() -> Any:
    import sympy  # type: ignore[import-untyped]

    return sympy


def _exact_t() -> list[Any]:
    sp = _sympy()
    return [1 / sp.sqrt(2), sp.exp(sp.I * sp.pi / 4) / sp.sqrt(2)]


def _exact_t_real() -> list[Any]:
    sp = _sympy()
    # Unevaluated, so that they stay cos(pi/8) and sin(pi/8) instead of nested radicals.
    return [sp.cos(sp.pi / 8, evaluate=False), sp.sin(sp.pi / 8, evaluate=False)]


def _exact_ccz() -> list[Any]:
    sp = _sympy()
    return [sp.Integer(-1 if x == 7 else 1) / sp.sqrt(8) for x in range(8)]


def _exact_strange() -> list[Any]:
    sp = _sympy()
    return [sp.Integer(0), 1 / sp.sqrt(2), -1 / sp.sqrt(2)]


def _exact_norrell() -> list[Any]:
    sp = _sympy()
    return [sp.Integer(a) / sp.sqrt(6) for a in (-1, 2, -1)]


def _exact_fourier(sign: int) -> Callable[[], list[Any]]:
    def amplitudes() -> list[Any]:
        sp = _sympy()
        norm = sp.sqrt(6 + sign * 2 * sp.sqrt(3))
        return [(1 + sign * sp.sqrt(3)) / norm, 1 / norm, 1 / norm]

    return amplitudes


def _cubic_period(p: int) -> int:
    return {2: 8, 3: 9}.get(p, p)


def _cubes(p: int) -> NDArray[np.uint64]:
    """j^3 mod the cubic period for j = 0 ... p-1, exactly: each product is
    reduced before the next, so that none reaches p * 2^32 <= 2^64."""
    period = np.uint64(_cubic_period(p))
    j = np.arange(p, dtype=np.uint64)
    return j * j % period * j % period


def _exact_phase(p: int) -> Callable[[], list[Any]]:
    def amplitudes() -> list[Any]:
        sp = _sympy()
        period = _cubic_period(p)
        return [sp.exp(2 * sp.pi * sp.I * sp.Rational(int(c), period)) / sp.sqrt(p) for c in _cubes(p)]

    return amplitudes


_W9 = np.exp(2j * np.pi / 9)
_CCZ = np.ones(8, dtype=complex) / np.sqrt(8)
_CCZ[7] *= -1

T = MagicState("T", 2, 1, np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2), _exact_t)
T_REAL = MagicState("T_REAL", 2, 1, np.array([np.cos(np.pi / 8), np.sin(np.pi / 8)], dtype=complex), _exact_t_real)
CCZ = MagicState("CCZ", 2, 3, _CCZ, _exact_ccz)
STRANGE = MagicState("STRANGE", 3, 1, np.array([0, 1, -1], dtype=complex) / np.sqrt(2), _exact_strange)
NORRELL = MagicState("NORRELL", 3, 1, np.array([-1, 2, -1], dtype=complex) / np.sqrt(6), _exact_norrell)
QUTRIT_T = MagicState("QUTRIT_T", 3, 1, np.array([1, _W9, _W9**-1]) / np.sqrt(3), _exact_phase(3))
FOURIER_PLUS = MagicState(
    "FOURIER_PLUS", 3, 1, np.array([1 + np.sqrt(3), 1, 1], dtype=complex) / np.sqrt(6 + 2 * np.sqrt(3)), _exact_fourier(1)
)
FOURIER_MINUS = MagicState(
    "FOURIER_MINUS", 3, 1, np.array([1 - np.sqrt(3), 1, 1], dtype=complex) / np.sqrt(6 - 2 * np.sqrt(3)), _exact_fourier(-1)
)


def phase_state(p: int) -> MagicState:
    """The cubic phase state of one qudit of prime dimension p.

    sum_j e^(2 pi i j^3 / D)|j> / sqrt(p), with D = p for p > 3, D = 9 for
    p = 3 and D = 8 for p = 2: for p > 3 the cube makes it a magic state (a
    quadratic phase would give a stabilizer state, and for p = 3 j^3 = j
    mod 3, hence the ninth roots); for p = 3 and p = 2 it is the qutrit and
    the qubit T state.

    Raises ``ValueError`` when p is not a prime, is 2**31 or more, or when p
    amplitudes would not fit in this machine's memory.

    Example:
        >>> from velmar_core import states
        >>> five = states.phase_state(5)
        >>> five.name, five.exact()[2]
        ('PHASE_5', sqrt(5)*exp(-4*I*pi/5)/5)
    """
    p = _checks.prime(p, "p")
    _checks.state_length(1, p)
    amplitudes = np.exp(2j * np.pi * _cubes(p) / _cubic_period(p)) / np.sqrt(p)
    return MagicState(f"PHASE_{p}", p, 1, amplitudes, _exact_phase(p))


def _vector(state: StateArray) -> ComplexArray:
    amplitudes = np.asarray(state, dtype=np.complex128)
    if amplitudes.ndim != 1:
        raise ValueError("state must be a one-dimensional array of amplitudes.")
    return amplitudes


def _kron_power(amplitudes: ComplexArray, m: int) -> ComplexArray:
    result = np.ones(1, dtype=complex)
    for _ in range(m):
        result = np.kron(result, amplitudes)
    return result


@overload
def tensor_power(state: MagicState, m: int) -> MagicState: ...
@overload
def tensor_power(state: StateArray, m: int) -> ComplexArray: ...
def tensor_power(state: MagicState | StateArray, m: int) -> MagicState | ComplexArray:
    """The tensor power state^(x m): m copies, the first copy's digits most significant.

    Parameters:
        state: a :class:`MagicState`, or an array of amplitudes.
        m: the number of copies, at least 1.

    Returns:
        For a :class:`MagicState`, one of m * n qudits named ``"NAME^m"``,
        exact amplitudes included; for an array, the complex128 array of its
        Kronecker power (len(state)**m amplitudes).

    Raises ``ValueError`` when m is less than 1, the array is not
    one-dimensional, or the power would not fit in this machine's memory
    (which no search could take either); ``TypeError`` when m is not an
    integer.

    Example:
        >>> from velmar_core import states
        >>> t2 = states.tensor_power(states.T, 2)
        >>> t2, t2.amplitudes.round(3).tolist()
        (MagicState(name='T^2', p=2, n=2), [(0.5+0j), (0.354+0.354j), (0.354+0.354j), 0.5j])
        >>> t2.exact()[3]
        I/2
        >>> states.tensor_power([1, 0], 2).tolist()
        [(1+0j), 0j, 0j, 0j]
    """
    m = _checks.integer(m, "m")
    if m < 1:
        raise ValueError("m must be at least 1.")
    if not isinstance(state, MagicState):
        vector = _vector(state)
        _checks.state_length(m, vector.size)
        return _kron_power(vector, m)
    base = state
    _checks.state_length(base.n * m, base.p)

    def exact() -> list[Any]:
        sp = _sympy()
        return [sp.Mul(*factors) for factors in itertools.product(base.exact(), repeat=m)]

    return MagicState(f"{base.name}^{m}", base.p, base.n * m, _kron_power(base.amplitudes, m), exact)


def normalise(state: StateArray) -> ComplexArray:
    """The state divided by its Euclidean norm, as a new complex128 array.

    Raises ``ValueError`` when the state is not one-dimensional, is zero or
    has a NaN or infinite amplitude.

    Example:
        >>> from velmar_core import states
        >>> states.normalise([3, 4j]).round(12).tolist()
        [(0.6+0j), 0.8j]
    """
    amplitudes = _vector(state)
    if not np.all(np.isfinite(amplitudes)):
        raise ValueError("state must have finite amplitudes.")
    return _checks.unit(amplitudes, "state")
