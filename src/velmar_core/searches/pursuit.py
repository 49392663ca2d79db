"""Beam pursuit: a decomposition built one stabilizer state at a time.

Sparse recovery over the dictionary of every stabilizer state. A partial
decomposition of j states leaves r, the target's part outside their span;
adding a state phi lowers the squared residual norm by
|<phi|r>|^2 / ||P phi||^2, P the projection onto the span's complement
(<phi|r> = <P phi|r>, as r lies in that complement). The exact search of
the core finds the states of largest |<phi|r>|^2 among all of them, which
are then scored exactly; a beam keeps the best partial decompositions of
each size, so that a state that looks best alone but blocks the others
does not end the search. Where the annealing chains wander among
decompositions of k states, the pursuit reaches sums of a few generic
stabilizer states at once, and deterministically.
"""

import concurrent.futures
import sys
import threading
import time
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core._types import StateArray
from velmar_core.running import dask_types, driver
from velmar_core.searches.top_states import top_states_range
from velmar_core.stabilizers.descriptions import StabilizerDescription
from velmar_core.algebra.fitting import least_squares_solve

# The extension's top-states entries: private, so its stubs leave them out.
_entries: Any = _core

# A unit state whose part outside the span is this short adds nothing the
# rounding does not swamp.
_IN_SPAN = 1e-12

# Sets alike to this many digits (their residuals relative to the target's
# norm, their Gram spectra) are taken for images of one another.
_LIKENESS_DIGITS = 9

# The top-states partial results of a list of vectors, in their order.
_Searches = Callable[[list[NDArray[np.complex128]]], list[dict[str, Any]]]


class PursuitResult(NamedTuple):
    """The result of :func:`pursue_decomposition`."""

    basis: list[NDArray[np.complex128]]
    """The states, in the order the pursuit added them (at most k; fewer
    when fewer already fit the target to ``tolerance``)."""
    coefficients: NDArray[np.complex128]
    """The least-squares coefficients of the basis, as
    :func:`velmar_core.least_squares_solve` gives them."""
    cost: float
    """The residual norm of that fit, as ``least_squares_solve`` gives it."""
    descriptions: list[StabilizerDescription]
    """The basis states' exact descriptions (each state is this description
    times a global phase)."""
    searches: int
    """Exhaustive searches run, one per partial decomposition extended."""
    states_evaluated: int
    """Stabilizer states the searches evaluated, all of them together."""
    elapsed_seconds: float


class _Settings(NamedTuple):
    """A pursuit's settings, checked."""

    k: int
    beam_width: int
    candidates: int
    tolerance: float


class _Partial(NamedTuple):
    keys: tuple[tuple[int, int], ...]  # (job, phase) of each state, sorted: the set's identity
    states: tuple[NDArray[np.complex128], ...]
    descriptions: tuple[StabilizerDescription, ...]
    residual: float  # the norm of the target's part outside the states' span


def _outside(target: NDArray[np.complex128], states: Sequence[NDArray[np.complex128]]) -> tuple[
    NDArray[np.complex128], NDArray[np.complex128]
]:
    """(Q, r): an orthonormal basis of the states' span, as columns, and the
    target's part outside it."""
    if not states:
        return np.zeros((target.size, 0), dtype=np.complex128), target
    q, _ = np.linalg.qr(np.array(states).T)
    return q, target - q @ (q.conj().T @ target)


