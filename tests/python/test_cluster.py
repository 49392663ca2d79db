"""The searches on a real Dask cluster of two worker processes return what the
local searches return, through a killed worker, a failing task and Ctrl-C."""

import inspect
import json
import logging
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import velmar_core  # noqa: E402
from velmar_core import _core, cluster, load_decomposition, states  # noqa: E402
from velmar_core.running import dask, driver, jobs  # noqa: E402
from velmar_core.searches import annealing  # noqa: E402
from velmar_core.states import tensor_power  # noqa: E402

from conftest import sanitized  # noqa: E402
from states import random_stabilizer_state, t_state_power  # noqa: E402

# The cluster layer is Python over the core's range entries and merges, which
# the other tests run under the sanitizers in this process; its workers under
# AddressSanitizer cost a sixth of that run.
pytestmark = pytest.mark.skipif(sanitized(), reason="the cluster layer adds no C++ of its own to sanitize")

T3 = t_state_power(3)
# A qutrit state with no symmetry to speak of: many distinct fidelities.
QUTRIT_PAIR = np.exp(1j * np.arange(9) ** 2 / 3) * np.linspace(1, 2, 9)
QUTRIT_PAIR /= np.linalg.norm(QUTRIT_PAIR)
SHORT = dict(cooling_rate=0.9, num_iterations_at_temp=100)


def read_only(array):
    array = np.array(array)
    array.setflags(write=False)
    return array


def assert_same_annealing_result(a, b):
    assert (a.k, a.cost, a.error) == (b.k, b.cost, b.error)
    assert len(a.basis) == len(b.basis)
    for x, y in zip(a.basis, b.basis):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(a.coefficients, b.coefficients)
    if isinstance(b.trace, np.ndarray):
        assert a.trace.dtype == b.trace.dtype and len(b.trace) > 0
        np.testing.assert_array_equal(a.trace, b.trace)
    else:
        assert a.trace == b.trace


ANNEALING_RUNS = {
    # |T>^3 at k = 2 < chi: every chain ends above zero, at costs of its own.
    "qubits, one chain a task": (T3, 3, 2, 2, dict(SHORT, num_chains=6, seed=11), dict(chains_per_task=1)),
    "qubits, updated fits": (T3, 3, 2, 2, dict(SHORT, num_chains=6, seed=11, fit="update"), {}),
    "qubits, blocks of chains, trace array": (
        T3, 3, 2, 2, dict(SHORT, num_chains=7, seed=11, enable_tracing="array"), dict(chains_per_task=3)),
    "seeds wrap around 2**64, traced": (
        T3, 3, 2, 2, dict(SHORT, num_chains=4, seed=2**64 - 2 * 1000003, enable_tracing=True), {}),
    # Chains 1 and 3 tie at the lowest cost, in tasks of their own.
    "qutrits, Clifford moves, a tie": (
        QUTRIT_PAIR, 2, 3, 2, dict(SHORT, num_chains=5, seed=2, clifford_ratio=0.5), dict(chains_per_task=2)),
    # Six chains end at the same cost but for its last bits; the local run
    # takes several chains on each thread, the tasks four and two.
    "qutrits, updated fits, last-bit differences": (
        QUTRIT_PAIR, 2, 3, 2, dict(SHORT, num_chains=6, seed=3, clifford_ratio=0.5, fit="update"),
        dict(chains_per_task=4)),
}


@pytest.mark.parametrize("target, n, p, k, settings, cut", ANNEALING_RUNS.values(), ids=ANNEALING_RUNS.keys())
def test_chains_are_bit_identical_to_the_local_multi_chain_run(client, target, n, p, k, settings, cut):
    local = velmar_core.run_sa_pauli_expansion(target, n, p, k, [], verbose=False, **settings)
    remote = velmar_core.run_sa_pauli_expansion(
        read_only(target), n, p, k, [], client=client, verbose=False, **settings, **cut
    )
    assert_same_annealing_result(remote, local)
    # The winner is not chain 0, so the choice among chains is what is checked.
    one_chain = dict(settings, num_chains=1)
    costs = [
        velmar_core.run_sa_pauli_expansion(
            target, n, p, k, [], verbose=False, **dict(one_chain, seed=(settings["seed"] + i * 1000003) % 2**64)
        ).cost
        for i in range(settings["num_chains"])
    ]
    assert costs.index(min(costs)) > 0
    assert local.cost == min(costs)


# The last entry: whether the closest-state search cuts anything. The phase
# tree cuts inside the cosets even where, as for |T>^3 (equal moduli), no
# coset's bound falls short of the best.
SEARCHES = {
    "|T>^3, many ties": (T3, 3, 2, True),
    "two qutrits, pruned": (QUTRIT_PAIR, 2, 3, True),
}


def local_results(target, n, d):
    return {
        "max_stabilizer_fidelity": velmar_core.max_stabilizer_fidelity(target, n, d, verbose=False),
        "closest_stabilizer_state": velmar_core.closest_stabilizer_state(target, n, d, verbose=False),
        "closest_stabilizer_state, no pruning": velmar_core.closest_stabilizer_state(
            target, n, d, verbose=False, prune=False),
    }


