"""Both searches on a Dask cluster, with the results of a local run.

The annealing chains and the exhaustive searches' job ranges run as Dask
tasks, each a pure function of its arguments evaluated by the compiled core
with the interpreter lock released, and the results are merged exactly as the
local drivers merge them: a cluster run returns what the same call returns
on one machine (bit for bit on machines whose builds have the same Eigen
version and complex packet size, ``velmar_core._core._eigen_version`` and
``_complex_packet_size``, on which the last bits of a fit depend).

Every function takes ``client``: ``None`` (the default) starts a
``LocalCluster`` of one single-threaded worker process per core of this
machine, bound to 127.0.0.1, and closes it when the call returns; a
``distributed.Client`` runs the tasks on the user's cluster (one started by
``dask-jobqueue`` on a batch system, say). A worker process that dies while
tasks run makes no difference to the result: the scheduler runs its tasks
again elsewhere. An error inside a task reaches the caller as the same
exception type and message. A scheduler lost while the call runs ends it
with ``ConnectionError`` as soon as the client notices (at once when the
scheduler's process dies; a network that goes silent takes Dask's
timeouts), and takes the call's tasks with it: a call given
``checkpoint=`` has its file written as it ends and resumes from it on a
new cluster, having lost only the tasks that were running. Ctrl-C cancels
the call's tasks and raises ``KeyboardInterrupt``; cancelled tasks that
already run stop within a second or two. With ``verbose=True`` a progress
bar (tqdm, on standard error) appears once a call has run for a second.

Needs ``pip install velmar_core[cluster]`` (Dask's distributed scheduler and
tqdm); ``import velmar_core`` does not import this module.

Example (starts a cluster of two worker processes)::

    >>> import numpy as np
    >>> from distributed import Client, LocalCluster
    >>> from velmar_core import cluster
    >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    >>> target = np.kron(np.kron(t, t), t)
    >>> with (LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0")
    ...       as lc, Client(lc) as client):
    ...     hunt = cluster.find_decomposition(target, 3, 2, 3, client=client, seed=1, verbose=False)
    ...     f = cluster.closest_stabilizer_state(target, 3, 2, client=client, verbose=False)["f_max"]
    >>> hunt.found, hunt.result.cost < 1e-9, round(f, 6)
    (True, True, 0.621859)
"""

import contextlib
import inspect
import logging
import math
import os
import time
import uuid
from collections.abc import Callable, Iterator, Mapping, Sequence
from types import MappingProxyType
from typing import Any, Literal, NamedTuple

import numpy as np

try:
    from distributed import Client, Event, LocalCluster, as_completed
    from distributed.comm.core import CommClosedError
    from tqdm.auto import tqdm
except ImportError as error:
    raise ImportError(
        "velmar_core.cluster needs Dask's distributed scheduler and tqdm: pip install velmar_core[cluster]"
    ) from error

from velmar_core import _checks, _core, _dask_types, _jobs
from velmar_core import annealing
from velmar_core import checkpoint as _checkpoint
from velmar_core import extent, pursuit
from velmar_core.annealing import _DEFAULTS, AnnealingResult
from velmar_core.annealing import run_sa_pauli_expansion as _run_locally
from velmar_core.decomposition_file import save_decomposition
from velmar_core.extent import ExtentResult
from velmar_core.fidelity import ClosestResult, FidelityResult, closest_result_of
from velmar_core.pursuit import PursuitResult
from velmar_core._types import StateArray

__all__ = [
    "run_sa_pauli_expansion",
    "find_decomposition",
    "max_stabilizer_fidelity",
    "closest_stabilizer_state",
    "stabilizer_extent",
    "DecompositionResult",
    "HUNT_SETTINGS",
    "hunt_defaults",
    "pursue_decomposition",
]

# The extension's job layouts, range entries and merges: private, so its
# stubs leave them out.
_entries: Any = _core

# Dask's constructors, which leave their parameters untyped, typed by the
# protocols of the calls this module makes.
_new_local_cluster: _dask_types.NewLocalCluster = LocalCluster
_new_client: _dask_types.NewClient = Client
_new_event: _dask_types.NewEvent = Event
_new_as_completed: _dask_types.NewAsCompleted = as_completed

# Rough costs of this machine's build, used only to size tasks: a task should
# run for seconds, long enough that the scheduler's few milliseconds per task
# do not count, short enough that the load stays balanced and a lost worker
# costs little. Results do not depend on how the work is cut.
_SECONDS_PER_ANNEALING_STEP_AND_AMPLITUDE = 1.0e-8  # times k_subset_size
_SECONDS_PER_ANNEALING_STEP = 1.0e-6
_UPDATE_STEP_SHARE = 0.35  # the cost of a step with fit="update", relative to "qr"
_TASK_SECONDS = (1.0, 60.0)  # the shortest and longest task aimed at
# A search of a few seconds ends in tasks shorter than _TASK_SECONDS[0]: of
# 1 / _LAST_TASKS_PER_THREAD of a thread's share, yet long enough that the
# scheduler's few milliseconds per task hardly count.
_LAST_TASKS_PER_THREAD = 16
_SHORTEST_TASK_SECONDS = 0.05


# What bench/calibrate_hunt.py measured (docs/guide/hunting.md): Clifford
# moves are what let chains reach the qutrit ranks at all; a third of the
# default schedule with updated fits costs the least CPU time per exact chain
# on the magic states; a Clifford share of 0.5 does better than 0.3 at
# chi(|N>^3) = 4 but far worse at chi(|T>^6) = 7.
HUNT_SETTINGS: Mapping[str, Any] = MappingProxyType(
    {"cooling_rate": 0.97, "clifford_ratio": 0.3, "fit": "update", "qudit_phase_gate": True}
)
"""The settings :func:`find_decomposition` takes, for qudits of p > 2, for
those its caller does not pass; every other setting is
:func:`velmar_core.run_sa_pauli_expansion`'s default. Qubit hunts take a
smaller Clifford share: :func:`hunt_defaults` gives the settings of any p."""

# Qubits pay for Clifford moves at seven qubits (chi(|T>^7) = 12: no exact
# chain of 195 with a share of 0.3, 2 of 143 without them) yet need them at
# six (chi(|T>^6) = 7: none of 52 without, 7 of 50 with 0.3); a share of 0.15
# did as well as the better of the two at both (2 of 150; 6 of 60). Qutrits
# need the larger share: chi(|T3>^2) = 3 was reached by none of 400 chains
# at 0.15.
_QUBIT_CLIFFORD_RATIO = 0.15


