"""Tools to check, describe, export and print stabilizer states.

A stabilizer state of n qudits of prime dimension p is written, as everywhere
in the package, as an affine subspace of Z_p^n and a phase polynomial on its
coordinates. Its description is a dict (:class:`StabilizerDescription`):

- ``k``: the subspace dimension; ``offset``: n digits; ``basis``: k rows of n
  digits (row r, qudit c), linearly independent over Z_p;
- ``linear`` (k), ``diagonal`` (k), ``cross`` (k(k-1)/2, in the order
  (0,1), (0,2), ..., (0,k-1), (1,2), ...) and ``quarter`` (k): the phase
  polynomial's coefficients;
- ``phase`` (in a :class:`PhasedStabilizerDescription`, such as
  :func:`stabilizer_description` returns): a global phase in radians.

For every t in Z_p^k the point x = offset + sum_r t_r basis[r] (mod p) gets
the amplitude e^(2 pi i s(t) / T) / sqrt(p^k) at index x_0 p^(n-1) + ... +
x_{n-1} (qudit 0 is the most significant digit), where for p = 2, T = 4 and
s = 2 sum l_i t_i + 2 sum_{a<b} c_ab t_a t_b + sum w_i t_i, and for p > 2,
T = p and s = sum l_i t_i + sum d_i t_i^2 + sum_{a<b} c_ab t_a t_b. For p = 2
``diagonal`` is not read, for p > 2 ``quarter`` is not read.

States are p**n amplitudes (any numeric dtype). Every function takes time
polynomial in p**n: nothing enumerates stabilizer states.
"""

import functools
import math
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks
from velmar_core._types import StateArray
from velmar_core.stabilizers.descriptions import PhasedStabilizerDescription

IntArray = NDArray[np.int64]
ComplexArray = NDArray[np.complex128]


class DecompositionCheck(NamedTuple):
    """The result of :func:`verify_decomposition`."""

    residual_norm: float
    is_stabilizer: list[bool]
    relative_residual: float
    """``residual_norm / |target|``: the figure to judge a decomposition by."""


def _as_state(state: StateArray, n: int, p: int) -> ComplexArray:
    n, p = _checks.integer(n, "n"), _checks.integer(p, "p")
    if n < 0:
        raise ValueError("n must be non-negative.")
    amplitudes = np.asarray(state, dtype=np.complex128)
    # The length is checked before p's primality, and p**n is never formed
    # in full, so that a huge p or n costs nothing.
    if amplitudes.ndim != 1 or p < 2 or not _checks.has_length(amplitudes.size, n, p):
        raise ValueError("state must be a one-dimensional array of p**n amplitudes.")
    _checks.dimensions(n, p)
    if not np.all(np.isfinite(amplitudes)):
        raise ValueError("state must contain only finite values.")
    return amplitudes


def _strides(n: int, p: int) -> IntArray:
    """Qudit q's stride p^(n-1-q): qudit 0 is the most significant digit."""
    return p ** np.arange(n - 1, -1, -1, dtype=np.int64)


