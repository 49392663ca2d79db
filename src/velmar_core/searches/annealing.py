"""Simulated annealing for k stabilizer states whose span fits a target."""

import inspect
import math
import warnings
from collections.abc import Callable, Sequence
from contextvars import ContextVar
from typing import Any, Literal, NamedTuple, TypedDict, cast

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core._types import StateArray
from velmar_core.running import dask_types, driver, progress

# One source for every default: the core's configuration record.
_DEFAULTS: dict[str, Any] = _checks._private._annealing_defaults()

# Asked about once a second whether to abandon a run (which then raises
# RuntimeError): set by the tasks of chains, whose calls may be cancelled
# while they run, and otherwise None. A context variable rather than a
# parameter: the function's signature is the user's.
_should_stop: ContextVar[Callable[[], bool] | None] = ContextVar("_should_stop", default=None)


class TraceRow(TypedDict):
    """One annealing step, as recorded with ``enable_tracing=True``."""

    iteration: int
    temperature: float
    current_cost: float
    best_cost: float
    accepted: bool
    move_type: int
    k_values: list[int]


def trace_dtype(k: int) -> np.dtype[np.void]:
    """The fields of a trace row, as a NumPy structured dtype for k basis states.

    Example:
        >>> import velmar_core
        >>> velmar_core.trace_dtype(2).names[:4], velmar_core.trace_dtype(2).itemsize
        (('iteration', 'temperature', 'current_cost', 'best_cost'), 42)
    """
    return np.dtype([
        ("iteration", np.int64),
        ("temperature", np.float64),
        ("current_cost", np.float64),
        ("best_cost", np.float64),
        ("accepted", np.bool_),
        ("move_type", np.int8),
        ("k_values", np.int32, (k,)),
    ])


