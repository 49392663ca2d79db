"""The console lines of a stabilizer extent's run: the header, the passes and the progress of its searches."""

import math
import sys
import time
from typing import Any

from velmar_core.running import jobs as _jobs

# While a search runs, a progress line this often (seconds).
_PROGRESS_SECONDS = 5.0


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
