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
import os
import sys
import threading
import time
import warnings
from collections.abc import Callable
from os import PathLike
from typing import Any, TypedDict

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core.files import datafile as _datafile
from velmar_core.running import jobs as _jobs
from velmar_core.running import checkpoint as _checkpoint
from velmar_core.running import dask_types, driver, ranges
from velmar_core.searches import extent_progress
from velmar_core.searches.top_states import top_states_range
from velmar_core._types import StateArray
from velmar_core.stabilizers.descriptions import StabilizerDescription
from velmar_core.stabilizers.tools import _digits, stabilizer_description

# The extension's top-states entries: private, so its stubs leave them out.
_entries: Any = _core

# Each search keeps this many times as many states as may enter the working
# set at once: the rest wait in a pool, to enter between searches.
_POOL_FACTOR = 16

# Coefficients this far below the largest are left out of the decomposition;
# the residual, folded into the computational basis, accounts for them.
_NEGLIGIBLE = 1e-9
_ROUNDING = 1e-13

# While a search runs, a progress line this often (seconds).
_PROGRESS_SECONDS = 5.0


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


# A pricing pass: the partial-result dict of the top states of a vector.
Pricing = Callable[[NDArray[np.complex128]], dict[str, Any]]
# Solves the master problem over the columns given: (c, y, optimum).
Master = Callable[[NDArray[np.complex128]], tuple[NDArray[np.complex128], NDArray[np.complex128], float]]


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


def _solve_master(
    psi: NDArray[np.complex128], columns: NDArray[np.complex128], accuracy: float,
    stop: threading.Event | None = None,
) -> tuple[NDArray[np.complex128], NDArray[np.complex128], float]:
    """min sum t_j subject to |c_j| <= t_j and sum_j c_j columns[j] = psi:
    the coefficients c, the dual vector y (with |<phi_j|y>| <= 1 on the
    columns, Re <y|psi> the optimum) and the optimum. Once ``stop`` is set,
    the solver gives up after its current iteration (its result is then
    meaningless)."""
    # Neither ships type information (clarabel is a compiled module with no
    # stubs, SciPy has no py.typed), and what is used of them is a solver's
    # construction: their names are Any here, and the signature types what
    # comes back.
    import clarabel  # type: ignore[import-untyped]
    from scipy import sparse  # type: ignore[import-untyped]

    m, size = columns.shape
    phi = sparse.csc_matrix(columns.T)
    # Variables (Re c, Im c, t); the equations' real parts, then imaginary parts.
    none = sparse.csc_matrix((2 * size, m))
    equations = sparse.hstack([sparse.bmat([[phi.real, -phi.imag], [phi.imag, phi.real]]), none], format="csc")
    # Each cone (t_j, Re c_j, Im c_j): rows -x so that s = x lies in it.
    order = np.stack([2 * m + np.arange(m), np.arange(m), m + np.arange(m)], axis=1).reshape(-1)
    cones_rows = sparse.csc_matrix((-np.ones(3 * m), (np.arange(3 * m), order)), shape=(3 * m, 3 * m))
    a = sparse.vstack([equations, cones_rows], format="csc")
    b = np.concatenate([psi.real, psi.imag, np.zeros(3 * m)])
    q = np.concatenate([np.zeros(2 * m), np.ones(m)])
    cones = [clarabel.ZeroConeT(2 * size)] + [clarabel.SecondOrderConeT(3)] * m
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = accuracy
    settings.max_threads = 1
    solver = clarabel.DefaultSolver(sparse.csc_matrix((3 * m, 3 * m)), q, a, b, cones, settings)
    if stop is not None:
        # Set while the solver was being built, it ends the solve at once.
        solver.set_termination_callback(lambda info: stop.is_set())
    solution = solver.solve()
    x = np.asarray(solution.x)
    z = np.asarray(solution.z)
    c = x[:m] + 1j * x[m : 2 * m]
    y = -(z[:size] + 1j * z[size : 2 * size])
    return c, y, float(solution.obj_val)


def _master(psi: NDArray[np.complex128], tol: float) -> Master:
    """The master problem over the columns given, solved to the accuracy ``tol`` asks for, interruptibly."""
    return lambda columns: _interruptible(lambda stop: _solve_master(psi, columns, min(1e-9, tol / 100), stop))


