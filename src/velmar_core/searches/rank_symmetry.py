"""The symmetries of a target that the rank prover divides its search by.

A Clifford operation g (up to phase) with g|target> proportional to |target>
maps a decomposition into k stabilizer states to another one, so one state
of each orbit of g's group needs to be tried first. The group acts on the
table of :mod:`velmar_core.stabilizers.table` as a permutation of its rows.

For a tensor power a^(x n) of a single-qudit state the group is computed:
the single-qudit Cliffords u with u|a> proportional to |a> on each qudit,
and the permutations of the qudits. The generators are checked against the
target's exact amplitudes in the cyclotomic field, so the reduction rests on
no rounding. A caller's group (generators as unitary matrices) is checked in
floating point: that it maps stabilizer states to stabilizer states and
fixes the target to within 1e-9.

>>> from velmar_core import states
>>> len(single_qudit_cliffords(2)), len(single_qudit_cliffords(3))
(24, 216)
"""

import functools
import math
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from velmar_core.stabilizers import table as _stabilizer_table
from velmar_core.stabilizers.tools import _period

ComplexArray = NDArray[np.complex128]
IntArray = NDArray[np.int64]
# An exact matrix: entry (i, j) is the list of its terms zeta_b^a as (a, b), none for zero.
Exact = list[list[list[tuple[int, int]]]]

# A full group of permutations is kept only up to this many entries (|G| N);
# beyond it the search divides by the first state's orbits alone.
_LARGEST_GROUP_TABLE = 60_000_000
_FIXES = 1e-9


