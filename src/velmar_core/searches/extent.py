"""The stabilizer extent of a target, with a decomposition and a dual witness.

The extent xi(psi) = min (sum_j |c_j|)^2 over the decompositions
psi = sum_j c_j phi_j into stabilizer states phi_j is a convex problem, and
column generation solves it: a restricted master problem over a working set
of stabilizer states (a second-order cone program, solved by Clarabel, an
interior-point solver with native second-order cones whose duals are
accurate enough to price with) and a pricing step, the exact exhaustive
search for the stabilizer states of largest |<phi|y>| on the master's dual
vector y. Every pass gives two bounds that hold whatever the solver's
accuracy: (sum_j |c_j| + ||r||_1)^2 above, r being the master's residual
(the computational basis is stabilizer, so the residual is a decomposition of
its own), and |<y|psi>|^2 / max_phi |<phi|y>|^2 below, the maximum taken by
the exact search.
"""

import math
from collections.abc import Callable
from os import PathLike
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core.running import jobs as _jobs
from velmar_core.running import checkpoint as _checkpoint
from velmar_core.running import dask_types, driver, ranges
from velmar_core.searches.extent_checkpointed import _checkpointed
from velmar_core.searches.extent_columns import _POOL_FACTOR, ExtentResult as ExtentResult, _column_generation
from velmar_core.searches.extent_master import _real_states_only
from velmar_core.searches.extent_console import _Console
from velmar_core.searches.top_states import top_states_range
from velmar_core._types import StateArray

# The extension's top-states entries: private, so its stubs leave them out.
_entries: Any = _core


def _checked_target(target: StateArray, n: int, d: int, tol: float, threads: int) -> NDArray[np.complex128]:
    """The normalised target, once the searches accept it and the settings."""
    psi, n, d = _checks.search_arguments(target, n, d)
    # The extent is that of the normalised target, normalised at an exact
    # power-of-two scale, so that a tiny or huge target has its unit
    # vector's extent; the searches refuse the tiny one itself.
    normalised = _checks.unit(psi, "target") if np.all(np.isfinite(psi)) and np.any(psi) else psi
    # An empty range checks n, d, the target and the threads with the searches' sentences.
    _entries._top_stabilizer_states_range(normalised, n, d, 0, 0, count=1, threads=_checks.threads(threads))
    tol = _checks.real(tol, "tol")
    if not (np.isfinite(tol) and tol > 0):
        raise ValueError("tol must be a positive finite number.")
    if normalised is psi:
        raise ValueError("target must be nonzero.")
    return normalised


def _checked_passes(columns_per_pass: int | None, max_iterations: int, n: int, d: int) -> tuple[int, int]:
    """The columns per pass (by default ``_default_count``) and the passes
    at most, once they are counts."""
    passes = _checks.at_least_one(max_iterations, "max_iterations")
    if columns_per_pass is None:
        return _default_count(n, d), passes
    return _checks.at_least_one(columns_per_pass, "columns_per_pass"), passes


def _default_count(n: int, d: int) -> int:
    return max(64, 2 * d**n)


def _known_floor(count: int) -> Callable[[dict[str, Any] | None], float]:
    """The fidelity that the states merged so far show the pass's
    ``_POOL_FACTOR * count`` best to attain, for pruning (0 until as many
    are merged)."""

    def floor(merged: dict[str, Any] | None) -> float:
        states = [] if merged is None else merged["states"]
        return float(states[-1]["fidelity"]) if len(states) == _POOL_FACTOR * count else 0.0

    return floor