class AnnealingResult(NamedTuple):
    """The result of :func:`run_sa_pauli_expansion`; unpacks as the 6-tuple
    ``(k, basis, coefficients, error, cost, trace)``."""

    k: int
    basis: list[NDArray[np.complex128]]
    coefficients: NDArray[np.complex128]
    error: float
    cost: float
    trace: list[TraceRow] | NDArray[np.void]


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
    verbose: bool = _DEFAULTS["verbose"],
    fit: Literal["qr", "update"] = _DEFAULTS["fit"],
    qudit_phase_gate: bool = _DEFAULTS["qudit_phase_gate"],
    client: dask_types.Client | None = None,
    chains_per_task: int | None = None,
) -> AnnealingResult:
    """Run SA with Pauli expansion moves (C++ accelerated).

    Searches for ``k_subset_size`` states whose span fits ``target`` best, by
    simulated annealing. Each step changes one or two basis states (a random
    Pauli-string projection, a random Clifford gate, or a fresh random
    stabilizer state), fits the target by least squares, and keeps the change
    by the Metropolis rule on the residual norm.

    For a rank hunt (chains until one is exact) use
    :func:`velmar_core.find_decomposition`, or these settings, which it
    takes by default (``velmar_core.hunt_defaults(p_prime)``):
    ``clifford_ratio=0.3`` (0.15 for qubits), ``fit="update"``,
    ``cooling_rate=0.97`` and ``qudit_phase_gate=True``, with chains of seeds
    ``seed + i * 1000003``. The defaults below keep the
    results of earlier versions; without Clifford moves, chains hardly ever
    reach qutrit ranks such as chi(|N>^3) = 4, and a third of the default
    schedule with updated fits costs less CPU time per exact chain
    (``docs/guide/hunting.md`` has the measurements).

    Parameters:
        target: the state to decompose, ``p_prime ** n_orig`` amplitudes
            (a NumPy array of complex128; other numeric dtypes, byte orders,
            strided and read-only arrays are converted). Not normalised for
            you, and the early-exit threshold and ``atol`` are absolute:
            **normalise the target first** (``target / np.linalg.norm(target)``),
            or a target of small norm "reaches" the threshold at once. A
            target whose amplitudes lie beyond 2^±400 in magnitude is
            searched at an exact power-of-two scale (its settings in the
            cost's units scaled alike), so its squares cannot overflow; its
            console lines then show the scaled figures.
        n_orig: the number of qudits, at least 1 (the moves act on qudits).
        p_prime: the qudit dimension, a prime.
        k_subset_size: k, the number of basis states, at least 1 and at
            most the number of stabilizer states of n_orig qudits,
            p^n prod_{j=1..n} (p^j + 1) (60 for two qubits): a larger basis
            repeats some of them. It may exceed p_prime ** n_orig.
        initial_basis: ``[]`` (or ``()``) to start from k random stabilizer
            states, or a list or tuple of k arrays of your own (any states,
            kept as they are until moved; with ``fixed_dimension`` d, each
            with p_prime**d nonzero amplitudes).
        initial_temperature: the first temperature, above
            ``min_temperature`` (default 1.0).
        cooling_rate: the factor, in (0, 1), applied to the temperature after
            every ``num_iterations_at_temp`` steps (default 0.99).
        num_iterations_at_temp: the steps at each temperature (default 1000).
        min_temperature: the schedule ends once the temperature would fall to
            this value or below (default 1e-05). The defaults make
            1,146 temperatures, i.e. 1,146,000 steps.
        rtol, atol: a fit counts as exact when its residual is at most
            ``rtol * |target| + atol`` (defaults 1e-05 and 1e-08).
        two_func_perturb_prob: the probability that a step moves two basis
            states at once (default 0.1).
        random_replace_prob: the probability that a step replaces a basis
            state by a fresh random stabilizer state (default 0.01).
        use_real_qubit_moves: for qubits, draw only Pauli strings with an
            even number of Y letters, whose projections keep real states real
            (default False); for p_prime != 2 it has no effect, and a warning
            says so.
        clifford_ratio: the share of single-state moves that apply a random
            Clifford gate instead of a Pauli-string projection (default 0.0).
        early_exit_threshold: the search ends as soon as the best cost is at
            most this value (default 1e-09), an absolute residual: for a
            target of norm 1e-10 it holds before the first step.
        seed: the seed of the 64-bit Mersenne Twister behind every random
            draw; equal arguments give equal results (default 42).
        num_chains: the number of independent chains (default 1). Chain i
            uses the seed ``seed + i * 1000003`` and the lowest cost wins,
            ties to the lower index, so chain 0 is the one-chain run.
        enable_tracing: record one row per step in ``trace`` (default False):
            True gives a list of dicts (at the default schedule 1,146,000 of
            them, about 690 MB); ``"array"`` gives the same rows as a NumPy
            structured array (:func:`trace_dtype`), 34 + 4k bytes a row.
        fixed_dimension: -1 (default) for moves of any kind; d in
            0..n_orig to start from states on d-dimensional supports and use
            only gates that keep the support size.
        verbose: write the console lines below (default True); False writes
            nothing.
        fit: how each step's cost is computed. ``"qr"`` (default) fits the
            basis afresh with a Householder QR at every step; its results are
            reproducible to the bit. ``"update"`` keeps a thin QR
            factorisation of the current basis and updates it for the one or
            two states a move changes, O(n k) per step instead of O(n k^2)
            (n = ``p_prime ** n_orig``); a rejected move leaves it as it was.
            Its costs stay within about 1e-12 of a fresh fit (it refactorises
            every so many accepted moves and whenever the basis becomes nearly
            dependent) and reach ~1e-16 at exact decompositions. Each mode
            gives the same result for the same seed on every run, but the two
            may follow different trajectories where their costs differ in the
            last bits. In both, the returned ``coefficients``, ``error`` and
            ``cost`` are those :func:`least_squares_solve` gives for the
            returned basis.
        qudit_phase_gate: for p_prime > 3, the phase gate of the Clifford
            moves is the identity by default (False); True makes it the
            quadratic phase gate diag(e^(2 pi i j^2 / p)), which with the
            Fourier gate generates a qudit's Clifford group. No effect for
            p_prime 2 and 3, whose phase gates are the moves' own, nor
            without ``clifford_ratio``. On sums of 2 random stabilizer
            states of 2 ququints, 21 of 40 chains were exact with it and
            none of 40 without.

    Returns:
        An :class:`AnnealingResult` ``(k, basis, coefficients, error, cost,
        trace)``: the best basis found (k arrays), its least-squares
        coefficients, and ``cost`` = ``error`` = the residual norm
        ``|target - sum_j coefficients[j] * basis[j]|`` (plain Euclidean,
        neither squared nor divided by ``|target|``). ``trace`` is ``[]``
        unless ``enable_tracing``; with several chains it is the winning
        chain's trace. A row's ``move_type`` is 0 for a replacement, 1 for a
        two-state move and 2 for a one-state move; ``k_values`` holds the
        support dimension of each basis state.

    Console (standard error, from C++ on file descriptor 2, so
    ``contextlib.redirect_stderr`` does not catch it): an initial line, a
    line whenever the temperature enters a lower decade, an early-exit line
    and a "Finished SA" line; with several chains also a launch line, one
    ``Chain i finished`` line per chain and a ``Best across N chains`` line
    (only chain 0 writes its own lines).

    Threads: the interpreter lock is released for the whole search. Chains
    run on a pool of worker threads, one per usable CPU. Ctrl-C stops
    the search within a fraction of a second with ``KeyboardInterrupt``.

    Example:
        >>> import numpy as np, velmar_core
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> r = velmar_core.run_sa_pauli_expansion(np.kron(t, t), 2, 2, 2, [],
        ...         num_iterations_at_temp=500, cooling_rate=0.9, verbose=False)
        >>> r.k, len(r.basis), r.cost < 1e-9
        (2, 2, True)
        >>> u = velmar_core.run_sa_pauli_expansion(np.kron(t, t), 2, 2, 2, [], num_iterations_at_temp=500,
        ...         cooling_rate=0.9, verbose=False, fit="update")
        >>> u.cost == velmar_core.least_squares_solve(np.kron(t, t), u.basis).residual_norm
        True
    """
    chains_per_task = _checks.per_task(chains_per_task, "chains_per_task")
    if client is not None:
        return _chains_on(
            driver.Runner(client), target, n_orig, p_prime, k_subset_size, initial_basis, seed, num_chains,
            chains_per_task, verbose, dict(
                initial_temperature=initial_temperature, cooling_rate=cooling_rate,
                num_iterations_at_temp=num_iterations_at_temp, min_temperature=min_temperature, rtol=rtol,
                atol=atol, two_func_perturb_prob=two_func_perturb_prob, random_replace_prob=random_replace_prob,
                use_real_qubit_moves=use_real_qubit_moves, clifford_ratio=clifford_ratio,
                early_exit_threshold=early_exit_threshold, enable_tracing=enable_tracing,
                fixed_dimension=fixed_dimension, fit=fit, qudit_phase_gate=qudit_phase_gate,
            ),
        )
    a = _checked_arguments(
        target, n_orig, p_prime, k_subset_size, initial_basis, initial_temperature, cooling_rate,
        num_iterations_at_temp, min_temperature, rtol, atol, two_func_perturb_prob, random_replace_prob,
        use_real_qubit_moves, clifford_ratio, early_exit_threshold, seed, num_chains, enable_tracing,
        fixed_dimension, verbose=verbose, fit=fit, qudit_phase_gate=qudit_phase_gate,
    )
    as_array = a["enable_tracing"] == "array"
    k, basis, coefficients, error, cost, trace = _core.run_sa_pauli_expansion(
        a["target"], a["n_orig"], a["p_prime"], a["k_subset_size"], a["initial_basis"], a["initial_temperature"],
        a["cooling_rate"], a["num_iterations_at_temp"], a["min_temperature"], a["rtol"], a["atol"],
        a["two_func_perturb_prob"], a["random_replace_prob"], a["use_real_qubit_moves"], a["clifford_ratio"],
        a["early_exit_threshold"], a["seed"], a["num_chains"], bool(a["enable_tracing"]), a["fixed_dimension"],
        a["verbose"], as_array, fit, a["qudit_phase_gate"], _should_stop=_should_stop.get(),
    )
    if not as_array:
        # Without trace_columns the trace comes as one dict per step.
        return AnnealingResult(k, basis, coefficients, error, cost, cast(list[TraceRow], trace))
    # With trace_columns, as one array per field.
    columns = cast(dict[str, NDArray[Any]], trace)
    table = np.empty(len(columns["iteration"]), trace_dtype(k))
    for name, values in columns.items():
        table[name] = values
    return AnnealingResult(k, basis, coefficients, error, cost, table)


