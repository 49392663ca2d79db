"""Checkpoints: long searches and rank hunts that resume where they stopped.

A call given ``checkpoint=path`` resumes from the file if it exists and
belongs to the same problem, and otherwise starts afresh; either way it
writes its progress there every ``checkpoint_seconds`` (default 60), and when
it ends or is interrupted (Ctrl-C, an error, a lost cluster). A run that is
killed outright loses only what it did since the last write. A resumed run
returns what an uninterrupted one returns, bit for bit (the counters that
depend on how the work was cut aside, as each function says). A finished
run leaves the complete result in the file: calling again returns it at
once; delete the file to run afresh.

The file is JSON (see ``velmar_core._datafile``: ``{"format": "velmar_core
checkpoint", "version": 1, "checksum": "sha256:...", "payload": ...}``), with
the payload

- ``kind``: the search (``closest_stabilizer_state``,
  ``max_stabilizer_fidelity``, ``stabilizer_extent`` or
  ``find_decomposition``);
- ``package_version``, ``date`` (ISO 8601, UTC, of the write);
- ``problem``: n, p and every setting that changes the result, and
  ``fingerprint``, the SHA-256 of the kind, the target's complex128 bytes
  (and an initial basis's), n, p and those settings;
- ``progress``: for a search, ``done`` (the finished job ranges [first,
  last), merged) and ``partial`` (the merged partial result of the
  extension's range entries, the witness's amplitudes as [re, im] pairs);
  for an extent, the list of its search passes, each ``{"vector", "done",
  "partial"}``: the SHA-256 of the vector priced, the finished job ranges
  and the merged partial result of the top-states entries, its states as
  ``[fidelity, job, phase]`` (a state's indices in the enumeration, from
  which the extension rebuilds it exactly), and once the run has finished,
  the last also ``result``: the vectors the searches priced, the basis
  states by their indices (``[i]`` in the computational basis, ``[search,
  job, phase]`` otherwise), the coefficients, ``extent``, ``upper_bound``,
  ``iterations`` and ``columns``, checked and returned by a call again; for a hunt, ``done`` (the chains run to their end), ``hit`` and ``best``
  (the lowest-index chain that reached the threshold and the lowest-cost
  chain otherwise, each ``{"chain", "result"}`` or null) and
  ``chains_run``.

Writes are atomic (a temporary file in the same folder, flushed, synced and
renamed over the old one): a crash at any instant leaves the old checkpoint
or the new one. A run holds ``path + ".lock"`` (``fcntl.flock``, which the
system releases when the process dies, however it dies) while it runs, so a
second run on the same checkpoint refuses. A file that is damaged, of
another problem, of a later format or of another package version raises
``ValueError`` naming it and the reason, and is left as it is. So does one
whose claims fail when recomputed from the evidence it carries (a witness,
the fidelities of an extent's pass, a hunt's hit: see the decoders); the
ranges and chains it calls finished are trusted, as a cache's contents are.
Only regular files are used; a symbolic link is followed. A checkpoint
of the local :func:`velmar_core.closest_stabilizer_state` and one of
:func:`velmar_core.cluster.closest_stabilizer_state` are interchangeable.
"""

import bisect
import contextlib
import errno
import fcntl
import math
import os
import time
from collections.abc import Callable, Iterator, Sequence
from os import PathLike
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core, _datafile, _jobs
from velmar_core.annealing import AnnealingResult, trace_dtype

# The extension's top-states entries: private, so its stubs leave them out.
_entries: Any = _core

_FORMAT = "velmar_core checkpoint"
_VERSION = 1
_WHAT = "checkpoint"

Progress = TypeVar("Progress")


def checked_seconds(seconds: Any) -> float:
    """``checkpoint_seconds``: a positive real number (not a string, not a bool)."""
    value = _checks.real(seconds, "checkpoint_seconds")
    if not value > 0:
        raise ValueError("checkpoint_seconds must be positive.")
    return value


class Mismatch(ValueError):
    """Saved progress that is sound but of another problem than the run's."""


