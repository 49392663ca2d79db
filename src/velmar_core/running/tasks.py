"""A run's tasks on this machine's threads, and what every kind of task runner offers.

A run submits tasks, each ``function(should_stop, *args)`` tagged by a tuple
whose first entry is the index of its first chain or job, takes their
results as they complete, and may cancel the tasks from an index on. The
compiled searches release the interpreter lock, so tasks on threads run in
parallel; each asks ``should_stop`` about once a second and winds down when
it answers true. :class:`LocalTasks` runs them on threads of this process;
``velmar_core.running.dask.DaskTasks`` runs them on a Dask cluster, with the
same results.

Example:
    >>> from velmar_core.running.tasks import LocalTasks
    >>> with LocalTasks(2) as tasks:
    ...     for first in range(3):
    ...         tasks.submit((first,), lambda should_stop, x: x * x, first)
    ...     sorted(result for _, result in tasks)
    [0, 1, 4]
"""

import concurrent.futures
import threading
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import Any, Protocol

from velmar_core import _checks


class Tasks(Protocol):
    """What a run asks of its task runner."""

    threads: int
    """The threads the tasks run on at once."""

    def submit(self, tag: tuple[int, ...], function: Callable[..., Any], *args: Any, priority: int = 0) -> None: ...

    def cancel_from(self, first: int) -> None:
        """Cancels the tasks whose first chain or job is ``first`` or later."""

    def __iter__(self) -> Iterator[tuple[Any, Any]]:
        """(tag, result) of each task not cancelled, as they complete; a
        task's exception is raised here."""

    def __enter__(self) -> "Tasks": ...

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None: ...


class Stopped:
    """What a task stopped by its run returns: no error, and no result."""


def stoppable(should_stop: Callable[[], bool], function: Callable[..., Any], *args: Any) -> Any:
    """``function(should_stop, *args)``, or a :class:`Stopped` when it gave up
    because ``should_stop`` said so (the searches raise RuntimeError then)."""
    try:
        return function(should_stop, *args)
    except RuntimeError:
        if should_stop():
            return Stopped()
        raise


# How often the run's thread looks up from waiting: a signal's handler (Ctrl-C)
# runs between two looks.
_WAIT_SECONDS = 0.1


class LocalTasks:
    """Tasks on ``threads`` threads of this process (0: one per core it may
    run on), stopped together when the run ends, however it ends."""

    def __init__(self, threads: int = 0) -> None:
        self.threads = threads or _checks.usable_cpus()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=self.threads)
        self._ended = threading.Event()
        self._tags: dict[concurrent.futures.Future[Any], tuple[int, ...]] = {}
        self._cancelled: dict[concurrent.futures.Future[Any], threading.Event] = {}

    def submit(self, tag: tuple[int, ...], function: Callable[..., Any], *args: Any, priority: int = 0) -> None:
        # Tasks start in the order submitted, which every run makes its order of priority.
        own = threading.Event()

        def should_stop() -> bool:
            return self._ended.is_set() or own.is_set()

        future = self._pool.submit(stoppable, should_stop, function, *args)
        self._tags[future] = tag
        self._cancelled[future] = own

    def cancel_from(self, first: int) -> None:
        for future in [future for future, tag in self._tags.items() if tag[0] >= first]:
            future.cancel()
            self._cancelled.pop(future).set()
            del self._tags[future]

    def __iter__(self) -> Iterator[tuple[Any, Any]]:
        while self._tags:
            done, _ = concurrent.futures.wait(
                list(self._tags), timeout=_WAIT_SECONDS, return_when=concurrent.futures.FIRST_COMPLETED
            )
            for future in done:
                if future not in self._tags:
                    continue  # cancelled by the run on an earlier result
                result = future.result()
                tag = self._tags.pop(future)
                del self._cancelled[future]
                if not isinstance(result, Stopped):
                    yield tag, result

    def __enter__(self) -> "LocalTasks":
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self._ended.set()
        self._pool.shutdown(wait=True, cancel_futures=True)
        self._tags.clear()
        self._cancelled.clear()
