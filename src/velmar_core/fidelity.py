"""The stabilizer fidelity of a target: the exhaustive searches."""

import os
import sys
import time
from os import PathLike
from typing import Any, TypedDict, cast

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core, _jobs, checkpoint
from velmar_core._types import StateArray

# The extension's job layouts, range entries and merges: private, so its
# stubs leave them out.
_entries: Any = _core
_PROGRESS_SECONDS = 5.0


class FidelityResult(TypedDict):
    """The result of :func:`max_stabilizer_fidelity`."""

    f_max: float
    extent_lb: int
    total_states: int
    elapsed_seconds: float
    f_max_per_k: list[float]
    states_per_k: list[int]
    extent_lower_bound: float


class StabilizerDescription(TypedDict):
    """A stabilizer state as an affine subspace and a phase polynomial.

    For each t in Z_p^k the point x = offset + sum_r t_r basis[r] (mod p),
    qudit 0 most significant, carries the amplitude e^(2 pi i s(t)/T) / sqrt(p^k),
    with T = 4 and s = 2 sum l_i t_i + 2 sum_{a<b} c_ab t_a t_b + sum w_i t_i
    for p = 2, and T = p and s = sum l_i t_i + sum d_i t_i^2 + sum_{a<b} c_ab t_a t_b
    for p > 2 (l: ``linear``, d: ``diagonal``, all 0 for p = 2, c: ``cross``
    for the pairs (0,1), (0,2), ..., (1,2), ..., w: ``quarter`` in 0..3, all 0
    for p != 2).
    """

    k: int
    offset: list[int]
    basis: list[list[int]]
    linear: list[int]
    diagonal: list[int]
    cross: list[int]
    quarter: list[int]


class PhasedStabilizerDescription(StabilizerDescription):
    """A :class:`StabilizerDescription` with the global phase, in radians,
    that multiplies it: the form :func:`stabilizer_description` returns and
    the witness of :func:`closest_stabilizer_state` comes in."""

    phase: float


class ClosestResult(TypedDict):
    """The result of :func:`closest_stabilizer_state`."""

    f_max: float
    extent_lb: int
    extent_lower_bound: float
    f_max_per_k: list[float]
    states_per_k: list[int]
    state: NDArray[np.complex128]
    description: PhasedStabilizerDescription
    states_evaluated: int
    jobs_pruned: int
    elapsed_seconds: float


def max_stabilizer_fidelity(target: StateArray, n: int, d: int = 3, *, verbose: bool = True) -> FidelityResult:
    """Exhaustive search for max |<phi|psi>|^2 over all stabilizer states.

    Visits a fixed superset of the stabilizer states phi of n qudits of prime
    dimension d and returns the largest fidelity F = max |<phi|target>|^2
    (the target is not normalised for you), overall and per subspace
    dimension k = 0 ... n.

    Parameters:
        target: d**n amplitudes (complex128; other numeric dtypes, strided
            and read-only arrays are converted), all finite.
        n: the number of qudits, at least 0 (no qudits: one amplitude).
        d: the qudit dimension, a prime (default 3).
        verbose: write the console lines below (default True).

    Returns:
        A :class:`FidelityResult` dict: ``f_max``; ``extent_lb`` = ceil(1/F),
        a lower bound on the stabilizer rank, an F within 1e-12 (relative)
        of 1/m counting as 1/m (0 when F is 0); ``total_states``, the states
        evaluated (the enumeration visits some states more than once: 7,560
        for 3 qubits); ``elapsed_seconds``, the search's own time;
        ``f_max_per_k`` and ``states_per_k``, indexed by k; and
        ``extent_lower_bound`` = 1/F, a lower bound on the stabilizer extent
        (0.0 when F is 0).

    Console (standard error, from C++ on file descriptor 2), unless
    ``verbose=False``: a header, the total, a line for each new best, one
    line per dimension, a final line, and a progress line every 5 s when
    more than 1,000,000 states are to be checked.

    Threads: the search runs on every hardware thread with the interpreter
    lock released; Ctrl-C raises KeyboardInterrupt within about a second.

    Example:
        >>> import numpy as np, velmar_core
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> r = velmar_core.max_stabilizer_fidelity(t, 1, d=2, verbose=False)
        >>> round(r["f_max"], 6), r["total_states"], r["extent_lb"]
        (0.853553, 10, 2)
    """
    amplitudes, n, d = _checks.search_arguments(target, n, d)
    # The extension's dict has FidelityResult's keys, of its types.
    return cast(
        FidelityResult, _core.max_stabilizer_fidelity(amplitudes, n, d, verbose=_checks.flag(verbose, "verbose"))
    )


