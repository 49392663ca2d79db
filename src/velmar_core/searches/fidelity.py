"""The stabilizer fidelity of a target: the exhaustive searches."""

import contextlib
import math
import sys
import time
import warnings
from collections.abc import Callable, Iterator
from os import PathLike
from typing import Any, TypedDict, TypeVar, cast

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core.running import checkpoint, dask_types, driver, jobs, progress, ranges
from velmar_core.searches import fidelity_progress
from velmar_core._types import StateArray
from velmar_core.stabilizers.descriptions import PhasedStabilizerDescription
from velmar_core.stabilizers.tools import stabilizer_description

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


def max_stabilizer_fidelity(
    target: StateArray, n: int, d: int = 3, *, verbose: bool = True, client: dask_types.Client | None = None,
    states_per_task: int | None = None, checkpoint: str | PathLike[str] | None = None,
    checkpoint_seconds: float = 60.0, threads: int = 0,
) -> FidelityResult:
    """Exhaustive search for max |<phi|psi>|^2 over all stabilizer states.

    Visits a fixed superset of the stabilizer states phi of n qudits of prime
    dimension d and returns the largest fidelity F = max |<phi|target>|^2
    (the target is not normalised for you: a target whose squared norm is
    not 1 within a relative 1e-12 gives its own F, and a ``UserWarning``
    that ``extent_lower_bound`` then bounds nothing), overall and per
    subspace dimension k = 0 ... n.

    Parameters:
        target: d**n amplitudes (complex128; other numeric dtypes, strided
            and read-only arrays are converted), all finite.
        n: the number of qudits, at least 0 (no qudits: one amplitude).
        d: the qudit dimension, a prime (default 3).
        verbose: write the console lines below (default True).
        client: None (default) to search on this machine, or a
            ``distributed.Client`` whose workers evaluate the enumeration's
            job ranges as tasks, one thread each (see "Clusters" in the
            guide); the result is the same.
        states_per_task: with a client or a checkpoint, about how many
            states a task covers; None (default) cuts tasks of a minute at
            most that shrink towards the end, so that the threads end
            together.
        checkpoint: a file to keep the search's progress in (see
            :mod:`velmar_core.running.checkpoint`), or None (default): the
            search resumes from it if it holds progress of the same target,
            n and d, evaluates only the job ranges not done, and writes it
            every ``checkpoint_seconds`` and when the call ends, however it
            ends.
        checkpoint_seconds: the longest time between two writes (default
            60), at least 1.
        threads: worker threads, 0 for one per CPU this process may run on
            (its affinity; the default); never more than the enumeration has
            states, nor more than 256. The result does not depend on it.

    Cut into job ranges (with a client or a checkpoint), the search returns
    the same ``f_max``, ``f_max_per_k``, ``states_per_k``, ``total_states``,
    ``extent_lb`` and ``extent_lower_bound``, bit for bit;
    ``elapsed_seconds`` is then the call's wall time, and the console shows
    a line on starting or resuming, a progress line every 5 s and a final
    line (with a client: a progress bar of the states instead).

    Returns:
        A :class:`FidelityResult` dict: ``f_max``; ``extent_lb`` = ceil(1/F),
        ``extent_lower_bound`` rounded up to a whole number, an F within
        1e-12 (relative) of 1/m counting as 1/m (0 when F is 0): no bound on
        the stabilizer rank, which can be smaller (the strange state's
        square has ``extent_lb`` 3 and rank 2); ``total_states``, the states
        evaluated (the enumeration visits some states more than once: 7,560
        for 3 qubits); ``elapsed_seconds``, the search's own time;
        ``f_max_per_k`` and ``states_per_k``, indexed by k; and
        ``extent_lower_bound`` = 1/F, a lower bound on the stabilizer extent
        (0.0 when F is 0).

    Console (standard error, from C++ on file descriptor 2), unless
    ``verbose=False``: a header, the total, a line for each new best, one
    line per dimension, a final line, and a progress line every 5 s when
    more than 1,000,000 states are to be checked.

    Threads: the search runs with the interpreter lock released; Ctrl-C
    raises KeyboardInterrupt within about a second.

    Example:
        >>> import numpy as np, velmar_core
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> r = velmar_core.max_stabilizer_fidelity(t, 1, d=2, verbose=False)
        >>> round(r["f_max"], 6), r["total_states"], r["extent_lb"]
        (0.853553, 10, 2)
    """
    states_per_task = _checks.per_task(states_per_task, "states_per_task", _checks.COUNT_LIMIT - 1)
    threads = _checks.threads(threads)
    if client is not None or checkpoint is not None:
        superset = _superset_by_ranges(
            target, n, d, threads, verbose, client, states_per_task, checkpoint, checkpoint_seconds
        )
        return _warned_if_unnormalised(superset, target)
    amplitudes, n, d = _checks.search_arguments(target, n, d)
    # The extension's dict has FidelityResult's keys, of its types.
    result = cast(FidelityResult, _core.max_stabilizer_fidelity(
        amplitudes, n, d, verbose=_checks.flag(verbose, "verbose"), threads=threads
    ))
    return _warned_if_unnormalised(result, amplitudes)


