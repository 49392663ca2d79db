"""What a checkpoint keeps of the exhaustive fidelity searches, and how a resumed search checks it.

The progress is ``done`` (the finished job ranges [first, last), merged) and
``partial`` (the merged partial result of the extension's range entries, the
witness's amplitudes as [re, im] pairs).
"""

from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core.files import datafile as _datafile
from velmar_core.running.checkpoint import ROUNDING as _ROUNDING
from velmar_core.running.ranges import SearchProgress, inside, intervals, states_per_k

# The extension's description of a state by its indices: private, so its
# stubs leave it out.
_entries: Any = _core

_PARTIAL_KEYS = ("n", "d", "jobs", "f_max_per_k", "states_per_k", "states_evaluated", "jobs_pruned", "witness")


def encoded(progress: SearchProgress) -> dict[str, Any]:
    """The progress of a fidelity search, as its checkpoint keeps it."""
    partial = None
    if progress.partial is not None:
        partial = {key: progress.partial[key] for key in _PARTIAL_KEYS if key in progress.partial}
        witness = progress.partial.get("witness")
        if witness is not None:
            partial["witness"] = {
                **{key: witness[key] for key in ("fidelity", "job", "phase", "description")},
                "state": _datafile.encode_complex(witness["state"]),
            }
    return {"done": progress.done, "partial": partial}


def search_progress(layout: dict[str, Any], closest: bool) -> Callable[[Any, NDArray[np.complex128]], SearchProgress]:
    """The decoder of a search's saved progress, checked against the target;
    ``closest``: the partial results are those of the closest-state search
    (with counters and a witness), not of the superset search.

    What the file has the evidence for is recomputed: the states per
    dimension from the finished ranges; the witness, rebuilt from its job
    and phase indices, must be the saved description and amplitudes and
    have the saved fidelity, and no dimension's maximum may exceed it.
    Every fidelity lies in [0, |target|^2]. Which ranges are finished, and
    the maxima below the witness's, are taken as saved: a checkpoint is a
    cache of the run's own work."""
    n, d, jobs = layout["n"], layout["d"], layout["jobs"]

    def decode(value: Any, target: NDArray[np.complex128]) -> SearchProgress:
        done = intervals(value["done"], jobs)
        saved = value["partial"]
        if saved is None:
            if done:
                raise ValueError("the finished ranges have no partial result")
            return SearchProgress(jobs)
        covered = sum(b - a for a, b in done)
        partial: dict[str, Any] = {
            "n": _datafile.integer(saved["n"], "partial.n"),
            "d": _datafile.integer(saved["d"], "partial.d"),
            "jobs": _datafile.integer(saved["jobs"], "partial.jobs"),
            "f_max_per_k": _datafile.floats(saved["f_max_per_k"], n + 1, "partial.f_max_per_k"),
            "states_per_k": _datafile.integers(
                saved["states_per_k"], n + 1, "partial.states_per_k", high=_checks.COUNT_LIMIT
            ),
        }
        if (partial["n"], partial["d"], partial["jobs"]) != (n, d, covered) or not done:
            raise ValueError("the partial result does not match the finished ranges")
        if partial["states_per_k"] != states_per_k(layout, done):
            raise ValueError("partial.states_per_k are not the states of the finished ranges")
        top = float(np.vdot(target, target).real) * (1 + _ROUNDING)
        if closest:
            states = sum(partial["states_per_k"])
            partial["states_evaluated"] = _datafile.integer(
                saved["states_evaluated"], "partial.states_evaluated", high=states + 1
            )
            partial["jobs_pruned"] = _datafile.integer(saved["jobs_pruned"], "partial.jobs_pruned", high=covered + 1)
            partial["witness"] = _witness(saved["witness"], n, d, done, target)
            top = 0.0 if partial["witness"] is None else partial["witness"]["fidelity"] * (1 + _ROUNDING)
        if not all(0.0 <= f <= top for f in partial["f_max_per_k"]):
            raise ValueError(
                "partial.f_max_per_k holds a fidelity outside [0, its witness's]"
                if closest else "partial.f_max_per_k holds a fidelity outside [0, |target|^2]"
            )
        return SearchProgress(jobs, done, partial)

    return decode


def _witness(
    value: Any, n: int, d: int, done: list[list[int]], target: NDArray[np.complex128]
) -> dict[str, Any] | None:
    """The saved witness, once it is shown to be the state of its indices
    in the enumeration with its fidelity."""
    if value is None:
        return None
    fidelity = _datafile.number(value["fidelity"], "partial.witness.fidelity")
    job = _datafile.integer(value["job"], "partial.witness.job")
    phase = _datafile.integer(value["phase"], "partial.witness.phase", high=_checks.COUNT_LIMIT)
    if not inside(done, job):
        raise ValueError("partial.witness.job is not a job of the finished ranges")
    try:
        (state,) = _entries._describe_top_stabilizer_states(target, n, d, [(job, phase)])
    except ValueError as error:
        raise ValueError(f"partial.witness: {_datafile.reason(error)}") from error
    if value["description"] != state["description"]:
        raise ValueError("partial.witness.description is not that of the witness's job and phase")
    if not np.array_equal(_datafile.decode_complex(value["state"], d**n, "partial.witness.state"), state["state"]):
        raise ValueError("partial.witness.state is not the state of the witness's job and phase")
    recomputed = abs(np.vdot(state["state"], target)) ** 2
    if not abs(recomputed - fidelity) <= _ROUNDING * float(np.vdot(target, target).real):
        raise ValueError(f"partial.witness.fidelity is {fidelity!r}, but its state's is {recomputed!r}")
    return {"fidelity": fidelity, "job": job, "phase": phase, **state}
