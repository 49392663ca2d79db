"""The rank prover's checkpoint: the levels proven and the batches of the level under way.

Its file is claimed as a search's checkpoint is (``velmar_core.running.checkpoint``):
checked before any work, locked while the proof runs, written at least a
second apart, and written last when the proof ends however it ends (Ctrl-C,
an error, a lost cluster), as a search's checkpoint is."""

import contextlib
import time
from collections.abc import Iterator
from os import PathLike
from pathlib import Path
from types import TracebackType
from typing import Any

from velmar_core.files import datafile as _datafile
from velmar_core.running import checkpoint as _checkpoint
from velmar_core.searches.rank_problem import _Problem

_CHECKPOINT_KIND = "velmar_core rank proof"
_CHECKPOINT_VERSION = 1


class _Record:
    """The proof's progress in a checkpoint file: the levels done and the batches
    of the level under way."""

    def __init__(self, path: Path | None, seconds: float, problem: _Problem, reduce: bool) -> None:
        self.path = path
        self.seconds = seconds
        self.written = time.monotonic()
        self.key = _datafile.fingerprint(problem.unit, {"n": problem.n, "p": problem.p, "reduce": reduce,
                                                       "symmetry": problem.symmetry.kind})
        self.levels: list[dict[str, Any]] = []
        self.current: dict[str, Any] | None = None
        self._unsaved = False
        if self.path is not None and self.path.exists():
            payload = _datafile.read(self.path, _CHECKPOINT_KIND, _CHECKPOINT_VERSION, "rank proof checkpoint")
            if payload.get("problem") != self.key:
                raise ValueError("checkpoint holds the progress of another proof.")
            self.levels, self.current = payload["levels"], payload["current"]

    def write(self) -> None:
        if self.path is not None:
            payload = {"problem": self.key, "levels": self.levels, "current": self.current}
            _datafile.write(self.path, _CHECKPOINT_KIND, _CHECKPOINT_VERSION, payload, "rank proof checkpoint")
            self.written = time.monotonic()
        self._unsaved = False

    def keep(self, level: dict[str, Any]) -> None:
        """Records the level as it stands between two batches, written if
        ``seconds`` have passed since the last write."""
        # A copy: the search goes on changing its own while it decides the
        # next batch, and an interrupt then must not write half a batch.
        self.current = dict(level)
        self._unsaved = True
        if time.monotonic() - self.written >= self.seconds:
            self.write()

    def __enter__(self) -> "_Record":
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        if self._unsaved:
            self.write()


@contextlib.contextmanager
def claimed(path: str | PathLike[str] | None) -> Iterator[Path | None]:
    """The checkpoint's file (None without one), locked while the block runs."""
    if path is None:
        yield None
        return
    with _checkpoint.claimed(path) as where:
        yield where