def assert_same_search_result(remote, local, ignore=()):
    assert remote.keys() == local.keys()
    for key in local.keys() - {"elapsed_seconds", *ignore}:
        if key == "state":
            np.testing.assert_array_equal(remote[key], local[key])
        else:
            assert remote[key] == local[key], key


@pytest.mark.parametrize("target, n, d, prunes", SEARCHES.values(), ids=SEARCHES.keys())
def test_exhaustive_searches_equal_the_local_ones(client, target, n, d, prunes):
    local = local_results(target, n, d)
    target = read_only(target)
    # Several tasks each, cut across dimensions and inside them.
    assert len(driver.search_ranges(_core._max_stabilizer_fidelity_jobs(n, d), 20, 2)) > 4
    assert_same_search_result(
        velmar_core.max_stabilizer_fidelity(target, n, d, client=client, verbose=False, states_per_task=20),
        local["max_stabilizer_fidelity"],
    )
    # Tasks of one job each: no task can prune its only job by itself, so any
    # pruning comes from the best fidelities handed to the later tasks.
    pruned = velmar_core.closest_stabilizer_state(target, n, d, client=client, verbose=False, states_per_task=1)
    assert_same_search_result(pruned, local["closest_stabilizer_state"], ignore=("states_evaluated", "jobs_pruned"))
    assert (pruned["jobs_pruned"] > 0) == prunes
    everything = local["closest_stabilizer_state, no pruning"]
    assert (pruned["states_evaluated"] < everything["states_evaluated"]) == prunes
    one_job = max(_core._closest_stabilizer_state_jobs(n, d)["states_per_job"])
    assert_same_search_result(
        velmar_core.closest_stabilizer_state(
            target, n, d, client=client, verbose=False, prune=False, states_per_task=3 * one_job),
        everything,
    )


EXTENTS = {
    "4 qubits": (np.exp(1j * np.arange(16) ** 2 / 5) * np.linspace(1, 3, 16), 4, 2, 2000),
    "qutrit pair": (QUTRIT_PAIR, 2, 3, 30),
}


@pytest.mark.parametrize("target, n, d, states_per_task", EXTENTS.values(), ids=EXTENTS.keys())
def test_stabilizer_extent_equals_the_local_one(client, target, n, d, states_per_task):
    """Passes of several tasks each, few columns per pass so that the tasks
    submitted later are handed a floor to prune with."""
    local = velmar_core.stabilizer_extent(target, n, d, verbose=False, columns_per_pass=20)
    remote = velmar_core.stabilizer_extent(
        read_only(target), n, d, client=client, verbose=False, columns_per_pass=20, states_per_task=states_per_task
    )
    assert local["iterations"] > 1 and local["converged"]
    assert remote.keys() == local.keys()
    for key in local.keys() - {"states_evaluated", "master_seconds", "search_seconds", "elapsed_seconds"}:
        if isinstance(local[key], np.ndarray):
            np.testing.assert_array_equal(remote[key], local[key])
        else:
            assert remote[key] == local[key], key


def test_pursuit_equals_the_local_one(client):
    """A level's searches run as tasks that complete in any order; the
    levels are scored as the local call scores them."""
    rng = np.random.default_rng(8)
    target = sum((rng.normal() + 1j * rng.normal()) * random_stabilizer_state(3, 3, rng) for _ in range(3))
    local = velmar_core.pursue_decomposition(target, 3, 3, 3, beam_width=20, verbose=False)
    remote = velmar_core.pursue_decomposition(read_only(target), 3, 3, 3, beam_width=20, client=client, verbose=False)
    assert local.cost < 1e-9 and remote.searches == local.searches == 41
    for field in ("basis", "coefficients", "cost", "descriptions"):
        np.testing.assert_equal(getattr(remote, field), getattr(local, field), err_msg=field)


def test_default_cut_is_a_few_tasks_that_shrink_towards_the_end():
    layout = _core._closest_stabilizer_state_jobs(6, 2)
    ranges = driver.search_ranges(layout, None, 2)
    assert ranges[0][0] == 0 and ranges[-1][1] == layout["jobs"]
    assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    assert sum(states for _, _, states in ranges) == layout["states"]
    # Long tasks first, few in all; short ones last, so the two workers end
    # together.
    assert len(ranges) <= 40
    assert ranges[0][2] > 4 * ranges[-1][2]
    # A search of milliseconds is one task.
    assert len(driver.search_ranges(_core._closest_stabilizer_state_jobs(3, 2), None, 2)) == 1
    # Downwards, the same schedule from the last job back.
    down = driver.search_ranges(layout, None, 2, downwards=True)
    assert down[0][1] == layout["jobs"] and down[-1][0] == 0
    assert all(a[0] == b[1] for a, b in zip(down, down[1:]))
    assert sum(states for _, _, states in down) == layout["states"]
    assert all(states == jobs.states_in(layout, a, b) for a, b, states in down)
    assert len(down) <= 40 and down[0][2] > 4 * down[-1][2]
    # The phase tree's jobs cost about the same whatever their states: at
    # eight qubits a checkpoint's tasks of 15 s are a few dozen, where the
    # full enumeration's cost per state would cut thousands.
    eight = _core._closest_stabilizer_state_jobs(8, 2)
    assert len(driver.search_ranges(eight, None, 4, 15.0, job_cost=jobs.tree_job_seconds)) <= 100
    assert len(driver.search_ranges(eight, None, 4, 15.0)) > 10_000