def _children(
    partial: _Partial, q: NDArray[np.complex128], r: NDArray[np.complex128], found: dict[str, Any]
) -> list[_Partial]:
    """The partial decompositions one state larger, from a search on r."""
    if not found["states"]:
        return []
    candidates = np.array([state["state"] for state in found["states"]])
    outside = candidates - (candidates @ q.conj()) @ q.T
    norms = np.linalg.norm(outside, axis=1)
    # The new residuals as vectors, not as |r|^2 - gain: a difference of
    # squares would lose the small residuals that tell exact fits apart.
    units = outside / np.where(norms > _IN_SPAN, norms, 1.0)[:, None]
    residuals = np.linalg.norm(r[None, :] - (units.conj() @ r)[:, None] * units, axis=1)
    children = []
    for state, norm, residual in zip(found["states"], norms, residuals):
        key = (int(state["job"]), int(state["phase"]))
        if norm <= _IN_SPAN:  # the partial decomposition's own states among them
            continue
        children.append(_Partial(
            tuple(sorted(partial.keys + (key,))), partial.states + (np.asarray(state["state"]),),
            partial.descriptions + (state["description"],), float(residual),
        ))
    return children


def _likeness(partial: _Partial, scale: float) -> tuple[float, ...]:
    """What a set of states shares with its images under the target's
    symmetries: the residual it leaves and the spectrum of its Gram matrix,
    rounded so that rounding errors do not tell images apart."""
    states = np.array(partial.states)
    spectrum = np.linalg.eigvalsh(states.conj() @ states.T)
    return (round(partial.residual / scale, _LIKENESS_DIGITS), *np.round(spectrum, _LIKENESS_DIGITS).tolist())


def _unlike(ranked: list[_Partial], count: int, scale: float) -> list[_Partial]:
    """The first ``count`` sets of ``ranked`` of which no earlier one is alike."""
    kept: list[_Partial] = []
    seen: set[tuple[float, ...]] = set()
    for partial in ranked:
        likeness = _likeness(partial, scale)
        if likeness not in seen:
            seen.add(likeness)
            kept.append(partial)
            if len(kept) == count:
                break
    return kept


def _pursue(
    target: NDArray[np.complex128], n: int, p: int, layout: dict[str, Any], settings: _Settings,
    search: _Searches, verbose: bool,
) -> PursuitResult:
    """The pursuit, with ``search`` running each level's searches over the
    jobs of ``layout`` (here or on a cluster): one piece of code for both, so
    that they agree bit for bit."""
    k, beam_width, candidates, tolerance = settings
    started = time.monotonic()
    say: Callable[[str], None] = (
        (lambda line: print(line, file=sys.stderr, flush=True)) if verbose else (lambda line: None)
    )
    say(f"Beam pursuit (n={n}, p={p}, k={k}, beam {beam_width}, {candidates} candidates, "
        f"{layout['states']} stabilizer states a search)")
    scale = float(np.linalg.norm(target)) or 1.0
    beam = [_Partial((), (), (), scale)]
    searches = states_evaluated = 0
    for level in range(1, k + 1):
        projections = [_outside(target, partial.states) for partial in beam]
        found = search([r for _, r in projections])
        searches += len(found)
        states_evaluated += sum(int(f["states_evaluated"]) for f in found)
        # A set reached in several orders is kept once, at its best residual.
        best: dict[tuple[tuple[int, int], ...], _Partial] = {}
        for partial, (q, r), f in zip(beam, projections, found):
            for child in _children(partial, q, r, f):
                if child.keys not in best or child.residual < best[child.keys].residual:
                    best[child.keys] = child
        if not best:
            break  # every candidate lies in its partial decomposition's span
        # The last level's beam goes no further than its first set.
        kept = beam_width if level < k else 1
        beam = _unlike(sorted(best.values(), key=lambda c: (c.residual, c.keys)), kept, scale)
        say(f"  Level {level}: {len(beam)} of {len(best)} decompositions kept, best residual {beam[0].residual:.3e}")
        if beam[0].residual <= tolerance:
            break
    chosen = beam[0]
    fit = least_squares_solve(target, list(chosen.states))
    elapsed = time.monotonic() - started
    say(f"Done. {len(chosen.states)} states, residual {fit.residual_norm:.3e}, {searches} searches, "
        f"in {elapsed:.1f}s.")
    return PursuitResult(
        list(chosen.states), fit.coefficients, fit.residual_norm, list(chosen.descriptions), searches,
        states_evaluated, elapsed,
    )