class Checkpoint:
    """An open checkpoint: its lock held, its progress read, written when due.

    ``arrays`` are the problem's arrays (the target first), as fingerprinted:
    the decoders check the saved claims against them."""

    def __init__(
        self, path: Path, seconds: float, kind: str, problem: dict[str, Any], fingerprint: str,
        arrays: Sequence[NDArray[np.complex128]] = (),
    ) -> None:
        self.path = path
        self.arrays = arrays
        self._seconds = seconds
        self._head: dict[str, Any] = {"kind": kind, "problem": problem, "fingerprint": fingerprint}
        self._written = time.monotonic()
        self._unsaved: Callable[[], Any] | None = None
        self.saved: Any = None
        if path.exists():
            self.saved = self._read()

    def _read(self) -> Any:
        payload = _datafile.read(self.path, _FORMAT, _VERSION, _WHAT)
        if not isinstance(payload, dict) or "progress" not in payload:
            raise ValueError(f"{_WHAT} {self.path} is malformed: it has no progress.")
        if payload.get("kind") != self._head["kind"]:
            raise ValueError(f"{_WHAT} {self.path} is a checkpoint of another search, {payload.get('kind')!r}.")
        version = _datafile.package_version()
        if payload.get("package_version") != version:
            raise ValueError(
                f"{_WHAT} {self.path} was written by velmar_core {payload.get('package_version')}, whose results "
                f"may differ from those of this velmar_core {version}: resume it with that version or delete it."
            )
        if payload.get("fingerprint") != self._head["fingerprint"]:
            raise self._another(_difference(payload.get("problem"), self._head["problem"]))
        return payload["progress"]

    def _another(self, difference: str) -> ValueError:
        return ValueError(
            f"{_WHAT} {self.path} belongs to another problem ({difference}): delete it or choose another path."
        )

    def decoded(self, decode: Callable[..., Progress], fresh: Callable[[], Progress]) -> Progress:
        """The saved progress, decoded as ``decode(saved, *arrays)``, or
        ``fresh()`` without one; a ValueError naming the file when it does
        not decode, or belongs to another problem after all."""
        if self.saved is None:
            return fresh()
        try:
            return decode(self.saved, *self.arrays)
        except Mismatch as mismatch:
            raise self._another(str(mismatch)) from None
        except (KeyError, TypeError, ValueError, IndexError, OverflowError) as error:
            raise ValueError(f"{_WHAT} {self.path} is malformed: {_datafile.reason(error)}.") from error

    def update(self, progress: Callable[[], Any]) -> None:
        """Records that the progress changed (``progress()`` encodes it) and
        writes it if ``checkpoint_seconds`` have passed since the last write."""
        self._unsaved = progress
        if time.monotonic() - self._written >= self._seconds:
            self.flush()

    def flush(self) -> None:
        """Writes the progress if it changed since the last write."""
        if self._unsaved is None:
            return
        payload = {
            **self._head,
            "package_version": _datafile.package_version(),
            "date": _datafile.now(),
            "progress": self._unsaved(),
        }
        _datafile.write(self.path, _FORMAT, _VERSION, payload, _WHAT)
        self._unsaved = None
        self._written = time.monotonic()


def _difference(saved: Any, wanted: dict[str, Any]) -> str:
    """What tells the saved problem from the run's, for a message: the
    settings that differ, or else the arrays."""
    if not isinstance(saved, dict):
        return "another target, n, p or setting"
    differ = []
    for key, value in wanted.items():
        if isinstance(value, dict) and isinstance(saved.get(key), dict):
            differ += [
                f"{key}.{name} {saved[key].get(name)!r}, not {setting!r}"
                for name, setting in value.items() if saved[key].get(name) != setting
            ]
        elif saved.get(key) != value:
            differ.append(f"{key} {saved.get(key)!r}, not {value!r}")
    if differ:
        return "its " + "; ".join(differ)
    return "another target" + (" or initial basis" if "initial_basis" in wanted else "")


@contextlib.contextmanager
def opened(
    path: str | PathLike[str], seconds: float, kind: str, problem: dict[str, Any], *arrays: NDArray[np.complex128]
) -> Iterator[Checkpoint]:
    """The checkpoint at ``path`` of the problem (``problem``: JSON data, and
    the arrays that define it, the target first), locked while the block
    runs and written when it ends, however it ends. A path that is a
    symbolic link is followed: its target is read, locked and replaced."""
    seconds = checked_seconds(seconds)
    where = _datafile.followed(Path(path))
    fingerprint = _datafile.fingerprint(kind, problem, *arrays)
    with _locked(where):
        # Temporary files of a run killed while writing: no one else writes here.
        _datafile.remove_stale(where)
        checkpoint = Checkpoint(where, seconds, kind, problem, fingerprint, arrays)
        try:
            yield checkpoint
        finally:
            checkpoint.flush()