# Clifford moves help: about one chain in three reaches zero at |T>^3, k = 3.
HUNTS = {
    "|T>^3, fresh fits": (T3, 3, 3, dict(SHORT, clifford_ratio=0.5, seed=5, fit="qr"), [(5, 2)]),
    # Chains 4 and 5 are exact: in tasks of five, the task of chain 5 reaches
    # it at once while the task of chain 4 runs five chains, so the higher
    # hit usually arrives first and must give way.
    "|T>^3, updated fits, a higher hit first": (
        T3, 3, 3, dict(SHORT, clifford_ratio=0.5, seed=6, fit="update"), [(10, 5), (4, 2)]),
    # Chains 10 and 31 are exact; in tasks of 3 and of 20 chain 10 runs after
    # other chains of its task, in the same worker process.
    "|T>^4, updated fits, hits inside long tasks": (
        t_state_power(4), 4, 4, dict(SHORT, clifford_ratio=0.5, seed=2026, fit="update"), [(6, 3), (40, 20)]),
}


@pytest.mark.parametrize("target, n, k, settings, cuts", HUNTS.values(), ids=HUNTS.keys())
def test_rank_hunt_finds_the_lowest_index_exact_decomposition(client, target, n, k, settings, cuts):
    hunts = [
        velmar_core.find_decomposition(target, n, 2, k, client=on, threads=3, verbose=False, wave=wave,
                                       chains_per_task=per_task, **settings)
        for wave, per_task in [(1, 1), *cuts, (None, None)]
        for on in (client, None)
    ]
    # The answer depends on the seed alone, however the chains were waved
    # and cut into tasks, on the cluster's workers or on threads here.
    assert len({(h.found, h.chain) for h in hunts}) == 1
    hunt = hunts[0]
    assert hunt.found and hunt.result.cost <= 1e-9 and hunt.result.k == k
    # Every chain up to the hit ran; how many above it ended before the hit
    # was handled depends on timing (a chain of the next wave may be quicker).
    assert all(h.chains_run >= hunt.chain + 1 for h in hunts)
    costs = [
        velmar_core.run_sa_pauli_expansion(
            target, n, 2, k, [], verbose=False, **dict(settings, seed=settings["seed"] + i * 1000003)).cost
        for i in range(hunt.chain + 1)
    ]
    assert hunt.chain > 0 and min(costs[:-1]) > 1e-9
    again = velmar_core.run_sa_pauli_expansion(
        target, n, 2, k, [], verbose=False, **dict(settings, seed=settings["seed"] + hunt.chain * 1000003))
    for h in hunts:
        assert_same_annealing_result(h.result, again)


def test_chains_asked_whether_to_stop_give_the_bits_of_the_chains_run_alone(client):
    # Chains of some three seconds on this machine, sized from a timed chain,
    # each asked a few times, through the call's Dask events, whether to stop;
    # |T>^3 is no sum of 2 stabilizer states, so every chain runs its schedule
    # to the end.
    settings = dict(cooling_rate=0.9, num_iterations_at_temp=2000, min_temperature=1e-12, fit="update")
    started = time.monotonic()
    velmar_core.run_sa_pauli_expansion(T3, 3, 2, 2, [], seed=4, verbose=False, **settings)
    scale = 3.0 / max(time.monotonic() - started, 1e-3)
    settings["num_iterations_at_temp"] = max(2000, round(2000 * scale))

    def asked_chain(should_stop, chain):
        asked = 0

        def counted():
            nonlocal asked
            asked += 1
            return should_stop()

        _, result, _ = annealing._run_chains(counted, T3, 3, 2, 2, [], 4, chain, chain + 1, None, settings)
        return asked, result

    with dask.DaskTasks(client) as tasks:
        for chain in range(2):
            tasks.submit((chain,), asked_chain, chain)
        remote = {tag[0]: outcome for tag, outcome in tasks}
    assert sorted(remote) == [0, 1]
    for chain, (asked, result) in remote.items():
        assert asked >= 1
        alone = velmar_core.run_sa_pauli_expansion(
            T3, 3, 2, 2, [], seed=4 + chain * 1000003, verbose=False, **settings)
        assert_same_annealing_result(result, alone)


def test_rank_hunt_without_a_decomposition_returns_the_best_chain(client):
    settings = dict(SHORT, seed=9)
    hunt = velmar_core.find_decomposition(T3, 3, 2, 2, client=client, verbose=False, wave=2, max_chains=5, **settings)
    settings = dict(velmar_core.hunt_defaults(2), **settings)  # what the hunt's chains ran with
    local = velmar_core.run_sa_pauli_expansion(T3, 3, 2, 2, [], num_chains=5, verbose=False, **settings)
    assert not hunt.found and hunt.chains_run == 5
    assert_same_annealing_result(hunt.result, local)
    chain = velmar_core.run_sa_pauli_expansion(
        T3, 3, 2, 2, [], verbose=False, **dict(settings, seed=settings["seed"] + hunt.chain * 1000003))
    assert chain.cost == local.cost


