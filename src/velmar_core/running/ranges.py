"""Finished ranges of a search's jobs (or of a hunt's chains), and a search's progress over them."""

import bisect
import math
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

from velmar_core.files import datafile as _datafile


def add(done: list[list[int]], first: int, last: int) -> None:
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


def pending(done: Sequence[Sequence[int]], end: int) -> list[tuple[int, int]]:
    """The intervals of [0, end) outside ``done``."""
    gaps, start = [], 0
    for a, b in done:
        if a > start:
            gaps.append((start, min(a, end)))
        start = max(start, b)
    if start < end:
        gaps.append((start, end))
    return [(a, b) for a, b in gaps if a < b]


def intervals(value: Any, end: int | None, name: str = "done") -> list[list[int]]:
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


def inside(done: list[list[int]], job: int) -> bool:
    """Whether ``job`` lies in one of the sorted disjoint ranges."""
    at = bisect.bisect_right(done, [job, math.inf])
    return at > 0 and done[at - 1][0] <= job < done[at - 1][1]


def states_per_k(layout: dict[str, Any], done: list[list[int]]) -> list[int]:
    """The states of the ranges ``done`` in each dimension k."""
    counts, start = [], 0
    for jobs, per_job in zip(layout["jobs_per_k"], layout["states_per_job"]):
        stop = start + jobs
        counts.append(sum(max(0, min(b, stop) - max(a, start)) for a, b in done) * per_job)
        start = stop
    return counts


class Finished(NamedTuple):
    """Finished ranges as a progress record keeps them: ``ranges`` with
    ``latest`` added. A record takes a range in by swapping in a new
    ``Finished`` (one store, which an interrupt cannot split), and splices it
    into the list later, in place: splicing a range again changes nothing,
    so an interrupt during the splice leaves the same ranges either way."""

    ranges: list[list[int]]
    latest: tuple[int, int] = (0, 0)

    def folded(self) -> list[list[int]]:
        add(self.ranges, *self.latest)
        return self.ranges

    def plus(self, first: int, last: int) -> "Finished":
        return Finished(self.folded(), (first, last))


class SearchProgress:
    """The finished job ranges of a search and their merged partial result.

    Both are kept as one pair, replaced whole by :meth:`add`: an interrupt
    (a Ctrl-C) at any instant of an update leaves the old pair or the new
    one, never ranges without their result, which the checkpoint written as
    the run ends would keep and the next run refuse."""

    def __init__(self, jobs: int, done: list[list[int]] | None = None, partial: dict[str, Any] | None = None):
        self.jobs = jobs
        self._state: tuple[Finished, dict[str, Any] | None] = (Finished(done or []), partial)

    @property
    def done(self) -> list[list[int]]:
        return self._state[0].folded()

    @property
    def partial(self) -> dict[str, Any] | None:
        return self._state[1]

    def add(self, first: int, last: int, partial: dict[str, Any], merge: Callable[[list[Any]], Any]) -> None:
        done, merged = self._state
        self._state = (done.plus(first, last), partial if merged is None else merge([merged, partial]))

    def pending(self) -> list[tuple[int, int]]:
        return pending(self.done, self.jobs)
