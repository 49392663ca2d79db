"""One driver for every search cut into job ranges, on local threads or a Dask cluster.

A search supplies its range function (``task(should_stop, *arguments(first,
last, known))``, one thread), its merge, and its progress (the finished
ranges and their merged partial result, which its checkpoint keeps); the
driver cuts the jobs not done into ranges, runs them as tasks, a few per
thread at a time, each handed what is known from the results merged so far,
and merges the results as they come. Results must not depend on the cut:
the merges are exact and order-free, so a run on any threads, cluster or
resume returns the same result, but for the counters that say how much work
was pruned.

Example:
    >>> import numpy as np
    >>> from velmar_core import _core
    >>> from velmar_core.running import driver, ranges
    >>> layout = _core._closest_stabilizer_state_jobs(2, 2)
    >>> progress = ranges.SearchProgress(layout["jobs"])
    >>> task = lambda stop, first, last, best: _core._closest_stabilizer_state_range(
    ...     np.ones(4, complex) / 2, 2, 2, first, last, best_per_k=best, threads=1, _should_stop=stop)
    >>> merged = driver.run_search(
    ...     driver.Runner(None, threads=2), layout, None, task, lambda first, last, best: (first, last, best),
    ...     _core._merge_closest_results, progress)
    >>> round(merged["f_max"], 12), progress.pending()
    (1.0, [])
"""

import contextlib
import math
from collections.abc import Callable, Iterator
from typing import Any

from velmar_core import _checks
from velmar_core.running import dask_types, jobs
from velmar_core.running.ranges import SearchProgress
from velmar_core.running.tasks import LocalTasks, Tasks

# Task sizes: a task should run for seconds, long enough that the
# scheduler's few milliseconds per task (or a thread's start) do not count,
# short enough that the load stays balanced and a lost worker costs little.
TASK_SECONDS = (1.0, 60.0)  # the shortest and longest task aimed at
# A search of a few seconds ends in tasks shorter than TASK_SECONDS[0]: of
# 1 / _LAST_TASKS_PER_THREAD of a thread's share, yet long enough that the
# scheduler's few milliseconds per task hardly count.
_LAST_TASKS_PER_THREAD = 16
_SHORTESTTASK_SECONDS = 0.05
# At most about this many tasks, however long each is thought to take: the
# phase tree cuts whole cosets at the cost of one, so its estimate of a job
# is far above what the top coset of 10 qubits (2^45 jobs) costs, and
# tasks of a minute by it would be millions, their ranges gigabytes.
_MOST_TASKS = 100_000


class Runner:
    """Where a run's tasks run: ``client`` None for ``threads`` threads of
    this process (0: one per usable CPU), or a ``distributed.Client``'s workers."""

    def __init__(self, client: dask_types.Client | None, threads: int = 0) -> None:
        self.client = client
        if client is None:
            self.threads = threads or _checks.usable_cpus()
        else:
            from velmar_core.running import dask  # imports Dask: only for a client

            self.threads = dask.worker_threads(client)

    @contextlib.contextmanager
    def tasks(self) -> Iterator[Tasks]:
        """A set of tasks, stopped together as the block ends, however it ends."""
        if self.client is None:
            with LocalTasks(self.threads) as local:
                yield local
        else:
            from velmar_core.running import dask

            with dask.DaskTasks(self.client) as remote:
                yield remote


