"""A run's tasks on a Dask cluster: the boundary with Dask's distributed scheduler.

Each task is a pure function of its arguments evaluated by the compiled core
with the interpreter lock released, so a run's results are those of its
tasks on local threads (see ``velmar_core.running.tasks``), bit for bit on
machines whose builds have the same Eigen version and complex packet size.
``client=None`` where a function takes a client starts a ``LocalCluster``
of one single-threaded worker process per core, bound to 127.0.0.1, for the
call (:func:`connected`).

Needs ``pip install velmar_core[cluster]``; ``import velmar_core`` does not
import this module, a run given a client does.
"""

import contextlib
import logging
from concurrent.futures import CancelledError
import uuid
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import Any

try:
    from distributed import Client, Event, LocalCluster, as_completed
    from distributed.client import ClosedClientError
except ImportError as error:
    raise ImportError(
        "A Dask client needs Dask's distributed scheduler and tqdm: pip install velmar_core[cluster]"
    ) from error

from velmar_core import _checks
from velmar_core.running import dask_types
from velmar_core.running.tasks import Stopped, stoppable

# Dask's constructors, which leave their parameters untyped, typed by the
# protocols of the calls this module makes.
_new_local_cluster: dask_types.NewLocalCluster = LocalCluster
_new_client: dask_types.NewClient = Client
_new_client_at: dask_types.NewClientAt = Client
_new_event: dask_types.NewEvent = Event
_new_as_completed: dask_types.NewAsCompleted = as_completed


@contextlib.contextmanager
def connected(client: dask_types.Client | None) -> Iterator[dask_types.Client]:
    """The user's client, or one of a LocalCluster that lasts for the call."""
    if client is not None:
        yield client
        return
    with (
        _new_local_cluster(
            n_workers=_checks.usable_cpus(), threads_per_worker=1, processes=True,
            # The scheduler's HTTP server (health checks; the dashboard if
            # bokeh is installed) on a free port: 8787 may be taken.
            host="127.0.0.1", dashboard_address="127.0.0.1:0",
            # Whatever the call needs to know reaches it as an exception (a
            # task's error, a lost scheduler); what the processes log is
            # theirs: a worker closed while a cancelled chain winds down
            # warns of it, and one whose heartbeat meets the scheduler
            # already closed logs an error.
            silence_logs=logging.CRITICAL,
        ) as local,
        _new_client(local) as local_client,
    ):
        yield local_client


def worker_threads(client: dask_types.Client) -> int:
    return max(1, sum(client.nthreads().values()))


_LOST_SCHEDULER = (
    "The Dask scheduler was lost while the call ran, and with it the call's tasks; with a checkpoint, the same call "
    "on a new cluster resumes from its last write."
)
_CLOSED_CLIENT = (
    "The Dask client was closed while the call ran, and with it the call's tasks; with a checkpoint, the same call "
    "with an open client resumes from its last write."
)
# How long a call whose client was closed under it tries to reach the
# scheduler with a client of its own, to clear its events there.
_RECONNECT_SECONDS = 5.0