def _interruptible(solve: Callable[[threading.Event], Any]) -> Any:
    """solve(stop) on a thread of its own while this one waits in short
    waits: Python raises KeyboardInterrupt only on the main thread between
    its own steps, so a long solve there would hold Ctrl-C up. On an
    interrupt, ``stop`` is set and the solve gives up after its current
    iteration; the thread is no daemon, so the interpreter waits for that
    before it exits rather than tear down a thread inside the solver.

    The wait is on an event, never in ``Thread.join``: an interrupt inside
    ``join(timeout)`` makes Python take the thread for ended and release its
    lock, and the interpreter would then exit under the running solver,
    whose thread dies in a forced unwind."""
    outcome: dict[str, Any] = {}
    stop = threading.Event()
    done = threading.Event()

    def run() -> None:
        try:
            outcome["value"] = solve(stop)
        except BaseException as error:  # handed to the caller as it is
            outcome["error"] = error
        finally:
            done.set()

    thread = threading.Thread(target=run)
    thread.start()
    try:
        while not done.wait(0.1):
            pass
    except BaseException:
        stop.set()
        raise
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def _decomposition(
    psi: NDArray[np.complex128], columns: NDArray[np.complex128], c: NDArray[np.complex128]
) -> tuple[NDArray[np.complex128], float]:
    """The coefficients, negligible ones dropped, with the residual added to
    those of the computational basis (the first p**n columns), so that they
    rebuild psi, and the upper bound (sum |c_j|)^2 that they give. Entries
    at the level of rounding are then dropped too, the bound counting them."""
    c = c.copy()
    c[np.abs(c) <= _NEGLIGIBLE * np.max(np.abs(c))] = 0.0
    residual = psi - columns.T @ c
    c[: psi.size] += residual
    upper = float(np.sum(np.abs(c)) ** 2)
    c[np.abs(c) <= _ROUNDING * np.max(np.abs(c))] = 0.0
    return c, upper


def _duration(seconds: float) -> str:
    """An estimated time as the console writes it."""
    if seconds < 1:
        return "less than a second"
    if seconds < 100:
        return f"about {seconds:.2g} s"
    if seconds < 6000:
        return f"about {seconds / 60:.0f} min"
    return f"about {seconds / 3600:.1f} h"


class _Console:
    """A run's lines on standard error, none unless ``verbose``: a header,
    for searches run here the states per search and a search's estimated
    time, a line per pass, a progress line every ``_PROGRESS_SECONDS`` while
    a search runs (asked by the search itself once a second, :meth:`tick`),
    and a final line. A search is estimated to last as long as the longest
    of more than a second so far, the first from the cost model of the
    closest-state search (pruning and the states kept can move it
    tenfold)."""

    def __init__(
        self, verbose: bool, n: int, d: int, count: int, tol: float, local: tuple[dict[str, Any], int] | None = None
    ) -> None:
        self.verbose = verbose
        self._header = f"Stabilizer extent (n={n}, d={d}, up to {count} new columns per pass)"
        self._tol = tol
        self._local = local
        self._begun = False
        self._started = time.monotonic()
        self._estimate = None if local is None else _jobs.cost(local[0], _jobs.job_seconds) / local[1]
        self._timed = False
        self._search: tuple[int, int, float] | None = None  # its number, the passes before it, its start
        self._shown = 0.0
        self._lower = 0.0
        self._upper = math.inf

    def say(self, line: str) -> None:
        if self.verbose:
            print(line, file=sys.stderr, flush=True)

    def begin(self) -> None:
        """The header, once."""
        if self._begun:
            return
        self._begun = True
        self.say(self._header)
        if self._local is not None and self._estimate is not None:
            layout, threads = self._local
            self.say(
                f"  Stabilizer states: {layout['states']:,} per search in {layout['jobs']:,} jobs, on {threads} "
                f"thread{'s' if threads > 1 else ''}; a search takes {_duration(self._estimate)}"
            )

    def searching(self, number: int, passes: int) -> None:
        self._search = (number, passes, time.monotonic())
        self._shown = time.monotonic()

    def searched(self) -> None:
        assert self._search is not None
        seconds = time.monotonic() - self._search[2]
        if seconds > 1.0:
            self._estimate = max(self._estimate or 0.0, seconds) if self._timed else seconds
            self._timed = True
        self._search = None

    def bounds(self, lower: float = 0.0, upper: float = math.inf) -> None:
        """Bounds on the extent found so far: the progress lines show the best."""
        self._lower, self._upper = max(self._lower, lower), min(self._upper, upper)

    def tick(self) -> bool:
        """A progress line if one is due; False: the search goes on."""
        now = time.monotonic()
        if self._search is None or now - self._shown < _PROGRESS_SECONDS:
            return False
        self._shown = now
        number, passes, start = self._search
        where = "on the target" if passes == 0 else f"after pass {passes}"
        spent = now - start
        expected = ""
        if self._estimate is not None:
            expected = f" of {_duration(self._estimate)}" if spent <= self._estimate else ", longer than estimated"
        gap = ""
        if self._upper < math.inf:
            gap = (
                f"; {self._lower:.6f} <= xi <= {self._upper:.6f}, "
                f"a gap of {1 - self._lower / self._upper:.1e} (tol {self._tol:g})"
            )
        self.say(f"  Search {number} ({where}): {spent:.0f} s{expected}{gap}; {now - self._started:.0f} s in all")
        return False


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
    master = master or _master(psi, tol)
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

    def search(vector: NDArray[np.complex128]) -> dict[str, Any]:
        nonlocal search_seconds, states_evaluated
        console.searching(len(vectors) + 1, iterations)
        clock = time.monotonic()
        found = price(vector)
        search_seconds += time.monotonic() - clock
        console.searched()
        states_evaluated += found["states_evaluated"]
        vectors.append(vector)
        return found

    found = search(psi)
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
        found = search(y)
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