def hunt_defaults(p_prime: int) -> dict[str, Any]:
    """The settings :func:`find_decomposition` takes by default for qudits of
    dimension ``p_prime``: :data:`HUNT_SETTINGS`, with a Clifford share of
    0.15 instead of 0.3 for qubits.

    Example::

        >>> from velmar_core import cluster
        >>> cluster.hunt_defaults(2)["clifford_ratio"], cluster.hunt_defaults(3)["clifford_ratio"]
        (0.15, 0.3)
    """
    if p_prime == 2:
        return dict(HUNT_SETTINGS, clifford_ratio=_QUBIT_CLIFFORD_RATIO)
    return dict(HUNT_SETTINGS)


class DecompositionResult(NamedTuple):
    """The result of :func:`find_decomposition`."""

    found: bool
    """Whether the chain's cost is at most ``early_exit_threshold``, and at
    most ``early_exit_threshold`` times the target's norm: the residual is
    judged relative to the target as well."""
    chain: int
    """The chain's index: the local run with ``seed + chain * 1000003`` (mod
    2**64) and ``num_chains=1`` returns the same ``result``."""
    chains_run: int
    """The chains that ran to their end (those cancelled while running are
    not counted; unlike ``chain``, this depends on timing)."""
    result: AnnealingResult
    """The chain's result."""