HUNT_SETTINGS_CASES = {
    # |T>^3 is no sum of 2 stabilizer states, QUTRIT_PAIR no stabilizer
    # state: each hunt returns its best chain. Last: the settings the chains
    # ran with besides HUNT_SETTINGS and those passed; qubit hunts take a
    # smaller Clifford share.
    "qubits, none passed": (T3, 3, 2, 2, {}, dict(clifford_ratio=0.15)),
    "qutrits, none passed": (QUTRIT_PAIR, 2, 3, 1, {}, {}),
    "some passed": (T3, 3, 2, 2, dict(cooling_rate=0.9, clifford_ratio=0.0), {}),
    "all passed": (T3, 3, 2, 2, dict(SHORT, clifford_ratio=0.25, fit="qr"), {}),
}


@pytest.mark.parametrize("target, n, p, k, passed, by_p", HUNT_SETTINGS_CASES.values(), ids=HUNT_SETTINGS_CASES.keys())
def test_a_hunt_runs_its_chains_with_the_settings_passed_and_the_hunt_defaults_of_its_p_for_the_rest(
    client, target, n, p, k, passed, by_p
):
    hunt = velmar_core.find_decomposition(target, n, p, k, client=client, seed=4, max_chains=3, verbose=False, **passed)
    assert not hunt.found and hunt.chains_run == 3
    settings = dict(velmar_core.HUNT_SETTINGS, **by_p, **passed)
    assert settings == dict(velmar_core.hunt_defaults(p), **passed)
    local = velmar_core.run_sa_pauli_expansion(target, n, p, k, [], seed=4, num_chains=3, verbose=False, **settings)
    assert_same_annealing_result(hunt.result, local)


def test_without_settings_a_hunt_finds_the_norrell_rank_and_differs_from_the_defaults_only_in_its_own(
    client, tmp_path
):
    # Without Clifford moves, run_sa_pauli_expansion's default, none of 15
    # chains of its schedule reached chi(|N>^3) = 4; with the hunt's
    # settings about one chain in four does.
    target = tensor_power(states.NORRELL, 3).amplitudes
    hunt = velmar_core.find_decomposition(target, 3, 3, 4, client=client, seed=2026, max_chains=40, verbose=False,
                                      save_to=tmp_path)
    assert hunt.found and hunt.result.cost <= 1e-9
    (path,) = tmp_path.iterdir()
    ran_with = load_decomposition(path).metadata["settings"]
    defaults = inspect.signature(velmar_core.run_sa_pauli_expansion).parameters
    differing = {name for name, value in ran_with.items() if value != defaults[name].default}
    assert differing == {"cooling_rate", "clifford_ratio", "fit", "qudit_phase_gate"}
    again = velmar_core.run_sa_pauli_expansion(
        target, 3, 3, 4, [], seed=2026 + hunt.chain * 1000003, verbose=False, **ran_with)
    assert_same_annealing_result(hunt.result, again)


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def test_chains_cancelled_after_a_hit_stop_within_seconds(client):
    # Chain 0 reaches zero in a fraction of a second; chain 1 does not, and
    # would run its schedule to the end for some 10 seconds.
    settings = dict(
        cooling_rate=0.9, num_iterations_at_temp=2000, min_temperature=1e-60, seed=2, clifford_ratio=0.0, fit="qr")
    # The scheduler runs in this process: what it says of the call's
    # cancellation, which chain 1 asks about after the hunt has returned,
    # reaches these records.
    records = Records()
    logging.getLogger("distributed").addHandler(records)
    # Work is counted in CPU time, which a loaded machine does not stretch
    # as it stretches the clock.
    before = client.run(time.process_time)
    hunt = velmar_core.find_decomposition(T3, 3, 2, 3, client=client, verbose=False, wave=2, max_chains=2,
                                      chains_per_task=1, **settings)
    assert hunt.found and hunt.chain == 0 and hunt.chains_run == 1
    started = time.process_time()
    chain = velmar_core.run_sa_pauli_expansion(T3, 3, 2, 3, [], verbose=False, **settings)
    chain_seconds = time.process_time() - started
    assert_same_annealing_result(hunt.result, chain)
    # A worker runs one task at a time: each takes a new one once chain 1
    # has wound down.
    client.gather([client.submit(os.getpid, workers=[address], pure=False) for address in client.nthreads()])
    assert not any(client.processing().values())
    # Chain 1 would run some thirty times as long as chain 0: stopped, its
    # worker did a few times chain 0's work at most (and a task's overhead).
    spent = client.run(time.process_time)
    assert max(spent[address] - before[address] for address in before) < 10 * chain_seconds + 2
    logging.getLogger("distributed").removeHandler(records)
    assert records.messages == []


ERRORS = {
    "annealing": (
        lambda **c: velmar_core.run_sa_pauli_expansion(T3, 3, 2, 2, [], cooling_rate=1.5, num_chains=3, **c),
        lambda: velmar_core.run_sa_pauli_expansion(T3, 3, 2, 2, [], cooling_rate=1.5, num_chains=3, verbose=False),
    ),
    "no chains": (
        lambda **c: velmar_core.run_sa_pauli_expansion(T3, 3, 2, 2, [], num_chains=0, **c),
        lambda: velmar_core.run_sa_pauli_expansion(T3, 3, 2, 2, [], num_chains=0, verbose=False),
    ),
    "rank hunt": (
        lambda **c: velmar_core.find_decomposition(T3, 3, 2, 2, num_iterations_at_temp=0, **c),
        lambda: velmar_core.run_sa_pauli_expansion(T3, 3, 2, 2, [], num_iterations_at_temp=0, verbose=False),
    ),
    "exhaustive search": (
        lambda **c: velmar_core.max_stabilizer_fidelity(np.full(8, np.nan), 3, 2, **c),
        lambda: velmar_core.max_stabilizer_fidelity(np.full(8, np.nan), 3, 2, verbose=False),
    ),
    "closest state": (
        lambda **c: velmar_core.closest_stabilizer_state(np.ones(7), 3, 2, **c),
        lambda: velmar_core.closest_stabilizer_state(np.ones(7), 3, 2, verbose=False),
    ),
}


