"""Exact certificates of stabilizer decompositions.

A residual norm of 1e-16 is strong evidence that a decomposition is exact,
not a proof. :func:`certify_decomposition` decides it in exact arithmetic.
"""

import math
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple

from velmar_core import _checks
from velmar_core.stabilizers.tools import _Polynomial, _parse, _period, _phases
from velmar_core.stabilizers.named import MagicState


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
            rationals, ``I``, ``exp(I*pi*q)``, ``cos(pi*q)`` and
            ``sin(pi*q)`` for rational q, combined by +, * and integer
            powers, and square roots: of rationals, and of other such numbers
            when the root lies in Q(zeta_m), Q(zeta_2m) or Q(zeta_4m), m the
            number's field (as sqrt(sqrt(2)/4 + 1/2) = cos(pi/8), in
            Q(zeta_16)), which SymPy finds from its minimal polynomial; all
            up to a common factor of any form. Floats are refused: they are
            not exact (pass ``sympy.Rational(x)`` for the number a float
            stands for).
        descriptions: the decomposition's stabilizer states as
            :class:`~velmar_core.StabilizerDescription` dicts, as
            ``stabilizer_description`` or ``closest_stabilizer_state`` give
            them. A ``phase`` key is ignored: the coefficients absorb it.
        n: the number of qudits, at least 0.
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
    has an amplitude outside the forms above, or a description is malformed;
    and, before any number of it is formed, when the field needed (that of
    an amplitude, of their quotients or of the states' phases) has degree
    phi(m) above 256 (``cyclotomic.MAX_DEGREE``): exp(I*pi/1009) needs
    degree 1008, whose system would take seconds per qubit and gigabytes,
    and so does p above 257.

    Example:
        >>> import sympy
        >>> from velmar_core import certify_decomposition, states
        >>> zero = {"k": 0, "offset": [0], "basis": [], "linear": [], "diagonal": [], "cross": [], "quarter": []}
        >>> one = dict(zero, offset=[1])
        >>> certify_decomposition(states.T, [zero, one], 1, 2)
        Certificate(certified=True, coefficients=[sqrt(2)/2, sqrt(2)*exp(I*pi/4)/2], field=8)
        >>> certify_decomposition([1, sympy.sqrt(3)], [zero, one], 1, 2)
        Certificate(certified=True, coefficients=[1, sqrt(3)], field=12)
        >>> certify_decomposition(states.T, [zero], 1, 2).certified
        False
    """
    # Imported here, as SymPy and FLINT take longer to import than the rest of the package.
    import sympy
    from flint import fmpq_poly

    from velmar_core.stabilizers import cyclotomic as _cyclotomic

    n, p = _checks.dimensions(n, p)
    reference, ratios = _ratios(_exact_target(target, n, p))
    polys = [_parse(description, n, p) for description in descriptions]
    m = math.lcm(_period(p), *(r.m for r in ratios))
    solution = _solve(_system(ratios, polys, n, p, m))
    if solution is None:
        return Certificate(False, [], m)
    phi = _cyclotomic.degree(m)
    coefficients = []
    for j, poly in enumerate(polys):
        y = _cyclotomic.Cyclotomic(m, fmpq_poly(solution[j * phi : (j + 1) * phi]))
        # The system's states are unnormalised: stabilizer_state's amplitudes are theirs over sqrt(p^k).
        scale = reference * sympy.sqrt(p) ** poly.basis.shape[0]
        coefficients.append(sympy.expand(scale * _cyclotomic.to_sympy(y)))
    return Certificate(True, coefficients, m)


def _ratios(amplitudes: list[Any]) -> tuple[Any, list[Any]]:
    """The first nonzero amplitude, and every amplitude over it as a cyclotomic number."""
    from velmar_core.stabilizers import cyclotomic as _cyclotomic

    reference = next((a for a in amplitudes if a != 0), None)
    if reference is None:
        raise ValueError("target must be nonzero.")
    return reference, [_cyclotomic.from_sympy(a / reference) for a in amplitudes]


def _system(ratios: list[Any], polys: list[_Polynomial], n: int, p: int, m: int) -> list[list[Any]]:
    """The fit sum_j y_j u_j = ratios, u_j the unnormalised states, as rational equations.

    Row x * phi + r is coordinate r of amplitude x; column j * phi + i is
    coordinate i of y_j; the last column holds the ratios' coordinates.
    """
    from flint import fmpq

    from velmar_core.stabilizers import cyclotomic as _cyclotomic

    phi = _cyclotomic.degree(m)
    # powers[t]: the coordinates of zeta_m^t; zeta_m^e times basis element i is powers[(i + e) % m].
    powers = [_cyclotomic.coordinates(_cyclotomic.root_of_unity(t, m), m) for t in range(m)]
    columns = len(polys) * phi
    system = [[fmpq(0)] * columns + [c] for r in ratios for c in _cyclotomic.coordinates(r, m)]
    for j, poly in enumerate(polys):
        indices, s = _phases(poly, n, p)
        for index, e in zip(indices.tolist(), (s * (m // _period(p))).tolist()):
            for i in range(phi):
                for row, c in enumerate(powers[(i + e) % m]):
                    system[index * phi + row][j * phi + i] = c
    return system


def _solve(system: list[list[Any]]) -> list[Any] | None:
    """A solution of the system (free unknowns 0), or None when it has none, by FLINT's row reduction."""
    from flint import fmpq, fmpq_mat

    columns = len(system[0]) - 1
    reduced, rank = fmpq_mat(len(system), columns + 1, [c for row in system for c in row]).rref()
    pivots = [next(c for c in range(columns + 1) if reduced[r, c] != 0) for r in range(rank)]
    if columns in pivots:
        return None
    solution = [fmpq(0)] * columns
    for r, c in enumerate(pivots):
        solution[c] = reduced[r, columns]
    return solution
