"""Every stabilizer state of a few qudits as one matrix, and the states' exact identities.

The rank prover asks one question of every stabilizer state at once (how much
of it lies in a small subspace), which is a matrix product with a table of
all states. The table lists each state once up to global phase, in the form
of :mod:`velmar_core.stabilizers`: for k = 0 ... n, every k-dimensional
subspace of Z_p^n by its reduced row-echelon basis, every offset zero on the
pivot positions, and every phase polynomial (linear and quadratic
coefficients) on the subspace's coordinates.

A state's identity is exact: its amplitudes are e^(2 pi i s / T) / sqrt(p^k),
so relative to its first nonzero amplitude each is 0 or one of T phases
(T = 4 for qubits, p otherwise). That code vector names the ray, and the
maps of the symmetry group are matched on it.

>>> table = all_states(2, 2)
>>> table.shape, bool(np.allclose(np.linalg.norm(table, axis=1), 1))
((60, 4), True)
"""

import functools
import itertools
import math

import numpy as np
from numpy.typing import NDArray

from velmar_core.stabilizers.tools import _pairs, _period, _strides

ComplexArray = NDArray[np.complex128]
IntArray = NDArray[np.int64]

# An amplitude within this of a code's value is that value; a Clifford image
# of a stabilizer state is one to about 1e-15, anything else is refused.
_MATCH = 1e-9


def state_count(n: int, p: int) -> int:
    """p^n prod_{k=1..n} (p^k + 1), the number of stabilizer states up to phase."""
    # Typed: int ** int is Any to a type checker, since a negative power is a float.
    count: int = p**n * int(np.prod([p**k + 1 for k in range(1, n + 1)], dtype=object))
    return count


def _bases(n: int, p: int, k: int) -> list[IntArray]:
    """The reduced row-echelon bases of the k-dimensional subspaces of Z_p^n."""
    bases = []
    for pivots in itertools.combinations(range(n), k):
        free = [(r, c) for r in range(k) for c in range(pivots[r] + 1, n) if c not in pivots]
        for values in itertools.product(range(p), repeat=len(free)):
            basis = np.zeros((k, n), dtype=np.int64)
            basis[np.arange(k), list(pivots)] = 1
            for (r, c), v in zip(free, values):
                basis[r, c] = v
            bases.append(basis)
    return bases


def _offsets(basis: IntArray, n: int, p: int) -> IntArray:
    """The offsets zero on the basis' pivots: one point of each coset."""
    pivots = [int(np.flatnonzero(row)[0]) for row in basis]
    others = [c for c in range(n) if c not in pivots]
    offsets = np.zeros((p ** len(others), n), dtype=np.int64)
    if others:
        offsets[:, others] = np.array(list(itertools.product(range(p), repeat=len(others))), dtype=np.int64)
    return offsets


@functools.cache
def _phase_table(k: int, p: int) -> ComplexArray:
    """Row j: the amplitudes e^(2 pi i s_j(t) / T) / sqrt(p^k) of the j-th phase
    polynomial at the coordinates t in Z_p^k (t_0 most significant)."""
    t = np.array(list(itertools.product(range(p), repeat=k)), dtype=np.int64).reshape(p**k, k)
    first, second = _pairs(k)
    cross = t[:, first] * t[:, second]
    if p == 2:
        # s = w.t + 2 c.(t_a t_b), w in Z_4: the linear term 2 l folds into w.
        features = np.concatenate([t, 2 * cross], axis=1)
        ranges = [4] * k + [2] * len(first)
    else:
        features = np.concatenate([t, t * t, cross], axis=1)
        ranges = [p] * (2 * k + len(first))
    coefficients = np.array(list(itertools.product(*[range(r) for r in ranges])), dtype=np.int64)
    coefficients = coefficients.reshape(math.prod(ranges), len(ranges))
    s = (coefficients @ features.T) % _period(p)
    # Typed: NumPy's stubs leave the dtype of the exponential, and so the quotient, as Any.
    table: ComplexArray = np.exp(2j * np.pi * s / _period(p)) / np.sqrt(float(p**k))
    return table


@functools.lru_cache(maxsize=2)
def all_states(n: int, p: int) -> ComplexArray:
    """The table: one row of p**n amplitudes per stabilizer state, read-only."""
    table = np.zeros((state_count(n, p), p**n), dtype=np.complex128)
    strides = _strides(n, p)
    row = 0
    for k in range(n + 1):
        phases = _phase_table(k, p)
        t = np.array(list(itertools.product(range(p), repeat=k)), dtype=np.int64).reshape(p**k, k)
        for basis in _bases(n, p, k):
            for offset in _offsets(basis, n, p):
                table[row:row + phases.shape[0], ((offset + t @ basis) % p) @ strides] = phases
                row += phases.shape[0]
    table.flags.writeable = False
    return table


def codes(states: ComplexArray, p: int) -> NDArray[np.int8]:
    """Each row's exact code: 0 off the support, 1 + m for the phase e^(2 pi i m / T)
    relative to the first nonzero amplitude. Raises ``ValueError`` when a row is
    not a stabilizer state's amplitudes to within 1e-9."""
    period = _period(p)
    magnitude = np.abs(states)
    support = magnitude > 0.5 * magnitude.max(axis=1, keepdims=True)
    first = np.argmax(support, axis=1)
    reference = states[np.arange(states.shape[0]), first]
    turns = np.angle(states / reference[:, None]) * (period / (2 * np.pi))
    steps = np.rint(turns).astype(np.int64) % period
    result = np.where(support, 1 + steps, 0).astype(np.int8)
    size = support.sum(axis=1)
    unit = reference / np.abs(reference)
    rebuilt = np.where(support, np.exp(2j * np.pi * steps / period), 0) * (unit / np.sqrt(size))[:, None]
    if np.max(np.abs(rebuilt - states), initial=0.0) > _MATCH:
        raise ValueError("symmetries must map stabilizer states to stabilizer states.")
    return result


def _chunked_codes(states: ComplexArray, p: int) -> NDArray[np.int8]:
    """codes() a slice of rows at a time, so that its temporaries stay small."""
    step = max(1, (1 << 22) // states.shape[1])
    return np.concatenate([codes(states[i:i + step], p) for i in range(0, states.shape[0], step)])


class Index:
    """Finds the table rows of states given by their amplitudes, exactly."""

    def __init__(self, table: ComplexArray, p: int) -> None:
        self._p = p
        self._codes = _chunked_codes(table, p)
        # A random linear hash sorts the codes; a match is then checked code by code.
        self._weights = np.random.default_rng(0).integers(1, 2**62, size=table.shape[1], dtype=np.int64)
        keys = self._hash(self._codes)
        self._order = np.argsort(keys, kind="stable")
        self._sorted = keys[self._order]

    def _hash(self, values: NDArray[np.int8]) -> IntArray:
        with np.errstate(over="ignore"):
            return np.asarray(values.astype(np.int64) @ self._weights, dtype=np.int64)

    def rows(self, states: ComplexArray) -> IntArray:
        """The row of each state; ``ValueError`` when one is not in the table."""
        found_codes = _chunked_codes(states, self._p)
        keys = self._hash(found_codes)
        at = np.minimum(np.searchsorted(self._sorted, keys), self._sorted.size - 1)
        rows = self._order[at]
        if not np.array_equal(self._codes[rows], found_codes):
            raise ValueError("symmetries must map stabilizer states to stabilizer states.")
        return rows