def closest_stabilizer_state(
    target: StateArray, n: int, d: int = 3, *, threads: int = 0, verbose: bool = True, prune: bool = True,
    real_states: bool = False, per_k: bool = True, checkpoint: str | PathLike[str] | None = None,
    checkpoint_seconds: float = 60.0, client: dask_types.Client | None = None, states_per_task: int | None = None,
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
    A real qubit target (every imaginary part 0) is searched through its real
    stabilizer states first, with the same results and far fewer nodes (see
    the guide's page on real targets).

    Parameters:
        target: d**n amplitudes (complex128; other numeric dtypes, strided
            and read-only arrays are converted), all finite.
        n: the number of qudits, at least 0 (no qudits: one amplitude).
        d: the qudit dimension, a prime (default 3).
        threads: worker threads, 0 for one per CPU this process may run on
            (its affinity; the default); never more than the search has
            jobs, nor more than 256.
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
        per_k: find the largest fidelity of every dimension k (default
            True). False, with ``prune``, finds only the overall largest:
            the tree cuts what cannot reach the best of any dimension, and
            goes from the largest k down, which reaches a high bar soonest.
            ``f_max``, ``extent_lb``, ``extent_lower_bound``, ``state`` and
            ``description`` are the same, but ``f_max_per_k`` holds the
            best found in each dimension, at most its maximum, and the
            counts change. Far faster where the small dimensions' best
            states lie far below the overall best, as for a sum of a few
            stabilizer states.
        checkpoint: a file to keep the search's progress in (see
            :mod:`velmar_core.running.checkpoint`), or None (default). The search
            resumes from it if it holds progress of the same target, n, d,
            ``prune``, ``real_states`` and ``per_k``, and writes it every ``checkpoint_seconds`` and when
            the call ends, however it ends; the file and ``checkpoint +
            ".lock"`` must not be used by another run meanwhile.
        checkpoint_seconds: the longest time between two writes (default
            60), at least 1.
        client: None (default) to search on this machine, or a
            ``distributed.Client`` whose workers evaluate the enumeration's
            job ranges as tasks, one thread each (see "Clusters" in the
            guide).
        states_per_task: with a client or a checkpoint, about how many
            states a task covers; None (default) cuts tasks of a minute at
            most (a quarter of ``checkpoint_seconds`` with a checkpoint)
            that shrink towards the end, so that the threads end together.

    With a client or a checkpoint the search runs as tasks over job ranges
    (on ``threads`` threads here, or on the client's workers), each handed
    the best fidelities per dimension merged when it starts: ``f_max``,
    ``extent_lb``, ``extent_lower_bound``, ``f_max_per_k``,
    ``states_per_k``, ``state`` and ``description`` equal those of the
    plain call, bit for bit, however often the run was stopped and resumed
    and wherever it ran, but ``states_evaluated`` and ``jobs_pruned`` (and
    with ``per_k=False`` ``f_max_per_k``) depend on how the work was cut
    (and ``elapsed_seconds`` is the call's wall time). The console then shows a line on starting or resuming, a
    progress line every 5 s and a final line instead of the usual ones (with
    a client: a progress bar of the states).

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
    states_per_task = _checks.per_task(states_per_task, "states_per_task", _checks.COUNT_LIMIT - 1)
    if client is not None or checkpoint is not None:
        closest = _closest_by_ranges(
            target, n, d, threads, verbose, prune, real_states, per_k, client, states_per_task, checkpoint,
            checkpoint_seconds,
        )
        return _warned_if_unnormalised(closest, target)
    amplitudes, n, d = _checks.search_arguments(target, n, d)
    # The extension's dict has ClosestResult's keys, of its types but for the
    # description, which has no phase until canonical_witness replaces it.
    result = cast(ClosestResult, _core.closest_stabilizer_state(
        amplitudes, n, d, threads=_checks.threads(threads), verbose=_checks.flag(verbose, "verbose"),
        prune=_checks.flag(prune, "prune"), real_states=_checks.flag(real_states, "real_states"),
        per_k=_checks.flag(per_k, "per_k"),
    ))
    return _warned_if_unnormalised(canonical_witness(result, n, d), amplitudes)


_Found = TypeVar("_Found", FidelityResult, ClosestResult)


def _warned_if_unnormalised(result: _Found, target: StateArray) -> _Found:
    """The result, once a ``UserWarning`` has said that its bounds hold for
    normalised targets only if the target's squared norm is not 1 (within
    the relative 1e-12 by which the core caps a normalised target's F at 1):
    the F of 3|T> is 9 times that of |T>, its 1/F no bound on any extent."""
    amplitudes = np.asarray(target, dtype=np.complex128)
    squared = float(np.vdot(amplitudes, amplitudes).real)
    if not abs(squared - 1.0) <= 1e-12:
        warnings.warn(
            f"target is not normalised (|target|^2 = {squared:.6g}): f_max is its own fidelity, and "
            "extent_lower_bound = 1/f_max bounds the stabilizer extent of a normalised target only; "
            "divide the target by its norm.",
            stacklevel=3,
        )
    return result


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
    result["description"] = stabilizer_description(result["state"], n, d)
    return result


def _superset_range(
    should_stop: Callable[[], bool], target: StateArray, n: int, d: int, first: int, last: int, _: Any
) -> dict[str, Any]:
    partial: dict[str, Any] = _entries._max_stabilizer_fidelity_range(
        target, n, d, first, last, threads=1, _should_stop=should_stop
    )
    return partial


def _closest_range(
    should_stop: Callable[[], bool], target: StateArray, n: int, d: int, first: int, last: int,
    best_per_k: list[float] | None, prune: bool, real_states: bool, per_k: bool,
) -> dict[str, Any]:
    partial: dict[str, Any] = _entries._closest_stabilizer_state_range(
        target, n, d, first, last, best_per_k=best_per_k, threads=1, prune=prune, real_states=real_states,
        per_k=per_k, _should_stop=should_stop,
    )
    return partial


def _superset_by_ranges(
    target: StateArray, n: int, d: int, threads: int, verbose: bool, client: dask_types.Client | None,
    states_per_task: int | None, path: str | PathLike[str] | None, seconds: float,
) -> FidelityResult:
    started = time.monotonic()
    amplitudes, n, d = _checks.search_arguments(target, n, d)
    # A copy of its own: the caller's array, changed meanwhile, would change
    # the ranges still to run but not the fingerprint a checkpoint is kept under.
    amplitudes = amplitudes.copy()
    # An empty range checks the arguments as the tasks would, before any start.
    _entries._max_stabilizer_fidelity_range(amplitudes, n, d, 0, 0, threads=1)
    layout: dict[str, Any] = _entries._max_stabilizer_fidelity_jobs(n, d)
    merged = _by_ranges(
        "max_stabilizer_fidelity", {"n": n, "p": d}, amplitudes, layout, False, _superset_range,
        lambda first, last, best: (amplitudes, n, d, first, last, None),
        _entries._merge_max_stabilizer_fidelity_results, driver.Runner(client, threads), states_per_task, path,
        seconds, verbose, f"Stabilizer fidelity, n={n}, d={d}",
    )
    result: FidelityResult = {
        "f_max": merged["f_max"],
        "extent_lb": merged["extent_lb"],
        "total_states": merged["total_states"],
        "elapsed_seconds": time.monotonic() - started,
        "f_max_per_k": merged["f_max_per_k"],
        "states_per_k": merged["states_per_k"],
        "extent_lower_bound": merged["extent_lower_bound"],
    }
    _final_line(result["f_max"], result["elapsed_seconds"], verbose and client is None)
    return result


def _closest_by_ranges(
    target: StateArray, n: int, d: int, threads: int, verbose: bool, prune: bool, real_states: bool, per_k: bool,
    client: dask_types.Client | None, states_per_task: int | None, path: str | PathLike[str] | None, seconds: float,
) -> ClosestResult:
    started = time.monotonic()
    amplitudes, n, d = _checks.search_arguments(target, n, d)
    amplitudes = amplitudes.copy()  # as the superset search's, for the same reason
    threads = _checks.threads(threads)
    prune, real_states = _checks.flag(prune, "prune"), _checks.flag(real_states, "real_states")
    per_k = _checks.flag(per_k, "per_k")
    # An empty range checks the arguments as the tasks would, before any start.
    _entries._closest_stabilizer_state_range(amplitudes, n, d, 0, 0, threads=1, prune=prune, real_states=real_states)
    layout: dict[str, Any] = _entries._closest_stabilizer_state_jobs(n, d)
    # A search of every state keeps the problem of the files written before
    # real_states and per_k existed.
    problem: dict[str, Any] = {
        "n": n, "p": d, "prune": prune, **({"real_states": True} if real_states else {}),
        **({} if per_k else {"per_k": False}),
    }
    merged = _by_ranges(
        "closest_stabilizer_state", problem, amplitudes, layout, True, _closest_range,
        lambda first, last, best: (amplitudes, n, d, first, last, best, prune, real_states, per_k),
        _entries._merge_closest_results, driver.Runner(client, threads), states_per_task, path, seconds, verbose,
        f"Closest stabilizer state, n={n}, d={d}", downwards=prune and not per_k,
        job_cost=jobs.tree_job_seconds if prune else jobs.job_seconds,
    )
    result = closest_result_of(merged, n, d, time.monotonic() - started)
    _final_line(result["f_max"], result["elapsed_seconds"], verbose and client is None)
    return result


def _by_ranges(
    kind: str, problem: dict[str, Any], target: NDArray[np.complex128], layout: dict[str, Any], closest: bool,
    task: Callable[..., dict[str, Any]], arguments: Callable[[int, int, Any], tuple[Any, ...]],
    merge: Callable[[list[dict[str, Any]]], dict[str, Any]], runner: driver.Runner, states_per_task: int | None,
    path: str | PathLike[str] | None, seconds: float, verbose: bool, title: str, downwards: bool = False,
    job_cost: Callable[[int], float] = jobs.job_seconds,
) -> dict[str, Any]:
    """A fidelity search as tasks over job ranges, resumed from and kept in
    the checkpoint at ``path`` if there is one; ``downwards`` and
    ``job_cost`` as in :func:`driver.run_search`."""
    verbose = _checks.flag(verbose, "verbose")
    with checkpoint.kept(path, seconds, kind, problem, target) as kept:
        done = ranges.SearchProgress(layout["jobs"])
        if kept is not None:
            done = kept.decoded(fidelity_progress.search_progress(layout, closest), lambda: done)

        def record() -> None:
            if kept is not None:
                kept.update(lambda: fidelity_progress.encoded(done))

        with _shown(layout, done, runner, verbose, title, path) as covered:
            return driver.run_search(
                runner, layout, states_per_task, task, arguments, merge, done, record, covered=covered,
                longest=math.inf if kept is None else seconds / 4, downwards=downwards, job_cost=job_cost,
            )


@contextlib.contextmanager
def _shown(
    layout: dict[str, Any], done: ranges.SearchProgress, runner: driver.Runner, verbose: bool, title: str,
    path: str | PathLike[str] | None,
) -> Iterator[Callable[[int], object]]:
    """What a search by ranges shows as its ranges end: a progress bar of
    the states on a cluster, or else console lines."""
    states, before = layout["states"], driver.states_done(layout, done)
    if runner.client is not None:
        with progress.bar(states, "state", verbose) as bar:
            bar.update(before)
            yield bar.update
        return
    if verbose:
        kept = "" if path is None else f"; checkpoint {path}, {before:,} states done before"
        print(f"{title}: {states:,} states{kept}.", file=sys.stderr, flush=True)
    started = shown = time.monotonic()
    left = states - before

    def covered(count: int) -> None:
        nonlocal left, shown
        left -= count
        if verbose and time.monotonic() - shown >= _PROGRESS_SECONDS:
            shown = time.monotonic()
            print(f"  {100 * (1 - left / states):.1f}% of the states, {shown - started:.0f} s", file=sys.stderr,
                  flush=True)

    yield covered


def _final_line(f_max: float, seconds: float, verbose: bool) -> None:
    if verbose:
        print(f"F_max = {f_max:.12g} in {seconds:.1f} s.", file=sys.stderr, flush=True)
