"""Exact certificates of stabilizer decompositions.

A residual norm of 1e-16 is strong evidence that a decomposition is exact,
not a proof. :func:`certify_decomposition` decides it in exact arithmetic.
"""

import math
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple

from velmar_core.states import MagicState
from velmar_core.stabilizers import _check_dimensions, _parse, _phases


class Certificate(NamedTuple):
    """The result of :func:`certify_decomposition`."""

    certified: bool
    coefficients: list[Any]
    field: int


def _exact_target(target: MagicState | Sequence[Any], n: int, p: int) -> list[Any]:
    import sympy  # type: ignore[import-untyped]

    amplitudes = target.exact() if isinstance(target, MagicState) else [sympy.sympify(a) for a in target]
    if len(amplitudes) != p**n:
        raise ValueError("target must hold p**n amplitudes.")
    return amplitudes


def certify_decomposition(
    target: MagicState | Sequence[Any], descriptions: Sequence[Mapping[str, Any]], n: int, p: int
) -> Certificate:
    """Whether the target is exactly a linear combination of the given stabilizer states.

    The stabilizer states are given by their descriptions, which are exact;
    the target by exact amplitudes. The target is divided by its first
    nonzero amplitude (a ray has the same decompositions at any scale, and
    the division cancels a common normalisation that is not cyclotomic,
    such as the qutrit Fourier eigenstates'); the quotients and the states'
    phases (powers of i for qubits, of e^(2 pi i / p) otherwise) lie in a
    cyclotomic field Q(zeta_m), zeta_m = e^(2 pi i / m). The states are
    taken unnormalised (their amplitudes roots of unity), so their
    normalisations p^(-k/2) go into the coefficients. Writing every number
    in the field's rational basis 1, zeta_m, ..., zeta_m^(phi(m)-1) turns
    the fit into a rational linear system of p**n * phi(m) equations, which
    is solved exactly (by FLINT's rational row reduction): the target is in
    the span exactly when the system is consistent.

    Parameters:
        target: p**n exact amplitudes: a :class:`~velmar_core.states.MagicState`
            (its ``exact()`` amplitudes; ``tensor_power`` of one too), or a
            sequence of SymPy numbers (a list, or a SymPy ``Matrix``) made of
            rationals, ``I``, square roots of rationals, and
            ``exp(I*pi*q)``, ``cos(pi*q)`` and ``sin(pi*q)`` for rational q,
            combined by +, * and integer powers, up to a common factor of any
            form. Floats are refused: they are not exact (pass
            ``sympy.Rational(x)`` for the number a float stands for).
        descriptions: the decomposition's stabilizer states as
            :class:`~velmar_core.StabilizerDescription` dicts, as
            ``stabilizer_description`` or ``closest_stabilizer_state`` give
            them. A ``phase`` key is ignored: the coefficients absorb it.
        n: the number of qudits, at least 1.
        p: the qudit dimension, a prime.

    Returns:
        A :class:`Certificate` ``(certified, coefficients, field)``:
        ``certified`` is True when the target equals
        ``sum_j coefficients[j] * stabilizer_state(descriptions[j], n, p)``
        exactly, for ``coefficients`` given as SymPy expressions (one
        solution among many when the states are linearly dependent; an empty
        list when not certified); ``field`` is m, the field Q(zeta_m) the
        system was solved in.

    Raises ``ValueError`` when the target has the wrong size, is zero, or
    has an amplitude outside the forms above, or a description is malformed.

    Example:
        >>> import sympy
        >>> from velmar_core import certify_decomposition, states
        >>> zero = {"k": 0, "offset": [0], "basis": [], "linear": [], "diagonal": [], "cross": [], "quarter": []}
        >>> one = dict(zero, offset=[1])
        >>> certify_decomposition(states.T, [zero, one], 1, 2)
        Certificate(certified=True, coefficients=[sqrt(2)/2, 1/2 + I/2], field=8)
        >>> certify_decomposition([1, sympy.sqrt(3)], [zero, one], 1, 2)
        Certificate(certified=True, coefficients=[1, sqrt(3)], field=12)
        >>> certify_decomposition(states.T, [zero], 1, 2).certified
        False
    """
    # Imported here, as SymPy and FLINT take longer to import than the rest of the package.
    import sympy
    from flint import fmpq, fmpq_mat, fmpq_poly

    from velmar_core import _cyclotomic

    _check_dimensions(n, p)
    amplitudes = _exact_target(target, n, p)
    reference = next((a for a in amplitudes if a != 0), None)
    if reference is None:
        raise ValueError("target must be nonzero.")
    ratios = [_cyclotomic.from_sympy(a / reference) for a in amplitudes]
    period = 4 if p == 2 else p
    m = math.lcm(period, *(r.m for r in ratios))
    phi = _cyclotomic.degree(m)
    # powers[t]: the coordinates of zeta_m^t; zeta_m^e times basis element i is powers[(i + e) % m].
    powers = [_cyclotomic.coordinates(_cyclotomic.root_of_unity(t, m), m) for t in range(m)]
    columns = len(descriptions) * phi
    system = [[fmpq(0)] * columns + [c] for r in ratios for c in _cyclotomic.coordinates(r, m)]
    dimensions = []
    for j, description in enumerate(descriptions):
        poly = _parse(description, n, p)
        dimensions.append(poly.basis.shape[0])
        indices, s = _phases(poly, n, p)
        for index, e in zip(indices.tolist(), (s * (m // period)).tolist()):
            for i in range(phi):
                for row, c in enumerate(powers[(i + e) % m]):
                    system[index * phi + row][j * phi + i] = c
    reduced, rank = fmpq_mat(len(system), columns + 1, [c for row in system for c in row]).rref()
    pivots = [next(c for c in range(columns + 1) if reduced[r, c] != 0) for r in range(rank)]
    if columns in pivots:
        return Certificate(False, [], m)
    solution = [fmpq(0)] * columns
    for r, c in enumerate(pivots):
        solution[c] = reduced[r, columns]
    coefficients = []
    for j, k in enumerate(dimensions):
        y = _cyclotomic.Cyclotomic(m, fmpq_poly(solution[j * phi : (j + 1) * phi]))
        coefficients.append(sympy.expand(reference * sympy.sqrt(p) ** k * _cyclotomic.to_sympy(y)))
    return Certificate(True, coefficients, m)