def stabilizer_extent(
    target: StateArray, n: int, d: int, *, tol: float = 1e-6, threads: int = 0, verbose: bool = True,
    columns_per_pass: int | None = None, max_iterations: int = 200, checkpoint: str | PathLike[str] | None = None,
    checkpoint_seconds: float = 60.0, client: dask_types.Client | None = None, states_per_task: int | None = None,
) -> ExtentResult:
    """The stabilizer extent of the target, certified by both bounds.

    xi(psi) = min (sum_j |c_j|)^2 over the decompositions psi = sum_j c_j phi_j
    into stabilizer states of n qudits of prime dimension d, for the target
    normalised (the function divides it by its norm). Computed by column
    generation: a second-order cone program over a working set of stabilizer
    states (Clarabel), started from the computational basis and the states
    closest to the target, and the exact exhaustive search of
    :func:`closest_stabilizer_state` on the program's dual vector y, which
    adds the states of largest |<phi|y>| > 1 until the bounds meet: the
    upper one from the program's decomposition (its residual folded into the
    computational basis), the lower one |<y|psi>|^2 / max_phi |<phi|y>|^2,
    the maximum over every stabilizer state (by the search). The gap is about
    twice max_phi |<phi|y>| - 1.

    Parameters:
        target: d**n amplitudes, finite and not all zero.
        n: the number of qudits.
        d: the qudit dimension, a prime (no default).
        tol: the relative gap between the bounds at which to stop (default 1e-6).
        threads: the search's threads, 0 for one per CPU the process may run on (default).
        verbose: the console lines below (default True).
        columns_per_pass: how many states may join the working set at once
            (default max(64, 2 d**n)): those of largest |<phi|y>| > 1 among
            the 16 * columns_per_pass states each search keeps; the others
            wait in a pool, from which the next passes take their columns
            without a search as long as it has some above 1.
        max_iterations: the master problems after which to give up (the
            last pass always searches; default 200), at least 1.
        checkpoint: a file to keep the run's progress in (see
            :mod:`velmar_core.running.checkpoint`; the cluster form's are the same),
            or None (default). The run resumes from it if it holds progress
            of the same target, n, d, ``tol``, ``columns_per_pass`` and
            ``max_iterations``, and writes it every ``checkpoint_seconds``
            and when the call ends, however it ends. The file keeps every
            search pass: the digest of the vector it priced, its finished job
            ranges and the states it keeps so far, by their indices in the
            enumeration. Each search then runs as tasks over job ranges (on
            ``threads`` threads here, or on a client's workers), none planned
            longer than a quarter of ``checkpoint_seconds``; and the
            solutions of the master problems solved, which take most of a
            run's time from about six qubits on. A resumed run takes the
            solutions and the finished searches from the file and goes on
            where it stopped (a file whose passes priced other vectors, as
            another NumPy, SciPy or Clarabel may make them, is refused): the result equals
            that of the call without a checkpoint bit for bit (``extent``,
            the bounds, ``coefficients``, ``basis``, ``descriptions``,
            ``dual``, ``iterations``, ``searches``, ``columns``), but
            ``states_evaluated`` depends on how the work was cut and the
            times are this call's. A finished run's file also keeps its
            result, by the indices of its basis states in the searches' and
            the vectors the searches priced: called again, the run returns
            it at once (the same result, ``states_evaluated`` too, with
            ``master_seconds`` and ``search_seconds`` 0), once the
            decomposition is found to rebuild the target with the bounds
            it claims.
        checkpoint_seconds: the longest time between two writes (default
            60), at least 1.
        client: None (default) to search on this machine, or a
            ``distributed.Client`` whose workers run each search's job
            ranges as tasks, one thread each (the master problems are solved
            here); every pass, and the result, equal the plain call's but
            for ``states_evaluated`` and the times.
        states_per_task: with a client or a checkpoint, about how many
            states a task covers; None (default) cuts tasks of a minute at
            most that shrink towards the end of the enumeration.

    Returns:
        An :class:`ExtentResult` dict: ``lower_bound`` <= ``extent`` <=
        ``upper_bound``, their relative gap at most ``tol`` when
        ``converged`` (False only when the passes ran out or the search
        found nothing new to add); ``extent`` is the master problem's
        optimum. ``coefficients`` and ``basis`` (one state per row, d**n
        amplitudes) rebuild the target (to rounding), ``sum |coefficients|``
        squared being ``upper_bound`` (to rounding); ``descriptions`` are those of
        :func:`stabilizer_description` of the basis states (with their
        ``phase``). ``dual`` is y scaled so that max_phi |<phi|y>| = 1 over
        every stabilizer state (by exact search), so that ``lower_bound`` =
        |<y|psi>|^2. Also ``iterations`` (master problems solved),
        ``searches`` (exhaustive searches, the first on the target),
        ``columns`` (the working set's size at the end), ``states_evaluated``
        (by all searches), ``master_seconds``, ``search_seconds`` and
        ``elapsed_seconds``. A run that did not converge warns
        (``UserWarning``) with its gap and what to raise.

    Console (standard error), unless ``verbose=False``: a header; the
    states per search and a search's estimated time (at first by a rough
    cost model, then the longest search so far); a line per pass; while a
    search runs, a progress line every 5 s with its time against the
    estimate and the best bounds known so far (the first, 1 / F on the
    target's fidelity F, before any pass); for a checkpoint, a line on
    what it held; and a final line, ``Done. xi=...`` for a converged run,
    ``Not converged: xi=...`` with the gap and the reason otherwise.

    Raises ``ValueError`` with the searches' sentences for a target, n or d
    they refuse, and for a zero target, a tol that is not positive and
    finite, negative threads, or ``columns_per_pass`` or ``max_iterations``
    below 1. Ctrl-C raises KeyboardInterrupt within about a second.

    Example:
        >>> import numpy as np, velmar_core
        >>> t = np.array([1, np.exp(1j * np.pi / 4)])
        >>> r = velmar_core.stabilizer_extent(np.kron(t, t), 2, 2, verbose=False)
        >>> round(r["extent"], 6), round(float(4 - 2 * np.sqrt(2)) ** 2, 6)
        (1.372583, 1.372583)
        >>> r["upper_bound"] - r["lower_bound"] <= 1e-6 * r["upper_bound"]
        True
        >>> import os, tempfile
        >>> path = os.path.join(tempfile.mkdtemp(), "extent.json")
        >>> kept = velmar_core.stabilizer_extent(np.kron(t, t), 2, 2, verbose=False, checkpoint=path)
        >>> again = velmar_core.stabilizer_extent(np.kron(t, t), 2, 2, verbose=False, checkpoint=path)
        >>> kept["extent"] == again["extent"] == r["extent"], np.array_equal(again["dual"], r["dual"])
        (True, True)
    """
    psi = _checked_target(target, n, d, tol, threads)
    # Python integers, as a checkpoint's JSON holds them.
    n, d = _checks.bounded(n, "n"), _checks.bounded(d, "d")
    count, max_iterations = _checked_passes(columns_per_pass, max_iterations, n, d)
    states_per_task = _checks.per_task(states_per_task, "states_per_task", _checks.COUNT_LIMIT - 1)
    if checkpoint is not None:
        checkpoint_seconds = _checkpoint.checked_seconds(checkpoint_seconds)
    layout: dict[str, Any] = _entries._closest_stabilizer_state_jobs(n, d)
    runner = None if client is None and checkpoint is None else driver.Runner(client, threads)
    workers = (threads or _checks.usable_cpus()) if runner is None else runner.threads
    # The lines of searches run here; a cluster's are the tasks' own.
    console = _Console(verbose, n, d, count, tol, (layout, workers) if client is None else None)
    real = _real_states_only(psi, d)

    if runner is None:

        def price(vector: NDArray[np.complex128], above: float) -> dict[str, Any]:
            found: dict[str, Any] = _entries._top_stabilizer_states_range(
                vector, n, d, 0, layout["jobs"], count=_POOL_FACTOR * count, above=above, real_states=real,
                threads=threads, _should_stop=console.tick,
            )
            return found

        return _column_generation(psi, n, d, tol, count, max_iterations, verbose, price, console=console)

    on = runner

    def complete(
        vector: NDArray[np.complex128], above: float, progress: ranges.SearchProgress, record: Callable[[], None]
    ) -> None:
        driver.run_search(
            on, layout, states_per_task, top_states_range,
            lambda first, last, known: (vector, n, d, first, last, _POOL_FACTOR * count, known, above, real),
            _entries._merge_top_stabilizer_states, progress, record, known=_known_floor(count),
            covered=lambda states: console.tick(), longest=math.inf if checkpoint is None else checkpoint_seconds / 4,
            downwards=True, job_cost=_jobs.tree_job_seconds,
        )

    if checkpoint is not None:
        return _checkpointed(
            psi, n, d, tol, count, max_iterations, verbose, checkpoint, checkpoint_seconds, complete, console=console
        )

    def priced(vector: NDArray[np.complex128], above: float) -> dict[str, Any]:
        progress = ranges.SearchProgress(layout["jobs"])
        complete(vector, above, progress, lambda: None)
        assert progress.partial is not None
        merged: dict[str, Any] = _entries._merge_top_stabilizer_states([progress.partial])
        return merged

    return _column_generation(psi, n, d, tol, count, max_iterations, verbose, priced, console=console)