@contextlib.contextmanager
def _locked(path: Path) -> Iterator[None]:
    lock = path.with_name(path.name + ".lock")
    try:
        handle = os.open(lock, os.O_RDWR | os.O_CREAT, 0o644)
    except OSError as error:
        raise ValueError(f"{_WHAT} {path} cannot be created: {error.strerror}.") from error
    try:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # The holder before us removes the lock file as it ends: a lock
            # on a file no longer at that path locks nothing.
            if os.fstat(handle).st_ino != os.stat(lock).st_ino:
                raise BlockingIOError(errno.EWOULDBLOCK, "lock file replaced")
        except (BlockingIOError, FileNotFoundError):
            raise ValueError(f"{_WHAT} {path} is in use by another run (it holds {lock.name}).") from None
        try:
            yield
        finally:
            os.unlink(lock)
    finally:
        os.close(handle)


# --- Finished ranges -------------------------------------------------------------


def _add(done: list[list[int]], first: int, last: int) -> None:
    """Adds [first, last) to the sorted disjoint intervals, merging the
    neighbours it touches: a search of where it goes and one splice, so that
    a resume adding each of many ranges stays fast."""
    if first >= last:
        return
    at = bisect.bisect_left(done, [first])
    if at and done[at - 1][1] >= first:
        at -= 1
        first = done[at][0]
    end = at
    while end < len(done) and done[end][0] <= last:
        last = max(last, done[end][1])
        end += 1
    done[at:end] = [[first, last]]


def _pending(done: Sequence[Sequence[int]], end: int) -> list[tuple[int, int]]:
    """The intervals of [0, end) outside ``done``."""
    gaps, start = [], 0
    for a, b in done:
        if a > start:
            gaps.append((start, min(a, end)))
        start = max(start, b)
    if start < end:
        gaps.append((start, end))
    return [(a, b) for a, b in gaps if a < b]


def _intervals(value: Any, end: int | None, name: str = "done") -> list[list[int]]:
    """Sorted disjoint ranges [a, b) within [0, end] (any end below 2**63 if None)."""
    if not isinstance(value, list):
        raise ValueError(f"{name} is not a list")
    high = None if end is None else end + 1
    done: list[list[int]] = []
    for interval in value:
        a, b = _datafile.integers(interval, 2, f"a range of {name}", high=high)
        if a >= b or (done and a <= done[-1][1]):
            raise ValueError(f"{name} is not a sorted list of disjoint ranges")
        done.append([a, b])
    return done


def _inside(done: list[list[int]], job: int) -> bool:
    """Whether ``job`` lies in one of the sorted disjoint ranges."""
    at = bisect.bisect_right(done, [job, math.inf])
    return at > 0 and done[at - 1][0] <= job < done[at - 1][1]


def _states_per_k(layout: dict[str, Any], done: list[list[int]]) -> list[int]:
    """The states of the ranges ``done`` in each dimension k."""
    counts, start = [], 0
    for jobs, per_job in zip(layout["jobs_per_k"], layout["states_per_job"]):
        stop = start + jobs
        counts.append(sum(max(0, min(b, stop) - max(a, start)) for a, b in done) * per_job)
        start = stop
    return counts


# --- Searches ----------------------------------------------------------------------

# How long a range of a local run with a checkpoint lasts on all its threads:
# a quarter of checkpoint_seconds, so that writes come at most about a
# quarter late, yet long enough that starting its threads and merging its
# result cost little, and short enough that Ctrl-C between ranges is not
# held up.
_RANGE_SECONDS = (0.05, 2.0)
# The first range is this many times shorter than the cost model says, its
# throughput unknown yet (the model's figures are far off for some n and d);
# a range is at most this many times longer, by the model, than the one
# before, whose throughput may not hold further on (pruning).
_FIRST_RANGE_SHARE = 8.0
_GROWTH = 4.0


