"""The column generation of the stabilizer extent: its passes, from the first search to the result.

Each pass solves the master problem over the working set and lets in the
states of largest |<phi|y>| > 1 on its dual vector y: from the pool of states
earlier searches found while it has some, else from a new search, whose
largest |<phi|y>| gives the lower bound.
"""

import os
import time
import warnings
from collections.abc import Callable
from typing import Any, TypedDict

import numpy as np
from numpy.typing import NDArray

from velmar_core.files import datafile as _datafile
from velmar_core.searches.extent_console import _Console
from velmar_core.searches.extent_master import Master, _decomposition, _master, _real_states_only
from velmar_core.searches.extent_progress import _FLOOR_SLACK
from velmar_core.stabilizers.descriptions import StabilizerDescription
from velmar_core.stabilizers.tools import _digits, stabilizer_description

# Each search keeps this many times as many states as may enter the working
# set at once: the rest wait in a pool, to enter between searches.
_POOL_FACTOR = 16


class ExtentResult(TypedDict):
    """The result of :func:`stabilizer_extent`."""

    extent: float
    lower_bound: float
    upper_bound: float
    converged: bool
    coefficients: NDArray[np.complex128]
    basis: NDArray[np.complex128]
    descriptions: list[StabilizerDescription]
    dual: NDArray[np.complex128]
    iterations: int
    searches: int
    columns: int
    states_evaluated: int
    master_seconds: float
    search_seconds: float
    elapsed_seconds: float


# A pricing pass: the partial-result dict of the top states of a vector
# among those of |<phi|vector>|^2 at least the float given.
Pricing = Callable[[NDArray[np.complex128], float], dict[str, Any]]

# The searches on a dual vector keep only the states it violates, or nearly
# (its largest |<phi|y>| over the working set is 1 to the rounding of its
# scaling): the bar this sets cuts far more than the pool's last state would,
# and a column that the dual does not violate could not enter anyway.
_VIOLATED = 1 - _FLOOR_SLACK


def _key(description: dict[str, Any]) -> tuple[Any, ...]:
    """A state's identity in the search's enumeration."""
    return (
        description["k"], tuple(description["offset"]), tuple(map(tuple, description["basis"])),
        tuple(description["linear"]), tuple(description["diagonal"]), tuple(description["cross"]),
        tuple(description["quarter"]),
    )


def _computational_keys(n: int, d: int) -> list[tuple[Any, ...]]:
    """The identities of the computational basis states, in the order of
    their indices: k = 0, the offset the index's digits."""
    return [(0, tuple(offset), (), (), (), (), ()) for offset in _digits(np.arange(d**n), n, d).tolist()]


def _finished(result: ExtentResult, console: _Console, tol: float, max_iterations: int) -> ExtentResult:
    """The result, once the console's final line says it and a warning
    says that it did not converge, if so."""
    lower, upper, extent = result["lower_bound"], result["upper_bound"], result["extent"]
    work = (
        f"after {result['iterations']} passes and {result['searches']} searches, "
        f"{result['states_evaluated']} states evaluated, in {result['elapsed_seconds']:.1f}s."
    )
    if result["converged"]:
        console.say(f"Done. xi={extent:.9f} in [{lower:.9f}, {upper:.9f}] {work}")
        return result
    gap = (upper - lower) / upper
    ran_out = result["iterations"] >= max_iterations
    console.say(
        f"Not converged: xi={extent:.9f} in [{lower:.9f}, {upper:.9f}], a gap of {gap:.1e} above tol={tol:g} "
        f"({'max_iterations reached' if ran_out else 'no new state to add'}), {work}"
    )
    remedy = (
        f"max_iterations={max_iterations} master problems were solved: raise max_iterations."
        if ran_out else "the last search found no new state to add, the master problems being as accurate as "
        "they get: raise tol."
    )
    warnings.warn(
        f"stabilizer_extent did not converge: its bounds {lower:.9g} <= xi <= {upper:.9g} are {gap:.1e} apart "
        f"(relative), above tol={tol:g}; {remedy}",
        UserWarning, skip_file_prefixes=(os.path.dirname(__file__),),
    )
    return result


# The finished run's record a checkpoint keeps, receiving it.
Finish = Callable[[dict[str, Any]], None]