@contextlib.contextmanager
def _connected(client: _dask_types.Client | None) -> Iterator[_dask_types.Client]:
    """The user's client, or one of a LocalCluster that lasts for the call."""
    if client is not None:
        yield client
        return
    with (
        _new_local_cluster(
            n_workers=len(os.sched_getaffinity(0)), threads_per_worker=1, processes=True,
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


def _worker_threads(client: _dask_types.Client) -> int:
    return max(1, sum(client.nthreads().values()))


_LOST_SCHEDULER = (
    "The Dask scheduler was lost while the call ran, and with it the call's tasks; with a checkpoint, the same call "
    "on a new cluster resumes from its last write."
)


class _Tasks:
    """The futures of one call, yielded with their tags as they complete and
    cancelled together when the call ends, whichever way it ends.

    A tag's first entry is the index of the task's first chain or job. Dask
    cannot stop a task that already runs, so each task asks, about once a
    second, two Dask events: the call's, set while the call runs, and its
    own, set once the call has cancelled it; it winds down when the first is
    no longer set or the second is. An event that is cleared is gone from
    the scheduler, and asking for one that is gone answers "not set", so the
    call leaves nothing behind and a task may ask after the call has ended.
    A task so stopped returns a :class:`_Stopped` rather than raising: it
    is no error, and Dask logs a task that raises as one.

    Results are fetched here, those of the tasks completed since the last
    fetch at once, and only those of tasks not cancelled: a result fetched
    while the call cancels its task would be a key the scheduler has
    forgotten, which it logs as an error."""

    def __init__(self, client: _dask_types.Client) -> None:
        self._client = client
        self._tags: dict[_dask_types.Future, Any] = {}
        self._completed = _new_as_completed(loop=client.loop)
        self._name = f"velmar-{uuid.uuid4().hex}"
        self._running = _new_event(self._name, client)
        self._running.set()
        self._cancelled: list[_dask_types.Event] = []

    def _task_event(self, first: int) -> str:
        return f"{self._name}-{first}"

    def submit(self, tag: Any, function: Callable[..., Any], *args: Any, priority: int = 0) -> None:
        # pure=False: another call's identical task must not share (and be
        # cancelled with) this one's.
        future = self._client.submit(
            _cancellable, self._name, self._task_event(tag[0]), function, *args, priority=priority, pure=False
        )
        self._tags[future] = tag
        self._completed.add(future)

    def cancel_from(self, first: int) -> None:
        """Cancels the tasks whose first chain or job is ``first`` or later."""
        futures = [future for future, tag in self._tags.items() if tag[0] >= first]
        if futures:
            self._client.cancel(futures)
        for future in futures:
            event = _new_event(self._task_event(self._tags.pop(future)[0]), self._client)
            event.set()
            self._cancelled.append(event)

    def __iter__(self) -> Iterator[tuple[Any, Any]]:
        for batch in self._completed.batches():
            wanted = [future for future in batch if future in self._tags]  # not cancelled by the call
            if any(future.cancelled() for future in wanted):  # by the client, which lost the scheduler
                raise ConnectionError(_LOST_SCHEDULER)
            try:
                results = self._client.gather(wanted)  # a task's exception is raised here
            except CommClosedError as error:  # the scheduler went while its results came
                raise ConnectionError(_LOST_SCHEDULER) from error
            for future, result in zip(wanted, results):
                # Still wanted unless the call cancelled it on an earlier result.
                if future in self._tags:
                    tag = self._tags.pop(future)
                    if not isinstance(result, _Stopped):
                        yield tag, result

    def __enter__(self) -> "_Tasks":
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._client.status != "running":
            return  # the scheduler, and with it the tasks and events, are gone or out of reach
        self._client.cancel(list(self._tags))
        self._tags.clear()
        self._running.clear()
        for event in self._cancelled:
            event.clear()


class _Stopped:
    """What a task stopped by its call returns."""


def _cancellable(running: str, cancelled: str, function: Callable[..., Any], *args: Any) -> Any:
    """``function(should_stop, *args)``: a task of the call whose event is
    named ``running``, with its own event ``cancelled``; ``should_stop``
    tells whether the call has ended or cancelled it. The searches raise
    RuntimeError when it does, which here becomes a :class:`_Stopped`."""
    call, task = _new_event(running), _new_event(cancelled)

    def should_stop() -> bool:
        return not call.is_set() or task.is_set()

    try:
        return function(should_stop, *args)
    except RuntimeError:
        if should_stop():
            return _Stopped()
        raise


def _progress_bar(total: int | None, unit: str, verbose: bool) -> _dask_types.ProgressBar:
    bar: _dask_types.ProgressBar = tqdm(
        total=total, unit=unit, unit_scale=True, disable=not verbose, delay=1.0, smoothing=0.05
    )
    return bar


# --- Annealing ----------------------------------------------------------------


def _chain_seed(seed: int, chain: int) -> int:
    # The seeds of the core's multi-chain driver.
    stride: int = _entries._chain_seed_stride
    return (seed + chain * stride) % 2**64


def _lowest_cost(a: tuple[int, AnnealingResult], b: tuple[int, AnnealingResult]) -> tuple[int, AnnealingResult]:
    """The local driver's choice between two chains: the lower cost, ties to
    the lower index."""
    return min(a, b, key=lambda chain: (chain[1].cost, chain[0]))


def _checked_settings(
    target: StateArray, n_orig: int, p_prime: int, k_subset_size: int, initial_basis: Sequence[StateArray],
    seed: int, settings: dict[str, Any],
) -> dict[str, Any]:
    """Every argument of the local function by name, converted (Python
    numbers, as a checkpoint's JSON holds them; complex128 arrays), once the
    core has accepted them all: what the local function would refuse is
    refused before any cluster starts, one clear error rather than one per
    task."""
    local = inspect.signature(_run_locally).parameters
    for name in settings:
        if name not in local or name in ("target", "n_orig", "p_prime", "k_subset_size", "initial_basis", "seed"):
            raise TypeError(f"{name!r} is not a setting of run_sa_pauli_expansion.")
    defaults = {name: parameter.default for name, parameter in local.items()}
    merged = {**defaults, **settings}
    a = annealing._checked_arguments(
        target, n_orig, p_prime, k_subset_size, initial_basis, merged["initial_temperature"],
        merged["cooling_rate"], merged["num_iterations_at_temp"], merged["min_temperature"], merged["rtol"],
        merged["atol"], merged["two_func_perturb_prob"], merged["random_replace_prob"],
        merged["use_real_qubit_moves"], merged["clifford_ratio"], merged["early_exit_threshold"], seed,
        merged["num_chains"], merged["enable_tracing"], merged["fixed_dimension"], verbose=merged["verbose"],
        fit=merged["fit"], qudit_phase_gate=merged["qudit_phase_gate"],
    )
    # The core checks every value before a chain's first step, and a chain
    # of the zero vector (NaN where the target has a NaN or an infinity)
    # ends there, its fit exact at once: one chain checks them in a
    # millisecond, with the core's own sentences.
    _core.run_sa_pauli_expansion(
        a["target"] * 0, a["n_orig"], a["p_prime"], a["k_subset_size"], a["initial_basis"], a["initial_temperature"],
        a["cooling_rate"], a["num_iterations_at_temp"], a["min_temperature"], a["rtol"], a["atol"],
        a["two_func_perturb_prob"], a["random_replace_prob"], a["use_real_qubit_moves"], a["clifford_ratio"],
        a["early_exit_threshold"], a["seed"], 1, False, a["fixed_dimension"], False, False, a["fit"],
        a["qudit_phase_gate"],
    )
    return a


def _converted(settings: dict[str, Any], checked: dict[str, Any]) -> dict[str, Any]:
    """The settings passed, with their values as checked."""
    return {name: checked[name] for name in settings}


def _run_chains(
    should_stop: Callable[[], bool], target: StateArray, n_orig: int, p_prime: int, k_subset_size: int,
    initial_basis: list[StateArray], seed: int, first: int, last: int, stop_at: float | None, settings: dict[str, Any],
) -> tuple[int, AnnealingResult, int]:
    """Runs the chains first ... last - 1 one after another (one task) and
    returns (index, result, chains run) of the first chain whose cost is at
    most ``stop_at``, or, without one, of the chain of the lowest cost. Each
    chain asks ``should_stop`` about once a second whether to give up."""
    best: tuple[int, AnnealingResult] | None = None
    asking = annealing._should_stop.set(should_stop)
    try:
        for chain in range(first, last):
            result = _run_locally(
                target, n_orig, p_prime, k_subset_size, initial_basis, seed=_chain_seed(seed, chain), num_chains=1,
                verbose=False, **settings,
            )
            if stop_at is not None and result.cost <= stop_at:
                return chain, result, chain - first + 1
            best = (chain, result) if best is None else _lowest_cost(best, (chain, result))
    finally:
        annealing._should_stop.reset(asking)
    assert best is not None
    return best[0], best[1], last - first


def _chain_seconds(n_orig: int, p_prime: int, k_subset_size: int, settings: dict[str, Any]) -> float:
    """About how long one chain runs to the end of its schedule."""
    try:
        temperatures = max(
            1.0,
            math.log(settings["min_temperature"] / settings["initial_temperature"]) / math.log(settings["cooling_rate"]),
        )
        steps = settings["num_iterations_at_temp"] * temperatures
        amplitudes = float(p_prime) ** n_orig
    except (ArithmeticError, TypeError, ValueError):
        return _TASK_SECONDS[0]  # arguments the core refuses: the task reports it
    step = _SECONDS_PER_ANNEALING_STEP + _SECONDS_PER_ANNEALING_STEP_AND_AMPLITUDE * amplitudes * k_subset_size
    return float(steps) * step * (_UPDATE_STEP_SHARE if settings["fit"] == "update" else 1.0)


def _short_chain_block(n_orig: int, p_prime: int, k_subset_size: int, settings: dict[str, Any]) -> int:
    """The chains that make a task of about a second: one, unless chains are
    so short that a task of one would take milliseconds."""
    per_chain = _chain_seconds(n_orig, p_prime, k_subset_size, {**_DEFAULTS, **settings})
    return max(1, math.ceil(_TASK_SECONDS[0] / max(per_chain, 1e-9)))


def _checked_per_task(value: int | None, name: str) -> int | None:
    """A task's chains or states: None (sized by the call), or a count."""
    return None if value is None else _checks.at_least_one(value, name)


def run_sa_pauli_expansion(
    target: StateArray,
    n_orig: int,
    p_prime: int,
    k_subset_size: int,
    initial_basis: list[StateArray],
    initial_temperature: float = _DEFAULTS["initial_temperature"],
    cooling_rate: float = _DEFAULTS["cooling_rate"],
    num_iterations_at_temp: int = _DEFAULTS["num_iterations_at_temp"],
    min_temperature: float = _DEFAULTS["min_temperature"],
    rtol: float = _DEFAULTS["rtol"],
    atol: float = _DEFAULTS["atol"],
    two_func_perturb_prob: float = _DEFAULTS["two_func_perturb_prob"],
    random_replace_prob: float = _DEFAULTS["random_replace_prob"],
    use_real_qubit_moves: bool = _DEFAULTS["use_real_qubit_moves"],
    clifford_ratio: float = _DEFAULTS["clifford_ratio"],
    early_exit_threshold: float = _DEFAULTS["early_exit_threshold"],
    seed: int = _DEFAULTS["seed"],
    num_chains: int = _DEFAULTS["num_chains"],
    enable_tracing: bool | Literal["array"] = _DEFAULTS["enable_tracing"],
    fixed_dimension: int = _DEFAULTS["fixed_dimension"],
    *,
    client: _dask_types.Client | None = None,
    verbose: bool = _DEFAULTS["verbose"],
    fit: Literal["qr", "update"] = _DEFAULTS["fit"],
    chains_per_task: int | None = None,
    **settings: Any,
) -> AnnealingResult:
    """:func:`velmar_core.run_sa_pauli_expansion` with its chains as cluster tasks.

    Takes the local function's arguments, ``fit`` included, with the same
    meaning and defaults (keyword arguments that the local function may gain
    pass through ``settings``), and
    returns what the local call with the same ``num_chains`` returns: chain i
    runs with the seed ``seed + i * 1000003`` (mod 2**64) and the chain of the
    lowest cost wins, ties to the lower index. No console lines: ``verbose``
    shows a progress bar of the chains instead.

    Parameters:
        client: ``None`` for a LocalCluster of this machine's cores for the
            call, or a ``distributed.Client``.
        chains_per_task: chains run one after another in one task; ``None``
            takes one chain a task, or a few when the schedule is so short
            that one chain would take well under a second.

    Example (starts a cluster of this machine's cores)::

        >>> import numpy as np, velmar_core
        >>> from velmar_core import cluster
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> target = np.kron(t, t)
        >>> args = (target, 2, 2, 2, [])
        >>> settings = dict(cooling_rate=0.9, num_chains=8, seed=5, verbose=False)
        >>> r = cluster.run_sa_pauli_expansion(*args, **settings)
        >>> local = velmar_core.run_sa_pauli_expansion(*args, **settings)
        >>> r.cost == local.cost, all((a == b).all() for a, b in zip(r.basis, local.basis))
        (True, True)
    """
    settings = dict(
        settings, initial_temperature=initial_temperature, cooling_rate=cooling_rate,
        num_iterations_at_temp=num_iterations_at_temp, min_temperature=min_temperature, rtol=rtol, atol=atol,
        two_func_perturb_prob=two_func_perturb_prob, random_replace_prob=random_replace_prob,
        use_real_qubit_moves=use_real_qubit_moves, clifford_ratio=clifford_ratio,
        early_exit_threshold=early_exit_threshold, enable_tracing=enable_tracing, fixed_dimension=fixed_dimension,
        fit=fit,
    )
    checked = _checked_settings(
        target, n_orig, p_prime, k_subset_size, initial_basis, seed, dict(settings, num_chains=num_chains)
    )
    target, n_orig, p_prime, k_subset_size, initial_basis, seed, num_chains = (
        checked[name] for name in ("target", "n_orig", "p_prime", "k_subset_size", "initial_basis", "seed", "num_chains")
    )
    settings = _converted(settings, checked)
    if num_chains < 1:
        raise ValueError("num_chains must be positive.")  # the local function's sentence
    chains_per_task = _checked_per_task(chains_per_task, "chains_per_task")
    with (
        _connected(client) as connected,
        _Tasks(connected) as tasks,
        _progress_bar(num_chains, "chain", verbose) as bar,
    ):
        # Never so many chains a task that some worker threads get none.
        per_task = chains_per_task or max(
            1, min(_short_chain_block(n_orig, p_prime, k_subset_size, settings),
                   num_chains // _worker_threads(connected)),
        )
        for first in range(0, num_chains, per_task):
            last = min(first + per_task, num_chains)
            tasks.submit(
                (first, last), _run_chains, target, n_orig, p_prime, k_subset_size, initial_basis, seed, first,
                last, None, settings, priority=-first,
            )
        best: tuple[int, AnnealingResult] | None = None
        for (first, last), (chain, result, _) in tasks:
            best = (chain, result) if best is None else _lowest_cost(best, (chain, result))
            bar.update(last - first)
    assert best is not None
    return best[1]


def find_decomposition(
    target: StateArray,
    n_orig: int,
    p_prime: int,
    k_subset_size: int,
    *,
    initial_basis: Sequence[StateArray] = (),
    client: _dask_types.Client | None = None,
    seed: int = _DEFAULTS["seed"],
    wave: int | None = None,
    max_chains: int = 1000,
    chains_per_task: int | None = None,
    verbose: bool = True,
    fit: Literal["qr", "update"] = HUNT_SETTINGS["fit"],
    save_to: str | os.PathLike[str] | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_seconds: float = 60.0,
    **settings: Any,
) -> DecompositionResult:
    """Runs annealing chains until one reaches ``early_exit_threshold``.

    The rank hunt: is the target a sum of ``k_subset_size`` stabilizer
    states? Chains 0, 1, 2, ... (chain i with the seed ``seed + i * 1000003``
    mod 2**64, as in :func:`velmar_core.run_sa_pauli_expansion`) are submitted
    in waves of ``wave`` chains, the next wave while the last one still runs,
    lower indices first. The answer is the lowest-index chain whose cost is at
    most ``early_exit_threshold`` (default 1e-09), so it depends on the seed
    alone, not on the waves or on timing; once it is known, every chain of a
    higher index is cancelled. If ``max_chains`` chains run without one, the
    chain of the lowest cost (ties to the lower index) is returned with
    ``found=False``. The target counts to its last bit: the same state built
    another way (its tensor factors multiplied in another order, say) may
    differ in the last bits of some amplitudes, which sends every chain on
    another trajectory.

    Settings for a hunt: the chains run with the settings passed and, for
    the others, :func:`hunt_defaults` of ``p_prime`` (``cooling_rate=0.97``,
    ``clifford_ratio=0.3``, 0.15 for qubits, ``fit="update"``,
    ``qudit_phase_gate=True``), then
    :func:`velmar_core.run_sa_pauli_expansion`'s defaults. They were chosen
    by measurement (``bench/calibrate_hunt.py``, see
    ``docs/guide/hunting.md``): without Clifford moves, the local function's
    default, chains hardly ever reach the qutrit ranks (none of 15 at
    chi(|N>^3) = 4), which they reach with them; qubit chains reach both
    chi(|T>^6) = 7 and chi(|T>^7) = 12 with the smaller share, and either
    only rarely with none or with 0.3; a third of the default schedule with
    updated fits costs the least CPU time per exact chain of the schedules
    measured on the magic states, and the phase gate lets the moves of p > 3
    reach every stabilizer basis. Pass ``clifford_ratio=0.0, fit="qr",
    qudit_phase_gate=False`` and the default schedule to hunt as the local
    function's defaults do. For targets of up to about four qudits, try
    :func:`pursue_decomposition` first: it finds most sums of a few generic
    stabilizer states in seconds, which chains reach rarely (in a few chains
    of a hundred at 4 qubits and k = 4, never in 48 at 4 qutrits).

    Parameters:
        target, n_orig, p_prime, k_subset_size, initial_basis, seed: as for
            :func:`velmar_core.run_sa_pauli_expansion` (``initial_basis``
            empty: random starting states).
        client: ``None`` for a LocalCluster of this machine's cores for the
            call, or a ``distributed.Client``.
        wave: chains per wave; ``None`` takes two tasks per worker thread.
        max_chains: the most chains to run, at least 1.
        chains_per_task: as for :func:`run_sa_pauli_expansion`; a task stops
            at its first chain that reaches the threshold.
        verbose: a progress bar of the chains run.
        fit: as for :func:`velmar_core.run_sa_pauli_expansion`, but
            ``"update"`` by default (:func:`hunt_defaults`).
        save_to: a folder (created if missing) to save the decomposition
            in when one is found, with :func:`velmar_core.save_decomposition`,
            as ``decomposition-n{n}-p{p}-k{k}-seed{seed}-chain{chain}.json``
            with the seed, the chain, the cost and the settings as metadata;
            ``None`` (default) saves nothing.
        checkpoint: a file to keep the hunt's progress in (see
            :mod:`velmar_core.checkpoint`), or None (default): the chains
            run, the lowest-index chain that reached the threshold and the
            lowest-cost chain so far. The hunt resumes from it if it holds
            progress of the same target, n, p, k, initial basis, seed and
            settings, running only the chains not run (below the known hit
            and ``max_chains``: a hunt that ended without a hit goes on when
            called again with a larger ``max_chains``; a file of more
            chains than ``max_chains`` without a hit below it is refused),
            and writes it every
            ``checkpoint_seconds`` and when the call ends, however it ends.
            A resumed hunt returns the same ``found``, ``chain`` and
            ``result``, bit for bit, as an uninterrupted one; ``chains_run``
            counts the chains of every run.
        checkpoint_seconds: the longest time between two writes (default
            60), positive.
        settings: the local function's other keyword arguments (schedule,
            move probabilities, ``use_real_qubit_moves``, ...); those not
            passed are :func:`hunt_defaults`', then the local function's
            defaults.

    Returns:
        A :class:`DecompositionResult` ``(found, chain, chains_run, result)``.

    Example (starts a cluster of this machine's cores)::

        >>> import numpy as np, velmar_core
        >>> from velmar_core import cluster
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> target = np.kron(np.kron(t, t), t)
        >>> hunt = cluster.find_decomposition(target, 3, 2, 3, seed=1, cooling_rate=0.95, verbose=False)
        >>> hunt.found, hunt.result.cost <= 1e-9
        (True, True)
        >>> settings = dict(cluster.hunt_defaults(2), cooling_rate=0.95)  # what the chains ran with
        >>> again = velmar_core.run_sa_pauli_expansion(
        ...     target, 3, 2, 3, [], seed=1 + hunt.chain * 1000003, verbose=False, **settings)
        >>> again.cost == hunt.result.cost
        True
    """
    if "num_chains" in settings:
        raise TypeError("find_decomposition runs chains until one is found: it takes max_chains, not num_chains.")
    settings = {**hunt_defaults(p_prime), **settings, "fit": fit}
    checked = _checked_settings(
        target, n_orig, p_prime, k_subset_size, initial_basis, seed, dict(settings, verbose=verbose)
    )
    target, n_orig, p_prime, k_subset_size, initial_basis, seed, verbose = (
        checked[name] for name in ("target", "n_orig", "p_prime", "k_subset_size", "initial_basis", "seed", "verbose")
    )
    settings = _converted(settings, checked)
    max_chains = _checks.at_least_one(max_chains, "max_chains")
    wave = _checked_per_task(wave, "wave")
    chains_per_task = _checked_per_task(chains_per_task, "chains_per_task")
    if save_to is not None and os.path.exists(save_to) and not os.path.isdir(save_to):
        raise ValueError("save_to must be a folder.")
    # The chains' early exit is absolute; a decomposition is found when its
    # residual is small relative to the target too, so that a target of
    # tiny norm is not "found" by any basis at all.
    threshold = settings.get("early_exit_threshold", _DEFAULTS["early_exit_threshold"])
    threshold = min(threshold, threshold * float(np.linalg.norm(target)))
    # max_chains is not part of the problem: a hunt saved with fewer chains
    # goes on to the new max_chains, as one run with it would have.
    problem = {
        "n": n_orig, "p": p_prime, "k": k_subset_size, "seed": seed, "initial_basis": len(initial_basis),
        "settings": _hunt_settings(settings),
    }
    with _kept(checkpoint, checkpoint_seconds, "find_decomposition", problem, target, *initial_basis) as kept:
        progress = _checkpoint.HuntProgress()
        if kept is not None:
            decode = _checkpoint.hunt_progress(max_chains, n_orig, p_prime, k_subset_size, threshold)
            progress = kept.decoded(decode, lambda: progress)
        queue = progress.pending(max_chains)  # the chains not run, in order
        if queue:
            _hunt(
                client, target, n_orig, p_prime, k_subset_size, list(initial_basis), seed, wave, max_chains,
                chains_per_task, verbose, threshold, settings, progress, queue, kept,
            )
    if progress.hit is not None:
        if save_to is not None:
            _save_found(save_to, target, n_orig, p_prime, seed, progress.hit, settings)
        return DecompositionResult(True, progress.hit[0], progress.chains_run, progress.hit[1])
    assert progress.best is not None
    return DecompositionResult(False, progress.best[0], progress.chains_run, progress.best[1])


def _hunt_settings(settings: dict[str, Any]) -> dict[str, Any]:
    """The settings a chain's result depends on, defaults included."""
    ignored = ("verbose", "seed", "num_chains")
    return {name: value for name, value in {**_DEFAULTS, **settings}.items() if name not in ignored}


def _hunt(
    client: _dask_types.Client | None, target: StateArray, n_orig: int, p_prime: int, k_subset_size: int,
    initial_basis: list[StateArray], seed: int, wave: int | None, max_chains: int, chains_per_task: int | None,
    verbose: bool, threshold: float, settings: dict[str, Any], progress: _checkpoint.HuntProgress,
    queue: list[tuple[int, int]], kept: _checkpoint.Checkpoint | None,
) -> None:
    """Runs the chains of the intervals ``queue`` in waves, recording them in ``progress``."""
    with (
        _connected(client) as connected,
        _Tasks(connected) as tasks,
        _progress_bar(None, "chain", verbose) as bar,
    ):
        threads = _worker_threads(connected)
        per_task = chains_per_task or max(
            1, min(_short_chain_block(n_orig, p_prime, k_subset_size, settings), max_chains // (2 * threads))
        )
        if wave is None:
            wave = 2 * threads * per_task
        else:
            per_task = min(per_task, -(-wave // threads))
        in_flight = 0

        def submit_wave() -> None:
            nonlocal in_flight
            left = wave
            while left and queue:
                start, stop = queue[0]
                end = min(stop, start + left)
                for first in range(start, end, per_task):
                    last = min(first + per_task, end)
                    tasks.submit(
                        (first, last), _run_chains, target, n_orig, p_prime, k_subset_size, initial_basis, seed,
                        first, last, threshold, settings, priority=-first,
                    )
                in_flight += end - start
                left -= end - start
                if end == stop:
                    queue.pop(0)
                else:
                    queue[0] = (end, stop)

        submit_wave()
        submit_wave()
        for (first, last), (chain, result, ran) in tasks:
            progress.chains_run += ran
            in_flight -= last - first
            bar.update(ran)
            if result.cost <= threshold:
                progress.add(first, chain)
                if progress.hit is None or chain < progress.hit[0]:
                    progress.hit = (chain, result)
                    tasks.cancel_from(chain + 1)
                    queue.clear()  # submitted in order: every chain left is higher
            else:
                progress.add(first, last)
                found = (chain, result)
                progress.best = found if progress.best is None else _lowest_cost(progress.best, found)
            if kept is not None:
                kept.update(progress.encode)
            if in_flight <= wave and queue:
                submit_wave()


@contextlib.contextmanager
def _kept(
    path: str | os.PathLike[str] | None, seconds: float, kind: str, problem: dict[str, Any], *states: StateArray
) -> Iterator[_checkpoint.Checkpoint | None]:
    """The call's checkpoint of the problem (``problem`` and the states that
    define it), or None without one."""
    if path is None:
        yield None
        return
    arrays = [np.asarray(state, dtype=np.complex128) for state in states]
    with _checkpoint.opened(path, seconds, kind, problem, *arrays) as kept:
        yield kept


def _save_found(
    folder: str | os.PathLike[str], target: StateArray, n_orig: int, p_prime: int, seed: int,
    hit: tuple[int, AnnealingResult], settings: dict[str, Any],
) -> None:
    chain, result = hit
    os.makedirs(folder, exist_ok=True)
    name = f"decomposition-n{n_orig}-p{p_prime}-k{result.k}-seed{seed}-chain{chain}.json"
    save_decomposition(
        os.path.join(folder, name), target, result.basis, result.coefficients, n_orig, p_prime,
        seed=seed, chain=chain, chain_seed=_chain_seed(seed, chain), cost=result.cost, settings=settings,
    )


# --- Exhaustive searches --------------------------------------------------------


def _search_ranges(layout: dict[str, Any], states_per_task: int | None, threads: int) -> list[tuple[int, int, int]]:
    """The tasks of a search: ranges of ``states_per_task`` states, or by
    default ranges of shrinking length (guided self-scheduling). The first
    tasks take a share of what is left, so that there are few of them; the
    last ones are short, so that the workers finish together however far the
    estimates of their costs are off (pruning makes many jobs cheap)."""
    if states_per_task is not None:
        return _jobs.job_ranges(layout, float, lambda remaining: states_per_task)

    seconds = _jobs.job_seconds
    shortest = min(
        _TASK_SECONDS[0], max(_SHORTEST_TASK_SECONDS, _jobs.cost(layout, seconds) / (_LAST_TASKS_PER_THREAD * threads))
    )
    return _jobs.job_ranges(
        layout, seconds, lambda remaining: min(max(remaining / (2 * threads), shortest), _TASK_SECONDS[1])
    )


def _superset_range(
    should_stop: Callable[[], bool], target: StateArray, n: int, d: int, first: int, last: int, _: Any
) -> dict[str, Any]:
    partial: dict[str, Any] = _entries._max_stabilizer_fidelity_range(
        target, n, d, first, last, threads=1, _should_stop=should_stop
    )
    return partial


def _closest_range(
    should_stop: Callable[[], bool], target: StateArray, n: int, d: int, first: int, last: int,
    best_per_k: list[float] | None, prune: bool, real_states: bool,
) -> dict[str, Any]:
    partial: dict[str, Any] = _entries._closest_stabilizer_state_range(
        target, n, d, first, last, best_per_k=best_per_k, threads=1, prune=prune, real_states=real_states,
        _should_stop=should_stop,
    )
    return partial


def _top_states_range(
    should_stop: Callable[[], bool], vector: StateArray, n: int, d: int, first: int, last: int, count: int,
    known: float | None,
) -> dict[str, Any]:
    partial: dict[str, Any] = _entries._top_stabilizer_states_range(
        vector, n, d, first, last, count=count, known=known or 0.0, threads=1, _should_stop=should_stop
    )
    return partial


def _search(
    client: _dask_types.Client | None, layout: dict[str, Any], states_per_task: int | None, verbose: bool,
    task: Callable[..., dict[str, Any]], arguments: Callable[[int, int, Any], tuple[Any, ...]],
    merge: Callable[[list[dict[str, Any]]], dict[str, Any]], progress: _checkpoint.SearchProgress,
    record: Callable[[], None] = lambda: None,
    known: Callable[[dict[str, Any] | None], Any] = lambda merged: None if merged is None else merged["f_max_per_k"],
) -> dict[str, Any]:
    """Evaluates every job range that ``progress`` has not done as a task, a
    few per worker thread at a time, each handed what is known from the
    results merged so far (by default the best fidelities per dimension),
    and merges the partial results into ``progress`` as they come, calling
    ``record()`` after each."""
    pending = progress.pending()
    if pending:
        with (
            _connected(client) as connected,
            _Tasks(connected) as tasks,
            _progress_bar(layout["states"], "state", verbose) as bar,
        ):
            threads = _worker_threads(connected)
            cut = _jobs.within(layout, _search_ranges(layout, states_per_task, threads), pending)
            bar.update(layout["states"] - sum(states for _, _, states in cut))
            ranges = iter(cut)

            def submit_next() -> None:
                cut = next(ranges, None)
                if cut is not None:
                    first, last, _ = cut
                    tasks.submit(cut, task, *arguments(first, last, known(progress.partial)), priority=-first)

            for _ in range(2 * threads):
                submit_next()
            for (first, last, states), partial in tasks:
                progress.add(first, last, partial, merge)
                record()
                bar.update(states)
                submit_next()
    assert progress.partial is not None
    return merge([progress.partial])


def _search_progress(
    kept: _checkpoint.Checkpoint | None, layout: dict[str, Any], closest: bool
) -> tuple[_checkpoint.SearchProgress, Callable[[], None]]:
    """A search's progress, saved in ``kept`` or fresh, and what keeps it there."""
    progress = _checkpoint.SearchProgress(layout["jobs"])
    if kept is None:
        return progress, lambda: None
    checkpoint = kept
    progress = checkpoint.decoded(_checkpoint.search_progress(layout, closest), lambda: progress)
    return progress, lambda: checkpoint.update(progress.encode)


def max_stabilizer_fidelity(
    target: StateArray, n: int, d: int = 3, *, client: _dask_types.Client | None = None, verbose: bool = True,
    states_per_task: int | None = None, checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_seconds: float = 60.0,
) -> FidelityResult:
    """:func:`velmar_core.max_stabilizer_fidelity` with its enumeration cut
    into cluster tasks.

    The enumeration's jobs are cut into contiguous ranges, one task each,
    evaluated by the core's range entry on one thread, and merged by the
    core; ``f_max``, ``f_max_per_k``, ``states_per_k``, ``total_states``,
    ``extent_lb`` and ``extent_lower_bound`` equal the local search's.
    ``elapsed_seconds`` is the call's wall time. No console lines:
    ``verbose`` shows a progress bar of the states instead.

    Parameters:
        client: ``None`` for a LocalCluster of this machine's cores for the
            call, or a ``distributed.Client``.
        states_per_task: about how many states a task evaluates; ``None``
            cuts tasks of a minute at most that shrink towards the end of
            the enumeration, so that the workers end together.
        checkpoint: a file to keep the search's progress in (see
            :mod:`velmar_core.checkpoint`), or None (default): the search
            resumes from it if it holds progress of the same target, n and
            d, evaluates only the job ranges not done, and writes it every
            ``checkpoint_seconds`` (default 60) and when the call ends,
            however it ends (a lost client loses only what it merged since
            the last write). The results are the same, bit for bit.
        checkpoint_seconds: the longest time between two writes, positive.

    Example (starts a cluster of this machine's cores)::

        >>> import numpy as np
        >>> from velmar_core import cluster
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> r = cluster.max_stabilizer_fidelity(np.kron(t, t), 2, 2, verbose=False)
        >>> round(r["f_max"], 6), r["total_states"]
        (0.728553, 196)
    """
    started = time.monotonic()
    target, n, d = _checks.search_arguments(target, n, d)
    # An empty range checks the arguments as the tasks would, before any start.
    _entries._max_stabilizer_fidelity_range(target, n, d, 0, 0, threads=1)
    verbose = _checks.flag(verbose, "verbose")
    states_per_task = _checked_per_task(states_per_task, "states_per_task")
    layout: dict[str, Any] = _entries._max_stabilizer_fidelity_jobs(n, d)
    with _kept(checkpoint, checkpoint_seconds, "max_stabilizer_fidelity", {"n": n, "p": d}, target) as kept:
        progress, record = _search_progress(kept, layout, closest=False)
        merged = _search(
            client, layout, states_per_task, verbose, _superset_range,
            lambda first, last, best: (target, n, d, first, last, None),
            _entries._merge_max_stabilizer_fidelity_results, progress, record,
        )
    result: FidelityResult = {
        "f_max": merged["f_max"],
        "extent_lb": merged["extent_lb"],
        "total_states": merged["total_states"],
        "elapsed_seconds": time.monotonic() - started,
        "f_max_per_k": merged["f_max_per_k"],
        "states_per_k": merged["states_per_k"],
        "extent_lower_bound": merged["extent_lower_bound"],
    }
    return result


def closest_stabilizer_state(
    target: StateArray, n: int, d: int = 3, *, client: _dask_types.Client | None = None, verbose: bool = True,
    prune: bool = True, real_states: bool = False, states_per_task: int | None = None,
    checkpoint: str | os.PathLike[str] | None = None, checkpoint_seconds: float = 60.0,
) -> ClosestResult:
    """:func:`velmar_core.closest_stabilizer_state` with its enumeration cut
    into cluster tasks.

    The enumeration's jobs are cut into contiguous ranges, one task each,
    evaluated by the core's range entry on one thread, and merged by the
    core. Each task is handed the best fidelity per dimension merged when it
    is submitted, for pruning, which changes only ``states_evaluated`` and
    ``jobs_pruned``: ``f_max``, ``extent_lb``, ``extent_lower_bound``,
    ``f_max_per_k``, ``states_per_k``, ``state`` and ``description`` equal
    the local search's (the first state of the enumeration among equals).
    ``elapsed_seconds`` is the call's wall time. No console lines:
    ``verbose`` shows a progress bar of the states instead.

    Parameters:
        client: ``None`` for a LocalCluster of this machine's cores for the
            call, or a ``distributed.Client``.
        prune: as for the local search: ``False`` evaluates every state.
        real_states: as for the local search: the real stabilizer states
            only, for d = 2 and a real target.
        states_per_task: about how many states a task covers; ``None``
            cuts tasks of a minute at most that shrink towards the end of
            the enumeration, so that the workers end together.
        checkpoint: a file to keep the search's progress in (see
            :mod:`velmar_core.checkpoint`; interchangeable with the local
            search's), or None (default): the search resumes from it if it
            holds progress of the same target, n, d and ``prune``, evaluates
            only the job ranges not done, and writes it every
            ``checkpoint_seconds`` (default 60) and when the call ends,
            however it ends (a lost client loses only what it merged since
            the last write). The results are the same, bit for bit, apart
            from ``states_evaluated`` and ``jobs_pruned``, which depend on
            the cut anyway.
        checkpoint_seconds: the longest time between two writes, positive.

    Example (starts a cluster of this machine's cores)::

        >>> import numpy as np
        >>> from velmar_core import cluster
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> r = cluster.closest_stabilizer_state(np.kron(t, t), 2, 2, verbose=False)
        >>> round(r["f_max"], 6), r["description"]["k"]
        (0.728553, 2)
    """
    started = time.monotonic()
    target, n, d = _checks.search_arguments(target, n, d)
    prune, real_states = _checks.flag(prune, "prune"), _checks.flag(real_states, "real_states")
    # An empty range checks the arguments as the tasks would, before any start.
    _entries._closest_stabilizer_state_range(target, n, d, 0, 0, threads=1, prune=prune, real_states=real_states)
    verbose = _checks.flag(verbose, "verbose")
    states_per_task = _checked_per_task(states_per_task, "states_per_task")
    layout: dict[str, Any] = _entries._closest_stabilizer_state_jobs(n, d)
    # As the local search's, to which the file is interchangeable.
    problem: dict[str, Any] = {"n": n, "p": d, "prune": prune, **({"real_states": True} if real_states else {})}
    with _kept(checkpoint, checkpoint_seconds, "closest_stabilizer_state", problem, target) as kept:
        progress, record = _search_progress(kept, layout, closest=True)
        merged = _search(
            client, layout, states_per_task, verbose, _closest_range,
            lambda first, last, best: (target, n, d, first, last, best, prune, real_states),
            _entries._merge_closest_results, progress, record,
        )
    return closest_result_of(merged, n, d, time.monotonic() - started)


def stabilizer_extent(
    target: StateArray, n: int, d: int, *, tol: float = 1e-6, client: _dask_types.Client | None = None,
    verbose: bool = True, columns_per_pass: int | None = None, max_iterations: int = 200,
    states_per_task: int | None = None, checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_seconds: float = 60.0,
) -> ExtentResult:
    """:func:`velmar_core.stabilizer_extent` with each pass's search cut into
    cluster tasks.

    Each search of the column generation is cut into contiguous ranges of
    jobs, one task each, evaluated by the core's top-states range entry on
    one thread and merged by the core; a task is handed, for pruning, the
    ``columns_per_pass``-th fidelity merged when it is submitted. The merged
    states are those of the local search, so every pass, and the result,
    equal the local call's but for ``states_evaluated`` and the times. The
    console lines are the local call's (``verbose``); the master problems
    are solved here.

    Parameters:
        client: ``None`` for a LocalCluster of this machine's cores for the
            call, or a ``distributed.Client``.
        states_per_task: about how many states a task covers; ``None``
            cuts tasks of a minute at most that shrink towards the end of
            the enumeration.
        checkpoint: a file to keep the run's progress in, as for the local
            call, whose files it shares, or None (default): a resumed run
            takes the searches from the file as far as it has them and
            submits only the job ranges not done; its result is the
            uninterrupted run's, bit for bit, but for ``states_evaluated``
            and the times. A client or scheduler lost mid-run loses only the
            tasks merged since the last write.
        checkpoint_seconds: the longest time between two writes (default
            60), positive.

    Example (starts a cluster of this machine's cores)::

        >>> import numpy as np, os, tempfile
        >>> from velmar_core import cluster
        >>> t = np.array([1, np.exp(1j * np.pi / 4)])
        >>> path = os.path.join(tempfile.mkdtemp(), "extent.json")
        >>> r = cluster.stabilizer_extent(np.kron(t, t), 2, 2, verbose=False, checkpoint=path)
        >>> round(r["extent"], 6)
        1.372583
        >>> import velmar_core
        >>> velmar_core.stabilizer_extent(np.kron(t, t), 2, 2, verbose=False, checkpoint=path)["extent"] == r["extent"]
        True
    """
    psi = extent._checked_target(target, n, d, tol, 0)
    n, d, tol = _checks.bounded(n, "n"), _checks.bounded(d, "d"), float(tol)
    count, max_iterations = extent._checked_passes(columns_per_pass, max_iterations, n, d)
    verbose = _checks.flag(verbose, "verbose")
    states_per_task = _checked_per_task(states_per_task, "states_per_task")
    if checkpoint is not None:
        checkpoint_seconds = _checkpoint.checked_seconds(checkpoint_seconds)
    layout: dict[str, Any] = _entries._closest_stabilizer_state_jobs(n, d)

    with _connected(client) as connected:

        def complete(vector: StateArray, progress: _checkpoint.SearchProgress, record: Callable[[], None]) -> None:
            _search(
                connected, layout, states_per_task, False, _top_states_range,
                lambda first, last, known: (vector, n, d, first, last, extent._POOL_FACTOR * count, known),
                _entries._merge_top_stabilizer_states, progress, record, known=extent._known_floor(count),
            )

        if checkpoint is not None:
            return extent._checkpointed(
                psi, n, d, tol, count, max_iterations, verbose, checkpoint, checkpoint_seconds, complete
            )

        def price(vector: StateArray) -> dict[str, Any]:
            progress = _checkpoint.SearchProgress(layout["jobs"])
            complete(vector, progress, lambda: None)
            assert progress.partial is not None
            merged: dict[str, Any] = _entries._merge_top_stabilizer_states([progress.partial])
            return merged

        return extent._column_generation(psi, n, d, tol, count, max_iterations, verbose, price)


def pursue_decomposition(
    target: StateArray, n: int, p: int, k: int, *, beam_width: int = 200, candidates: int = 64,
    tolerance: float = 1e-9, client: _dask_types.Client | None = None, verbose: bool = True,
) -> PursuitResult:
    """:func:`velmar_core.pursue_decomposition` with each level's searches
    as cluster tasks.

    A level's searches, one per partial decomposition kept, run as one task
    each (the core's top-states search over every stabilizer state, on one
    thread), and the levels are scored here: the result equals the local
    call's bit for bit, but for ``states_evaluated`` (the searches prune by
    what each thread has found) and ``elapsed_seconds``. The console lines are
    the local call's (``verbose``).

    Parameters:
        client: ``None`` for a LocalCluster of this machine's cores for the
            call, or a ``distributed.Client``.

    Example (starts a cluster of this machine's cores)::

        >>> import numpy as np, velmar_core
        >>> from velmar_core import cluster
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> target = np.kron(np.kron(t, t), t)
        >>> r = cluster.pursue_decomposition(target, 3, 2, 3, verbose=False)
        >>> local = velmar_core.pursue_decomposition(target, 3, 2, 3, verbose=False)
        >>> r.cost < 1e-9, np.array_equal(r.coefficients, local.coefficients)
        (True, True)
    """
    psi, n, p, layout, settings, _, verbose = pursuit._checked(
        target, n, p, k, beam_width, candidates, tolerance, 0, verbose
    )
    with _connected(client) as connected:

        def search(vectors: list[StateArray]) -> list[dict[str, Any]]:
            found: list[dict[str, Any]] = [{} for _ in vectors]
            with _Tasks(connected) as tasks:
                for index, vector in enumerate(vectors):
                    tasks.submit(
                        (index,), _top_states_range, vector, n, p, 0, layout["jobs"], settings.candidates, None,
                        priority=-index,
                    )
                for (index,), partial in tasks:
                    found[index] = partial
            return found

        return pursuit._pursue(psi, n, p, layout, settings, search, verbose)


def stabilizer_rank(
    target: Any, n: int, d: int, *, max_k: int, client: _dask_types.Client | None = None, verbose: bool = True,
    checkpoint: Any = None, checkpoint_seconds: float = 60.0, symmetries: Sequence[Any] | None = None,
    reduce: bool = True, known: Sequence[Mapping[str, Any]] | None = None, batches_per_task: int = 16,
) -> Any:
    """:func:`velmar_core.stabilizer_rank` with each level's sets evaluated as
    cluster tasks.

    A task evaluates ``batches_per_task`` batches of sets (each worker
    process builds the table of stabilizer states and the symmetry group once);
    the batches are decided here in their order, near misses exactly, so the
    result equals the local call's but for the times. k = 1 runs here.

    Parameters:
        client: ``None`` for a LocalCluster of this machine's cores for the
            call, or a ``distributed.Client``.
        batches_per_task: batches of sets per task (default 16), at least 1.

    Example (starts a cluster of this machine's cores)::

        >>> import velmar_core
        >>> from velmar_core import cluster, states
        >>> t3 = states.tensor_power(states.T, 3)
        >>> r = cluster.stabilizer_rank(t3, 3, 2, max_k=3, verbose=False)
        >>> r["rank_at_least"], r["rank_at_most"]
        (3, 3)
    """
    from velmar_core import rank

    per_task = _checks.at_least_one(batches_per_task, "batches_per_task")
    with _connected(client) as connected:
        return rank._stabilizer_rank(
            target, n, d, max_k, verbose, checkpoint, checkpoint_seconds, symmetries, reduce, known, 0,
            lambda: rank.cluster_evaluator(connected, target, symmetries, reduce, per_task),
        )
