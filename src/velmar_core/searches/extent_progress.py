"""What a checkpoint keeps of a stabilizer extent's column generation, and how a resumed run checks it.

The progress is the list of its search passes, each ``{"vector", "done",
"partial", "masters"}``: the SHA-256 of the vector priced, the finished job
ranges and the merged partial result of the top-states entries, its states as
``[fidelity, job, phase]`` (a state's indices in the enumeration, from which
the extension rebuilds it exactly), the solutions ``[c, y, optimum]`` of the
master problems solved after the pass (before the next one), which a
resumed run takes instead of solving them again (a file without them is
read as one whose master problems are to be solved), and once the run has
finished, the last also ``result``: the vectors the searches priced, the basis states by their
indices (``[i]`` in the computational basis, ``[search, job, phase]``
otherwise), the coefficients, ``extent``, ``upper_bound``, ``iterations`` and
``columns``, checked and returned by a call again.
"""

from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core.files import datafile as _datafile
from velmar_core.running.checkpoint import ROUNDING as _ROUNDING
from velmar_core.running.checkpoint import WHAT
from velmar_core.running.ranges import SearchProgress, inside, intervals, states_per_k

# The extension's description of states by their indices: private, so its
# stubs leave it out.
_entries: Any = _core

# A master problem's solution: the coefficients c, the dual vector y, the optimum.
Solution = tuple[NDArray[np.complex128], NDArray[np.complex128], float]