def search_ranges(
    layout: dict[str, Any], states_per_task: int | None, threads: int, longest: float = TASK_SECONDS[1],
    downwards: bool = False, job_cost: Callable[[int], float] = jobs.job_seconds,
) -> list[tuple[int, int, int]]:
    """The tasks of a search, in the order to run them: ranges of
    ``states_per_task`` states, or by default ranges of shrinking length
    (guided self-scheduling), none estimated longer than ``longest``
    seconds. The first tasks take a share of what is left, so that there are
    few of them; the last ones are short, so that the threads finish
    together however far the estimates of their costs are off (pruning makes
    many jobs cheap). ``downwards``: from the last job back, the largest
    dimensions first. A job of ``s`` states is estimated to take
    ``job_cost(s)`` seconds."""
    if downwards:
        flipped = dict(layout, jobs_per_k=layout["jobs_per_k"][::-1], states_per_job=layout["states_per_job"][::-1])
        total = layout["jobs"]
        return [(total - last, total - first, states)
                for first, last, states in search_ranges(flipped, states_per_task, threads, longest, False, job_cost)]
    if states_per_task is not None:
        return jobs.job_ranges(layout, float, lambda remaining: states_per_task)

    total = jobs.cost(layout, job_cost)
    longest = max(min(longest, TASK_SECONDS[1]), total / _MOST_TASKS)
    shortest = min(
        TASK_SECONDS[0], longest, max(_SHORTESTTASK_SECONDS, total / (_LAST_TASKS_PER_THREAD * threads)),
    )
    return jobs.job_ranges(layout, job_cost, lambda remaining: min(max(remaining / (2 * threads), shortest), longest))


def run_search(
    runner: Runner, layout: dict[str, Any], states_per_task: int | None, task: Callable[..., dict[str, Any]],
    arguments: Callable[[int, int, Any], tuple[Any, ...]], merge: Callable[[list[dict[str, Any]]], dict[str, Any]],
    progress: SearchProgress, record: Callable[[], None] = lambda: None,
    known: Callable[[dict[str, Any] | None], Any] = lambda merged: None if merged is None else merged["f_max_per_k"],
    covered: Callable[[int], object] = lambda states: None, longest: float = math.inf, downwards: bool = False,
    job_cost: Callable[[int], float] = jobs.job_seconds,
) -> dict[str, Any]:
    """Runs every job range that ``progress`` has not done as a task, a few
    per thread at a time, each handed ``known(merged so far)`` (by default
    the best fidelities per dimension), merges the partial results into
    ``progress`` as they come, calling ``record()`` and ``covered(states of
    the range)`` after each (not for the ranges done before), and returns the merge of them all. ``longest``:
    the longest a task should last, in seconds (a checkpoint's writes wait
    for a task to end); ``downwards`` and ``job_cost`` as in
    :func:`search_ranges` (the phase tree's searches: largest dimensions
    first, where they reach their best soonest, and
    :func:`jobs.tree_job_seconds`)."""
    pending = progress.pending()
    if pending:
        with runner.tasks() as tasks:
            cut = jobs.within(
                layout, search_ranges(layout, states_per_task, runner.threads, longest, downwards, job_cost), pending
            )
            ranges = iter(cut)

            def submit_next() -> None:
                cut = next(ranges, None)
                if cut is None:
                    return
                first, last, _ = cut
                priority = first if downwards else -first
                if runner.client is None:
                    # A thread here takes what is known when it starts, not
                    # when its task was queued: a bar raised meanwhile cuts more.
                    def late(should_stop: Callable[[], bool], first: int = first, last: int = last) -> Any:
                        return task(should_stop, *arguments(first, last, known(progress.partial)))

                    tasks.submit(cut, late, priority=priority)
                else:
                    tasks.submit(cut, task, *arguments(first, last, known(progress.partial)), priority=priority)

            # A cluster's queue hides the scheduler's latency; threads here
            # need none, and a task queued later knows more.
            for _ in range(runner.threads if runner.client is None else 2 * runner.threads):
                submit_next()
            for (first, last, states), partial in tasks:
                progress.add(first, last, partial, merge)
                record()
                covered(states)
                submit_next()
    assert progress.partial is not None
    return merge([progress.partial])


def states_done(layout: dict[str, Any], progress: SearchProgress) -> int:
    """The states of the ranges ``progress`` has done."""
    return sum(jobs.states_in(layout, first, last) for first, last in progress.done)
