"""The rank prover's search of a level k: every state's fit to the span of each set, those near 1 decided exactly.

A batch of (k-1)-sets is evaluated in floating point (anywhere: on threads or
as a cluster's tasks, see :mod:`velmar_core.searches.rank_evaluators`), then
decided here, in order, the near misses in exact arithmetic.
"""

import itertools
import sys
import time
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmar_core.searches.fidelity import closest_stabilizer_state
from velmar_core.searches.rank_problem import ComplexArray, _description, _Problem
from velmar_core.stabilizers.certify import certify_decomposition
from velmar_core.stabilizers.tools import _period

# A fit at least 1 - _NEAR is decided exactly; the fits' rounding errors,
# bounded per set as in _rounding_bound, are thousands of times smaller.
_NEAR = 1e-9
# Sets per matrix product: the product holds about this many amplitudes.
_BATCH_AMPLITUDES = 1 << 22
_PROGRESS_SECONDS = 5.0


def _rounding_bound(columns: ComplexArray) -> NDArray[np.float64]:
    """A bound on the rounding error of every fit ||P_V phi||^2, V the span of a
    set's columns (B x D x r, unit columns), computed by Householder QR and a
    product: the QR's backward error, about D r eps, turns V by at most that
    over the smallest singular value, and the products add r D eps."""
    sizes = columns.shape[1] * columns.shape[2]
    smallest = np.linalg.svd(columns, compute_uv=False)[:, -1]
    # Typed: NumPy's stubs give the entries of an array's shape as Any.
    bound: NDArray[np.float64] = 64 * sizes * columns.shape[2] * np.finfo(float).eps / smallest
    return bound


# A batch's results: per set its largest fit, near misses and rounding bound.
_Batch = dict[str, Any]


def _evaluate(problem: _Problem, sets: list[tuple[int, ...]]) -> _Batch:
    """The fits of every state to V = span(target, set) for each set, and the
    near misses to decide exactly."""
    columns = np.stack([np.column_stack([problem.unit] + [problem.table[r] for r in s]) for s in sets])
    q = np.linalg.qr(columns)[0]
    bounds = _rounding_bound(columns)
    width = q.shape[2]
    first = int(min(problem.start[problem.orbit_position[s[-1]]] for s in sets))
    overlaps = problem.conjugate[first:] @ q.transpose(1, 0, 2).reshape(q.shape[1], -1)
    fits = np.square(overlaps.view(np.float64)).reshape(overlaps.shape[0], len(sets), 2 * width).sum(axis=2)
    for b, s in enumerate(sets):
        own = problem.sorted_row[list(s)] - first
        fits[own[own >= 0], b] = -1.0  # a set's own states are in its span
    thresholds = np.maximum(_NEAR, 8 * bounds)
    near = [problem.order[first + np.flatnonzero(fits[:, b] >= 1 - thresholds[b])] for b in range(len(sets))]
    return {"fits": fits.max(axis=0), "near": near, "bounds": bounds, "sets": sets, "states": fits.shape[0]}


def _in_span(problem: _Problem, s: tuple[int, ...], row: int, bound: float) -> bool | None:
    """Whether the stabilizer state lies in the span of the set's, decided without
    exact arithmetic when the gap below (the Gram determinant of unnormalised
    states, an algebraic integer, is at least H^(1 - phi(m)) when nonzero)
    exceeds the rounding; None when it does not."""
    m = _period(problem.p)
    phi = 2 if m == 4 else problem.p - 1
    height = float(problem.p) ** int(problem.dims[list(s) + [row]].sum())
    gap = height ** -phi
    if 8 * bound >= gap / 2:
        return None
    q = np.linalg.qr(np.column_stack([problem.table[r] for r in s]))[0]
    distance = 1 - float(np.sum(np.abs(q.conj().T @ problem.table[row]) ** 2))
    return distance < gap / 2


def _exact_state(problem: _Problem, row: int) -> list[Any]:
    """A table state's amplitudes as exact roots of unity (its ray: the norm left out)."""
    import sympy  # type: ignore[import-untyped]

    period = _period(problem.p)
    values = []
    for a in problem.table[row].tolist():
        turns = round(float(np.angle(a)) * period / (2 * np.pi)) % period
        root = sympy.exp(2 * sympy.pi * sympy.I * sympy.Rational(turns, period))
        values.append(sympy.Integer(0) if abs(a) < 1e-9 else root)
    return values