class ExtentProgress:
    """The pricing passes of a stabilizer extent's column generation, in
    order: for each, the SHA-256 of the vector it prices and its
    :class:`SearchProgress`, whose partial result is that of the extension's
    top-states entries. Saved, a partial result's states are their (job,
    phase) indices in the enumeration, with their fidelities; the extension
    rebuilds their descriptions and amplitudes from these and the vector,
    bit for bit, when a resumed run prices that vector again.

    The first pass prices the (normalised) target, every later one a dual
    vector scaled so that the largest |<phi|y>| over the working set, whose
    states are stabilizer states, is 1, and keeps only the states of
    |<phi|y>|^2 at least 1 less a rounding slack. A resumed pass's
    fidelities are recomputed from the rebuilt states, and a finished pass
    must keep as many states as the search keeps (the first) or only
    states above the slack (a later one) and reach that floor (and the largest
    |y_i|^2, a computational basis state's): below it the dual witness would
    exceed 1 and the lower bound could pass the upper one."""

    def __init__(
        self, layout: dict[str, Any], path: Path, saved: list[tuple[str, list[list[int]], Any]] | None = None,
        masters: list[Solution] | None = None,
    ):
        self._layout = layout
        self.path = path
        self._saved = saved or []
        self._saved_masters = masters or []
        self.passes: list[tuple[str, SearchProgress]] = []
        # The master problems' solutions of the run, in order, each with the
        # index of the pass before it.
        self.masters: list[tuple[int, Solution]] = []

    def solved(self, columns: NDArray[np.complex128], solve: Callable[[NDArray[np.complex128]], Solution]) -> Solution:
        """The solution of the run's next master problem, over ``columns``:
        the saved one, or ``solve(columns)``. A saved solution needs no
        trust beyond a cache's: the coefficients are completed on the
        computational basis to rebuild the target, and any dual vector's
        bound is priced by a search, so neither bound can be false; a
        forged one changes only which columns enter."""
        index = len(self.masters)
        if index < len(self._saved_masters):
            solution = self._saved_masters[index]
            if solution[0].size != columns.shape[0] or solution[1].size != columns.shape[1]:
                raise ValueError(
                    f"{WHAT} {self.path} is malformed: its master problem {index + 1} was solved over other columns."
                )
        else:
            solution = solve(columns)
        self.masters.append((len(self.passes) - 1, solution))
        return solution

    def priced(self, vector: Any) -> SearchProgress:
        """The progress of the next pass, which prices ``vector``: that of
        the saved pass it resumes, or a new one."""
        vector = np.asarray(vector)
        digest = _datafile.fingerprint(vector)
        index = len(self.passes)
        done: list[list[int]] = []
        described: dict[str, Any] | None = None
        if index < len(self._saved):
            saved, done, partial = self._saved[index]
            if saved != digest and index == 0:
                raise ValueError(
                    f"{WHAT} {self.path} is malformed: its pass 1 priced another vector than this target "
                    "(normalised)."
                )
            if saved != digest:
                raise ValueError(
                    f"{WHAT} {self.path} does not match this run: its pass {index + 1} priced another vector "
                    "(results of another NumPy, SciPy or Clarabel?): delete it or resume it where it was written."
                )
            if partial is not None:
                try:
                    described = self._described(partial, vector, done, index)
                except ValueError as error:
                    raise ValueError(f"{WHAT} {self.path} is malformed: {_datafile.reason(error)}.") from error
        # Built whole, then added: the passes encoded hold it with all it resumes or none of it.
        progress = SearchProgress(self._layout["jobs"], done, described)
        self.passes.append((digest, progress))
        return progress

    def _described(
        self, partial: dict[str, Any], vector: NDArray[np.complex128], done: list[list[int]], index: int
    ) -> dict[str, Any]:
        """The saved states of pass ``index``, rebuilt, once their fidelities are theirs."""
        name = f"pass {index + 1}'s states"
        indices = [(job, phase) for _, job, phase in partial["states"]]
        if len(set(indices)) != len(indices) or not all(inside(done, job) for job, _ in indices):
            raise ValueError(f"{name} are not distinct states of its finished ranges")
        states = _entries._describe_top_stabilizer_states(vector, self._layout["n"], self._layout["d"], indices)
        saved = np.array([fidelity for fidelity, _, _ in partial["states"]])
        if states:
            recomputed = np.abs(np.array([state["state"] for state in states]).conj() @ vector) ** 2
            scale = float(np.vdot(vector, vector).real)
            if not np.all(np.abs(recomputed - saved) <= _ROUNDING * scale):
                at = int(np.argmax(np.abs(recomputed - saved)))
                raise ValueError(f"{name} hold the fidelity {saved[at]!r} for a state whose fidelity is {recomputed[at]!r}")
        if np.any(np.diff(saved) > 0):
            raise ValueError(f"{name} are not in order of fidelity")
        if done == [[0, self._layout["jobs"]]]:
            floor = float(np.max(np.abs(vector) ** 2)) * (1 - _ROUNDING)
            # The first pass keeps its count; a later one only the states
            # its dual violates, or nearly, at most as many.
            whole = len(states) == min(partial["count"], self._layout["states"])
            if index > 0:
                floor = max(floor, 1 - _FLOOR_SLACK)
                whole = 0 < len(states) <= partial["count"] and saved[-1] >= 1 - _FLOOR_SLACK
            if not whole or not saved[0] >= floor:
                raise ValueError(f"{name} miss the pass's best: its largest fidelity is below {floor:.12g}")
        kept = [
            {"fidelity": fidelity, "job": job, "phase": phase, **state}
            for (fidelity, job, phase), state in zip(partial["states"], states)
        ]
        return {**partial, "states": kept}

    def encode(self) -> list[dict[str, Any]]:
        return [
            {
                "vector": digest, "done": progress.done, "partial": _encode_top(progress.partial),
                "masters": [
                    [_datafile.encode_complex(c), _datafile.encode_complex(y), optimum]
                    for after, (c, y, optimum) in self.masters if after == index
                ],
            }
            for index, (digest, progress) in enumerate(self.passes)
        ]


# A dual vector's largest |<phi|y>| over the working set is 1 to the rounding
# of its scaling.
_FLOOR_SLACK = 1e-9
_TOP_COUNTERS = ("jobs", "states_covered", "states_evaluated", "jobs_pruned")