@pytest.mark.parametrize("remote, local", ERRORS.values(), ids=ERRORS.keys())
def test_an_error_inside_a_task_reaches_the_caller_unchanged(client, remote, local):
    with pytest.raises(Exception) as expected:
        local()
    with pytest.raises(type(expected.value)) as raised:
        remote(client=client, verbose=False)
    assert str(raised.value) == str(expected.value)


def test_a_killed_worker_changes_nothing(client):
    settings = dict(cooling_rate=0.9, num_iterations_at_temp=1500, num_chains=4, seed=21)
    local = velmar_core.run_sa_pauli_expansion(T3, 3, 2, 2, [], verbose=False, **settings)
    outcome = {}
    run = threading.Thread(target=lambda: outcome.update(result=velmar_core.run_sa_pauli_expansion(
        T3, 3, 2, 2, [], client=client, verbose=False, chains_per_task=1, **settings)))
    run.start()
    try:
        deadline = time.monotonic() + 30
        while not all(client.processing().values()):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        pids = client.run(os.getpid)
        victim = next(address for address, keys in client.processing().items() if keys)
        os.kill(pids[victim], signal.SIGKILL)
    finally:
        run.join(120)
    assert_same_annealing_result(outcome["result"], local)
    client.wait_for_workers(2, timeout=60)  # the nanny starts a new worker process
    assert pids[victim] not in client.run(os.getpid).values()


def running_tasks(dask_worker):
    """The keys of the tasks the worker runs, and the CPU time of its process
    (whose chains run on threads of the compiled core's own)."""
    return sorted(dask_worker.active_threads.values()), time.process_time()


def answered(client, function, seconds=60):
    """``client.run(function)``, which every worker must answer within ``seconds``."""
    answer = {}
    asking = threading.Thread(target=lambda: answer.update(value=client.run(function)), daemon=True)
    asking.start()
    asking.join(seconds)
    assert "value" in answer, "a worker did not answer"
    return answer["value"]


def test_workers_answer_while_their_chains_run(client):
    # Chains of hours, which only the call's end stops. A worker whose chain
    # held the interpreter lock would answer only once its chain had ended,
    # with the chain's key no longer running.
    settings = dict(cooling_rate=0.9, num_iterations_at_temp=10**6, min_temperature=1e-12, early_exit_threshold=0.0)
    with dask.DaskTasks(client) as tasks:
        for first in range(2):
            tasks.submit((first, first + 1), annealing._run_chains, T3, 3, 2, 2, [], 4, first, first + 1, None,
                         settings)
        started: dict[tuple[str, ...], float] = {}  # a worker's CPU time when first seen running its chain
        deadline = time.monotonic() + 120
        while True:
            running = [(tuple(keys), seconds) for keys, seconds in answered(client, running_tasks).values() if keys]
            for keys, seconds in running:
                started.setdefault(keys, seconds)
            # Both answered while their chain had done a second of work
            # since it was first seen: inside the compiled core.
            if len([keys for keys, seconds in running if seconds >= started[keys] + 1.0]) == 2:
                break
            assert time.monotonic() < deadline, running
            time.sleep(0.1)
    deadline = time.monotonic() + 60
    while any(client.run(executing).values()):
        assert time.monotonic() < deadline, "the chains still run"
        time.sleep(0.05)


OLD_NAMES = {
    "run_sa_pauli_expansion": (lambda f, **c: f(T3, 3, 2, 2, [], num_chains=3, verbose=False, **SHORT, **c).cost),
    "find_decomposition": (lambda f, **c: f(T3, 3, 2, 3, max_chains=8, seed=1, verbose=False, **SHORT, **c)[:2]),
    "max_stabilizer_fidelity": (lambda f, **c: f(T3, 3, 2, verbose=False, **c)["f_max_per_k"]),
    "closest_stabilizer_state": (lambda f, **c: f(T3, 3, 2, verbose=False, **c)["description"]),
    "stabilizer_extent": (lambda f, **c: f(T3, 3, 2, verbose=False, **c)["extent"]),
    "pursue_decomposition": (lambda f, **c: f(T3, 3, 2, 3, verbose=False, **c).cost),
    "stabilizer_rank": (lambda f, **c: f(states.tensor_power(states.T, 2), 2, 2, max_k=2, verbose=False,
                                         **c)["rank_at_least"]),
}


@pytest.mark.parametrize("name, call", OLD_NAMES.items(), ids=OLD_NAMES.keys())
def test_the_old_cluster_names_warn_and_give_the_one_function_s_result(client, name, call):
    with pytest.warns(DeprecationWarning, match=f"^velmar_core.cluster.{name} is deprecated: call velmar_core.{name} "
                      "with client=.$"):
        old = call(getattr(cluster, name), client=client)
    assert old == call(getattr(velmar_core, name)) == call(getattr(velmar_core, name), client=client)