def _column_generation(
    psi: NDArray[np.complex128], n: int, d: int, tol: float, count: int, max_iterations: int, verbose: bool,
    price: Pricing, *, console: _Console | None = None, finish: Finish | None = None, master: Master | None = None,
) -> ExtentResult:
    """The column generation, its searches by ``price`` and its master
    problems by ``master`` (by default solved here); ``finish`` (for a
    checkpoint) receives the record from which :func:`_kept_run` rebuilds
    the result."""
    started = time.monotonic()
    console = console or _Console(verbose, n, d, count, tol)
    console.begin()
    master = master or _master(psi, tol, _real_states_only(psi, d))
    size = psi.size
    columns: list[NDArray[np.complex128]] = list(np.eye(size, dtype=np.complex128))
    # Where each column comes from: [i] for the computational basis state i,
    # [search, job, phase] for a state that a search kept.
    origins: list[list[int]] = [[i] for i in range(size)]
    keys = set(_computational_keys(n, d))
    vectors: list[NDArray[np.complex128]] = []  # those the searches priced
    master_seconds = search_seconds = 0.0
    states_evaluated = iterations = 0

    # States that the searches found, not (yet) in the working set, with
    # their origins: between searches, the columns that enter come from
    # here, at the cost of a product instead of a search.
    pool: dict[tuple[Any, ...], tuple[NDArray[np.complex128], list[int]]] = {}

    def absorb(found: dict[str, Any]) -> None:
        for state in found["states"]:
            key = _key(state["description"])
            if key not in keys:
                pool[key] = (np.asarray(state["state"]), [len(vectors) - 1, state["job"], state["phase"]])

    def enter(y: NDArray[np.complex128], above: float = 1.0) -> int:
        """Moves the (at most count) pool states of largest |<phi|y>| > above
        into the working set."""
        if not pool:
            return 0
        candidates = list(pool)
        values = np.abs(np.array([pool[key][0] for key in candidates]).conj() @ y)
        chosen = [candidates[j] for j in np.argsort(-values, kind="stable")[:count] if values[j] > above]
        for key in chosen:
            keys.add(key)
            state, origin = pool.pop(key)
            columns.append(state)
            origins.append(origin)
        return len(chosen)

    def search(vector: NDArray[np.complex128], above: float) -> dict[str, Any]:
        nonlocal search_seconds, states_evaluated
        console.searching(len(vectors) + 1, iterations)
        clock = time.monotonic()
        found = price(vector, above)
        search_seconds += time.monotonic() - clock
        console.searched()
        states_evaluated += found["states_evaluated"]
        vectors.append(vector)
        return found

    found = search(psi, 0.0)
    # xi >= 1 / max |<phi|psi>|^2, the first bound the console can show.
    console.bounds(lower=1 / found["states"][0]["fidelity"])
    absorb(found)
    enter(psi, 0.0)
    converged = False
    while True:
        iterations += 1
        stack = np.array(columns)
        clock = time.monotonic()
        c, y, optimum = master(stack)
        master_seconds += time.monotonic() - clock
        # y scaled so that the working set meets the dual's constraints.
        y = y / np.max(np.abs(stack.conj() @ y))
        coefficients, upper = _decomposition(psi, stack, c)
        console.bounds(upper=upper)
        if iterations < max_iterations and (added := enter(y)):
            console.say(
                f"  Pass {iterations}: {len(columns) - added} columns, xi <= {upper:.9f}; {added} from earlier searches"
            )
            continue
        found = search(y, _VIOLATED)
        largest = float(np.sqrt(found["states"][0]["fidelity"]))
        lower = float(abs(np.vdot(y, psi)) ** 2 / largest**2)
        console.bounds(lower=lower)
        console.say(
            f"  Pass {iterations}: {len(columns)} columns, max|<phi|y>|={largest:.9f}, "
            f"{lower:.9f} <= xi <= {upper:.9f}"
        )
        if upper - lower <= tol * upper:
            converged = True
            break
        absorb(found)
        if iterations >= max_iterations or enter(y) == 0:
            break
    used = np.flatnonzero(coefficients)
    basis = stack[used]
    descriptions: list[StabilizerDescription] = [stabilizer_description(state, n, d) for state in basis]
    extent = min(max(optimum**2, lower), upper)
    if finish is not None:
        finish({
            "vectors": [_datafile.encode_complex(vector) for vector in vectors],
            "basis": [origins[j] for j in used],
            "coefficients": _datafile.encode_complex(coefficients[used]),
            "extent": extent,
            "upper_bound": upper,
            "iterations": iterations,
            "columns": len(columns),
        })
    result: ExtentResult = {
        "extent": extent,
        "lower_bound": lower,
        "upper_bound": upper,
        "converged": converged,
        "coefficients": coefficients[used],
        "basis": basis,
        "descriptions": descriptions,
        "dual": y / largest,
        "iterations": iterations,
        "searches": len(vectors),
        "columns": len(columns),
        "states_evaluated": states_evaluated,
        "master_seconds": master_seconds,
        "search_seconds": search_seconds,
        "elapsed_seconds": time.monotonic() - started,
    }
    return _finished(result, console, tol, max_iterations)