def _encode_top(partial: dict[str, Any] | None) -> dict[str, Any] | None:
    if partial is None:
        return None
    return {
        **{key: partial[key] for key in ("n", "d", "count", *_TOP_COUNTERS)},
        "states": [[state["fidelity"], state["job"], state["phase"]] for state in partial["states"]],
    }


def extent_progress(
    layout: dict[str, Any], count: int, path: Path
) -> Callable[[Any, NDArray[np.complex128]], ExtentProgress]:
    """The decoder of an extent's saved progress; ``count``: the states each
    pass keeps. The states are checked when their pass is priced (see
    :class:`ExtentProgress`)."""
    jobs = layout["jobs"]

    def decode(value: Any, target: NDArray[np.complex128]) -> ExtentProgress:
        if not isinstance(value, list):
            raise ValueError("the passes are not a list")
        saved, masters = [], []
        for index, entry in enumerate(value):
            digest = entry["vector"]
            if not isinstance(digest, str):
                raise ValueError(f"pass {index + 1}'s vector is not a digest")
            done = intervals(entry["done"], jobs, f"pass {index + 1}'s done")
            if index < len(value) - 1 and done != [[0, jobs]]:
                raise ValueError(f"pass {index + 1}, before the last, is unfinished")
            saved.append((digest, done, _top_partial(entry["partial"], layout, count, done, index)))
            masters += _masters(entry.get("masters", []), target.size, index)
        return ExtentProgress(layout, path, saved, masters)

    return decode


def _masters(saved: Any, size: int, index: int) -> list[Solution]:
    name = f"pass {index + 1}'s masters"
    if not isinstance(saved, list) or not all(isinstance(entry, list) and len(entry) == 3 for entry in saved):
        raise ValueError(f"{name} is not a list of [c, y, optimum]")
    return [
        (
            _datafile.decode_complex(c, None, f"{name}[{j}]'s c"),
            _datafile.decode_complex(y, size, f"{name}[{j}]'s y"),
            _datafile.number(optimum, f"{name}[{j}]'s optimum"),
        )
        for j, (c, y, optimum) in enumerate(saved)
    ]


def _top_partial(
    saved: Any, layout: dict[str, Any], count: int, done: list[list[int]], index: int
) -> dict[str, Any] | None:
    name = f"pass {index + 1}'s partial"
    if saved is None:
        if done:
            raise ValueError(f"{name} is missing for its finished ranges")
        return None
    head = [_datafile.integer(saved[key], f"{name}.{key}") for key in ("n", "d", "count")]
    counters = [
        _datafile.integer(saved[key], f"{name}.{key}", high=_checks.COUNT_LIMIT if key.startswith("states") else None)
        for key in _TOP_COUNTERS
    ]
    covered = sum(b - a for a, b in done)
    states_covered = sum(states_per_k(layout, done))
    if head != [layout["n"], layout["d"], count] or counters[0] != covered or not done:
        raise ValueError(f"{name} does not match the finished ranges")
    if counters[1] != states_covered or counters[2] > states_covered or counters[3] > covered:
        raise ValueError(f"{name}'s counters are not those of the finished ranges")
    states = saved["states"]
    if not isinstance(states, list) or len(states) > count:
        raise ValueError(f"{name}.states is not a list of at most {count} states")
    kept = []
    for j, state in enumerate(states):
        if not isinstance(state, list) or len(state) != 3:
            raise ValueError(f"{name}.states[{j}] is not [fidelity, job, phase]")
        kept.append((
            _datafile.number(state[0], f"{name}.states[{j}]'s fidelity"),
            _datafile.integer(state[1], f"{name}.states[{j}]'s job", high=layout["jobs"]),
            _datafile.integer(state[2], f"{name}.states[{j}]'s phase", high=_checks.COUNT_LIMIT),
        ))
    return {"n": layout["n"], "d": layout["d"], "count": count, **dict(zip(_TOP_COUNTERS, counters)), "states": kept}