def closest_stabilizer_state(
    target: StateArray, n: int, d: int = 3, *, threads: int = 0, verbose: bool = True, prune: bool = True,
    real_states: bool = False, checkpoint: str | PathLike[str] | None = None, checkpoint_seconds: float = 60.0,
) -> ClosestResult:
    """The stabilizer state closest to the target, by exact exhaustive search.

    Visits every stabilizer state of n qudits of prime dimension d once up to
    global phase, d**n * prod_{k=1..n} (d**k + 1) of them: subspaces by their
    reduced row-echelon bases, offsets zero on the pivot positions, each
    phase polynomial once, by branch and bound within each (subspace,
    offset): fixing the coefficients of one coordinate at a time, a branch
    whose exact bound cannot reach the best fidelity already found for its
    dimension is cut whole (see "The phase tree" in the guide's page on the
    functions). That changes only the counts of work done: ``f_max`` and
    ``f_max_per_k`` equal those of :func:`max_stabilizer_fidelity`, and
    ``state`` is the one that the full enumeration (``prune=False``) returns.

    Parameters:
        target: d**n amplitudes (complex128; other numeric dtypes, strided
            and read-only arrays are converted), all finite.
        n: the number of qudits, at least 0 (no qudits: one amplitude).
        d: the qudit dimension, a prime (default 3).
        threads: worker threads, 0 for every hardware thread (default);
            never more than the search has jobs, nor more than 256.
        verbose: write the console lines below (default True).
        prune: cut what cannot reach the best (default True); False
            evaluates every state.
        real_states: search only the real stabilizer states (default
            False), for d = 2 and a real target (every imaginary part 0),
            with ``prune``: ``f_max`` (so ``extent_lb`` and
            ``extent_lower_bound``) is the same, since a complex
            stabilizer state is (A + iB) / sqrt(2) for two real ones A and B
            and its fidelity with a real target is the mean of theirs; but
            ``f_max_per_k``, ``state``, ``description`` and the counts are
            those of the real states (see "The phase tree" in the guide).
        checkpoint: a file to keep the search's progress in (see
            :mod:`velmar_core.checkpoint`), or None (default). The search
            resumes from it if it holds progress of the same target, n, d and
            ``prune``, and writes it every ``checkpoint_seconds`` and when
            the call ends, however it ends; the file and ``checkpoint +
            ".lock"`` must not be used by another run meanwhile. The search
            then runs as a sequence of job ranges, each sized from the
            throughput of the one before to last about a quarter of
            ``checkpoint_seconds`` (2 s at most), and handed the best
            fidelities per dimension found so far:
            ``f_max``, ``extent_lb``, ``extent_lower_bound``,
            ``f_max_per_k``, ``states_per_k``, ``state`` and ``description``
            equal those of the call without a checkpoint, bit for bit,
            however often the run was stopped and resumed, but
            ``states_evaluated`` and ``jobs_pruned`` depend on how the work
            was cut (and ``elapsed_seconds`` is this call's time). The console
            shows a line on starting or resuming, a progress line every 5 s
            and a final line instead of the usual ones.
        checkpoint_seconds: the longest time between two writes (default
            60), positive.

    Returns:
        A :class:`ClosestResult` dict: ``f_max``, ``extent_lb`` and
        ``extent_lower_bound`` as in :func:`max_stabilizer_fidelity`;
        ``f_max_per_k``; ``states_per_k``, the stabilizer states of each
        dimension k; ``state``, the closest stabilizer state (d**n
        normalised amplitudes, its global phase making <state|target> real
        and positive; among equal fidelities the first in the enumeration);
        ``description``, its :class:`PhasedStabilizerDescription` in the
        canonical form of :func:`stabilizer_description`;
        ``states_evaluated``; ``jobs_pruned``; ``elapsed_seconds``.

    Console (standard error), unless ``verbose=False``: a header, the number
    of states and jobs, a progress line with rate and ETA every 5 s for long
    runs, and a final line.

    Threads: the interpreter lock is released; Ctrl-C raises
    KeyboardInterrupt within about a second. For a cluster, the search is
    cut into jobs by the extension's private functions
    ``_closest_stabilizer_state_jobs``, ``_closest_stabilizer_state_range``
    and ``_merge_closest_results`` (see their docstrings).

    Example:
        >>> import numpy as np, velmar_core
        >>> plus_i = np.array([1, 1j]) / np.sqrt(2)
        >>> r = velmar_core.closest_stabilizer_state(plus_i, 1, d=2, verbose=False)
        >>> round(r["f_max"], 12), r["extent_lb"], r["description"]["quarter"]
        (1.0, 1, [1])
        >>> import os, tempfile
        >>> path = os.path.join(tempfile.mkdtemp(), "search.json")
        >>> kept = velmar_core.closest_stabilizer_state(plus_i, 1, d=2, verbose=False, checkpoint=path)
        >>> again = velmar_core.closest_stabilizer_state(plus_i, 1, d=2, verbose=False, checkpoint=path)
        >>> kept["f_max"] == again["f_max"] == r["f_max"], again["description"] == r["description"]
        (True, True)
    """
    if checkpoint is not None:
        return _closest_with_checkpoint(
            target, n, d, threads, verbose, prune, real_states, checkpoint, checkpoint_seconds
        )
    amplitudes, n, d = _checks.search_arguments(target, n, d)
    # The extension's dict has ClosestResult's keys, of its types but for the
    # description, which has no phase until canonical_witness replaces it.
    result = cast(ClosestResult, _core.closest_stabilizer_state(
        amplitudes, n, d, threads=_checks.threads(threads), verbose=_checks.flag(verbose, "verbose"),
        prune=_checks.flag(prune, "prune"), real_states=_checks.flag(real_states, "real_states"),
    ))
    return canonical_witness(result, n, d)