def _checked_arguments(
    target: Any, n_orig: Any, p_prime: Any, k_subset_size: Any, initial_basis: Any, initial_temperature: Any,
    cooling_rate: Any, num_iterations_at_temp: Any, min_temperature: Any, rtol: Any, atol: Any,
    two_func_perturb_prob: Any, random_replace_prob: Any, use_real_qubit_moves: Any, clifford_ratio: Any,
    early_exit_threshold: Any, seed: Any, num_chains: Any, enable_tracing: Any, fixed_dimension: Any, *,
    verbose: Any, fit: Any, qudit_phase_gate: Any,
) -> dict[str, Any]:
    """The arguments of :func:`run_sa_pauli_expansion`, converted, by name:
    types checked in the order of the parameters, each error naming its
    argument (the core checks the values). The cluster's drivers call
    it before they start any task."""
    # Types first, each error naming its argument; the core checks the values.
    target = _checks.amplitudes(target, "target")
    n_orig = _checks.bounded(n_orig, "n_orig")
    p_prime = _checks.bounded(p_prime, "p_prime")
    k_subset_size = _checks.bounded(k_subset_size, "k_subset_size")
    initial_basis = _checks.states(initial_basis, "initial_basis")
    initial_temperature = _checks.real(initial_temperature, "initial_temperature")
    cooling_rate = _checks.real(cooling_rate, "cooling_rate")
    num_iterations_at_temp = _checks.bounded(num_iterations_at_temp, "num_iterations_at_temp")
    min_temperature = _checks.real(min_temperature, "min_temperature")
    rtol = _checks.real(rtol, "rtol")
    atol = _checks.real(atol, "atol")
    two_func_perturb_prob = _checks.real(two_func_perturb_prob, "two_func_perturb_prob")
    random_replace_prob = _checks.real(random_replace_prob, "random_replace_prob")
    use_real_qubit_moves = _checks.flag(use_real_qubit_moves, "use_real_qubit_moves")
    clifford_ratio = _checks.real(clifford_ratio, "clifford_ratio")
    early_exit_threshold = _checks.real(early_exit_threshold, "early_exit_threshold")
    seed = _checks.bounded(seed, "seed", 0, 2**64 - 1)
    num_chains = _checks.bounded(num_chains, "num_chains")
    if isinstance(enable_tracing, str):
        if enable_tracing != "array":
            raise TypeError('enable_tracing must be True, False or "array".')
    else:
        enable_tracing = _checks.flag(enable_tracing, "enable_tracing")
    fixed_dimension = _checks.bounded(fixed_dimension, "fixed_dimension")
    verbose = _checks.flag(verbose, "verbose")
    qudit_phase_gate = _checks.flag(qudit_phase_gate, "qudit_phase_gate")
    if use_real_qubit_moves and p_prime != 2:
        warnings.warn("use_real_qubit_moves applies to qubits only: ignored for p_prime != 2.", stacklevel=3)
    return dict(
        target=target, n_orig=n_orig, p_prime=p_prime, k_subset_size=k_subset_size, initial_basis=initial_basis,
        initial_temperature=initial_temperature, cooling_rate=cooling_rate,
        num_iterations_at_temp=num_iterations_at_temp, min_temperature=min_temperature, rtol=rtol, atol=atol,
        two_func_perturb_prob=two_func_perturb_prob, random_replace_prob=random_replace_prob,
        use_real_qubit_moves=use_real_qubit_moves, clifford_ratio=clifford_ratio,
        early_exit_threshold=early_exit_threshold, seed=seed, num_chains=num_chains, enable_tracing=enable_tracing,
        fixed_dimension=fixed_dimension, verbose=verbose, fit=fit, qudit_phase_gate=qudit_phase_gate,
    )