def test_embedded_cluster_is_started_and_closed_around_the_call():
    before = set(multiprocessing.active_children())
    with pytest.warns(DeprecationWarning, match="call velmar_core.closest_stabilizer_state with client="):
        remote = cluster.closest_stabilizer_state(T3, 3, 2, verbose=False, states_per_task=20)
    assert set(multiprocessing.active_children()) <= before
    assert_same_search_result(remote, velmar_core.closest_stabilizer_state(T3, 3, 2, verbose=False),
                              ignore=("states_evaluated", "jobs_pruned"))


INTERRUPTED = textwrap.dedent(
    """
    import signal, sys, threading, time
    import numpy as np
    import distributed
    import velmar_core
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def announce(client):
        while len(client.futures) < 40:
            time.sleep(0.01)
        print("submitted", flush=True)

    with distributed.Client(sys.argv[1]) as client:
        threading.Thread(target=announce, args=(client,), daemon=True).start()
        t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        try:
            # |T>^3 is no sum of 2 stabilizer states: chains of a minute or two.
            velmar_core.run_sa_pauli_expansion(np.kron(np.kron(t, t), t), 3, 2, 2, [], cooling_rate=0.9,
                                               num_iterations_at_temp=200000, num_chains=40, chains_per_task=1,
                                           client=client, verbose=False)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            # Connected, and the traceback (and the frames holding the
            # futures) kept, as an interactive session keeps it.
            sys.stdin.read()
    """
)


def test_ctrl_c_cancels_the_tasks_and_raises_keyboard_interrupt(client):
    def scheduler_tasks():
        return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))

    def wait_until(condition, seconds):
        deadline = time.monotonic() + seconds
        while not condition():
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.05)

    before = scheduler_tasks()
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED, client.scheduler.address],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    try:
        assert child.stdout.readline().strip() == "submitted"
        wait_until(lambda: scheduler_tasks() == before + 40 and all(client.processing().values()), 30)
        # The bounds hold on a loaded machine; the chains, of a minute or two
        # on an idle one, take longer on a loaded one too.
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        assert time.monotonic() - sent < 30
        # The client is still connected, yet the scheduler has dropped all of
        # its tasks, those running and those that never started.
        wait_until(lambda: scheduler_tasks() == before, 30)
        # And the two chains that ran have stopped.
        asked = time.monotonic()
        client.gather([client.submit(os.getpid, workers=[address], pure=False) for address in client.nthreads()])
        assert time.monotonic() - asked < 30
        child.stdin.close()
        assert child.wait(timeout=20) == 0
    finally:
        child.kill()


def scheduler_task_count(client):
    return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))


def settled_task_count(client):
    """The scheduler's task count once the tasks of the tests before, which
    their calls cancelled, are forgotten: the scheduler lets them go a moment
    after the call returns, later on a loaded machine."""
    deadline = time.monotonic() + 60
    while scheduler_task_count(client) and time.monotonic() < deadline:
        time.sleep(0.05)
    return scheduler_task_count(client)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c: velmar_core.find_decomposition(T3, 3, 2, 3, client=c, num_chains=4), TypeError,
         "find_decomposition runs chains until one is found: it takes max_chains, not num_chains."),
        (lambda c: velmar_core.find_decomposition(T3, 3, 2, 3, client=c, cooling=0.9), TypeError,
         "'cooling' is not a setting of run_sa_pauli_expansion."),
        (lambda c: velmar_core.run_sa_pauli_expansion(T3, 3, 2, 3, [], client=c, colling_rate=0.9), TypeError,
         "run_sa_pauli_expansion() got an unexpected keyword argument 'colling_rate'"),
        (lambda c: velmar_core.find_decomposition(list(T3), 3, 2, 3, client=c), TypeError,
         "target must be a one-dimensional NumPy array of numbers."),
        (lambda c: velmar_core.find_decomposition(T3, 3, 2, 3, client=c, verbose="no"), TypeError,
         "verbose must be True or False."),
        (lambda c: velmar_core.closest_stabilizer_state(np.full(8, np.nan), 3, 2, client=c), ValueError,
         "target must contain only finite values."),
        (lambda c: velmar_core.max_stabilizer_fidelity(np.ones(7), 3, 2, client=c), ValueError,
         "target must have d**n = 8 entries (n = 3, d = 2); it has 7."),
        (lambda c: velmar_core.pursue_decomposition(T3, 3, 2, 3, client=c, beam_width=0), ValueError,
         "beam_width must be at least 1."),
    ],
)
def test_arguments_are_checked_before_any_task_starts(client, call, error, message):
    assert settled_task_count(client) == 0
    with pytest.raises(error) as raised:
        call(client)
    assert str(raised.value) == message
    assert scheduler_task_count(client) == 0


def test_a_target_of_tiny_norm_is_not_found_by_its_tiny_absolute_residual(client):
    # Every chain "reaches" the absolute early-exit threshold at once; the
    # residual relative to the target tells that nothing was found.
    hunt = velmar_core.find_decomposition(1e-10 * T3, 3, 2, 1, client=client, max_chains=4, verbose=False, **SHORT)
    assert not hunt.found
    assert hunt.result.cost <= 1e-9 and hunt.result.cost / np.linalg.norm(1e-10 * T3) > 0.1