def closest_result_of(merged: dict[str, Any], n: int, d: int, elapsed_seconds: float) -> ClosestResult:
    """The :class:`ClosestResult` of the extension's merged job ranges,
    ``elapsed_seconds`` taking the caller's time, as the searches cut into
    ranges (checkpointed or on a cluster) report it."""
    result: ClosestResult = {
        "f_max": merged["f_max"],
        "extent_lb": merged["extent_lb"],
        "extent_lower_bound": merged["extent_lower_bound"],
        "f_max_per_k": merged["f_max_per_k"],
        "states_per_k": merged["states_per_k"],
        "state": merged["state"],
        "description": merged["description"],
        "states_evaluated": merged["states_evaluated"],
        "jobs_pruned": merged["jobs_pruned"],
        "elapsed_seconds": elapsed_seconds,
    }
    return canonical_witness(result, n, d)


def canonical_witness(result: ClosestResult, n: int, d: int) -> ClosestResult:
    """The result with its witness described in the canonical form of
    :func:`stabilizer_description`, as every closest-state search reports it."""
    from velmar_core.stabilizers import stabilizer_description  # it imports this module's types

    result["description"] = stabilizer_description(result["state"], n, d)
    return result


def _closest_with_checkpoint(
    target: StateArray, n: int, d: int, threads: int, verbose: bool, prune: bool, real_states: bool,
    path: str | PathLike[str], seconds: float,
) -> ClosestResult:
    """The search as a sequence of job ranges, resumed from and kept in a checkpoint."""
    started = time.monotonic()
    amplitudes, n, d = _checks.search_arguments(target, n, d)
    # A copy of its own: the caller's array, changed meanwhile, would change
    # the ranges still to run but not the fingerprint the file is kept under.
    amplitudes = amplitudes.copy()
    threads = _checks.threads(threads)
    verbose, prune = _checks.flag(verbose, "verbose"), _checks.flag(prune, "prune")
    real_states = _checks.flag(real_states, "real_states")
    # An empty range checks the arguments as the ranges would, before the file is touched.
    _entries._closest_stabilizer_state_range(amplitudes, n, d, 0, 0, threads=1, prune=prune, real_states=real_states)
    layout: dict[str, Any] = _entries._closest_stabilizer_state_jobs(n, d)
    workers = threads or len(os.sched_getaffinity(0))
    # A search of every state keeps the problem of the files written before
    # real_states existed.
    problem: dict[str, Any] = {"n": n, "p": d, "prune": prune, **({"real_states": True} if real_states else {})}
    with checkpoint.opened(path, seconds, "closest_stabilizer_state", problem, amplitudes) as kept:
        progress = kept.decoded(
            checkpoint.search_progress(layout, closest=True), lambda: checkpoint.SearchProgress(layout["jobs"])
        )
        states = layout["states"]
        left = states - sum(_jobs.states_in(layout, a, b) for a, b in progress.done)
        if verbose:
            print(
                f"Closest stabilizer state, n={n}, d={d}: {states:,} states; checkpoint {path}, "
                f"{states - left:,} states done before.", file=sys.stderr, flush=True,
            )
        shown = time.monotonic()

        def run(first: int, last: int) -> dict[str, Any]:
            best = None if progress.partial is None else progress.partial["f_max_per_k"]
            partial: dict[str, Any] = _entries._closest_stabilizer_state_range(
                amplitudes, n, d, first, last, best_per_k=best, threads=threads, prune=prune,
                real_states=real_states,
            )
            return partial

        def covered(done: int) -> None:
            nonlocal left, shown
            left -= done
            if verbose and time.monotonic() - shown >= _PROGRESS_SECONDS:
                shown = time.monotonic()
                print(f"  {100 * (1 - left / states):.1f}% of the states, {shown - started:.0f} s", file=sys.stderr,
                      flush=True)

        checkpoint.run_ranges(
            layout, progress, run, _entries._merge_closest_results, lambda: kept.update(progress.encode), seconds,
            workers, covered,
        )
    assert progress.partial is not None
    merged = _entries._merge_closest_results([progress.partial])
    result = closest_result_of(merged, n, d, time.monotonic() - started)
    if verbose:
        print(f"F_max = {result['f_max']:.12g} in {result['elapsed_seconds']:.1f} s.", file=sys.stderr, flush=True)
    return result