def _generator_words(p: int) -> list[Exact]:
    """The single-qudit Clifford group's generators (Fourier, phase, shift) as
    exact matrices, the Fourier gate's factor 1/sqrt(p) left out."""
    period = _period(p)
    fourier: Exact = [[[(i * j * period // p, period)] for j in range(p)] for i in range(p)]
    phase: Exact
    if p == 2:
        phase = [[[(0, 4)], []], [[], [(1, 4)]]]
    else:
        phase = [[[(j * j, p)] if i == j else [] for j in range(p)] for i in range(p)]
    shift: Exact = [[[(0, 1)] if i == (j + 1) % p else [] for j in range(p)] for i in range(p)]
    return [fourier, phase, shift]


def _numeric(word: Exact, scaled: bool) -> ComplexArray:
    matrix = np.array([[sum(np.exp(2j * np.pi * a / b) for a, b in entry) for entry in row] for row in word],
                      dtype=np.complex128)
    return matrix / np.sqrt(len(word)) if scaled else matrix


def _phase_free(u: ComplexArray) -> bytes:
    """A key of u up to a global phase."""
    first = u.reshape(-1)[np.argmax(np.abs(u.reshape(-1)) > 1e-9)]
    # Adding 0 turns the rounding's negative zeros positive, so equal matrices get equal bytes.
    # Typed: NumPy's stubs give an element taken at a computed index as Any.
    key: bytes = (np.round(u * (abs(first) / first), 8) + 0.0).tobytes()
    return key


@functools.cache
def single_qudit_cliffords(p: int) -> list[tuple[ComplexArray, tuple[int, ...]]]:
    """The single-qudit Clifford group up to phase (p^3 (p^2 - 1) elements), each
    with a word in the generators (Fourier, phase, shift) that gives it."""
    generators = [_numeric(w, scaled=(i == 0)) for i, w in enumerate(_generator_words(p))]
    elements: list[tuple[ComplexArray, tuple[int, ...]]] = [(np.eye(p, dtype=np.complex128), ())]
    seen = {_phase_free(elements[0][0])}
    frontier = list(elements)
    while frontier:
        grown = []
        for u, word in frontier:
            for g, generator in enumerate(generators):
                v = generator @ u
                key = _phase_free(v)
                if key not in seen:
                    seen.add(key)
                    grown.append((v, (g,) + word))
        elements += grown
        frontier = grown
    return elements


def _exact_generators(p: int) -> list[list[list[Any]]]:
    """The generators as matrices of cyclotomic numbers."""
    import sympy  # type: ignore[import-untyped]

    from velmar_core.stabilizers import cyclotomic as _cyclotomic

    root = _cyclotomic.from_sympy(1 / sympy.sqrt(p))
    matrices = []
    for g, word in enumerate(_generator_words(p)):
        matrix = []
        for row in word:
            entries = []
            for entry in row:
                value = _cyclotomic.rational(0)
                for a, b in entry:
                    value = _cyclotomic.add(value, _cyclotomic.root_of_unity(a, b))
                entries.append(_cyclotomic.multiply(value, root) if g == 0 else value)
            matrix.append(entries)
        matrices.append(matrix)
    return matrices


def _exact_local(word: tuple[int, ...], p: int) -> list[list[Any]]:
    """The exact matrix of a word (its first letter applied last)."""
    from velmar_core.stabilizers import cyclotomic as _cyclotomic

    generators = _exact_generators(p)
    matrix = [[_cyclotomic.rational(int(i == j)) for j in range(p)] for i in range(p)]
    for g in reversed(word):
        gen = generators[g]
        matrix = [
            [functools.reduce(_cyclotomic.add, (_cyclotomic.multiply(gen[i][l], matrix[l][j]) for l in range(p)))
             for j in range(p)]
            for i in range(p)
        ]
    return matrix


def _proportional(x: list[Any], y: list[Any]) -> bool:
    """Whether the cyclotomic vectors are proportional (y = c x), exactly."""
    from velmar_core.stabilizers import cyclotomic as _cyclotomic

    pivot = next(i for i, v in enumerate(x) if not v.value.is_zero())
    minus_one = _cyclotomic.rational(-1)
    for i in range(len(x)):
        # y_i x_pivot - x_i y_pivot = 0 for every i.
        difference = _cyclotomic.add(
            _cyclotomic.multiply(y[i], x[pivot]), _cyclotomic.multiply(minus_one, _cyclotomic.multiply(x[i], y[pivot]))
        )
        if not difference.value.is_zero():
            return False
    return True


class Symmetry(NamedTuple):
    """A target's symmetry group as permutations of the table's rows."""

    generators: list[IntArray]
    elements: list[IntArray] | None
    """The whole group, or None when it is too large to keep."""
    order: int
    kind: str


def _permutation_of(matrix: ComplexArray, table: ComplexArray, index: _stabilizer_table.Index) -> IntArray:
    step = max(1, (1 << 22) // table.shape[1])
    rows = np.concatenate([index.rows(table[i:i + step] @ matrix.T) for i in range(0, table.shape[0], step)])
    if np.unique(rows).size != rows.size:
        raise ValueError("symmetries must map stabilizer states to stabilizer states.")
    return rows


def _qudit_permutation(order: Sequence[int], n: int, p: int) -> ComplexArray:
    """The unitary that moves qudit q to position order[q]."""
    dimension = p**n
    source = np.arange(dimension).reshape((p,) * n)
    moved = np.transpose(source, [int(axis) for axis in np.argsort(order)]).reshape(-1)
    matrix = np.zeros((dimension, dimension), dtype=np.complex128)
    matrix[np.arange(dimension), moved] = 1
    return matrix


def tensor_factor(target: ComplexArray, n: int, p: int) -> ComplexArray | None:
    """The single-qudit a with target proportional to a^(x n), to 1e-9, or None."""
    if n == 1:
        return None
    columns = target.reshape(p, -1)
    a = columns[:, np.argmax(np.linalg.norm(columns, axis=0))]
    a = a / np.linalg.norm(a)
    power: ComplexArray = a
    for _ in range(n - 1):
        power = np.asarray(np.kron(power, a), dtype=np.complex128)
    overlap = np.vdot(power, target) / np.linalg.norm(target)
    return a if abs(abs(overlap) - 1) < _FIXES else None


def _closure(generators: list[IntArray], limit: int) -> list[IntArray] | None:
    elements = [np.arange(generators[0].size)]
    seen = {elements[0].tobytes()}
    frontier = list(elements)
    while frontier:
        grown = []
        for element in frontier:
            for g in generators:
                composed = g[element]
                key = composed.tobytes()
                if key not in seen:
                    seen.add(key)
                    grown.append(composed)
                    if len(seen) > limit:
                        return None
        elements += grown
        frontier = grown
    return elements


def _group(generators: list[IntArray], kind: str, states: int, order: int) -> Symmetry:
    elements = _closure(generators, _LARGEST_GROUP_TABLE // states) if generators else None
    if not generators:
        return Symmetry([], [np.arange(states)], 1, kind)
    return Symmetry(generators, elements, len(elements) if elements is not None else order, kind)


def tensor_power_symmetry(exact_target: list[Any], numeric: ComplexArray, n: int, p: int, table: ComplexArray,
                          index: _stabilizer_table.Index) -> Symmetry:
    """The group of a^(x n): local Cliffords fixing a (checked exactly against the
    target's cyclotomic amplitudes) on every qudit, and the qudit permutations."""
    from velmar_core.stabilizers import cyclotomic as _cyclotomic

    a = tensor_factor(numeric, n, p)
    if a is None:
        return _group([], "none", table.shape[0], 1)
    local = [(u, word) for u, word in single_qudit_cliffords(p) if abs(abs(np.vdot(a, u @ a)) - 1) < 1e-6]
    rest = np.eye(p ** (n - 1))
    generators = []
    for u, word in local[1:]:
        exact_u = _exact_local(word, p)
        blocks = [exact_target[j * p ** (n - 1):(j + 1) * p ** (n - 1)] for j in range(p)]
        image = [
            functools.reduce(_cyclotomic.add, (_cyclotomic.multiply(exact_u[i][j], blocks[j][r]) for j in range(p)))
            for i in range(p) for r in range(p ** (n - 1))
        ]
        if not _proportional(exact_target, image):
            continue  # fixes a only to rounding: not a symmetry
        generators.append(_permutation_of(np.asarray(np.kron(u, rest), dtype=np.complex128), table, index))
    fixing = len(generators) + 1
    swaps = [_qudit_permutation([1, 0] + list(range(2, n)), n, p), _qudit_permutation(list(range(1, n)) + [0], n, p)]
    # A qudit permutation fixes a tensor power exactly.
    generators += [_permutation_of(s, table, index) for s in swaps]
    kind = f"{fixing} single-qudit Cliffords fixing the factor on each qudit, and the {n}! qudit permutations"
    return _group(generators, kind, table.shape[0], fixing**n * math.factorial(n))


def caller_symmetry(matrices: Sequence[Any], target: ComplexArray, table: ComplexArray,
                    index: _stabilizer_table.Index) -> Symmetry:
    """The group generated by the caller's matrices, checked in floating point."""
    unit = target / np.linalg.norm(target)
    generators = []
    for matrix in matrices:
        g: ComplexArray = np.asarray(matrix, dtype=np.complex128)
        if g.shape != (unit.size, unit.size) or not np.allclose(g.conj().T @ g, np.eye(unit.size), atol=_FIXES):
            raise ValueError("symmetries must be unitary matrices of p**n rows.")
        if abs(abs(np.vdot(unit, g @ unit)) - 1) > _FIXES:
            raise ValueError("symmetries must fix the target up to a phase.")
        generators.append(_permutation_of(g, table, index))
    return _group(generators, f"the group of {len(generators)} given generators", table.shape[0], 0)


def orbits(symmetry: Symmetry, states: int) -> IntArray:
    """Each row's orbit label: the smallest row of its orbit."""
    labels = np.arange(states)
    inverses = [np.argsort(g) for g in symmetry.generators]
    while True:
        before = labels.copy()
        for g in symmetry.generators + inverses:
            np.minimum.at(labels, g, labels)  # a row's image takes the row's label
        labels = labels[labels]
        if np.array_equal(labels, before):
            return labels