def _kept_vectors(saved: list[dict[str, Any]], size: int, jobs: int) -> list[NDArray[np.complex128]]:
    """The vectors that a finished run's searches priced, from its record."""
    vectors = saved[-1]["result"]["vectors"]
    if not isinstance(vectors, list) or len(vectors) != len(saved) or saved[-1]["done"] != [[0, jobs]]:
        raise ValueError("the finished run's vectors are not those of its finished searches")
    return [_datafile.decode_complex(vector, size, f"result.vectors[{j}]") for j, vector in enumerate(vectors)]


def _kept_run(
    record: dict[str, Any], psi: NDArray[np.complex128], n: int, d: int, tol: float, max_iterations: int,
    vectors: list[NDArray[np.complex128]], found: list[dict[str, Any]],
) -> ExtentResult:
    """The result of a finished run from its record and its searches'
    results (``found``, of the ``vectors``): the basis states rebuilt from
    the searches' states by their indices, the lower bound and the dual
    from the last search, as the run computed them; the record's
    decomposition must rebuild the target with the upper bound it claims,
    between which and the lower bound the extent lies."""
    size = psi.size
    rows = record["basis"]
    if not isinstance(rows, list) or not rows:
        raise ValueError("the finished run's basis is not a list of states")
    basis = np.zeros((len(rows), size), dtype=np.complex128)
    kept = [{(state["job"], state["phase"]): state["state"] for state in search["states"]} for search in found]
    for row, origin in zip(basis, rows):
        if isinstance(origin, list) and len(origin) == 1:
            row[_datafile.integers(origin, 1, "result.basis[...]", high=size)[0]] = 1.0
            continue
        search, job, phase = _datafile.integers(origin, 3, "result.basis[...]", high=_checks.COUNT_LIMIT)
        if search >= len(kept) or (job, phase) not in kept[search]:
            raise ValueError("a state of the finished run's basis is not one that its search kept")
        row[:] = kept[search][job, phase]
    coefficients = _datafile.decode_complex(record["coefficients"], len(rows), "result.coefficients")
    extent, upper = _datafile.floats([record["extent"], record["upper_bound"]], 2, "result.extent")
    iterations, columns = _datafile.integers([record["iterations"], record["columns"]], 2, "result.iterations", low=1)
    if not found[-1]["states"]:
        raise ValueError("the finished run's last search kept no state")
    y = vectors[-1]
    largest = float(np.sqrt(found[-1]["states"][0]["fidelity"]))
    lower = float(abs(np.vdot(y, psi)) ** 2 / largest**2)
    l1 = float(np.sum(np.abs(coefficients)))
    if not np.linalg.norm(coefficients @ basis - psi) <= _NEGLIGIBLE * l1:
        raise ValueError("the finished run's decomposition does not rebuild the target")
    if not (abs(upper - l1**2) <= _NEGLIGIBLE * upper and lower <= extent <= upper):
        raise ValueError("the finished run's bounds do not hold")
    if not (len(found) - 1 <= iterations <= max_iterations and max(size, len(rows)) <= columns):
        raise ValueError("the finished run's counts are impossible")
    descriptions: list[StabilizerDescription] = [stabilizer_description(state, n, d) for state in basis]
    return {
        "extent": extent,
        "lower_bound": lower,
        "upper_bound": upper,
        "converged": upper - lower <= tol * upper,
        "coefficients": coefficients,
        "basis": basis,
        "descriptions": descriptions,
        "dual": y / largest,
        "iterations": iterations,
        "searches": len(found),
        "columns": columns,
        "states_evaluated": sum(search["states_evaluated"] for search in found),
        "master_seconds": 0.0,
        "search_seconds": 0.0,
        "elapsed_seconds": 0.0,
    }


def _with_result(passes: list[dict[str, Any]], record: dict[str, Any]) -> list[dict[str, Any]]:
    """The passes as the checkpoint keeps them, the last with the finished run's record."""
    passes[-1]["result"] = record
    return passes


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


