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
``ValueError`` naming it and the reason, and is left as it is. A checkpoint
of the local :func:`velmar_core.closest_stabilizer_state` and one of
:func:`velmar_core.cluster.closest_stabilizer_state` are interchangeable.
"""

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

from velmar_core import _core, _datafile, _jobs
from velmar_core.annealing import AnnealingResult, trace_dtype

# The extension's top-states entries: private, so its stubs leave them out.
_entries: Any = _core

_FORMAT = "velmar_core checkpoint"
_VERSION = 1
_WHAT = "checkpoint"

Progress = TypeVar("Progress")


def checked_seconds(seconds: float) -> float:
    if not seconds > 0:
        raise ValueError("checkpoint_seconds must be positive.")
    return float(seconds)


class Checkpoint:
    """An open checkpoint: its lock held, its progress read, written when due."""

    def __init__(self, path: Path, seconds: float, kind: str, problem: dict[str, Any], fingerprint: str) -> None:
        self.path = path
        self._seconds = seconds
        self._head = {"kind": kind, "problem": problem, "fingerprint": fingerprint}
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
            raise ValueError(
                f"{_WHAT} {self.path} belongs to another problem (another target, n, p or setting): "
                "delete it or choose another path."
            )
        return payload["progress"]

    def decoded(self, decode: Callable[[Any], Progress], fresh: Callable[[], Progress]) -> Progress:
        """The saved progress, decoded, or ``fresh()`` without one; a
        ValueError naming the file when it does not decode."""
        if self.saved is None:
            return fresh()
        try:
            return decode(self.saved)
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
        _datafile.write(self.path, _FORMAT, _VERSION, payload)
        self._unsaved = None
        self._written = time.monotonic()


@contextlib.contextmanager
def opened(
    path: str | PathLike[str], seconds: float, kind: str, problem: dict[str, Any], *arrays: Any
) -> Iterator[Checkpoint]:
    """The checkpoint at ``path`` of the problem (``problem``: JSON data, and
    the arrays that define it), locked while the block runs and written
    when it ends, however it ends."""
    where = Path(path)
    fingerprint = _datafile.fingerprint(kind, problem, *arrays)
    with _locked(where):
        # Temporary files of a run killed while writing: no one else writes here.
        for stale in where.parent.glob(f".{where.name}.*.tmp"):
            stale.unlink(missing_ok=True)
        checkpoint = Checkpoint(where, checked_seconds(seconds), kind, problem, fingerprint)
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
    """Adds [first, last) to the sorted disjoint intervals, merging neighbours."""
    if first >= last:
        return
    done.append([first, last])
    done.sort()
    merged: list[list[int]] = []
    for a, b in done:
        if merged and a <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    done[:] = merged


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


def _intervals(value: Any, end: int) -> list[list[int]]:
    if not isinstance(value, list):
        raise ValueError("done is not a list")
    done: list[list[int]] = []
    for interval in value:
        a, b = _datafile.integers(interval, 2, high=end + 1)
        if a >= b or (done and a <= done[-1][1]):
            raise ValueError("done is not a sorted list of disjoint ranges")
        done.append([a, b])
    return done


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


def search_progress(layout: dict[str, Any], closest: bool) -> Callable[[Any], SearchProgress]:
    """The decoder of a search's saved progress; ``closest``: the partial
    results are those of the closest-state search (with counters and a
    witness), not of the superset search."""
    n, d, jobs = layout["n"], layout["d"], layout["jobs"]

    def decode(value: Any) -> SearchProgress:
        done = _intervals(value["done"], jobs)
        saved = value["partial"]
        if saved is None:
            if done:
                raise ValueError("finished ranges have no result")
            return SearchProgress(jobs)
        covered = sum(b - a for a, b in done)
        partial = {
            "n": _datafile.integers([saved["n"]], 1)[0],
            "d": _datafile.integers([saved["d"]], 1)[0],
            "jobs": _datafile.integers([saved["jobs"]], 1)[0],
            "f_max_per_k": _datafile.floats(saved["f_max_per_k"], n + 1),
            "states_per_k": _datafile.integers(saved["states_per_k"], n + 1),
        }
        if (partial["n"], partial["d"], partial["jobs"]) != (n, d, covered) or not done:
            raise ValueError("the partial result does not match the finished ranges")
        if closest:
            partial["states_evaluated"] = _datafile.integers([saved["states_evaluated"]], 1)[0]
            partial["jobs_pruned"] = _datafile.integers([saved["jobs_pruned"]], 1)[0]
            partial["witness"] = _witness(saved["witness"], n, d, jobs)
        return SearchProgress(jobs, done, partial)

    return decode


def _witness(value: Any, n: int, d: int, jobs: int) -> dict[str, Any] | None:
    if value is None:
        return None
    fidelity = _datafile.floats([value["fidelity"]], 1)[0]
    job = _datafile.integers([value["job"]], 1, high=jobs)[0]
    phase = _datafile.integers([value["phase"]], 1)[0]
    description = value["description"]
    k = _datafile.integers([description["k"]], 1, high=n + 1)[0]
    rows = description["basis"]
    if not isinstance(rows, list) or len(rows) != k:
        raise ValueError("the witness's basis does not have k rows")
    return {
        "fidelity": fidelity,
        "job": job,
        "phase": phase,
        "description": {
            "k": k,
            "offset": _datafile.integers(description["offset"], n, high=d),
            "basis": [_datafile.integers(row, n, high=d) for row in rows],
            "linear": _datafile.integers(description["linear"], k, high=d),
            "diagonal": _datafile.integers(description["diagonal"], k, high=d),
            "cross": _datafile.integers(description["cross"], k * (k - 1) // 2, high=d),
            "quarter": _datafile.integers(description["quarter"], k, high=4),
        },
        "state": _datafile.decode_complex(value["state"], d**n),
    }


# --- The stabilizer extent -------------------------------------------------------


class ExtentProgress:
    """The pricing passes of a stabilizer extent's column generation, in
    order: for each, the SHA-256 of the vector it prices and its
    :class:`SearchProgress`, whose partial result is that of the extension's
    top-states entries. Saved, a partial result's states are their (job,
    phase) indices in the enumeration, with their fidelities; the extension
    rebuilds their descriptions and amplitudes from these and the vector,
    bit for bit, when a resumed run prices that vector again."""

    def __init__(self, layout: dict[str, Any], path: Path, saved: list[tuple[str, list[list[int]], Any]] | None = None):
        self._layout = layout
        self.path = path
        self._saved = saved or []
        self.passes: list[tuple[str, SearchProgress]] = []

    def priced(self, vector: Any) -> SearchProgress:
        """The progress of the next pass, which prices ``vector``: that of
        the saved pass it resumes, or a new one."""
        digest = _datafile.fingerprint(np.asarray(vector))
        index = len(self.passes)
        progress = SearchProgress(self._layout["jobs"])
        if index < len(self._saved):
            saved, done, partial = self._saved[index]
            if saved != digest:
                raise ValueError(
                    f"{_WHAT} {self.path} does not match this run: its pass {index + 1} priced another vector "
                    "(results of another NumPy, SciPy or Clarabel?): delete it or resume it where it was written."
                )
            progress.done = done
            if partial is not None:
                progress.partial = self._described(partial, vector)
        self.passes.append((digest, progress))
        return progress

    def _described(self, partial: dict[str, Any], vector: Any) -> dict[str, Any]:
        indices = [(job, phase) for _, job, phase in partial["states"]]
        try:
            states = _entries._describe_top_stabilizer_states(vector, self._layout["n"], self._layout["d"], indices)
        except ValueError as error:
            raise ValueError(f"{_WHAT} {self.path} is malformed: {_datafile.reason(error)}.") from error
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


_TOP_COUNTERS = ("jobs", "states_covered", "states_evaluated", "jobs_pruned")


def _encode_top(partial: dict[str, Any] | None) -> dict[str, Any] | None:
    if partial is None:
        return None
    return {
        **{key: partial[key] for key in ("n", "d", "count", *_TOP_COUNTERS)},
        "states": [[state["fidelity"], state["job"], state["phase"]] for state in partial["states"]],
    }


def extent_progress(layout: dict[str, Any], count: int, path: Path) -> Callable[[Any], ExtentProgress]:
    """The decoder of an extent's saved progress; ``count``: the states each
    pass keeps."""
    n, d, jobs = layout["n"], layout["d"], layout["jobs"]

    def decode(value: Any) -> ExtentProgress:
        if not isinstance(value, list):
            raise ValueError("the passes are not a list")
        saved = []
        for index, entry in enumerate(value):
            digest = entry["vector"]
            if not isinstance(digest, str):
                raise ValueError("a pass's vector is not a digest")
            done = _intervals(entry["done"], jobs)
            if index < len(value) - 1 and done != [[0, jobs]]:
                raise ValueError("a pass before the last is unfinished")
            saved.append((digest, done, _top_partial(entry["partial"], n, d, count, jobs, done)))
        return ExtentProgress(layout, path, saved)

    return decode


def _top_partial(
    saved: Any, n: int, d: int, count: int, jobs: int, done: list[list[int]]
) -> dict[str, Any] | None:
    if saved is None:
        if done:
            raise ValueError("finished ranges have no result")
        return None
    head = _datafile.integers([saved["n"], saved["d"], saved["count"]], 3)
    counters = _datafile.integers([saved[key] for key in _TOP_COUNTERS], len(_TOP_COUNTERS))
    if head != [n, d, count] or counters[0] != sum(b - a for a, b in done) or not done:
        raise ValueError("the partial result does not match the finished ranges")
    states = saved["states"]
    if not isinstance(states, list) or len(states) > count:
        raise ValueError("the states kept are not a list of at most count")
    kept = []
    for state in states:
        if not isinstance(state, list) or len(state) != 3:
            raise ValueError("a state kept is not [fidelity, job, phase]")
        job = _datafile.integers(state[1:2], 1, high=jobs)[0]
        kept.append((_datafile.floats(state[:1], 1)[0], job, _datafile.integers(state[2:], 1)[0]))
    return {"n": n, "d": d, "count": count, **dict(zip(_TOP_COUNTERS, counters)), "states": kept}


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


def hunt_progress(max_chains: int, n: int, p: int, k: int) -> Callable[[Any], HuntProgress]:
    """The decoder of a hunt's saved progress."""

    def decode(value: Any) -> HuntProgress:
        return HuntProgress(
            _intervals(value["done"], max_chains),
            _decode_chain(value["hit"], max_chains, n, p, k),
            _decode_chain(value["best"], max_chains, n, p, k),
            _datafile.integers([value["chains_run"]], 1)[0],
        )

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


def _decode_chain(value: Any, max_chains: int, n: int, p: int, k: int) -> tuple[int, AnnealingResult] | None:
    if value is None:
        return None
    index = _datafile.integers([value["chain"]], 1, high=max_chains)[0]
    saved = value["result"]
    if saved["k"] != k or not isinstance(saved["basis"], list) or len(saved["basis"]) != k:
        raise ValueError("a chain's result does not have k states")
    error, cost = _datafile.floats([saved["error"], saved["cost"]], 2)
    trace = saved["trace"]
    if isinstance(trace, dict):
        rows = trace["array"]
        trace = np.array([tuple(row) for row in rows], dtype=trace_dtype(k)) if rows else np.empty(0, trace_dtype(k))
    elif not isinstance(trace, list) or not all(isinstance(row, dict) for row in trace):
        raise ValueError("a chain's trace is malformed")
    result = AnnealingResult(
        k,
        [_datafile.decode_complex(state, p**n) for state in saved["basis"]],
        _datafile.decode_complex(saved["coefficients"], k),
        error,
        cost,
        trace,
    )
    return index, result