def _spans_state(problem: _Problem, s: tuple[int, ...], row: int) -> bool:
    """Whether the state lies in the span of the set's states, decided exactly."""
    descriptions = [_description(problem.table[r], problem.n, problem.p) for r in s]
    return certify_decomposition(_exact_state(problem, row), descriptions, problem.n, problem.p).certified


def _largest_fit_without(problem: _Problem, s: tuple[int, ...], excluded: list[int]) -> float:
    """The set's largest fit over the states neither in it nor in its span."""
    q = np.linalg.qr(np.column_stack([problem.unit] + [problem.table[r] for r in s]))[0]
    first = int(problem.start[problem.orbit_position[s[-1]]])
    fits = np.sum(np.abs(problem.conjugate[first:] @ q) ** 2, axis=1)
    own = problem.sorted_row[list(s) + excluded] - first
    fits[own[own >= 0]] = -1.0
    return float(fits.max())


def _decide(problem: _Problem, result: _Batch, level: dict[str, Any]) -> tuple[list[int], Any] | None:
    """Adds a batch to the level's record after deciding its near misses exactly;
    the rows and certificate of a decomposition when one goes through a set."""
    fits = result["fits"].copy()
    for b, s in enumerate(result["sets"]):
        bound = float(result["bounds"][b])
        level["rounding_bound"] = max(level["rounding_bound"], bound)
        excluded = []
        for row in result["near"][b].tolist():
            inside = _in_span(problem, s, row, bound) if len(s) > 1 else False
            if inside:
                excluded.append(row)
                continue
            certificate = problem.certify(list(s) + [row])
            if certificate.certified:
                return list(s) + [row], certificate
            if inside is None and _spans_state(problem, s, row):
                excluded.append(row)
            else:
                level["near_misses"] += 1
        level["in_span"] += len(excluded)
        if excluded:
            fits[b] = _largest_fit_without(problem, s, excluded)
    level["sets"] += len(result["sets"])
    level["states_evaluated"] += len(result["sets"]) * result["states"]
    level["largest_fit"] = max(level["largest_fit"], float(fits.max()))
    return None


def _batches(problem: _Problem, k: int) -> Iterator[list[tuple[int, ...]]]:
    size = max(1, _BATCH_AMPLITUDES // (problem.table.shape[0] * k))
    sets = problem.sets(k)
    while batch := list(itertools.islice(sets, size)):
        yield batch


# Evaluates level k's batches from the given one on, yielding their results in order.
Evaluator = Callable[[_Problem, int, int], Iterator[_Batch]]


def _search_level(problem: _Problem, k: int, level: dict[str, Any], evaluate: Evaluator, verbose: bool,
                  keep: Callable[[dict[str, Any]], None]) -> tuple[list[int], Any] | None:
    """Runs level k on from the batch where ``level`` stopped; the rows and
    certificate of a decomposition when one goes through a set. Batches are
    decided in their order however they were evaluated, so the result is the same."""
    started = time.monotonic() - level["seconds"]
    shown = time.monotonic()
    results = evaluate(problem, k, level["batches"])
    try:
        for result in results:
            found = _decide(problem, result, level)
            level["batches"] += 1
            level["seconds"] = time.monotonic() - started
            if found is not None:
                return found
            keep(level)
            if verbose and time.monotonic() - shown >= _PROGRESS_SECONDS:
                shown = time.monotonic()
                print(f"  k={k}: {level['sets']:,} sets, largest fit {level['largest_fit']:.12f}, "
                      f"{level['seconds']:.0f} s", file=sys.stderr, flush=True)
    finally:
        results.close()  # type: ignore[attr-defined]
    return None


def _first_level(problem: _Problem, threads: int) -> tuple[dict[str, Any], tuple[list[int], Any] | None]:
    """k = 1: the closest stabilizer state, exactly decided when its F is near 1."""
    started = time.monotonic()
    closest = closest_stabilizer_state(problem.unit, problem.n, problem.p, threads=threads, verbose=False)
    f = float(closest["f_max"])
    level = {"k": 1, "batches": 1, "sets": 0, "states_evaluated": int(closest["states_evaluated"]),
             "largest_fit": f, "near_misses": 0, "in_span": 0,
             "rounding_bound": 64 * problem.unit.size * float(np.finfo(float).eps)}
    found = None
    if f >= 1 - _NEAR:
        row = int(np.argmax(problem.fits))
        certificate = problem.certify([row])
        if certificate.certified:
            found = ([row], certificate)
        level["near_misses"] = 1
    level["seconds"] = time.monotonic() - started
    return level, found