# Runs the pending job ranges of a pass (the vector priced, its progress),
# calling the third argument after each.
CompletePass = Callable[[NDArray[np.complex128], ranges.SearchProgress, Callable[[], None]], None]


def _checkpointed(
    psi: NDArray[np.complex128], n: int, d: int, tol: float, count: int, max_iterations: int, verbose: bool,
    path: str | PathLike[str], seconds: float, complete: CompletePass, *, console: _Console | None = None,
) -> ExtentResult:
    """The column generation with its pricing passes and its master
    problems' solutions kept in the checkpoint at ``path``: a resumed run
    takes both from the file where it has them; a finished run's file also
    keeps its record, from which the result is rebuilt without solving
    them again."""
    started = time.monotonic()
    layout: dict[str, Any] = _entries._closest_stabilizer_state_jobs(n, d)
    problem = {"n": n, "p": d, "tol": tol, "columns_per_pass": count, "max_iterations": max_iterations}
    console = console or _Console(verbose, n, d, count, tol)
    with _checkpoint.opened(path, seconds, "stabilizer_extent", problem, psi) as kept:
        passes = kept.decoded(
            extent_progress.extent_progress(layout, _POOL_FACTOR * count, kept.path),
            lambda: extent_progress.ExtentProgress(layout, kept.path),
        )
        saved: list[dict[str, Any]] = kept.saved or []
        finished = bool(saved) and "result" in saved[-1]
        console.begin()
        console.say(
            f"  Checkpoint {kept.path}: a finished run of {len(saved)} searches, its result kept."
            if finished else f"  Checkpoint {kept.path}, {len(saved)} searches begun before."
        )

        def price(vector: NDArray[np.complex128]) -> dict[str, Any]:
            progress = passes.priced(vector)
            if progress.pending():
                complete(vector, progress, lambda: kept.update(passes.encode))
            merged: dict[str, Any] = _entries._merge_top_stabilizer_states([progress.partial])
            return merged

        if finished:
            # The file has progress: decoded, never fresh.
            vectors = kept.decoded(lambda saved, *_: _kept_vectors(saved, psi.size, layout["jobs"]), list[Any])
            found = [price(vector) for vector in vectors]
            result: ExtentResult | None = kept.decoded(
                lambda saved, *_: _kept_run(saved[-1]["result"], psi, n, d, tol, max_iterations, vectors, found),
                lambda: None,
            )
            assert result is not None
            result["elapsed_seconds"] = time.monotonic() - started
            return _finished(result, console, tol, max_iterations)

        def finish(record: dict[str, Any]) -> None:
            kept.update(lambda: _with_result(passes.encode(), record))

        def master(columns: NDArray[np.complex128]) -> tuple[NDArray[np.complex128], NDArray[np.complex128], float]:
            solution = passes.solved(columns, _master(psi, tol))
            kept.update(passes.encode)
            return solution

        return _column_generation(
            psi, n, d, tol, count, max_iterations, verbose, price, console=console, finish=finish, master=master
        )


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

    if runner is None:

        def price(vector: NDArray[np.complex128]) -> dict[str, Any]:
            found: dict[str, Any] = _entries._top_stabilizer_states_range(
                vector, n, d, 0, layout["jobs"], count=_POOL_FACTOR * count, threads=threads,
                _should_stop=console.tick,
            )
            return found

        return _column_generation(psi, n, d, tol, count, max_iterations, verbose, price, console=console)

    on = runner

    def complete(vector: NDArray[np.complex128], progress: ranges.SearchProgress, record: Callable[[], None]) -> None:
        driver.run_search(
            on, layout, states_per_task, top_states_range,
            lambda first, last, known: (vector, n, d, first, last, _POOL_FACTOR * count, known),
            _entries._merge_top_stabilizer_states, progress, record, known=_known_floor(count),
            covered=lambda states: console.tick(), longest=math.inf if checkpoint is None else checkpoint_seconds / 4,
            downwards=True, job_cost=_jobs.tree_job_seconds,
        )

    if checkpoint is not None:
        return _checkpointed(
            psi, n, d, tol, count, max_iterations, verbose, checkpoint, checkpoint_seconds, complete, console=console
        )

    def priced(vector: NDArray[np.complex128]) -> dict[str, Any]:
        progress = ranges.SearchProgress(layout["jobs"])
        complete(vector, progress, lambda: None)
        assert progress.partial is not None
        merged: dict[str, Any] = _entries._merge_top_stabilizer_states([progress.partial])
        return merged

    return _column_generation(psi, n, d, tol, count, max_iterations, verbose, priced, console=console)