# --- Chains as tasks -------------------------------------------------------------

# Rough costs of this machine's build, used only to size tasks of chains:
# results do not depend on how the work is cut.
_SECONDS_PER_ANNEALING_STEP_AND_AMPLITUDE = 1.0e-8  # times k_subset_size
_SECONDS_PER_ANNEALING_STEP = 1.0e-6
_UPDATE_STEP_SHARE = 0.35  # the cost of a step with fit="update", relative to "qr"
# The arguments of run_sa_pauli_expansion that are not settings of a chain.
_NOT_SETTINGS = ("target", "n_orig", "p_prime", "k_subset_size", "initial_basis", "seed", "client", "chains_per_task")


def _chain_seed(seed: int, chain: int) -> int:
    # The seeds of the core's multi-chain driver.
    stride: int = _checks._private._chain_seed_stride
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
    local = inspect.signature(run_sa_pauli_expansion).parameters
    for name in settings:
        if name not in local or name in _NOT_SETTINGS:
            raise TypeError(f"{name!r} is not a setting of run_sa_pauli_expansion.")
    defaults = {name: parameter.default for name, parameter in local.items()}
    merged = {**defaults, **settings}
    a = _checked_arguments(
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
    asking = _should_stop.set(should_stop)
    try:
        for chain in range(first, last):
            result = run_sa_pauli_expansion(
                target, n_orig, p_prime, k_subset_size, initial_basis, seed=_chain_seed(seed, chain), num_chains=1,
                verbose=False, **settings,
            )
            if stop_at is not None and result.cost <= stop_at:
                return chain, result, chain - first + 1
            best = (chain, result) if best is None else _lowest_cost(best, (chain, result))
    finally:
        _should_stop.reset(asking)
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
        return driver.TASK_SECONDS[0]  # arguments the core refuses: the task reports it
    step = _SECONDS_PER_ANNEALING_STEP + _SECONDS_PER_ANNEALING_STEP_AND_AMPLITUDE * amplitudes * k_subset_size
    return float(steps) * step * (_UPDATE_STEP_SHARE if settings["fit"] == "update" else 1.0)


def _short_chain_block(n_orig: int, p_prime: int, k_subset_size: int, settings: dict[str, Any]) -> int:
    """The chains that make a task of about a second: one, unless chains are
    so short that a task of one would take milliseconds."""
    per_chain = _chain_seconds(n_orig, p_prime, k_subset_size, {**_DEFAULTS, **settings})
    return max(1, math.ceil(driver.TASK_SECONDS[0] / max(per_chain, 1e-9)))


def _chains_on(
    runner: driver.Runner, target: StateArray, n_orig: int, p_prime: int, k_subset_size: int,
    initial_basis: Sequence[StateArray], seed: int, num_chains: int, chains_per_task: int | None, verbose: bool,
    settings: dict[str, Any],
) -> AnnealingResult:
    """The chains as tasks of ``runner``, a few a task when chains are short."""
    checked = _checked_settings(
        target, n_orig, p_prime, k_subset_size, initial_basis, seed, dict(settings, num_chains=num_chains)
    )
    target, n_orig, p_prime, k_subset_size, initial_basis, seed, num_chains = (
        checked[name] for name in ("target", "n_orig", "p_prime", "k_subset_size", "initial_basis", "seed", "num_chains")
    )
    settings = _converted(settings, checked)
    if num_chains < 1:
        raise ValueError("num_chains must be positive.")  # the local function's sentence
    with runner.tasks() as tasks, progress.bar(num_chains, "chain", verbose) as bar:
        # Never so many chains a task that some worker threads get none.
        per_task = chains_per_task or max(
            1, min(_short_chain_block(n_orig, p_prime, k_subset_size, settings),
                   num_chains // runner.threads),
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