class SearchProgress:
    """The finished job ranges of a search and their merged partial result."""

    def __init__(self, jobs: int, done: list[list[int]] | None = None, partial: dict[str, Any] | None = None):
        self.jobs = jobs
        self.done = done or []
        self.partial = partial

    def add(self, first: int, last: int, partial: dict[str, Any], merge: Callable[[list[Any]], Any]) -> None:
        self.partial = partial if self.partial is None else merge([self.partial, partial])
        _add(self.done, first, last)

    def pending(self) -> list[tuple[int, int]]:
        return _pending(self.done, self.jobs)

    def encode(self) -> dict[str, Any]:
        partial = None
        if self.partial is not None:
            partial = {key: self.partial[key] for key in _PARTIAL_KEYS if key in self.partial}
            witness = self.partial.get("witness")
            if witness is not None:
                partial["witness"] = {
                    **{key: witness[key] for key in ("fidelity", "job", "phase", "description")},
                    "state": _datafile.encode_complex(witness["state"]),
                }
        return {"done": self.done, "partial": partial}


def run_ranges(
    layout: dict[str, Any], progress: "SearchProgress", run: Callable[[int, int], dict[str, Any]],
    merge: Callable[[list[Any]], Any], record: Callable[[], None], seconds: float, threads: int,
    covered: Callable[[int], None] = lambda states: None,
) -> None:
    """Runs the jobs of ``progress`` not done as ranges, in order, by
    ``run(first, last)`` on ``threads`` threads, adding each result to
    ``progress`` (``merge``) and then calling ``record()`` and
    ``covered(states of the range)``. Each range is sized from the
    throughput of the one before, measured against the cost model, to last
    about a quarter of ``seconds``; results must not depend on the cut."""
    aim = min(max(seconds / 4, _RANGE_SECONDS[0]), _RANGE_SECONDS[1])
    slowdown = _FIRST_RANGE_SHARE  # measured seconds per second of the model's
    longest = math.inf
    for first, end in progress.pending():
        while first < end:
            last = _jobs.range_from(layout, first, end, _jobs.job_seconds, min(aim / slowdown, longest) * threads)
            clock = time.monotonic()
            partial = run(first, last)
            elapsed = time.monotonic() - clock
            progress.add(first, last, partial, merge)
            record()
            covered(_jobs.states_in(layout, first, last))
            model = _jobs.range_cost(layout, first, last, _jobs.job_seconds) / threads
            slowdown = max(elapsed, 1e-6) / model
            longest = _GROWTH * model
            first = last


_PARTIAL_KEYS = ("n", "d", "jobs", "f_max_per_k", "states_per_k", "states_evaluated", "jobs_pruned", "witness")


# Fidelities recomputed from a state agree with the saved ones to this, relative
# to the vector's squared norm: far above the rounding of either sum, far below
# any difference a forged value could make.
_ROUNDING = 1e-12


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
        done = _intervals(value["done"], jobs)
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
            "states_per_k": _datafile.integers(saved["states_per_k"], n + 1, "partial.states_per_k"),
        }
        if (partial["n"], partial["d"], partial["jobs"]) != (n, d, covered) or not done:
            raise ValueError("the partial result does not match the finished ranges")
        if partial["states_per_k"] != _states_per_k(layout, done):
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
    phase = _datafile.integer(value["phase"], "partial.witness.phase")
    if not _inside(done, job):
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


