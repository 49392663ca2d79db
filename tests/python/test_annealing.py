"""run_sa_pauli_expansion from Python: checks, result layout, console, reproducibility."""

import inspect
import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import velmar_core as vc
from states import t_state_power

NAN = float("nan")
INF = float("inf")

SHORT = dict(num_iterations_at_temp=50, cooling_rate=0.5, min_temperature=1e-3)


def call(target=None, n_orig=2, p_prime=2, k_subset_size=2, initial_basis=None, **kwargs):
    target = np.ones(4, complex) / 2 if target is None else target
    return vc.run_sa_pauli_expansion(
        target, n_orig, p_prime, k_subset_size, [] if initial_basis is None else initial_basis, **kwargs
    )


def test_signature_shows_every_default_and_the_docstring_its_summary():
    assert str(inspect.signature(vc.run_sa_pauli_expansion)) == (
        "(target: NDArray[typing.Any], n_orig: int, p_prime: int, k_subset_size: int, "
        "initial_basis: list[NDArray[typing.Any]], initial_temperature: float = 1.0, cooling_rate: float = 0.99, "
        "num_iterations_at_temp: int = 1000, min_temperature: float = 1e-05, rtol: float = 1e-05, "
        "atol: float = 1e-08, two_func_perturb_prob: float = 0.1, random_replace_prob: float = 0.01, "
        "use_real_qubit_moves: bool = False, clifford_ratio: float = 0.0, early_exit_threshold: float = 1e-09, "
        "seed: int = 42, num_chains: int = 1, enable_tracing: Union[bool, Literal['array']] = False, "
        "fixed_dimension: int = -1, *, "
        "verbose: bool = True, fit: Literal['qr', 'update'] = 'qr', qudit_phase_gate: bool = False, "
        "client: velmar_core.running.dask_types.Client | None = None, chains_per_task: int | None = None) "
        "-> velmar_core.searches.annealing.AnnealingResult"
    )
    assert vc.run_sa_pauli_expansion.__doc__.splitlines()[0] == "Run SA with Pauli expansion moves (C++ accelerated)."


BAD_BASIS = [np.ones(4, complex), np.ones(3, complex)]