def test_a_successful_hunt_on_the_embedded_cluster_prints_no_worker_warnings(capfd):
    with pytest.warns(DeprecationWarning):
        hunt = cluster.find_decomposition(T3, 3, 2, 3, seed=1, verbose=False, cooling_rate=0.95)
    assert hunt.found
    err = capfd.readouterr().err
    assert "CancelledError" not in err and "WARNING" not in err and "ERROR" not in err, err


def tripwire(*args, **kwargs):
    raise AssertionError("a cluster was started before the arguments were checked")


REFUSED_BEFORE_ANY_CLUSTER = {
    "hunt, k = 0": (lambda tmp: velmar_core.find_decomposition(T3, 3, 2, 0), ValueError,
                    "k_subset_size must be positive."),
    "hunt, NaN target": (lambda tmp: velmar_core.find_decomposition(np.full(8, np.nan), 3, 2, 3), ValueError,
                         "target must contain only finite values."),
    "hunt, a cooling rate past 1": (lambda tmp: velmar_core.find_decomposition(T3, 3, 2, 3, cooling_rate=1.5),
                                    ValueError, "cooling_rate must be in the open interval (0, 1)."),
    "hunt, a NaN initial basis": (
        lambda tmp: velmar_core.find_decomposition(T3, 3, 2, 1, initial_basis=[np.full(8, np.nan)]), ValueError,
        "every initial_basis entry must contain only finite values."),
    "hunt, no chains a task": (lambda tmp: velmar_core.find_decomposition(T3, 3, 2, 3, chains_per_task=0), ValueError,
                               "chains_per_task must be at least 1."),
    "hunt, a wave of 2.5": (lambda tmp: velmar_core.find_decomposition(T3, 3, 2, 3, wave=2.5), TypeError,
                            "wave must be an integer."),
    "hunt, save_to a file": (
        lambda tmp: velmar_core.find_decomposition(T3, 3, 2, 3, save_to=(tmp / "file").open("w").name), ValueError,
        "save_to must be a folder."),
    "chains, k = 0": (lambda tmp: velmar_core.run_sa_pauli_expansion(T3, 3, 2, 0, []), ValueError,
                      "k_subset_size must be positive."),
    "chains, no chains a task": (lambda tmp: velmar_core.run_sa_pauli_expansion(T3, 3, 2, 2, [], chains_per_task=0),
                                 ValueError, "chains_per_task must be at least 1."),
    "closest, no states a task": (lambda tmp: velmar_core.closest_stabilizer_state(T3, 3, 2, states_per_task=0),
                                  ValueError, "states_per_task must be at least 1."),
    "superset, verbose 'no'": (lambda tmp: velmar_core.max_stabilizer_fidelity(T3, 3, 2, verbose="no"), TypeError,
                               "verbose must be True or False."),
    "extent, checkpoint_seconds 0": (
        lambda tmp: velmar_core.stabilizer_extent(T3, 3, 2, checkpoint=tmp / "e.json", checkpoint_seconds=0),
        ValueError, "checkpoint_seconds must be positive."),
    "extent, no states a task": (lambda tmp: velmar_core.stabilizer_extent(T3, 3, 2, states_per_task=0), ValueError,
                                 "states_per_task must be at least 1."),
}


@pytest.mark.parametrize("call, error, message", REFUSED_BEFORE_ANY_CLUSTER.values(),
                         ids=REFUSED_BEFORE_ANY_CLUSTER.keys())
def test_every_argument_is_checked_before_a_cluster_starts(monkeypatch, tmp_path, call, error, message):
    # Starting the embedded cluster takes seconds; a refusal takes none.
    monkeypatch.setattr(dask, "_new_local_cluster", tripwire)
    with pytest.raises(error) as raised:
        call(tmp_path)
    assert str(raised.value) == message


NUMPY_INTEGERS = {
    "closest": lambda n, p, **c: velmar_core.closest_stabilizer_state(T3, n, p, verbose=False, **c)["f_max"],
    "superset": lambda n, p, **c: velmar_core.max_stabilizer_fidelity(T3, n, p, verbose=False, **c)["f_max"],
    "extent": lambda n, p, **c: velmar_core.stabilizer_extent(
        T3, n, p, verbose=False, max_iterations=type(n)(50), columns_per_pass=type(n)(64), **c)["extent"],
    "hunt": lambda n, p, **c: velmar_core.find_decomposition(
        T3, n, p, type(n)(3), seed=type(n)(1), max_chains=type(n)(4), num_iterations_at_temp=type(n)(100),
        use_real_qubit_moves=np.bool_(False), cooling_rate=np.float64(0.9), verbose=False, **c)[:2],
}


@pytest.mark.parametrize("call", NUMPY_INTEGERS.values(), ids=NUMPY_INTEGERS.keys())
def test_numpy_integers_make_the_checkpoint_of_python_integers(client, tmp_path, call):
    numpy_path, python_path = tmp_path / "numpy.json", tmp_path / "python.json"
    kept = call(np.int64(3), np.int32(2), client=client, checkpoint=numpy_path)
    assert call(3, 2, client=client, checkpoint=python_path) == kept
    numpy_file, python_file = (json.loads(path.read_text())["payload"] for path in (numpy_path, python_path))
    assert numpy_file["problem"] == python_file["problem"]
    assert numpy_file["fingerprint"] == python_file["fingerprint"]
    assert call(3, 2, client=client, checkpoint=numpy_path) == kept  # resumed from the NumPy call's file


