"""The rank hunt: annealing chains until one decomposes the target into k stabilizer states."""

import os
from collections.abc import Mapping, Sequence
from types import MappingProxyType
from typing import Any, Literal, NamedTuple

import numpy as np

from velmar_core import _checks
from velmar_core._types import StateArray
from velmar_core.files.decompositions import save_decomposition
from velmar_core.running import checkpoint as _checkpoint
from velmar_core.running import dask_types, driver
from velmar_core.running import progress as _progress
from velmar_core.searches import hunt_progress
from velmar_core.searches.annealing import (
    _DEFAULTS,
    AnnealingResult,
    _chain_seed,
    _checked_settings,
    _converted,
    _run_chains,
    _short_chain_block,
)

__all__ = ["find_decomposition", "DecompositionResult", "HUNT_SETTINGS", "hunt_defaults"]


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

        >>> import velmar_core
        >>> velmar_core.hunt_defaults(2)["clifford_ratio"], velmar_core.hunt_defaults(3)["clifford_ratio"]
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


def find_decomposition(
    target: StateArray,
    n_orig: int,
    p_prime: int,
    k_subset_size: int,
    *,
    initial_basis: Sequence[StateArray] = (),
    client: dask_types.Client | None = None,
    threads: int = 0,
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
            :func:`run_sa_pauli_expansion` (``initial_basis``
            empty: random starting states).
        client: None (default) to run the chains on ``threads`` threads
            here, or a ``distributed.Client`` whose workers run them as
            tasks; the answer is the same.
        threads: without a client, the threads the chains run on, 0 (the
            default) for one per core.
        wave: chains per wave; ``None`` takes two tasks per thread.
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
            :mod:`velmar_core.running.checkpoint`), or None (default): the chains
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
            60), at least 1.
        settings: the local function's other keyword arguments (schedule,
            move probabilities, ``use_real_qubit_moves``, ...); those not
            passed are :func:`hunt_defaults`', then the local function's
            defaults.

    Returns:
        A :class:`DecompositionResult` ``(found, chain, chains_run, result)``.

    Example::

        >>> import numpy as np, velmar_core
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> target = np.kron(np.kron(t, t), t)
        >>> hunt = velmar_core.find_decomposition(target, 3, 2, 3, seed=1, cooling_rate=0.95, verbose=False)
        >>> hunt.found, hunt.result.cost <= 1e-9
        (True, True)
        >>> settings = dict(velmar_core.hunt_defaults(2), cooling_rate=0.95)  # what the chains ran with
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
    # Copies of its own: the caller's arrays, changed meanwhile, would change
    # the chains still to run but not the fingerprint a checkpoint is kept under.
    target, initial_basis = target.copy(), [state.copy() for state in initial_basis]
    settings = _converted(settings, checked)
    max_chains = _checks.at_least_one(max_chains, "max_chains")
    wave = _checks.per_task(wave, "wave")
    chains_per_task = _checks.per_task(chains_per_task, "chains_per_task")
    threads = _checks.threads(threads)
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
    kind = "find_decomposition"
    with _checkpoint.kept(checkpoint, checkpoint_seconds, kind, problem, target, *initial_basis) as kept:
        progress = hunt_progress.HuntProgress()
        if kept is not None:
            decode = hunt_progress.hunt_progress(max_chains, n_orig, p_prime, k_subset_size, threshold)
            progress = kept.decoded(decode, lambda: progress)
        queue = progress.pending(max_chains)  # the chains not run, in order
        if queue:
            runner = driver.Runner(client, threads)
            _hunt(
                runner, target, n_orig, p_prime, k_subset_size, list(initial_basis), seed, wave, max_chains,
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
    runner: driver.Runner, target: StateArray, n_orig: int, p_prime: int, k_subset_size: int,
    initial_basis: list[StateArray], seed: int, wave: int | None, max_chains: int, chains_per_task: int | None,
    verbose: bool, threshold: float, settings: dict[str, Any], progress: hunt_progress.HuntProgress,
    queue: list[tuple[int, int]], kept: _checkpoint.Checkpoint | None,
) -> None:
    """Runs the chains of the intervals ``queue`` in waves, recording them in ``progress``."""
    with runner.tasks() as tasks, _progress.bar(None, "chain", verbose) as bar:
        threads = runner.threads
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
            in_flight -= last - first
            bar.update(ran)
            if progress.finished(first, last, (chain, result), ran, result.cost <= threshold):
                tasks.cancel_from(chain + 1)
                queue.clear()  # submitted in order: every chain left is higher
            if kept is not None:
                kept.update(progress.encode)
            if in_flight <= wave and queue:
                submit_wave()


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