class DaskTasks:
    """The futures of one call, yielded with their tags as they complete and
    cancelled together when the call ends, whichever way it ends.

    A tag's first entry is the index of the task's first chain or job. Dask
    cannot stop a task that already runs, so each task asks, about once a
    second, two Dask events: the call's, set while the call runs, and its
    own, set once the call has cancelled it; it winds down when the first is
    no longer set or the second is. An event that is cleared is gone from
    the scheduler, and asking for one that is gone answers "not set", so the
    call leaves nothing behind and a task may ask after the call has ended.
    A task so stopped returns a :class:`~velmar_core.running.tasks.Stopped` rather than raising: it
    is no error, and Dask logs a task that raises as one.

    Results are fetched here, those of the tasks completed since the last
    fetch at once, and only those of tasks not cancelled: a result fetched
    while the call cancels its task would be a key the scheduler has
    forgotten, which it logs as an error."""

    def __init__(self, client: dask_types.Client) -> None:
        self._client = client
        self.threads = worker_threads(client)
        self._tags: dict[dask_types.Future, Any] = {}
        self._completed = _new_as_completed(loop=client.loop)
        self._name = f"velmar-{uuid.uuid4().hex}"
        _new_event(self._name, client).set()
        self._cancelled: list[str] = []  # the events set for the tasks cancelled
        self._lost = False  # the scheduler, and with it the tasks and events
        # Where the events stay if the client is closed under the call.
        scheduler = getattr(client, "scheduler", None)
        self._address: str | None = getattr(scheduler, "address", None)

    def _task_event(self, first: int) -> str:
        return f"{self._name}-{first}"

    def submit(self, tag: Any, function: Callable[..., Any], *args: Any, priority: int = 0) -> None:
        # pure=False: another call's identical task must not share (and be
        # cancelled with) this one's.
        try:
            future = self._client.submit(
                _cancellable, self._name, self._task_event(tag[0]), function, *args, priority=priority, pure=False
            )
        except ClosedClientError as error:  # closed by another thread while the call submits
            raise self._ended() from error
        self._tags[future] = tag
        self._completed.add(future)

    def cancel_from(self, first: int) -> None:
        """Cancels the tasks whose first chain or job is ``first`` or later."""
        futures = [future for future, tag in self._tags.items() if tag[0] >= first]
        if futures:
            self._client.cancel(futures)
        for future in futures:
            name = self._task_event(self._tags.pop(future)[0])
            _new_event(name, self._client).set()
            self._cancelled.append(name)

    def __iter__(self) -> Iterator[tuple[Any, Any]]:
        for batch in self._completed.batches():
            wanted = [future for future in batch if future in self._tags]  # not cancelled by the call
            if any(future.cancelled() for future in wanted):  # by the client, closed or without its scheduler
                raise self._ended()
            try:
                results = self._client.gather(wanted)  # a task's exception is raised here
            except (OSError, CancelledError) as error:
                # The scheduler or client went while results came: a
                # CommClosedError, or the OSError of a new connection to a
                # scheduler that is gone, after Dask's connect timeout. A
                # task's own OSError is its error, raised as it is.
                if isinstance(error, OSError) and any(future.status == "error" for future in wanted):
                    raise
                raise self._ended() from error
            for future, result in zip(wanted, results):
                # Still wanted unless the call cancelled it on an earlier result.
                if future in self._tags:
                    tag = self._tags.pop(future)
                    if not isinstance(result, Stopped):
                        yield tag, result

    def __enter__(self) -> "DaskTasks":
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        if self._lost:
            # The client may not have seen it yet (a busy machine widens
            # that window): a request to the scheduler now would wait out
            # Dask's 30 s connect timeout and raise an OSError in place of
            # the call's ConnectionError.
            return
        if self._client.status == "running":
            self._client.cancel(list(self._tags))
            self._tags.clear()
            self._clear(self._client)
        elif self._client.status in ("closing", "closed") and self._address is not None:
            # The client's owner closed it: its futures are released, but the
            # scheduler keeps the events (and the running tasks asking them)
            # unless a client of the call's own clears them.
            try:
                with _new_client_at(
                    self._address, security=getattr(self._client, "security", None), timeout=_RECONNECT_SECONDS,
                    set_as_default=False,
                ) as other:
                    self._clear(other)
            except OSError:
                pass  # the scheduler went too, and with it the tasks and events
        # Otherwise the client lost the scheduler, and with it the tasks and events.

    def _clear(self, client: dask_types.Client) -> None:
        for name in [self._name, *self._cancelled]:
            _new_event(name, client).clear()

    def _ended(self) -> ConnectionError:
        """Why the call's futures were cancelled under it: its client was
        closed, or it lost the scheduler."""
        if self._client.status in ("closing", "closed"):
            return ConnectionError(_CLOSED_CLIENT)
        self._lost = True
        return ConnectionError(_LOST_SCHEDULER)


def _cancellable(running: str, cancelled: str, function: Callable[..., Any], *args: Any) -> Any:
    """``function(should_stop, *args)``: a task of the call whose event is
    named ``running``, with its own event ``cancelled``; ``should_stop``
    tells whether the call has ended or cancelled it."""
    call, task = _new_event(running), _new_event(cancelled)

    def should_stop() -> bool:
        return not call.is_set() or task.is_set()

    return stoppable(should_stop, function, *args)