def _checked(
    target: StateArray, n: int, p: int, k: int, beam_width: int, candidates: int, tolerance: float, threads: int,
    verbose: bool,
) -> tuple[NDArray[np.complex128], int, int, dict[str, Any], _Settings, int, bool]:
    """(target, n, p, the job layout, settings, threads, verbose), once the
    searches accept the target, n, p and threads and the others are in
    range, with the tolerance relative to the target's norm as well as
    absolute, so that a target of tiny norm is not fitted by one state of
    about its size, and no more candidates than there are stabilizer states
    (a search returns no more: the default 64 exceeds the 60 of 2 qubits)."""
    psi, n, p = _checks.search_arguments(target, n, p)
    threads = _checks.threads(threads)
    # An empty range checks n, p, the target and the threads with the searches' sentences.
    _entries._top_stabilizer_states_range(psi, n, p, 0, 0, count=1, threads=threads)
    layout: dict[str, Any] = _entries._closest_stabilizer_state_jobs(n, p)
    k, beam_width = _checks.at_least_one(k, "k"), _checks.at_least_one(beam_width, "beam_width")
    candidates = min(_checks.at_least_one(candidates, "candidates"), int(layout["states"]))
    tolerance = _checks.finite_non_negative(tolerance, "tolerance")
    settings = _Settings(k, beam_width, candidates, min(tolerance, tolerance * float(np.linalg.norm(psi))))
    return psi, n, p, layout, settings, threads, _checks.flag(verbose, "verbose")


def _local_searches(n: int, p: int, jobs: int, candidates: int, threads: int) -> _Searches:
    """Each level's searches on this machine: one per thread side by side,
    or, with fewer vectors than threads, each on several."""
    workers = threads or _checks.usable_cpus()

    def search(vectors: list[NDArray[np.complex128]]) -> list[dict[str, Any]]:
        each = max(1, workers // len(vectors))
        stop = threading.Event()

        def one(vector: NDArray[np.complex128]) -> dict[str, Any]:
            found: dict[str, Any] = _entries._top_stabilizer_states_range(
                vector, n, p, 0, jobs, count=candidates, threads=each, _should_stop=stop.is_set
            )
            return found

        pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(workers, len(vectors)))
        try:
            return list(pool.map(one, vectors))
        except BaseException:
            # Ctrl-C reaches this thread only: the searches running elsewhere
            # are asked to stop (they ask about once a second), the others dropped.
            stop.set()
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)

    return search


