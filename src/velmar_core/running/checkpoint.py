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

The file is JSON (see ``velmar_core.files.datafile``: ``{"format": "velmar_core
checkpoint", "version": 1, "checksum": "sha256:...", "payload": ...}``), with
the payload

- ``kind``: the search (``closest_stabilizer_state``,
  ``max_stabilizer_fidelity``, ``stabilizer_extent`` or
  ``find_decomposition``), which alone knows its ``progress``;
- ``package_version``, ``date`` (ISO 8601, UTC, of the write);
- ``problem``: n, p and every setting that changes the result, and
  ``fingerprint``, the SHA-256 of the kind, the target's complex128 bytes
  (and an initial basis's), n, p and those settings;
- ``progress``: what the search keeps, in a form of its own (see
  ``velmar_core.searches.fidelity_progress``, ``extent_progress`` and
  ``hunt_progress``).

Writes are atomic (a temporary file in the same folder, flushed, synced and
renamed over the old one): a crash at any instant leaves the old checkpoint
or the new one. A path whose temporary sibling's name would not fit, or in a
folder that cannot be written, is refused before any work; a write that
fails while the call runs (a full disk, a quota) warns (a RuntimeWarning
naming the file and the error) and the call goes on and returns its
result. ``checkpoint_seconds`` is at least 1. A run holds ``path +
".lock"`` (``fcntl.flock``, which the system releases when the process
dies, however it dies) while it runs, so a second run on the same
checkpoint refuses; a symbolic link at the lock's name is refused, not
followed. A file that is damaged, of
another problem, of a later format or of another package version raises
``ValueError`` naming it and the reason, and is left as it is. So does one
whose claims fail when recomputed from the evidence it carries (a witness,
the fidelities of an extent's pass, a hunt's hit: see the decoders); the
ranges and chains it calls finished are trusted, as a cache's contents are.
Only regular files are used; a symbolic link is followed. A checkpoint
of :func:`velmar_core.closest_stabilizer_state` run here and one of the
same call on a cluster (``client=``) are interchangeable.
"""

import contextlib
import errno
import fcntl
import os
import sys
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from os import PathLike
from pathlib import Path
from types import FrameType
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks
from velmar_core._types import StateArray
from velmar_core.files import datafile as _datafile

_FORMAT = "velmar_core checkpoint"
_VERSION = 1
WHAT = "checkpoint"

# Fidelities and residuals recomputed from the evidence a file carries agree
# with the saved ones to this, relative to the vector's squared norm: far
# above the rounding of either sum, far below any difference a forged value
# could make.
ROUNDING = 1e-12

Progress = TypeVar("Progress")
# Warnings point at the caller's line, not at the package's (nor at the
# context managers' between them).
_INNER_FILES = (str(Path(__file__).parent.parent), contextlib.__file__)


# The shortest time between two writes. A run's tasks are cut to last a
# quarter of it at most, and tiny tasks cost: an 8-qubit closest-state
# search on 4 threads took 1.6 times as long at 1 s as at 60 s, 5 times as
# long at 0.1 s (the writes themselves cost little).
MIN_SECONDS = 1.0


def checked_seconds(seconds: Any) -> float:
    """``checkpoint_seconds``: a real number (not a string, not a bool) of at least :data:`MIN_SECONDS`."""
    value = _checks.real(seconds, "checkpoint_seconds")
    if not value > 0:
        raise ValueError("checkpoint_seconds must be positive.")
    if not value >= MIN_SECONDS:
        raise ValueError(f"checkpoint_seconds must be at least {MIN_SECONDS:g}.")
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
        payload = _datafile.read(self.path, _FORMAT, _VERSION, WHAT)
        if not isinstance(payload, dict) or "progress" not in payload:
            raise ValueError(f"{WHAT} {self.path} is malformed: it has no progress.")
        if payload.get("kind") != self._head["kind"]:
            raise ValueError(f"{WHAT} {self.path} is a checkpoint of another search, {payload.get('kind')!r}.")
        version = _datafile.package_version()
        if payload.get("package_version") != version:
            raise ValueError(
                f"{WHAT} {self.path} was written by velmar_core {payload.get('package_version')}, whose results "
                f"may differ from those of this velmar_core {version}: resume it with that version or delete it."
            )
        if payload.get("fingerprint") != self._head["fingerprint"]:
            raise self._another(_difference(payload.get("problem"), self._head["problem"]))
        return payload["progress"]

    def _another(self, difference: str) -> ValueError:
        return ValueError(
            f"{WHAT} {self.path} belongs to another problem ({difference}): delete it or choose another path."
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
            raise ValueError(f"{WHAT} {self.path} is malformed: {_datafile.reason(error)}.") from error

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
        try:
            _datafile.write(self.path, _FORMAT, _VERSION, payload, WHAT)
        except OSError as error:
            # A full disk or a quota must not cost the work done: the run
            # goes on, the next write tries again, the result is returned.
            warnings.warn(
                f"{WHAT} {self.path} could not be written ({error.strerror or error}): the call goes on and "
                "returns its result, but the file keeps only what was written before.",
                RuntimeWarning, stacklevel=_caller_level(),
            )
        else:
            self._unsaved = None
        self._written = time.monotonic()


def _caller_level() -> int:
    """The ``stacklevel``, for a warning of the function that calls this,
    of the first frame outside the package and contextlib (with
    ``skip_file_prefixes`` the warning was left at contextlib's frame that
    resumes a context manager's generator)."""
    frame: FrameType | None = sys._getframe(1)
    level = 1
    while frame is not None and frame.f_code.co_filename.startswith(_INNER_FILES):
        frame, level = frame.f_back, level + 1
    return level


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
    with claimed(path) as where:
        checkpoint = Checkpoint(where, seconds, kind, problem, _datafile.fingerprint(kind, problem, *arrays), arrays)
        try:
            yield checkpoint
        finally:
            checkpoint.flush()


@contextlib.contextmanager
def claimed(path: str | PathLike[str]) -> Iterator[Path]:
    """The file that a checkpoint at ``path`` is kept in (a symbolic link
    followed), refused before any work if a write could not make it, and
    locked while the block runs: every checkpoint of the package, of a
    search or of a rank proof, is claimed so."""
    where = _datafile.followed(Path(path))
    if _datafile.too_long(where):
        raise ValueError(
            f"{WHAT} {where} cannot be written: its name is too long for the temporary file a write makes beside it."
        )
    if where.parent.is_dir() and not os.access(where.parent, os.W_OK | os.X_OK):
        raise ValueError(f"{WHAT} {where} cannot be written: its folder is not writable.")
    with _locked(where):
        # Temporary files of a run killed while writing: no one else writes here.
        _datafile.remove_stale(where)
        yield where


@contextlib.contextmanager
def _locked(path: Path) -> Iterator[None]:
    lock = path.with_name(path.name + ".lock")
    try:
        # Never through a link planted at the lock's name: it would make the
        # run create (and lock) whatever file the link points to.
        handle = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise ValueError(f"{WHAT} {path} cannot be locked: {lock.name} is a symbolic link.") from error
        raise ValueError(f"{WHAT} {path} cannot be created: {error.strerror}.") from error
    try:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # The holder before us removes the lock file as it ends: a lock
            # on a file no longer at that path locks nothing.
            if os.fstat(handle).st_ino != os.lstat(lock).st_ino:
                raise BlockingIOError(errno.EWOULDBLOCK, "lock file replaced")
        except (BlockingIOError, FileNotFoundError):
            raise ValueError(f"{WHAT} {path} is in use by another run (it holds {lock.name}).") from None
        try:
            yield
        finally:
            os.unlink(lock)
    finally:
        os.close(handle)


@contextlib.contextmanager
def kept(
    path: str | PathLike[str] | None, seconds: float, kind: str, problem: dict[str, Any], *states: StateArray
) -> Iterator[Checkpoint | None]:
    """The call's checkpoint of the problem (``problem`` and the states that
    define it), or None without one."""
    if path is None:
        yield None
        return
    arrays = [np.asarray(state, dtype=np.complex128) for state in states]
    with opened(path, seconds, kind, problem, *arrays) as checkpoint:
        yield checkpoint
