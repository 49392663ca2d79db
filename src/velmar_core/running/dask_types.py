"""What :mod:`velmar_core.cluster` uses of Dask's distributed scheduler and
of tqdm's progress bar, as protocols.

distributed leaves these members unannotated and tqdm ships no types, so the
cluster module calls them through these protocols: it type-checks the same
whether the cluster extra is installed or not, and its functions take a
``distributed.Client``, or anything else with these members, as a
:class:`Client`. Nothing here imports Dask.

Example:
    >>> from velmar_core.running import dask_types as _dask_types
    >>> class Serial:
    ...     loop, status = None, "running"
    ...     def submit(self, func, *args, priority=0, pure=True): ...
    ...     def cancel(self, futures): ...
    ...     def gather(self, futures): return []
    ...     def nthreads(self): return {"local": 1}
    >>> client: _dask_types.Client = Serial()
    >>> client.nthreads()
    {'local': 1}
"""

from collections.abc import Callable, Iterator
from types import TracebackType
from typing import Any, Protocol, Self


class Future(Protocol):
    """A submitted task."""

    def cancelled(self) -> bool: ...

    @property
    def status(self) -> str | None: ...


class Client(Protocol):
    """A client of a Dask scheduler: the user's, or one of a
    :class:`LocalCluster` of the call's own."""

    @property
    def loop(self) -> object: ...

    @property
    def status(self) -> str: ...

    def submit(self, func: Callable[..., Any], /, *args: Any, priority: int = ..., pure: bool = ...) -> Future: ...

    def cancel(self, futures: list[Future], /) -> object: ...

    def gather(self, futures: list[Future], /) -> list[Any]: ...

    def nthreads(self) -> dict[str, int]: ...


class ClosingClient(Client, Protocol):
    """A :class:`Client` that closes as its ``with`` block ends."""

    def __enter__(self) -> Self: ...

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None, /
    ) -> object: ...


class LocalCluster(Protocol):
    """A scheduler and workers of this machine, closed as its ``with`` block ends."""

    def __enter__(self) -> Self: ...

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None, /
    ) -> object: ...


class Event(Protocol):
    """A flag that the scheduler keeps under a name, seen by every task."""

    def set(self) -> object: ...

    def clear(self) -> object: ...

    def is_set(self) -> bool: ...


class AsCompleted(Protocol):
    """Futures as they complete."""

    def add(self, future: Future, /) -> object: ...

    def batches(self) -> Iterator[list[Future]]: ...


class NewLocalCluster(Protocol):
    """``distributed.LocalCluster``, called as the cluster module calls it."""

    def __call__(
        self, *, n_workers: int, threads_per_worker: int, processes: bool, host: str, dashboard_address: str,
        silence_logs: int,
    ) -> LocalCluster: ...


class NewClient(Protocol):
    """``distributed.Client`` of a :class:`LocalCluster`."""

    def __call__(self, cluster: LocalCluster, /) -> ClosingClient: ...


class NewClientAt(Protocol):
    """``distributed.Client`` of a scheduler's address, with a client's
    ``security``, connected within ``timeout`` seconds or raising OSError."""

    def __call__(self, address: str, /, *, security: Any, timeout: float, set_as_default: bool) -> ClosingClient: ...


class NewEvent(Protocol):
    """``distributed.Event``: the one of that name, on the given client, or
    in a task on the worker's."""

    def __call__(self, name: str, client: Client | None = ..., /) -> Event: ...


class NewAsCompleted(Protocol):
    """``distributed.as_completed``, empty, on a client's event loop."""

    def __call__(self, *, loop: object) -> AsCompleted: ...


class ProgressBar(Protocol):
    """A tqdm progress bar, closed as its ``with`` block ends."""

    def update(self, n: int, /) -> object: ...

    def __enter__(self) -> Self: ...

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None, /
    ) -> object: ...