def pursue_decomposition(
    target: StateArray, n: int, p: int, k: int, *, beam_width: int = 200, candidates: int = 64,
    tolerance: float = 1e-9, threads: int = 0, verbose: bool = True, client: dask_types.Client | None = None,
) -> PursuitResult:
    """A decomposition of the target into at most k stabilizer states, by beam pursuit.

    Builds decompositions one state at a time. For each of the (at most
    ``beam_width``) best partial decompositions of j states, the exact
    search of :func:`closest_stabilizer_state` finds the ``candidates``
    stabilizer states of largest |<phi|r>|^2, r being the target's part
    outside the partial decomposition's span; each is scored by the
    residual norm of the j + 1 states, and the ``beam_width`` best sets of
    j + 1 states go on: each set once, whatever the order it was reached in,
    and of sets alike (the same residual and the same spectrum of their Gram
    matrix, to 9 digits) only the first, so that the images of one set under
    the target's symmetries (the permutations of the qudits of a tensor
    power, say) do not fill the beam. The pursuit ends after k levels, or at
    the first level whose best residual norm is at most ``tolerance``, and at
    most ``tolerance`` times the target's norm.

    A level scores up to ``beam_width`` times ``candidates`` sets and holds
    their states' descriptions meanwhile, so its time and memory grow with
    that product: the default 200 times 64 takes a fraction of a second at
    3 qubits, 200 times every one of the 1080 stabilizer states of 3 qubits
    about 10 s and 0.6 GB, and a beam that keeps every set (``beam_width``
    past the sets there are) is a search of all of them.

    Sums of a few generic stabilizer states of up to four qudits, which the
    annealing chains of :func:`run_sa_pauli_expansion` rarely reach, are
    mostly found within seconds (sums of 4 states of 4 qubits or 4 qutrits,
    say; ``docs/guide/hunting.md`` has the figures), as are the ranks of
    small magic-state powers (chi(|T>^6) <= 7 in about a minute). Each level
    runs about ``beam_width`` searches over every stabilizer state of n
    qudits, which limits the pursuit to small n: a search takes milliseconds
    for 4 qubits or 3 qutrits, about 0.02 s for 4 qutrits and 0.1 to 0.2 s
    for 6 qubits; at 7 qubits it would take about 40 s.

    The result depends on the arguments alone, not on ``threads`` (but for
    ``states_evaluated``: the searches prune by what each thread has found):
    the searches keep ties in the order of their enumeration, and sets of
    equal residuals are ordered by their states' indices in it.

    Parameters:
        target: p**n amplitudes (complex128; other numeric dtypes are
            converted), all finite; not normalised.
        n: the number of qudits.
        p: the qudit dimension, a prime.
        k: the most states, at least 1.
        beam_width: the partial decompositions kept at each level (default 200).
        candidates: the states each search returns (default 64); more
            than the stabilizer states of n qudits (60 for 2 qubits, 1080
            for 3, 360 for 2 qutrits) are as many as there are, and the
            console line says so.
        tolerance: the residual norm at which to stop early (default
            1e-9), absolute and relative to the target's norm, as
            ``find_decomposition``'s threshold: a target of norm 1e-12 is
            not fitted by a single state of residual 6e-13.
        threads: the searches' threads, 0 for one per CPU the process may run on
            (default): a level's searches run side by side.
        verbose: a line per level on standard error (default True).
        client: None (default) to search on this machine, or a
            ``distributed.Client`` whose workers run a level's searches as
            tasks, one per partial decomposition kept, on one thread each
            (the levels are scored here): the result is the same, bit for
            bit, but for ``states_evaluated`` and ``elapsed_seconds``.

    Returns:
        A :class:`PursuitResult` ``(basis, coefficients, cost, descriptions,
        searches, states_evaluated, elapsed_seconds)``.

    Raises ``ValueError`` with the searches' sentences for a target, n or p
    they refuse, and for k, beam_width or candidates below 1 or a negative
    tolerance. Ctrl-C raises KeyboardInterrupt within about a second.

    Example:
        >>> import numpy as np, velmar_core
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> r = velmar_core.pursue_decomposition(np.kron(np.kron(t, t), t), 3, 2, 3, verbose=False)
        >>> len(r.basis), r.cost < 1e-9
        (3, True)
        >>> velmar_core.certify_decomposition(velmar_core.states.tensor_power(velmar_core.states.T, 3),
        ...                                   r.descriptions, 3, 2).certified
        True
    """
    psi, n, p, layout, settings, threads, verbose = _checked(
        target, n, p, k, beam_width, candidates, tolerance, threads, verbose
    )
    if client is None:
        search = _local_searches(n, p, layout["jobs"], settings.candidates, threads)
    else:
        search = _searches_on(driver.Runner(client), n, p, layout["jobs"], settings.candidates)
    return _pursue(psi, n, p, layout, settings, search, verbose)


def _searches_on(runner: driver.Runner, n: int, p: int, jobs: int, candidates: int) -> _Searches:
    """Each level's searches as tasks, one per vector, on one thread each."""

    def search(vectors: list[NDArray[np.complex128]]) -> list[dict[str, Any]]:
        found: list[dict[str, Any]] = [{} for _ in vectors]
        with runner.tasks() as tasks:
            for index, vector in enumerate(vectors):
                tasks.submit((index,), top_states_range, vector, n, p, 0, jobs, candidates, None, priority=-index)
            for (index,), partial in tasks:
                found[index] = partial
        return found

    return search