def test_a_task_s_own_os_error_is_raised_as_it_is_not_as_a_lost_scheduler():
    def missing_file(should_stop):
        raise FileNotFoundError(2, "No such file or directory", "gone.json")

    # A cluster of its own: its worker logs the task's error, which the
    # shared cluster's tests of quiet cancellations would read.
    with distributed.LocalCluster(
        n_workers=1, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
    ) as local, distributed.Client(local) as own:
        with dask.DaskTasks(own) as tasks:
            tasks.submit((0, 1), missing_file)
            with pytest.raises(FileNotFoundError, match="gone.json"):
                list(tasks)
        assert own.status == "running"


def test_a_client_closed_between_two_submissions_ends_the_call_as_a_closed_client():
    # The race of a client closed by its owner while the call still submits
    # its first tasks, made certain: the close comes between two submissions.
    with distributed.LocalCluster(
        n_workers=1, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
    ) as local:
        own = distributed.Client(local)
        with pytest.raises(ConnectionError, match=r"^The Dask client was closed while the call ran"):
            with dask.DaskTasks(own) as tasks:
                tasks.submit((0, 1), lambda should_stop: 0)
                own.close()
                tasks.submit((1, 2), lambda should_stop: 1)


def test_a_task_its_call_stops_before_its_worker_hears_of_it_ends_quietly(client):
    # The race behind a successful hunt's cancellations: a chain sees its own
    # event set while its worker still runs it as a task that lives. It ends
    # without an error, gives the call nothing, and leaves no error logged.
    settings = dict(cooling_rate=0.9, num_iterations_at_temp=200000, min_temperature=1e-12)  # some 100 s
    with dask.DaskTasks(client) as tasks:
        tasks.submit((0, 1), annealing._run_chains, T3, 3, 2, 2, [], 4, 0, 1, None, settings)
        (key,) = [future.key for future in tasks._tags]
        deadline = time.monotonic() + 30
        while not any(client.processing().values()):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        distributed.Event(tasks._task_event(0), client).set()
        started = time.monotonic()
        assert list(tasks) == []
        assert time.monotonic() - started < 30  # on a loaded machine too; the chain would run minutes
    logged = [message for records in client.get_worker_logs().values() for _, message in records]
    assert not any(key in message for message in logged)


def test_successful_hunts_that_cancel_many_chains_log_nothing(client):
    # Short chains, about a third of them exact: each hunt cancels chains that
    # run and chains whose results are on their way as the hit comes in.
    records = Records()
    logging.getLogger("distributed").addHandler(records)
    try:
        for seed in range(6):
            hunt = velmar_core.find_decomposition(T3, 3, 2, 3, client=client, seed=seed, chains_per_task=1, wave=16,
                                              max_chains=64, verbose=False, **SHORT)
            assert hunt.found
    finally:
        logging.getLogger("distributed").removeHandler(records)
    logged = [message for records_ in client.get_worker_logs().values() for level, message in records_
              if level in ("ERROR", "WARNING") and "_cancellable" in message]
    assert records.messages == [] and logged == []


def test_the_cluster_guide_prints_what_its_first_example_says(capsys):
    # The guide's first block, as a script: its hunt prints its comment.
    from test_docs import ROOT, runnable_blocks

    block = runnable_blocks(ROOT / "docs" / "guide" / "cluster.md")[0]
    exec(compile(block, "cluster.md, block 0", "exec"), {"__name__": "__main__"})
    (said,) = [line.split("# ")[1].split(":")[0] for line in block.splitlines() if "print(" in line]
    assert capsys.readouterr().out.strip() == said


def scheduler_events(dask_scheduler):
    return sorted(dask_scheduler.extensions["events"]._events)


def executing(dask_worker):
    return len(dask_worker.state.executing)


def test_a_client_closed_under_a_call_says_so_and_leaves_no_events_or_running_tasks():
    """The client's owner closes it (another thread, once a task runs): the
    call raises the cause, and the scheduler, still up, keeps neither the
    call's events nor its tasks, which wind down."""
    distributed = pytest.importorskip("distributed")
    nine = np.exp(1j * np.arange(512)) / np.sqrt(512)  # a search of minutes, unless stopped
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
    ) as local:
        client = distributed.Client(local)

        def close_once_a_task_runs():
            while not any(client.processing().values()):
                time.sleep(0.01)
            client.close()

        closer = threading.Thread(target=close_once_a_task_runs)
        closer.start()
        try:
            with pytest.raises(ConnectionError, match=r"^The Dask client was closed while the call ran, and with it "
                                                      r"the call's tasks; with a checkpoint, the same call with an "
                                                      r"open client resumes from its last write\.$"):
                velmar_core.closest_stabilizer_state(nine, 9, 2, client=client, verbose=False)
        finally:
            closer.join()
        with distributed.Client(local) as other:
            assert other.run_on_scheduler(scheduler_events) == []
            deadline = time.monotonic() + 60
            while any(other.run(executing).values()) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert not any(other.run(executing).values()), "the call's tasks still run"