# --- The stabilizer extent -------------------------------------------------------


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
    states are stabilizer states, is 1. A resumed pass's fidelities are
    recomputed from the rebuilt states, and a finished pass must keep as
    many states as the search keeps and reach that floor (and the largest
    |y_i|^2, a computational basis state's): below it the dual witness would
    exceed 1 and the lower bound could pass the upper one."""

    def __init__(self, layout: dict[str, Any], path: Path, saved: list[tuple[str, list[list[int]], Any]] | None = None):
        self._layout = layout
        self.path = path
        self._saved = saved or []
        self.passes: list[tuple[str, SearchProgress]] = []

    def priced(self, vector: Any) -> SearchProgress:
        """The progress of the next pass, which prices ``vector``: that of
        the saved pass it resumes, or a new one."""
        vector = np.asarray(vector)
        digest = _datafile.fingerprint(vector)
        index = len(self.passes)
        progress = SearchProgress(self._layout["jobs"])
        if index < len(self._saved):
            saved, done, partial = self._saved[index]
            if saved != digest and index == 0:
                raise ValueError(
                    f"{_WHAT} {self.path} is malformed: its pass 1 priced another vector than this target "
                    "(normalised)."
                )
            if saved != digest:
                raise ValueError(
                    f"{_WHAT} {self.path} does not match this run: its pass {index + 1} priced another vector "
                    "(results of another NumPy, SciPy or Clarabel?): delete it or resume it where it was written."
                )
            progress.done = done
            if partial is not None:
                try:
                    progress.partial = self._described(partial, vector, done, index)
                except ValueError as error:
                    raise ValueError(f"{_WHAT} {self.path} is malformed: {_datafile.reason(error)}.") from error
        self.passes.append((digest, progress))
        return progress

    def _described(
        self, partial: dict[str, Any], vector: NDArray[np.complex128], done: list[list[int]], index: int
    ) -> dict[str, Any]:
        """The saved states of pass ``index``, rebuilt, once their fidelities are theirs."""
        name = f"pass {index + 1}'s states"
        indices = [(job, phase) for _, job, phase in partial["states"]]
        if len(set(indices)) != len(indices) or not all(_inside(done, job) for job, _ in indices):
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
            if index > 0:
                floor = max(floor, 1 - _FLOOR_SLACK)
            if len(states) != min(partial["count"], self._layout["states"]) or not saved[0] >= floor:
                raise ValueError(f"{name} miss the pass's best: its largest fidelity is below {floor:.12g}")
        kept = [
            {"fidelity": fidelity, "job": job, "phase": phase, **state}
            for (fidelity, job, phase), state in zip(partial["states"], states)
        ]
        return {**partial, "states": kept}

    def encode(self) -> list[dict[str, Any]]:
        return [
            {"vector": digest, "done": progress.done, "partial": _encode_top(progress.partial)}
            for digest, progress in self.passes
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
        saved = []
        for index, entry in enumerate(value):
            digest = entry["vector"]
            if not isinstance(digest, str):
                raise ValueError(f"pass {index + 1}'s vector is not a digest")
            done = _intervals(entry["done"], jobs, f"pass {index + 1}'s done")
            if index < len(value) - 1 and done != [[0, jobs]]:
                raise ValueError(f"pass {index + 1}, before the last, is unfinished")
            saved.append((digest, done, _top_partial(entry["partial"], layout, count, done, index)))
        return ExtentProgress(layout, path, saved)

    return decode


def _top_partial(
    saved: Any, layout: dict[str, Any], count: int, done: list[list[int]], index: int
) -> dict[str, Any] | None:
    name = f"pass {index + 1}'s partial"
    if saved is None:
        if done:
            raise ValueError(f"{name} is missing for its finished ranges")
        return None
    head = [_datafile.integer(saved[key], f"{name}.{key}") for key in ("n", "d", "count")]
    counters = [_datafile.integer(saved[key], f"{name}.{key}") for key in _TOP_COUNTERS]
    covered = sum(b - a for a, b in done)
    states_covered = sum(_states_per_k(layout, done))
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
            _datafile.integer(state[2], f"{name}.states[{j}]'s phase"),
        ))
    return {"n": layout["n"], "d": layout["d"], "count": count, **dict(zip(_TOP_COUNTERS, counters)), "states": kept}


# --- The rank hunt -----------------------------------------------------------------


class HuntProgress:
    """The chains a hunt has run to their end, the lowest-index chain that
    reached the threshold and the lowest-cost chain (each (index, result)
    or None), and the number of chains run."""

    def __init__(
        self, done: list[list[int]] | None = None, hit: tuple[int, AnnealingResult] | None = None,
        best: tuple[int, AnnealingResult] | None = None, chains_run: int = 0,
    ):
        self.done = done or []
        self.hit = hit
        self.best = best
        self.chains_run = chains_run

    def add(self, first: int, last: int) -> None:
        _add(self.done, first, last)

    def pending(self, max_chains: int) -> list[tuple[int, int]]:
        """The chains still to run: those below the hit (or max_chains) not run."""
        end = max_chains if self.hit is None else self.hit[0]
        return _pending(self.done, end)

    def encode(self) -> dict[str, Any]:
        return {
            "done": self.done,
            "hit": _encode_chain(self.hit),
            "best": _encode_chain(self.best),
            "chains_run": self.chains_run,
        }


def hunt_progress(
    max_chains: int, n: int, p: int, k: int, threshold: float
) -> Callable[..., HuntProgress]:
    """The decoder of a hunt's saved progress, checked against the target
    and the initial basis: the hit and the best chain must be
    decompositions of the target into k states that are stabilizer states
    (or states of the initial basis, which a chain keeps until it moves
    them) with the saved cost as their residual, the hit's within
    ``threshold``. A hunt saved with a lower ``max_chains`` resumes (the
    chains from there on run); one that ran more chains than
    ``max_chains`` without a hit below it is of another problem."""

    def decode(value: Any, target: NDArray[np.complex128], *initial: NDArray[np.complex128]) -> HuntProgress:
        progress = HuntProgress(
            _intervals(value["done"], None),
            _decode_chain(value["hit"], "hit", n, p, k, target, initial),
            _decode_chain(value["best"], "best", n, p, k, target, initial),
            _datafile.integer(value["chains_run"], "chains_run"),
        )
        if progress.hit is not None and not progress.hit[1].cost <= threshold:
            raise ValueError("hit.result.cost is above the hunt's threshold")
        ran = max([0] + [b for _, b in progress.done[-1:]] + [c[0] + 1 for c in (progress.hit, progress.best) if c])
        if ran > max_chains and (progress.hit is None or progress.hit[0] >= max_chains):
            raise Mismatch(f"its hunt ran {ran} chains, more than max_chains {max_chains}")
        return progress

    return decode


def _encode_chain(chain: tuple[int, AnnealingResult] | None) -> dict[str, Any] | None:
    if chain is None:
        return None
    index, result = chain
    trace: Any = result.trace
    if isinstance(trace, np.ndarray):
        trace = {"array": [[row[name].tolist() for name in trace.dtype.names or ()] for row in trace]}
    return {
        "chain": index,
        "result": {
            "k": result.k,
            "basis": [_datafile.encode_complex(state) for state in result.basis],
            "coefficients": _datafile.encode_complex(result.coefficients),
            "error": result.error,
            "cost": result.cost,
            "trace": trace,
        },
    }


def _decode_chain(
    value: Any, name: str, n: int, p: int, k: int, target: NDArray[np.complex128],
    initial: Sequence[NDArray[np.complex128]],
) -> tuple[int, AnnealingResult] | None:
    if value is None:
        return None
    index = _datafile.integer(value["chain"], f"{name}.chain")
    saved = value["result"]
    if saved["k"] != k or not isinstance(saved["basis"], list) or len(saved["basis"]) != k:
        raise ValueError(f"{name}.result does not have k states")
    error = _datafile.number(saved["error"], f"{name}.result.error")
    cost = _datafile.number(saved["cost"], f"{name}.result.cost")
    trace = saved["trace"]
    try:
        if isinstance(trace, dict):
            rows = trace["array"]
            trace = np.array([tuple(row) for row in rows], dtype=trace_dtype(k)) if rows else np.empty(0, trace_dtype(k))
        elif not isinstance(trace, list) or not all(isinstance(row, dict) for row in trace):
            raise ValueError
    except (KeyError, TypeError, ValueError, OverflowError):
        raise ValueError(f"{name}.result.trace is malformed") from None
    basis = [_datafile.decode_complex(state, p**n, f"{name}.result.basis[{j}]") for j, state in enumerate(saved["basis"])]
    coefficients = _datafile.decode_complex(saved["coefficients"], k, f"{name}.result.coefficients")
    _check_chain(name, target, basis, coefficients, n, p, error, cost, initial)
    return index, AnnealingResult(k, basis, coefficients, error, cost, trace)


def _check_chain(
    name: str, target: NDArray[np.complex128], basis: list[NDArray[np.complex128]],
    coefficients: NDArray[np.complex128], n: int, p: int, error: float, cost: float,
    initial: Sequence[NDArray[np.complex128]],
) -> None:
    """That a chain's saved result is what it claims, by
    :func:`velmar_core.verify_decomposition`."""
    from velmar_core.stabilizers import verify_decomposition  # it imports this module, by velmar_core.fidelity

    check = verify_decomposition(target, basis, coefficients, n, p)
    own = {state.tobytes() for state in initial}
    for j, (state, stabilizer) in enumerate(zip(basis, check.is_stabilizer)):
        if not stabilizer and state.tobytes() not in own:
            raise ValueError(f"{name}.result.basis[{j}] is not a stabilizer state (nor one of the initial basis)")
    slack = _ROUNDING * max(float(np.linalg.norm(target)), cost)
    if not (abs(check.residual_norm - cost) <= slack and abs(error - cost) <= slack):
        raise ValueError(
            f"{name}.result.cost is {cost!r}, but its basis and coefficients leave the residual {check.residual_norm!r}"
        )
