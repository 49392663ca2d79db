"""Calls from several Python threads at once give what the same calls give one after another."""

import math
import threading
import time

import numpy as np

import velmar_core as vc
from states import t_state_power


TARGET = t_state_power(4)


def anneal(seed, num_chains, enable_tracing):
    # Long enough (some 10^4 steps) for the calls to overlap in time.
    return vc.run_sa_pauli_expansion(
        TARGET, 4, 2, 3, [], num_iterations_at_temp=3000, cooling_rate=0.5, min_temperature=1e-3,
        early_exit_threshold=0.0, clifford_ratio=0.3, seed=seed, num_chains=num_chains,
        enable_tracing=enable_tracing,
    )


def fit(seed):
    rng = np.random.default_rng(seed)
    basis = [rng.normal(size=16) + 1j * rng.normal(size=16) for _ in range(3)]
    return vc.least_squares_solve(TARGET, basis)


def project(seed):
    return vc.apply_random_pauli_string(TARGET, 4, 2, seed)


def search():
    return vc.max_stabilizer_fidelity(TARGET[:9] / np.linalg.norm(TARGET[:9]), 2, 3)


def closest():
    # Unpruned, so that the counts of work done are the same every time.
    return vc.closest_stabilizer_state(TARGET, 4, 2, verbose=False, prune=False)


ANNEALING = [(anneal, (seed, chains, tracing)) for seed, chains, tracing in
             [(1, 1, True), (2, 1, False), (3, 2, True), (1, 1, True), (4, 3, False)]]
# Calls run meanwhile: the fit and the projector hold the interpreter lock, the
# exhaustive searches release it as well.
LOCKED = [(fit, (7,)), (project, (11,)), (search, ()), (closest, ()), (project, (12,))]


def assert_same(a, b):
    assert type(a) is type(b)
    if isinstance(a, np.ndarray):
        np.testing.assert_array_equal(a, b)
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            if key != "elapsed_seconds":
                assert_same(a[key], b[key])
    elif isinstance(a, float) and math.isnan(a):
        assert math.isnan(b)
    else:
        assert a == b


def test_threads_calling_at_once_get_the_results_of_calls_made_one_after_another():
    calls = ANNEALING + LOCKED
    expected = [function(*args) for function, args in calls]

    results = [None] * len(calls)
    errors = [None] * len(calls)
    spans = [None] * len(calls)
    barrier = threading.Barrier(len(calls))

    def worker(i):
        function, args = calls[i]
        try:
            barrier.wait()
            start = time.perf_counter()
            results[i] = function(*args)
            spans[i] = (start, time.perf_counter())
        except BaseException as e:  # reported below, on the test's thread
            errors[i] = e

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
        assert not thread.is_alive()
    for error in errors:
        if error is not None:
            raise error

    for got, want in zip(results, expected):
        assert_same(got, want)
    # Equal seeds give equal results, also when run at the same time.
    assert_same(results[0], results[3])

    # The annealing calls release the interpreter lock, so they ran at the
    # same time: a call that held it would end before the next one began.
    annealing_spans = spans[: len(ANNEALING)]
    overlapping = [
        (i, j)
        for i, (a0, a1) in enumerate(annealing_spans)
        for j, (b0, b1) in enumerate(annealing_spans)
        if i < j and a0 < b1 and b0 < a1
    ]
    assert overlapping, annealing_spans
