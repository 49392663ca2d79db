"""What a run cut into tasks shows while it runs: a progress bar, or console lines without tqdm.

Example:
    >>> from velmar_core.running import progress
    >>> with progress.bar(10, "chain", verbose=False) as shown:
    ...     shown.update(10)
"""

import sys
import time
from types import TracebackType
from typing import Self

from velmar_core.running import dask_types

_LINE_SECONDS = 5.0


def bar(total: int | None, unit: str, verbose: bool) -> dask_types.ProgressBar:
    """A progress bar of ``total`` units (None: unknown) on standard error,
    shown once the run has lasted a second (tqdm, which the cluster extra
    installs), or else a line every 5 s; nothing unless ``verbose``."""
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return _Lines(total, unit, verbose)
    shown: dask_types.ProgressBar = tqdm(
        total=total, unit=unit, unit_scale=True, disable=not verbose, delay=1.0, smoothing=0.05
    )
    return shown


class _Lines:
    """A progress bar's counts as a console line every few seconds."""

    def __init__(self, total: int | None, unit: str, verbose: bool) -> None:
        self._total, self._unit, self._verbose = total, unit, verbose
        self._done = 0
        self._started = self._shown = time.monotonic()

    def update(self, n: int, /) -> None:
        self._done += n
        now = time.monotonic()
        if self._verbose and now - self._shown >= _LINE_SECONDS:
            self._shown = now
            of = "" if self._total is None else f" of {self._total:,}"
            print(f"  {self._done:,}{of} {self._unit}s, {now - self._started:.0f} s", file=sys.stderr, flush=True)

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        pass
