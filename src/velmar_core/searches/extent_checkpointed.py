"""The stabilizer extent's column generation kept in a checkpoint, and a finished run rebuilt from its record."""

import time
from collections.abc import Callable
from os import PathLike
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core.files import datafile as _datafile
from velmar_core.running import checkpoint as _checkpoint
from velmar_core.running import ranges
from velmar_core.searches import extent_progress
from velmar_core.searches.extent_columns import _POOL_FACTOR, _VIOLATED, ExtentResult, _column_generation, _finished
from velmar_core.searches.extent_console import _Console
from velmar_core.searches.extent_master import _NEGLIGIBLE, _master, _real_states_only
from velmar_core.stabilizers.descriptions import StabilizerDescription
from velmar_core.stabilizers.tools import stabilizer_description

# The extension's top-states entries: private, so its stubs leave them out.
_entries: Any = _core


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

# Runs the pending job ranges of a pass (the vector priced, the fidelity its
# states must reach, its progress), calling the last argument after each.
CompletePass = Callable[[NDArray[np.complex128], float, ranges.SearchProgress, Callable[[], None]], None]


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

        def price(vector: NDArray[np.complex128], above: float) -> dict[str, Any]:
            progress = passes.priced(vector)
            if progress.pending():
                complete(vector, above, progress, lambda: kept.update(passes.encode))
            merged: dict[str, Any] = _entries._merge_top_stabilizer_states([progress.partial])
            return merged

        if finished:
            # The file has progress: decoded, never fresh.
            vectors = kept.decoded(lambda saved, *_: _kept_vectors(saved, psi.size, layout["jobs"]), list[Any])
            found = [price(vector, 0.0 if j == 0 else _VIOLATED) for j, vector in enumerate(vectors)]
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
            solution = passes.solved(columns, _master(psi, tol, _real_states_only(psi, d)))
            kept.update(passes.encode)
            return solution

        return _column_generation(
            psi, n, d, tol, count, max_iterations, verbose, price, console=console, finish=finish, master=master
        )