# Each case breaks the named check and, where it can, later checks too: the
# first failing check in order must be the one reported.
CHECK_CASES = [
    ("n_orig must be positive.", dict(n_orig=0, p_prime=1)),
    ("p_prime must be at least 2.", dict(p_prime=1, k_subset_size=0)),
    ("k_subset_size must be positive.", dict(k_subset_size=0, fixed_dimension=-2)),
    ("fixed_dimension must be -1 or between 0 and n_orig.", dict(fixed_dimension=3, num_chains=0)),
    ("fixed_dimension must be -1 or between 0 and n_orig.", dict(fixed_dimension=-2)),
    # Two qubits have 60 stabilizer states: a larger basis repeats them (and 2**31 - 1 of them would fill the memory).
    ("k_subset_size must be at most 60, the number of stabilizer states of n_orig qudits of dimension p_prime.",
     dict(k_subset_size=61, num_chains=0)),
    ("k_subset_size must be at most 60, the number of stabilizer states of n_orig qudits of dimension p_prime.",
     dict(k_subset_size=2**31 - 1)),
    ("k_subset_size must be at most 1080, the number of stabilizer states of n_orig qudits of dimension p_prime.",
     dict(target=np.ones(8, complex), n_orig=3, k_subset_size=10**7)),
    ("k_subset_size must be at most 30, the number of stabilizer states of n_orig qudits of dimension p_prime.",
     dict(target=np.ones(5, complex), n_orig=1, p_prime=5, k_subset_size=31)),
    ("num_chains must be positive.", dict(num_chains=0, initial_temperature=-1.0)),
    ("initial_temperature must be positive.", dict(initial_temperature=INF, min_temperature=-1.0)),
    ("initial_temperature must be positive.", dict(initial_temperature=0.0)),
    ("min_temperature must be non-negative.", dict(min_temperature=NAN, cooling_rate=1.0)),
    ("cooling_rate must be in the open interval (0, 1).", dict(cooling_rate=1.0)),
    ("cooling_rate must be in the open interval (0, 1).", dict(cooling_rate=0.0, num_iterations_at_temp=0)),
    ("num_iterations_at_temp must be positive.", dict(num_iterations_at_temp=0, rtol=-1.0)),
    ("rtol and atol must be non-negative finite values.", dict(rtol=INF)),
    ("rtol and atol must be non-negative finite values.", dict(atol=NAN, two_func_perturb_prob=2.0)),
    ("move probabilities must be in [0, 1] and sum to at most 1.", dict(two_func_perturb_prob=0.6, random_replace_prob=0.5)),
    ("move probabilities must be in [0, 1] and sum to at most 1.", dict(random_replace_prob=NAN)),
    ("clifford_ratio must be in [0, 1].", dict(clifford_ratio=1.5, early_exit_threshold=-1.0)),
    ("early_exit_threshold must be non-negative.", dict(early_exit_threshold=NAN, n_orig=64)),
    ("p_prime ** n_orig is too large.", dict(n_orig=64, fixed_dimension=-1, initial_basis=[np.ones(3)])),
    ("target length must equal p_prime ** n_orig.", dict(n_orig=63, initial_basis=[np.ones(3)])),
    ("target length must equal p_prime ** n_orig.", dict(target=np.ones(5, complex), initial_basis=BAD_BASIS[:1])),
    ("initial_basis must be empty or have k_subset_size entries.", dict(initial_basis=[np.ones(4)], k_subset_size=2)),
    ("initial_basis must be empty or have k_subset_size entries.", dict(initial_basis=(np.ones(3),), k_subset_size=2)),
    ("every initial_basis entry must have the same length as target.", dict(initial_basis=BAD_BASIS, fit="x")),
    # Only prime dimensions have the stabilizer states the search samples;
    # NaN or infinite amplitudes make every cost comparison false.
    ("p_prime must be a prime.", dict(target=np.full(16, NAN), p_prime=4)),
    ("target must contain only finite values.", dict(target=np.array([0.5, 0.5, INF, 0.5]),
                                                      initial_basis=[np.full(4, NAN)] * 2)),
    ("every initial_basis entry must contain only finite values.",
     dict(initial_basis=[np.ones(4), np.array([1, NAN, 0, 0])])),
    ("fit must be 'qr' or 'update'.", dict(fit="QR")),
    ("fit must be 'qr' or 'update'.", dict(fit="")),
    # A schedule that would run no step.
    ("initial_temperature must exceed min_temperature.", dict(initial_temperature=1e-3, min_temperature=1e-3)),
    ("initial_temperature must exceed min_temperature.", dict(initial_temperature=1e-6)),
    # With fixed_dimension, the moves keep each state's support size.
    ("every initial_basis entry must have p_prime ** fixed_dimension nonzero amplitudes.",
     dict(fixed_dimension=2, initial_basis=[np.ones(4), np.array([1, 0, 0, 1])])),
]


@pytest.mark.parametrize("message, kwargs", CHECK_CASES, ids=[f"{i}" for i in range(len(CHECK_CASES))])
def test_checks_report_the_first_failure(message, kwargs):
    with pytest.raises(ValueError) as info:
        call(**kwargs)
    assert str(info.value) == message


def test_boundary_values_pass():
    quick = dict(initial_temperature=2e-3, min_temperature=1e-3, num_iterations_at_temp=1)  # one step
    for kwargs in [
        dict(fixed_dimension=2),
        dict(fixed_dimension=-1),
        dict(fixed_dimension=0),
        dict(two_func_perturb_prob=0.6, random_replace_prob=0.4),
        dict(early_exit_threshold=0.0, clifford_ratio=1.0, rtol=0.0, atol=0.0),
    ]:
        assert call(**quick, **kwargs)[0] == 2
    # min_temperature = 0 passes and the schedule still ends.
    assert call(min_temperature=0.0, num_iterations_at_temp=1, cooling_rate=0.5)[0] == 2
    # p = 3, n = 2 with nine amplitudes.
    assert call(np.ones(9, complex) / 3, 2, 3, 1, **quick)[0] == 1