def _digits(indices: IntArray, n: int, p: int) -> IntArray:
    """Row j holds the n digits of indices[j], qudit 0 first."""
    return (indices[:, None] // _strides(n, p)) % p


def _indices(points: IntArray, n: int, p: int) -> IntArray:
    return np.asarray(points @ _strides(n, p), dtype=np.int64)


def _row_reduce(rows: IntArray, p: int) -> tuple[IntArray, list[int]]:
    """The reduced row-echelon basis of the rows' span over Z_p and its pivot columns."""
    a = rows % p
    pivots: list[int] = []
    for column in range(a.shape[1]):
        rank = len(pivots)
        candidates = np.flatnonzero(a[rank:, column])
        if candidates.size == 0:
            continue
        pivot = rank + int(candidates[0])
        a[[rank, pivot]] = a[[pivot, rank]]
        a[rank] = a[rank] * pow(int(a[rank, column]), -1, p) % p
        factors = a[:, column].copy()
        factors[rank] = 0
        a = (a - np.outer(factors, a[rank])) % p
        pivots.append(column)
        if len(pivots) == a.shape[0]:
            break
    return a[: len(pivots)], pivots


@functools.cache
def _pairs(k: int) -> tuple[IntArray, IntArray]:
    """The pairs a < b of k coordinates, in the order of ``cross``."""
    first, second = np.triu_indices(k, 1)
    return first.astype(np.int64), second.astype(np.int64)


class _Polynomial(NamedTuple):
    """A description's fields as arrays."""

    offset: IntArray
    basis: IntArray
    linear: IntArray
    diagonal: IntArray
    cross: IntArray
    quarter: IntArray


def _field(description: Mapping[str, Any], key: str) -> Any:
    if key not in description:
        raise ValueError(f"a stabilizer description must have the key {key!r}.")
    return description[key]


def _parse(description: Mapping[str, Any], n: int, p: int) -> _Polynomial:
    k = int(_field(description, "k"))
    if k < 0 or k > n:
        raise ValueError("k must be between 0 and n.")
    sizes = {"offset": [n], "basis": [k, n], "linear": [k], "diagonal": [k], "cross": [k * (k - 1) // 2], "quarter": [k]}
    fields: dict[str, IntArray] = {}
    for key, shape in sizes.items():
        raw = np.asarray(_field(description, key))
        if raw.size and raw.dtype.kind not in "iu":
            raise ValueError(f"{key} must hold integers.")
        fields[key] = raw.astype(np.int64).reshape(-1)
        if fields[key].size != math.prod(shape):
            raise ValueError(f"{key} must hold {' x '.join(map(str, shape))} integers.")
    fields["basis"] = fields["basis"].reshape(k, n) % p
    if len(_row_reduce(fields["basis"], p)[1]) < k:
        raise ValueError("basis rows must be linearly independent.")
    return _Polynomial(**fields)


def _period(p: int) -> int:
    """T, the order of the phases e^(2 pi i s / T) of stabilizer states: 4 for qubits, p otherwise."""
    return 4 if p == 2 else p


def _over_grid(coefficients: IntArray, p: int, modulus: int) -> IntArray:
    """sum_i coefficients[i] t_i mod modulus at every point t of Z_p^len, in
    the order of their indices (t_0 the most significant digit): one
    coordinate at a time, so that no array is larger than the result."""
    values = np.zeros(1, dtype=np.int64)
    steps = np.arange(p, dtype=np.int64)
    for c in coefficients.tolist():
        values = ((values[:, None] + c * steps) % modulus).reshape(-1)
    return values


def _phases(poly: _Polynomial, n: int, p: int) -> tuple[IntArray, IntArray]:
    """The support's indices and the phase polynomial s there: the amplitudes are
    e^(2 pi i s / T) / sqrt(p^k), T = _period(p).

    Built one coordinate of the p^k points at a time, in a few arrays of p^k
    integers: a table of every point's k coordinates and of their k^2 / 2
    products took 5 GB for a 16 MB state of 20 qubits.
    """
    k = poly.basis.shape[0]
    period = _period(p)
    indices = np.zeros(p**k, dtype=np.int64)
    for digits in (_over_grid(poly.basis[:, c], p, p) + poly.offset[c] for c in range(n)):
        indices = indices * p + digits % p
    second = _pairs(k)[1]
    steps = np.arange(p, dtype=np.int64)
    # Qubits: s = 2 (t.linear) + 2 (products) + t.quarter mod 4; t_i^2 = t_i.
    # Otherwise s = t.linear + t^2.diagonal + products mod p.
    own = (2 * poly.linear + poly.quarter) % 4 if p == 2 else None
    cross_weight = 2 if p == 2 else 1
    s = np.zeros(1, dtype=np.int64)
    for i in range(k):
        # Coordinate i joins as the least significant digit: it adds its own
        # terms and its products with the coordinates before it.
        alone = own[i] * steps if own is not None else poly.linear[i] * steps + poly.diagonal[i] * steps * steps
        with_earlier = _over_grid(poly.cross[second == i], p, period)
        s = ((s[:, None] + alone + cross_weight * np.outer(with_earlier, steps)) % period).reshape(-1)
    return indices, s


def _evaluate(poly: _Polynomial, n: int, p: int) -> ComplexArray:
    indices, s = _phases(poly, n, p)
    state = np.zeros(p**n, dtype=np.complex128)
    state[indices] = np.exp(2j * np.pi * s / _period(p)) / np.sqrt(float(p ** poly.basis.shape[0]))
    return state


def stabilizer_state(description: Mapping[str, Any], n: int, p: int) -> ComplexArray:
    """The normalised state vector of a stabilizer state's description.

    Parameters:
        description: a :class:`StabilizerDescription` (the ``description`` of
            :func:`stabilizer_description`, or any dict of that format). The
            coefficients and digits are taken modulo their period; a
            ``phase`` key is not applied (multiply by
            ``np.exp(1j * description["phase"])`` for it).
        n: the number of qudits, at least 0.
        p: the qudit dimension, a prime.

    Returns:
        p**n complex128 amplitudes, of norm 1.

    Raises ``ValueError`` when a field is missing or has the wrong length,
    the basis rows are linearly dependent, or p**n amplitudes would not fit
    in this machine's memory.

    Example:
        >>> import numpy as np
        >>> from velmar_core import stabilizer_state
        >>> plus_i = {"k": 1, "offset": [0], "basis": [[1]], "linear": [0],
        ...           "diagonal": [0], "cross": [], "quarter": [1]}
        >>> np.round(stabilizer_state(plus_i, 1, 2) * np.sqrt(2), 12)
        array([1.+0.j, 0.+1.j])
    """
    n, p = _checks.dimensions(n, p)
    poly = _parse(description, n, p)
    _checks.state_length(n, p)
    return _evaluate(poly, n, p)


# The support's points are row reduced this many at a time, so that their
# digits take a few times the state's memory at most, not n times.
_POINTS_AT_ONCE = 1 << 12


def _span_of_differences(
    support: IntArray, first_point: IntArray, n: int, p: int, largest: int
) -> tuple[IntArray, list[int]] | None:
    """The reduced row-echelon basis and pivots of the span of the support's
    points minus the first, or None once its dimension exceeds ``largest``."""
    basis = np.zeros((0, n), dtype=np.int64)
    pivots: list[int] = []
    for start in range(0, support.size, _POINTS_AT_ONCE):
        rows = _digits(support[start : start + _POINTS_AT_ONCE].astype(np.int64), n, p) - first_point
        basis, pivots = _row_reduce(np.concatenate([basis, rows]), p)
        if len(pivots) > largest:
            return None
    return basis, pivots


def _describe(state: StateArray, n: int, p: int, atol: float) -> PhasedStabilizerDescription | None:
    """The canonical description of the state, or None when it is not a stabilizer state."""
    amplitudes = _as_state(state, n, p)
    atol = _checks.finite_non_negative(atol, "atol")
    support = np.flatnonzero(np.abs(amplitudes) > atol)
    if support.size == 0 or p ** round(np.log(support.size) / np.log(p)) != support.size:
        return None
    first_point = _digits(support[:1].astype(np.int64), n, p)[0]
    span = _span_of_differences(support, first_point, n, p, round(np.log(support.size) / np.log(p)))
    if span is None:
        return None
    basis, pivots = span
    k = len(pivots)
    # The differences span a subspace of p^k points; the support fills it
    # exactly when it has p^k points itself.
    if support.size != p**k:
        return None
    offset = (first_point - first_point[pivots] @ basis) % p
    # Pivot digits are the coordinates: basis[r] has a 1 at pivots[r] and 0
    # at the other pivots, and the offset has 0 there.
    period = _period(p)
    reference = amplitudes[_indices(offset, n, p)]

    def phase_at(t: IntArray) -> IntArray:
        values = amplitudes[_indices((offset + t @ basis) % p, n, p)]
        turns = np.angle(values / reference) / (2 * np.pi)
        return np.rint(turns * period).astype(np.int64) % period

    units = np.eye(k, dtype=np.int64)
    first, second = _pairs(k)
    at_unit = phase_at(units)
    pair_excess = (phase_at(units[first] + units[second]) - at_unit[first] - at_unit[second]) % period
    zeros = np.zeros(k, dtype=np.int64)
    if p == 2:
        # s(e_i) = 2 l_i + w_i: only the sum matters, so linear = 0 and quarter = s(e_i).
        if np.any(pair_excess % 2):
            return None
        linear, diagonal, cross, quarter = zeros, zeros, pair_excess // 2, at_unit
    else:
        # s(e_i) = l_i + d_i and s(-e_i) = -l_i + d_i.
        at_minus = phase_at((p - 1) * units)
        half = (p + 1) // 2
        linear = (at_unit - at_minus) * half % p
        diagonal = (at_unit + at_minus) * half % p
        cross, quarter = pair_excess, zeros
    poly = _Polynomial(offset, basis, linear, diagonal, cross, quarter)
    rebuilt = _evaluate(poly, n, p)
    phase = float(np.angle(np.vdot(rebuilt, amplitudes)))
    if np.max(np.abs(amplitudes - np.exp(1j * phase) * rebuilt)) > atol:
        return None
    return {
        "k": k,
        "offset": offset.tolist(),
        "basis": basis.tolist(),
        "linear": linear.tolist(),
        "diagonal": diagonal.tolist(),
        "cross": cross.tolist(),
        "quarter": quarter.tolist(),
        "phase": phase,
    }


def is_stabilizer_state(state: StateArray, n: int, p: int, atol: float = 1e-9) -> bool:
    """Whether the state is a stabilizer state, up to a global phase.

    True when every amplitude is within ``atol`` of the matching amplitude
    of e^(i phi) times a (normalised) stabilizer state: the nonzero
    amplitudes (those above ``atol`` in modulus) sit on an affine subspace of
    Z_p^n with p^k points, all have modulus p^(-k/2), and their phases,
    relative to one of them, are a phase polynomial of the module's kind.
    The polynomial's coefficients are solved for from O(k^2) amplitudes and
    then checked on all of them, so the test takes polynomial time in p**n.

    A stabilizer state has norm 1, so c times one with |c| away from 1 is
    rejected: normalise first (``state / np.linalg.norm(state)``) to test a
    ray. The zero vector is rejected.

    Parameters:
        state: p**n amplitudes (any numeric dtype).
        n: the number of qudits, at least 0.
        p: the qudit dimension, a prime.
        atol: the tolerance per amplitude (default 1e-09).

    Raises ``ValueError`` for a state of the wrong size or a non-prime p.

    Example:
        >>> import numpy as np
        >>> from velmar_core import is_stabilizer_state
        >>> bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> is_stabilizer_state(1j * bell, 2, 2), is_stabilizer_state(t, 1, 2)
        (True, False)
    """
    return _describe(state, n, p, atol) is not None


def stabilizer_description(state: StateArray, n: int, p: int, atol: float = 1e-9) -> PhasedStabilizerDescription:
    """The description of a stabilizer state, in its canonical form.

    The state is ``np.exp(1j * d["phase"]) * stabilizer_state(d, n, p)`` (to
    within ``atol`` per amplitude) for the returned ``d``. The form is
    canonical: states equal up to a global phase get equal descriptions
    apart from ``phase``. The basis rows are the reduced row-echelon basis of
    the subspace (each row's first nonzero digit, its pivot, is 1, and the
    other rows are 0 there); the offset is 0 on the pivots, so a point's
    coordinates t are its pivot digits; the polynomial has no constant term,
    so ``phase`` is the phase of the amplitude at the offset, in (-pi, pi].
    Coefficients are reduced: ``cross`` in 0..1 and ``linear`` all 0 for
    p = 2 (the pair 2 l_i + w_i is written as ``quarter`` w_i in 0..3);
    ``linear``, ``diagonal`` and ``cross`` in 0..p-1 and ``quarter`` all 0 for
    p > 2; ``diagonal`` is all 0 for p = 2.

    Parameters:
        state: p**n amplitudes of a stabilizer state times a global phase
            (see :func:`is_stabilizer_state` for what is accepted).
        n: the number of qudits, at least 0.
        p: the qudit dimension, a prime.
        atol: the tolerance per amplitude (default 1e-09).

    Raises ``ValueError("state is not a stabilizer state.")`` otherwise.

    Example:
        >>> import numpy as np
        >>> from velmar_core import stabilizer_description
        >>> bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
        >>> d = stabilizer_description(-bell, 2, 2)
        >>> d["k"], d["offset"], d["basis"], d["quarter"], round(d["phase"], 6)
        (1, [0, 0], [[1, 1]], [0], 3.141593)
    """
    description = _describe(state, n, p, atol)
    if description is None:
        raise ValueError("state is not a stabilizer state.")
    return description


def stabilizer_generators(state: StateArray, n: int, atol: float = 1e-9) -> list[str]:
    """n signed Pauli strings whose joint +1 eigenspace is the qubit state.

    The strings, such as ``"+XZ"`` or ``"-YY"``, have a sign and one letter
    per qubit, qubit 0 first. X, Y and Z are the usual Hermitian Paulis,
    Y = [[0, -i], [i, 0]] (the package's Pauli projector uses Y = X Z
    instead). The strings commute, are independent, and the state is, up to
    a global phase, their only common eigenvector of eigenvalue +1, so they
    pass to other stabilizer tools as they are (for instance
    ``stim.Tableau.from_stabilizers``, whose ``to_state_vector(endian="big")``
    puts qubit 0 in the most significant bit, as here). In the canonical
    order of :func:`stabilizer_description`: one string per basis row (its X
    part is the row), then one Z string per non-pivot qubit.

    Parameters:
        state: 2**n amplitudes of a stabilizer state times a global phase.
        n: the number of qubits, at least 0.
        atol: the tolerance per amplitude (default 1e-09).

    Raises ``ValueError("state is not a stabilizer state.")`` otherwise.

    Example:
        >>> import numpy as np
        >>> from velmar_core import stabilizer_generators
        >>> stabilizer_generators(np.array([1, 0, 0, -1]) / np.sqrt(2), 2)
        ['-XX', '+ZZ']
        >>> stabilizer_generators(np.array([0, 1, 1j, 0]) / np.sqrt(2), 2)
        ['+YX', '-ZZ']
    """
    d = stabilizer_description(state, n, 2, atol)
    k = d["k"]
    basis = np.array(d["basis"], dtype=np.int64).reshape(k, n)
    offset = np.array(d["offset"], dtype=np.int64)
    pivots = [int(np.flatnonzero(row)[0]) for row in basis]
    cross = np.zeros((k, k), dtype=np.int64)
    cross[_pairs(k)] = d["cross"]
    cross += cross.T
    quarter = np.array(d["quarter"], dtype=np.int64)  # linear is 0 in the canonical form

    def pauli(x_bits: IntArray, z_bits: IntArray, power_of_i: int) -> str:
        # Z^z X^x on one qubit is Y times i when both bits are set.
        power = (power_of_i + int(np.sum(x_bits & z_bits))) % 4
        letters = "".join("IXZY"[x + 2 * z] for x, z in zip(x_bits.tolist(), z_bits.tolist()))
        return ("+" if power == 0 else "-") + letters

    generators = []
    for r in range(k):
        # A step along basis[r] flips t_r and multiplies the amplitude by
        # i^(3 w_r) (-1)^(sum_{a != r} c_ar t_a + w_r t_r), t the coordinates
        # of the point stepped to. A point's coordinates are its pivot
        # digits, so Z on the pivots gives the sign and i^(3 w_r) is left.
        z_bits = np.zeros(n, dtype=np.int64)
        z_bits[pivots] = cross[r] % 2
        z_bits[pivots[r]] = quarter[r] % 2
        generators.append(pauli(basis[r], z_bits, 3 * int(quarter[r])))
    for free in sorted(set(range(n)) - set(pivots)):
        # Z on a vector orthogonal to every basis row is constant on the support.
        z_bits = np.zeros(n, dtype=np.int64)
        z_bits[free] = 1
        z_bits[pivots] = basis[:, free]
        generators.append(pauli(np.zeros(n, dtype=np.int64), z_bits, 2 * int(z_bits @ offset % 2)))
    return generators


def verify_decomposition(
    target: StateArray,
    basis: Sequence[StateArray],
    coefficients: Sequence[complex] | StateArray,
    n: int,
    p: int,
    atol: float = 1e-9,
) -> DecompositionCheck:
    """The residual of a decomposition and which of its states are stabilizer states.

    Checks any result, including one of :func:`run_sa_pauli_expansion` given
    an ``initial_basis`` of states of your own, which the search keeps as
    they are until it moves them.

    Parameters:
        target: p**n amplitudes.
        basis: the states, p**n amplitudes each.
        coefficients: one coefficient per state.
        n: the number of qudits, at least 0.
        p: the qudit dimension, a prime.
        atol: the tolerance of :func:`is_stabilizer_state` (default 1e-09).

    Returns:
        A :class:`DecompositionCheck` ``(residual_norm, is_stabilizer,
        relative_residual)``: ``residual_norm`` =
        ``|target - sum_j coefficients[j] * basis[j]|`` (Euclidean, like the
        search's cost); per basis state, whether it is a stabilizer state
        once normalised (a scale belongs to the coefficient; the zero vector
        is not one); and ``relative_residual`` = ``residual_norm /
        |target|``, which is what says whether the decomposition is exact:
        the absolute residual of a target of norm 1e-10 is tiny whatever
        the basis.

    Raises ``ValueError`` when a state has the wrong size or non-finite
    amplitudes, the numbers of states and coefficients differ, or the
    target is zero.

    Example:
        >>> import numpy as np
        >>> from velmar_core import verify_decomposition
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> zero, one = np.array([1, 0]), np.array([0, 1])
        >>> verify_decomposition(t, [zero, one], t, 1, 2)
        DecompositionCheck(residual_norm=0.0, is_stabilizer=[True, True], relative_residual=0.0)
        >>> verify_decomposition(t, [t], [1], 1, 2).is_stabilizer
        [False]
    """
    states = [_as_state(state, n, p) for state in basis]
    weights = np.asarray(coefficients, dtype=np.complex128).reshape(-1)
    if weights.size != len(states):
        raise ValueError("basis and coefficients must have the same length.")
    if not np.all(np.isfinite(weights)):
        raise ValueError("coefficients must contain only finite values.")
    target = _as_state(target, n, p)
    target_norm = _checks.norm(target)
    if target_norm == 0.0:
        raise ValueError("target must be nonzero.")
    residual = target.copy()
    for weight, state in zip(weights, states):
        residual -= weight * state
    flags = []
    for state in states:
        length = _checks.norm(state)
        flags.append(length > 0 and is_stabilizer_state(state / length, n, p, atol))
    residual_norm = _checks.norm(residual)
    return DecompositionCheck(residual_norm, flags, residual_norm / target_norm)


def format_ket(state: StateArray, n: int, p: int, *, global_phase: bool = False, atol: float = 1e-9) -> str:
    """A state with nonzero amplitudes of equal modulus, as a scale times phased kets.

    Writes ``scale * (+|00> -i|11> ...)``: scale is the modulus of the
    amplitudes, each ket ``|x_0...x_{n-1}>`` (qudit 0 first) gets its phase:
    an eighth of a turn for qubits (``+``, ``+i``, ``-``, ``-i``, or
    ``+e^(ipi/4)``, ``+e^(i3pi/4)``, ...), a power of w = e^(2 pi i / p) for p > 2 (``+``,
    ``+w``, ``+w^2``, ...), and any other phase as its angle in radians
    (``+e^(i0.698)``), so that a state that is not a stabilizer state never
    prints as one. The phases are relative to the first
    ket's (the state up to a global phase), or the amplitudes' own with
    ``global_phase=True``.

    Parameters:
        state: p**n amplitudes.
        n: the number of qudits, at least 0.
        p: the qudit dimension, a prime.
        global_phase: keep the global phase (default False).
        atol: amplitudes up to this modulus count as zero (default 1e-09).

    Raises ``ValueError`` when the nonzero amplitudes differ in modulus by
    more than ``atol``, the state is zero, or it has non-finite amplitudes.

    Example:
        >>> import numpy as np
        >>> from velmar_core import format_ket
        >>> format_ket(np.array([1, 0, 0, -1j]) / np.sqrt(2), 2, 2)
        '0.7071 * (+|00> -i|11>)'
        >>> w = np.exp(2j * np.pi / 3)
        >>> format_ket(1j * np.array([1, w**2, 0]) / np.sqrt(2), 1, 3)
        '0.7071 * (+|0> +w^2|1>)'
        >>> format_ket(np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2), 1, 2)
        '0.7071 * (+|0> +e^(ipi/4)|1>)'
        >>> format_ket(np.eye(121)[10 * 11 + 3], 2, 11)
        '1.0000 * (+|10,3>)'
    """
    amplitudes = _as_state(state, n, p)
    atol = _checks.finite_non_negative(atol, "atol")
    support = np.flatnonzero(np.abs(amplitudes) > atol)
    if support.size == 0:
        raise ValueError("state must be nonzero.")
    scale = np.abs(amplitudes[support[0]])
    if np.max(np.abs(np.abs(amplitudes[support]) - scale)) > atol:
        raise ValueError("the nonzero amplitudes must have equal moduli.")
    reference = scale if global_phase else amplitudes[support[0]]
    # Eighths of a turn for qubits, so that T-like phases show; w^m otherwise.
    # A phase off those by more than atol allows is printed as a number.
    steps = 8 if p == 2 else p
    separator = "," if p > 10 else ""
    terms = []
    for index, digits in zip(support.tolist(), _digits(support.astype(np.int64), n, p).tolist()):
        angle = float(np.angle(amplitudes[index] / reference))
        m = round(angle / (2 * np.pi / steps))
        if abs(angle - m * 2 * np.pi / steps) * scale > atol:
            sign = f"+e^(i{angle:.3f})"
        elif p == 2:
            eighths = m % steps
            sign = {0: "+", 1: "+e^(ipi/4)", 2: "+i", 4: "-", 6: "-i"}.get(eighths, f"+e^(i{eighths}pi/4)")
        else:
            sign = {0: "+", 1: "+w"}.get(m % steps, f"+w^{m % steps}")
        terms.append(f"{sign}|{separator.join(map(str, digits))}>")
    return f"{scale:.4f} * ({' '.join(terms)})"