def test_item_lengths_are_checked_in_list_order():
    with pytest.raises(ValueError, match="every initial_basis entry"):
        call(initial_basis=[np.ones(4, complex), np.ones(2, complex)])


# Types are checked first, each error naming its argument; integers out of
# the core's range are values it refuses, like any other.
@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(target=[0.5] * 4), TypeError, "target must be a one-dimensional NumPy array of numbers."),
        (dict(target=np.ones((2, 2))), TypeError, "target must be a one-dimensional NumPy array of numbers."),
        (dict(initial_basis=["x", np.ones(2)]), TypeError,
         "every initial_basis entry must be a one-dimensional NumPy array of numbers."),
        (dict(initial_basis=np.ones((2, 4))), TypeError,
         "initial_basis must be a list or tuple of one-dimensional NumPy arrays."),
        (dict(n_orig=2.0), TypeError, "n_orig must be an integer."),
        (dict(enable_tracing=1), TypeError, "enable_tracing must be True or False."),
        (dict(use_real_qubit_moves=None), TypeError, "use_real_qubit_moves must be True or False."),
        (dict(verbose="no"), TypeError, "verbose must be True or False."),
        (dict(qudit_phase_gate=1), TypeError, "qudit_phase_gate must be True or False."),
        (dict(num_chains=None), TypeError, "num_chains must be an integer."),
        (dict(cooling_rate="0.5"), TypeError, "cooling_rate must be a real number."),
        (dict(fit=None), TypeError, None),
        (dict(n_orig=2**40), ValueError, "n_orig is out of range."),
        (dict(n_orig=100), ValueError, "p_prime ** n_orig is too large."),
        (dict(seed=-1), ValueError, "seed is out of range."),
        (dict(seed=2**64), ValueError, "seed is out of range."),
    ],
)
def test_argument_errors_name_the_argument(kwargs, error, message):
    with pytest.raises(error) as info:
        call(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_tuples_and_other_array_types_are_accepted():
    reference = call(initial_basis=[np.ones(4, complex), np.array([1, 0, 0, 1j])], seed=5, **SHORT)
    for basis in [(np.ones(4, complex), np.array([1, 0, 0, 1j])),
                  [np.ones(4, ">f8"), np.array([1, 0, 0, 1j], dtype=np.clongdouble)]]:
        again = call(initial_basis=basis, seed=5, **SHORT)
        assert again.cost == reference.cost
        assert all(np.array_equal(a, b) for a, b in zip(again.basis, reference.basis))
    big_endian = call(np.full(4, 0.5, ">c16"), seed=5, **SHORT)
    assert big_endian.cost == call(np.full(4, 0.5, complex), seed=5, **SHORT).cost


def test_real_qubit_moves_for_other_dimensions_warn():
    with pytest.warns(UserWarning, match="use_real_qubit_moves applies to qubits only"):
        call(np.ones(9, complex) / 3, 2, 3, 1, use_real_qubit_moves=True, **SHORT)


def test_result_layout_and_trace_keys():
    target = t_state_power(2)
    k, basis, coeffs, error, cost, trace = call(target, k_subset_size=3, enable_tracing=True, seed=2**64 - 1, **SHORT)
    assert k == 3
    assert isinstance(basis, list) and len(basis) == 3
    assert all(b.shape == (4,) and b.dtype == np.complex128 for b in basis)
    assert coeffs.shape == (3,) and coeffs.dtype == np.complex128
    assert isinstance(error, float) and error == cost
    assert isinstance(trace, list) and trace
    for i, row in enumerate(trace):
        assert list(row) == ["iteration", "temperature", "current_cost", "best_cost", "accepted", "move_type", "k_values"]
        assert row["iteration"] == i
        assert type(row["accepted"]) is bool and row["move_type"] in (0, 1, 2)
        assert len(row["k_values"]) == 3 and all(type(v) is int for v in row["k_values"])
        if i:
            assert row["best_cost"] <= trace[i - 1]["best_cost"]
    assert trace[-1]["best_cost"] == cost
    # The reported cost is the fit of the returned basis.
    assert vc.least_squares_solve(target, basis)[2] == cost
    assert call(target, **SHORT)[5] == []


def test_same_seed_gives_the_same_result_and_one_chain_is_chain_zero():
    target = t_state_power(3)
    kwargs = dict(enable_tracing=True, two_func_perturb_prob=0.3, random_replace_prob=0.1, clifford_ratio=0.2, **SHORT)
    first = call(target, 3, 2, 2, seed=9, **kwargs)
    second = call(target, 3, 2, 2, seed=9, **kwargs)
    assert first[0] == second[0] and first[3:] == second[3:]
    for a, b in zip(first[1], second[1]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(first[2], second[2])
    # Chain i uses seed + i * 1000003; a two-chain run returns the better one,
    # the lower index on ties.
    chain1 = call(target, 3, 2, 2, seed=9 + 1000003, **kwargs)
    both = call(target, 3, 2, 2, seed=9, num_chains=2, **kwargs)
    expected = first if first[4] <= chain1[4] else chain1
    assert both[3:] == expected[3:]


@pytest.mark.parametrize("fit", ["qr", "update"])
@pytest.mark.parametrize("p", [2, 3])
def test_finds_an_exact_fit_for_a_sum_of_stabilizer_states(p, fit):
    # Draw two random stabilizer states through a run of one step.
    _, states, _, _, _, _ = call(np.ones(p * p, complex), 2, p, 2, initial_temperature=1e-6, min_temperature=5e-7,
                                 cooling_rate=0.5, num_iterations_at_temp=1, seed=100)
    target = (0.6 + 0.1j) * states[0] + (-0.3 + 0.4j) * states[1]
    _, basis, coeffs, _, cost, _ = call(
        target, 2, p, 2, num_iterations_at_temp=1000, cooling_rate=0.9, clifford_ratio=0.3, seed=1, num_chains=4,
        fit=fit,
    )
    assert cost <= 1e-9
    np.testing.assert_allclose(sum(c * b for c, b in zip(coeffs, basis)), target, atol=1e-8)
    for b in basis:  # normalised stabilizer states
        assert np.linalg.norm(b) == pytest.approx(1.0)


PHASE_GATE_CASES = {
    # Its phase gates are the moves' own: the same bits.
    "qutrits": (3, 2, False),
    # A Clifford move's phase gate is the identity without it.
    "p = 5": (5, 2, True),
    "p = 7": (7, 1, True),
}


@pytest.mark.parametrize("p, n, changes", PHASE_GATE_CASES.values(), ids=PHASE_GATE_CASES.keys())
def test_the_qudit_phase_gate_changes_the_clifford_moves_of_p_above_3_only(p, n, changes):
    rng = np.random.default_rng(p)
    target = rng.normal(size=p**n) + 1j * rng.normal(size=p**n)
    target /= np.linalg.norm(target)
    kwargs = dict(seed=3, clifford_ratio=0.5, enable_tracing="array", **SHORT)
    plain = call(target, n, p, 2, **kwargs)
    phased = call(target, n, p, 2, qudit_phase_gate=True, **kwargs)
    if changes:
        assert not (plain.trace == phased.trace).all()
    else:
        assert (plain.trace == phased.trace).all() and plain.cost == phased.cost
        assert all((a == b).all() for a, b in zip(plain.basis, phased.basis))
    # Its moves keep every basis state a stabilizer state.
    assert all(vc.is_stabilizer_state(b, n, p) for b in phased.basis)


def test_fit_is_keyword_only_and_qr_by_default():
    target = t_state_power(3)
    kwargs = dict(enable_tracing=True, seed=4, **SHORT)
    default, qr = call(target, 3, 2, 2, **kwargs), call(target, 3, 2, 2, fit="qr", **kwargs)
    assert default[3:] == qr[3:]
    np.testing.assert_array_equal(default[2], qr[2])
    positional = [target, 3, 2, 2, [], 1.0, 0.99, 1000, 1e-05, 1e-05, 1e-08, 0.1, 0.01, False, 0.0, 1e-09, 42, 1, False, -1]
    with pytest.raises(TypeError):
        vc.run_sa_pauli_expansion(*positional, "update")


def test_fit_update_repeats_and_reports_a_fresh_fit_of_its_best_basis():
    target = t_state_power(4)
    kwargs = dict(enable_tracing=True, two_func_perturb_prob=0.3, random_replace_prob=0.05, clifford_ratio=0.2, **SHORT)
    first = call(target, 4, 2, 4, seed=5, fit="update", **kwargs)
    second = call(target, 4, 2, 4, seed=5, fit="update", **kwargs)
    assert first[3:] == second[3:]
    for a, b in zip(first[1] + [first[2]], second[1] + [second[2]]):
        np.testing.assert_array_equal(a, b)
    _, coefficients, residual = vc.least_squares_solve(target, first[1])
    assert first[3] == first[4] == residual
    np.testing.assert_array_equal(first[2], coefficients)
    # The trace holds the updated costs, within rounding of a fresh fit.
    assert abs(first[5][-1]["best_cost"] - first[4]) <= 1e-12


def test_inputs_are_not_modified():
    target = t_state_power(2)
    basis = [np.array([1, 0, 0, 0], complex), np.array([0, 3, 0, 0], complex)]
    saved = [target.copy()] + [b.copy() for b in basis]
    _, returned, _, _, _, _ = call(target, initial_basis=basis, **SHORT)
    for before, after in zip(saved, [target] + basis):
        np.testing.assert_array_equal(before, after)
    assert not any(np.shares_memory(r, b) for r in returned for b in basis)


CONSOLE_SCRIPT = textwrap.dedent(
    """
    import numpy as np, velmar_core as vc
    t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    vc.run_sa_pauli_expansion(np.kron(t, t), 2, 2, 1, [], num_iterations_at_temp=3,
                              cooling_rate=0.2, min_temperature=0.001, seed=3, num_chains={chains})
    """
)


def console_lines(chains):
    run = subprocess.run(
        [sys.executable, "-c", CONSOLE_SCRIPT.replace("{chains}", str(chains))],
        capture_output=True, text=True, check=True, timeout=60,
    )
    assert run.stdout == ""
    return run.stderr.splitlines()


def test_console_lines_of_a_tiny_schedule():
    lines = console_lines(1)
    assert lines[0].startswith("SA Pauli Expansion Initial (k=1): Temp=1, Cost=")
    cost = lines[0].split("Cost=")[1].split(",")[0]
    assert lines[0] == f"SA Pauli Expansion Initial (k=1): Temp=1, Cost={cost}, Error={cost}"
    # Blocks at 1, 0.2, 0.04, 0.008, 0.0016: one line for each new decade.
    assert [line.split(":")[0] for line in lines[1:-1]] == ["  Temp=0.2", "  Temp=0.04", "  Temp=0.008"]
    best = lines[-1].split("Best cost: ")[1].split(",")[0]
    assert lines[-1] == f"Finished SA for k=1. Best cost: {best}, Best error: {best}"
    assert console_lines(1) == lines  # reproducible to the character

    multi = console_lines(2)
    assert multi[0] == "Launching 2 parallel SA chains for k=1..."
    assert multi[1:len(lines) + 1] == lines  # chain 0 is the one-chain run
    assert multi[-3].startswith("  Chain 0 finished: cost=" + best + ", error=" + best)
    assert multi[-2].startswith("  Chain 1 finished: cost=")
    assert multi[-1].startswith("Best across 2 chains: cost=")


def test_other_python_threads_run_while_a_search_runs():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.005)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.perf_counter()
        call(t_state_power(5), 5, 2, 3, num_iterations_at_temp=40000, cooling_rate=0.5, min_temperature=1e-3)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    during = [t for t in ticks if start < t < end]
    # Ticks every 5 ms at most; with the lock held there would be none. The
    # search's length sets how many are asked for, not a floor on it: a
    # faster machine runs it in less time.
    assert len(during) >= min(10, (end - start) / 0.05), (len(during), end - start)


def random_unit(rng, length):
    v = rng.normal(size=length) + 1j * rng.normal(size=length)
    return v / np.linalg.norm(v)


@pytest.mark.parametrize("n, p, k", [(2, 2, 2), (2, 2, 3), (1, 3, 2), (3, 2, 3)])
def test_costs_are_numbers_no_larger_than_the_target_norm(n, p, k):
    # Short schedules from random starts meet dependent and repeated basis
    # states; every fit of them is still the least-squares fit.
    rng = np.random.default_rng(n * 100 + p * 10 + k)
    for seed in range(200):
        target = random_unit(rng, p**n)
        r = vc.run_sa_pauli_expansion(target, n, p, k, [], num_iterations_at_temp=20, cooling_rate=0.5,
                                      seed=seed, enable_tracing=True, verbose=False)
        costs = np.array([r.cost] + [row["current_cost"] for row in r.trace] + [row["best_cost"] for row in r.trace])
        assert np.isfinite(costs).all() and (costs <= 1 + 1e-12).all(), (seed, costs.max())
        fit = vc.least_squares_solve(target, r.basis)
        assert abs(fit.residual_norm - r.cost) <= 1e-12


def test_a_chain_from_a_dependent_basis_moves_on_and_improves():
    target = t_state_power(2)
    zero, plus = np.zeros(4, complex), np.ones(4, complex) / 2
    for start in ([plus, plus], [zero, plus], [zero, zero]):
        first = vc.least_squares_solve(target, start).residual_norm
        r = vc.run_sa_pauli_expansion(target, 2, 2, 2, start, num_iterations_at_temp=50, cooling_rate=0.7,
                                      verbose=False, enable_tracing=True)
        assert np.isfinite(first) and r.cost < first - 0.1
        assert any(row["accepted"] for row in r.trace)


def test_thousands_of_chains_run_on_a_bounded_pool_and_equal_their_one_chain_runs():
    target = random_unit(np.random.default_rng(5), 4)
    tiny = dict(initial_temperature=1.0, min_temperature=0.3, cooling_rate=0.5, num_iterations_at_temp=3,
                verbose=False)
    def os_threads():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

    before = os_threads()
    peak = before
    outcome = []
    search = threading.Thread(target=lambda: outcome.append(
        vc.run_sa_pauli_expansion(target, 2, 2, 1, [], seed=11, num_chains=5000, **tiny)))
    search.start()
    while search.is_alive():
        peak = max(peak, os_threads())
        time.sleep(0.001)
    search.join()
    many = outcome[0]
    # The search thread, the binding's worker and one pool thread per core.
    assert peak <= before + 2 + os.cpu_count(), peak
    stride = 1000003
    singles = [vc.run_sa_pauli_expansion(target, 2, 2, 1, [], seed=11 + i * stride, **tiny) for i in range(5000)]
    costs = [r.cost for r in singles]
    winner = singles[int(np.argmin(costs))]  # the first of equal minima, as the driver keeps
    assert many.cost == winner.cost
    for got, want in zip(many.basis, winner.basis):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(many.coefficients, winner.coefficients)
    # A sample of chains: each run again as chain i of a run of i + 1 chains.
    for i in (1, 77, 4999):
        prefix = vc.run_sa_pauli_expansion(target, 2, 2, 1, [], seed=11, num_chains=i + 1, **tiny)
        assert prefix.cost == min(costs[: i + 1])


def test_trace_as_an_array_holds_the_rows_of_the_dicts():
    target = t_state_power(3)
    settings = dict(num_iterations_at_temp=30, cooling_rate=0.6, seed=4, num_chains=2, verbose=False)
    rows = vc.run_sa_pauli_expansion(target, 3, 2, 3, [], enable_tracing=True, **settings).trace
    table = vc.run_sa_pauli_expansion(target, 3, 2, 3, [], enable_tracing="array", **settings).trace
    assert table.dtype == vc.trace_dtype(3) and len(table) == len(rows) > 0
    for name in vc.trace_dtype(3).names:
        np.testing.assert_array_equal(table[name], [row[name] for row in rows], err_msg=name)
    with pytest.raises(TypeError, match=r'^enable_tracing must be True, False or "array"\.$'):
        call(enable_tracing="rows")


@pytest.mark.parametrize("fit", ["qr", "update"])
def test_targets_far_from_unit_norm_are_searched_at_an_exact_scale(fit):
    # A target scaled by 2^e with every setting in the cost's units scaled
    # alike is the same problem: the search takes the same steps and its
    # costs are the unscaled ones times 2^e, to the bit, though the squares
    # of such amplitudes overflow (e = 700) or underflow (e = -700).
    t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    target = np.kron(t, t)
    settings = dict(num_iterations_at_temp=30, cooling_rate=0.5, seed=4, verbose=False, fit=fit,
                    enable_tracing="array")
    units = dict(initial_temperature=1.0, min_temperature=1e-3, early_exit_threshold=1e-9, atol=1e-8)
    reference = vc.run_sa_pauli_expansion(target, 2, 2, 1, [], **settings, **units)
    for e in (700, -700):
        scaled_units = {name: value * 2.0**e for name, value in units.items()}
        scaled = vc.run_sa_pauli_expansion(target * 2.0**e, 2, 2, 1, [], **settings, **scaled_units)
        assert scaled.cost == reference.cost * 2.0**e
        np.testing.assert_array_equal(scaled.coefficients, reference.coefficients * 2.0**e)
        assert all(np.array_equal(a, b) for a, b in zip(scaled.basis, reference.basis))
        for column in ("best_cost", "current_cost", "temperature"):
            np.testing.assert_array_equal(scaled.trace[column], reference.trace[column] * 2.0**e)
    # Not a power of two and the default settings: finite, no overflow.
    huge = vc.run_sa_pauli_expansion(1e200 * target, 2, 2, 1, [], **settings)
    assert np.isfinite(huge.cost) and huge.cost == huge.error


@pytest.mark.parametrize("target, units", [
    # The tiny threshold asks for a scale that would overflow the target.
    (np.array([0, 1.79769313e308j]), dict(early_exit_threshold=2.2250738585e-313, min_temperature=0.5)),
    (np.array([1e-300, 1.79769313e308j]), dict(early_exit_threshold=2.2250738585e-313, min_temperature=0.5)),
    # The huge temperatures ask for one that would leave the target subnormal.
    (np.array([0, 5e-324j]), dict(initial_temperature=1e300, min_temperature=1e299)),
])
def test_a_target_whose_scale_the_settings_cannot_share_is_searched(target, units):
    # What no scale serves both ways underflows rather than overflows: the
    # search runs, and its fit is no worse than the zero fit.
    result = vc.run_sa_pauli_expansion(target, 1, 2, 1, [], num_iterations_at_temp=20, cooling_rate=0.5,
                                       verbose=False, **units)
    norm = math.hypot(*target.real, *target.imag)  # which underflows nowhere
    assert np.isfinite(result.cost) and result.cost <= norm
    assert np.isfinite(result.coefficients).all() and len(result.basis) == 1
