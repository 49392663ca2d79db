"""closest_stabilizer_state: exact, each stabilizer state once, and cut into ranges that merge to the whole."""

import itertools
import math
import os
import random
import re
import threading
import time

import numpy as np
import pytest

import velmar_core as vc
from states import t_state_power

RESULT_KEYS = [
    "f_max", "extent_lb", "extent_lower_bound", "f_max_per_k", "states_per_k", "state",
    "description", "states_evaluated", "jobs_pruned", "elapsed_seconds",
]


def random_state(size, seed):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=size) + 1j * rng.normal(size=size)
    return v / np.linalg.norm(v)


def closest(target, n, d, **options):
    return vc.closest_stabilizer_state(target, n, d, verbose=False, **options)


def distinct_stabilizer_states(n, p):
    return p**n * math.prod(p**k + 1 for k in range(1, n + 1))


def state_of(description, n, p):
    """The state a description stands for, rebuilt from the documented format alone."""
    k = description["k"]
    offset = np.array(description["offset"])
    basis = np.array(description["basis"], dtype=int).reshape(k, n)
    lin, diag, quarter = description["linear"], description["diagonal"], description["quarter"]
    pairs = list(itertools.combinations(range(k), 2))
    assert len(description["cross"]) == len(pairs)
    cross = dict(zip(pairs, description["cross"]))
    period = 4 if p == 2 else p
    state = np.zeros(p**n, dtype=complex)
    for t in itertools.product(range(p), repeat=k):
        x = (offset + sum((t[r] * basis[r] for r in range(k)), np.zeros(n, dtype=int))) % p
        if p == 2:
            s = 2 * sum(l * ti for l, ti in zip(lin, t)) + sum(w * ti for w, ti in zip(quarter, t))
            s += 2 * sum(c * t[a] * t[b] for (a, b), c in cross.items())
        else:
            s = sum(l * ti + dd * ti * ti for l, dd, ti in zip(lin, diag, t))
            s += sum(c * t[a] * t[b] for (a, b), c in cross.items())
        index = int(sum(int(xc) * p ** (n - 1 - c) for c, xc in enumerate(x)))
        state[index] = np.exp(2j * np.pi * (s % period) / period)
    return state / math.sqrt(p**k)


def random_stabilizer_state(n, p, seed):
    """The state of a random job and phase of the enumeration, with a random global phase."""
    rng = random.Random(seed)
    jobs = vc._core._closest_stabilizer_state_jobs(n, p)
    job = rng.randrange(jobs["jobs"])
    # A range of one job on a zero-free target: its witness is one of its states.
    found = vc._core._closest_stabilizer_state_range(random_state(p**n, seed), n, p, job, job + 1)
    state = state_of(found["witness"]["description"], n, p)
    return state * np.exp(2j * np.pi * rng.random())


SIZES = [(1, 2), (2, 2), (3, 2), (4, 2), (1, 3), (2, 3), (3, 3), (1, 5), (2, 5), (1, 7)]


def size_id(size):
    return f"n={size[0]},d={size[1]}"


@pytest.mark.parametrize("n, d", SIZES, ids=map(size_id, SIZES))
@pytest.mark.parametrize("kind", ["random", "stabilizer"])
def test_equals_the_superset_search_and_returns_its_witness(n, d, kind):
    target = random_state(d**n, seed=10 * n + d) if kind == "random" else random_stabilizer_state(n, d, seed=n + d)
    result = closest(target, n, d)
    assert list(result) == RESULT_KEYS
    superset = vc.max_stabilizer_fidelity(target, n, d, verbose=False)
    assert result["f_max_per_k"] == pytest.approx(superset["f_max_per_k"], abs=1e-12)
    assert result["f_max"] == pytest.approx(superset["f_max"], abs=1e-12)
    assert result["extent_lb"] == superset["extent_lb"]
    assert result["extent_lower_bound"] == 1 / result["f_max"]
    assert sum(result["states_per_k"]) == distinct_stabilizer_states(n, d)

    state = result["state"]
    assert state.dtype == np.complex128 and state.shape == (d**n,)
    assert np.linalg.norm(state) == pytest.approx(1.0, abs=1e-12)
    overlap = np.vdot(state, target)
    assert abs(overlap) ** 2 == pytest.approx(result["f_max"], abs=1e-12)
    assert overlap.real > 0 and abs(overlap.imag) < 1e-12
    # The description stands for the state, up to the global phase.
    rebuilt = state_of(result["description"], n, d)
    assert abs(np.vdot(rebuilt, state)) == pytest.approx(1.0, abs=1e-12)
    if kind == "stabilizer":
        assert result["f_max"] == pytest.approx(1.0, abs=1e-12)
        assert result["extent_lb"] == 1
        np.testing.assert_allclose(state, target, atol=1e-12)


def test_description_format():
    result = closest(random_state(27, seed=5), 3, 3)
    description = result["description"]
    assert list(description) == ["k", "offset", "basis", "linear", "diagonal", "cross", "quarter", "phase"]
    k = description["k"]
    assert len(description["offset"]) == 3 and all(0 <= v < 3 for v in description["offset"])
    assert len(description["basis"]) == k and all(len(row) == 3 for row in description["basis"])
    assert len(description["linear"]) == k and len(description["diagonal"]) == k
    assert len(description["cross"]) == k * (k - 1) // 2
    assert description["quarter"] == [0] * k
    qubits = closest(t_state_power(3), 3, 2)["description"]
    assert qubits["diagonal"] == [0] * qubits["k"]
    assert all(0 <= w <= 3 for w in qubits["quarter"])


@pytest.mark.parametrize("n, d", [(4, 2), (3, 3), (2, 5)], ids=map(size_id, [(4, 2), (3, 3), (2, 5)]))
def test_without_pruning_every_stabilizer_state_is_evaluated_once(n, d):
    target = t_state_power(n) if d == 2 else random_state(d**n, seed=3)
    unpruned = closest(target, n, d, prune=False)
    assert unpruned["states_evaluated"] == distinct_stabilizer_states(n, d)
    assert unpruned["jobs_pruned"] == 0
    pruned = closest(target, n, d)
    assert pruned["states_evaluated"] <= unpruned["states_evaluated"]
    for key in ["f_max", "f_max_per_k", "states_per_k", "description"]:
        assert pruned[key] == unpruned[key]
    np.testing.assert_array_equal(pruned["state"], unpruned["state"])


def test_a_stabilizer_target_prunes_most_jobs():
    target = random_stabilizer_state(5, 2, seed=1)
    result = closest(target, 5, 2)
    assert result["jobs_pruned"] > 0
    assert result["states_evaluated"] < distinct_stabilizer_states(5, 2) / 2


# A sum of two stabilizer states of 6 qubits, 0 on every even index: the
# target vanishes on the 5-dimensional coset of those indices, whose 2**20
# states all have fidelity 0.
HALF_ZERO = np.array([{"0": 0, "+": 1, "-": -1}[sign] for sign in
                      "0+0+0+0-0+0+0+0-0+0+0+0-0+0+0+0-0+0+0+0-0+0+0+0-0+0+0+0-0-0-0-0+"], dtype=complex) / 8


@pytest.mark.parametrize("threads", [1, 4])
def test_a_coset_on_which_the_target_vanishes_is_cut_whole(threads):
    # On one thread that coset came before any state of its dimension had
    # been found, and its states were searched one by one.
    result = closest(HALF_ZERO, 6, 2, threads=threads)
    full = closest(HALF_ZERO, 6, 2, threads=threads, prune=False)
    assert result["states_evaluated"] < 2**20
    for key in ("f_max", "f_max_per_k", "states_per_k", "description"):
        assert result[key] == full[key]
    assert np.array_equal(result["state"], full["state"])


def sum_of_two_stabilizer_states(n, seed):
    v = random_stabilizer_state(n, 2, seed) + 0.8 * random_stabilizer_state(n, 2, seed + 1)
    return v / np.linalg.norm(v)


OVERALL_CASES = {
    "two stabilizer states": (sum_of_two_stabilizer_states(6, 3), 6, 2, {}),
    "T^4 (many ties)": (t_state_power(4), 4, 2, {}),
    "a vanishing coset": (HALF_ZERO, 6, 2, {}),
    "random qutrits": (random_state(27, seed=8), 3, 3, {}),
    "real states": (random_state(32, seed=4).real / np.linalg.norm(random_state(32, seed=4).real), 5, 2,
                    {"real_states": True}),
}


@pytest.mark.parametrize("target, n, d, options", OVERALL_CASES.values(), ids=OVERALL_CASES.keys())
def test_the_overall_bar_finds_the_same_maximum_and_witness(tmp_path, target, n, d, options):
    exact = closest(target, n, d, **options)
    runs = {
        "1 thread": closest(target, n, d, per_k=False, threads=1, **options),
        "3 threads": closest(target, n, d, per_k=False, threads=3, **options),
        "ranges": closest(target, n, d, per_k=False, threads=2, checkpoint=tmp_path / "overall.json",
                          states_per_task=10**5, **options),
    }
    for name, run in runs.items():
        for key in ("f_max", "extent_lb", "extent_lower_bound", "description", "states_per_k"):
            assert run[key] == exact[key], (name, key)
        np.testing.assert_array_equal(run["state"], exact["state"])
        # Each dimension's entry is what was found there: at most its
        # maximum, and the maximum where the witness lies.
        assert all(f <= e for f, e in zip(run["f_max_per_k"], exact["f_max_per_k"])), name
        assert run["f_max_per_k"][exact["description"]["k"]] == exact["f_max"], name
    assert runs["1 thread"]["states_evaluated"] <= exact["states_evaluated"]


def test_the_overall_bar_cuts_where_small_dimensions_lie_far_below():
    # The closest states of a sum of two stabilizer states have large
    # supports; each small dimension's own best is far lower and cuts little.
    target = sum_of_two_stabilizer_states(7, 5)
    exact = closest(target, 7, 2, threads=1)
    overall = closest(target, 7, 2, threads=1, per_k=False)
    assert overall["f_max"] == exact["f_max"] and overall["description"] == exact["description"]
    assert overall["states_evaluated"] * 10 < exact["states_evaluated"]


def witness_key(merged):
    w = merged["witness"]
    return w["fidelity"], w["job"], w["phase"]


@pytest.mark.parametrize(
    "n, d, target",
    [(4, 2, t_state_power(4)), (3, 3, random_state(27, seed=8)), (2, 5, random_state(25, seed=9))],
    ids=["T^4 (many ties)", "random qutrits", "random ququints"],
)
def test_ranges_cut_anywhere_merge_to_the_whole_search(n, d, target):
    jobs = vc._core._closest_stabilizer_state_jobs(n, d)
    assert list(jobs) == ["n", "d", "jobs", "states", "jobs_per_k", "states_per_job"]
    assert sum(jobs["jobs_per_k"]) == jobs["jobs"]
    assert sum(j * s for j, s in zip(jobs["jobs_per_k"], jobs["states_per_job"])) == jobs["states"]
    assert jobs["states"] == distinct_stabilizer_states(n, d)

    whole = closest(target, n, d)
    whole_range = vc._core._closest_stabilizer_state_range(target, n, d, 0, jobs["jobs"])
    rng = random.Random(n * d)
    # The cluster's tasks get read-only arrays.
    read_only = target.copy()
    read_only.flags.writeable = False
    for hinted in (False, True):
        cuts = sorted({0, jobs["jobs"], *(rng.randrange(jobs["jobs"] + 1) for _ in range(5))})
        partials = [
            vc._core._closest_stabilizer_state_range(
                read_only, n, d, a, b, threads=1 + i % 2,
                best_per_k=whole["f_max_per_k"] if hinted else None)
            for i, (a, b) in enumerate(zip(cuts, cuts[1:]))
        ]
        rng.shuffle(partials)
        half = len(partials) // 2
        # Merged results merge again: a tree of merges gives the same.
        merged = vc._core._merge_closest_results(
            [vc._core._merge_closest_results(partials[:half] or partials[:1]), *partials[half:]]
            if half else partials)
        assert merged["jobs"] == jobs["jobs"]
        assert merged["f_max_per_k"] == whole["f_max_per_k"]
        assert merged["states_per_k"] == whole["states_per_k"]
        assert merged["f_max"] == whole["f_max"]
        assert merged["extent_lb"] == whole["extent_lb"]
        assert witness_key(merged) == witness_key(whole_range)
        # The extension's merge describes the witness its own way; the
        # package reports the canonical description of the same state.
        assert vc.stabilizer_description(merged["state"], n, d) == whole["description"]
        np.testing.assert_array_equal(merged["state"], whole["state"])
        assert merged["states_evaluated"] <= jobs["states"]


def test_range_arguments_are_checked():
    target = random_state(4, seed=1)
    jobs = vc._core._closest_stabilizer_state_jobs(2, 2)["jobs"]
    for first, last in [(-1, 2), (3, 2), (0, jobs + 1)]:
        with pytest.raises(ValueError, match=r"^first and last must satisfy 0 <= first <= last <= the number of jobs\.$"):
            vc._core._closest_stabilizer_state_range(target, 2, 2, first, last)
    with pytest.raises(ValueError, match=r"^best_per_k must have n \+ 1 entries\.$"):
        vc._core._closest_stabilizer_state_range(target, 2, 2, 0, 1, best_per_k=[0.5])
    with pytest.raises(ValueError, match=r"^d must be a prime\.$"):
        vc._core._closest_stabilizer_state_jobs(2, 4)
    with pytest.raises(ValueError, match=r"^partial results must be of the same n and d\.$"):
        vc._core._merge_closest_results([vc._core._closest_stabilizer_state_range(target, 2, 2, 0, 1),
                                   vc._core._closest_stabilizer_state_range(random_state(8, 1), 3, 2, 0, 1)])
    with pytest.raises(ValueError, match=r"^partials must not be empty\.$"):
        vc._core._merge_closest_results([])
    empty = vc._core._closest_stabilizer_state_range(target, 2, 2, 1, 1)
    assert empty["witness"] is None and empty["jobs"] == 0
    merged = vc._core._merge_closest_results([empty])
    assert merged["state"] is None and merged["description"] is None and merged["f_max"] == 0.0


def test_superset_ranges_merge_to_the_whole_search():
    target = random_state(16, seed=2)
    jobs = vc._core._max_stabilizer_fidelity_jobs(4, 2)
    assert jobs["states"] == 575504
    whole = vc.max_stabilizer_fidelity(target, 4, 2, verbose=False)
    cuts = [0, 7, 300, 500, jobs["jobs"]]
    partials = [vc._core._max_stabilizer_fidelity_range(target, 4, 2, a, b, threads=1) for a, b in zip(cuts, cuts[1:])]
    assert list(partials[0]) == ["n", "d", "jobs", "f_max_per_k", "states_per_k"]
    merged = vc._core._merge_max_stabilizer_fidelity_results(partials)
    for key in ["f_max", "extent_lb", "total_states", "f_max_per_k", "states_per_k", "extent_lower_bound"]:
        assert merged[key] == whole[key], key


@pytest.mark.parametrize(
    "args, message, core_message",
    [
        ((np.zeros(16, complex), 2, 4), "d must be a prime.", None),
        ((np.array([math.nan, 1]), 1, 2), "target must contain only finite values.", None),
        # The package says the numbers; the core's range entry keeps its sentence.
        ((np.array([1, math.inf, 0]), 1, 2), "target must have d**n = 2 entries (n = 1, d = 2); it has 3.",
         "target must have d**n entries."),
        ((np.zeros(4, complex), -1, 2), "n must be non-negative.", None),
        # Every fidelity of |T>^3 * 1e200 is beyond the double range.
        ((np.full(8, 1e200, complex), 3, 2),
         "target is too large: its squared norm exceeds the double range; scale it down.", None),
    ],
    ids=["non-prime d", "nan", "length first", "negative n", "squared norm overflows"],
)
def test_rejects_what_cannot_be_searched(capfd, tmp_path, args, message, core_message):
    package = [vc.closest_stabilizer_state,
               lambda t, n, d: vc.closest_stabilizer_state(t, n, d, checkpoint=tmp_path / "search.json")]
    core = lambda t, n, d: vc._core._closest_stabilizer_state_range(t, n, d, 0, 0)  # noqa: E731
    for function, expected in [*((f, message) for f in package), (core, core_message or message)]:
        with pytest.raises(ValueError) as info:
            function(*args)
        assert str(info.value) == expected
    assert capfd.readouterr().err == ""
    assert list(tmp_path.iterdir()) == []


def test_console_lines_and_silence(capfd):
    target = random_state(32, seed=7)
    loud = vc.closest_stabilizer_state(target, 5, 2, threads=2)
    err = capfd.readouterr().err.splitlines()
    assert err[0] == "Closest stabilizer state search (n=5, d=2, threads=2)"
    jobs = vc._core._closest_stabilizer_state_jobs(5, 2)["jobs"]
    assert err[1] == f"  Stabilizer states: 2423520 in {jobs} jobs"
    assert err[-1].startswith(
        f"Done. Evaluated {loud['states_evaluated']} of 2423520 states ({loud['jobs_pruned']} jobs pruned) in ")
    quiet = vc.closest_stabilizer_state(target, 5, 2, verbose=False)
    assert capfd.readouterr() == ("", "")
    assert quiet["f_max_per_k"] == loud["f_max_per_k"]


def test_searches_leave_other_python_threads_running():
    # The interpreter lock is released: a Python thread keeps ticking while
    # the search runs on the calling thread.
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.perf_counter()
        vc.max_stabilizer_fidelity(random_state(125, seed=1), 3, 5, verbose=False)
        vc.closest_stabilizer_state(t_state_power(5), 5, 2, verbose=False, prune=False)
        end = time.perf_counter()
    finally:
        done.set()
        ticker.join()
    during = [t for t in ticks if start < t < end]
    # Ticks every 5 ms at most; with the lock held there would be none.
    assert len(during) >= min(10, (end - start) / 0.05), (len(during), end - start)


SEARCH_FUNCTIONS = [
    "max_stabilizer_fidelity", "_max_stabilizer_fidelity_jobs", "_max_stabilizer_fidelity_range",
    "_merge_max_stabilizer_fidelity_results", "closest_stabilizer_state", "_closest_stabilizer_state_jobs",
    "_closest_stabilizer_state_range", "_merge_closest_results",
]


@pytest.mark.parametrize("name", SEARCH_FUNCTIONS)
def test_docstring_examples_run(name):
    import doctest

    test = doctest.DocTestParser().get_doctest(getattr(vc._core, name).__doc__, {"velmar_core": vc}, name, None, 0)
    assert test.examples, "no example in the docstring"
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


def test_witness_description_is_the_canonical_one():
    # The search's own description of this witness was linear [1, 1],
    # quarter [1, 0]; the canonical form writes it with quarter only.
    t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    target = np.kron(t, t)
    result = closest(target, 2, 2)
    assert result["description"] == vc.stabilizer_description(result["state"], 2, 2)
    assert result["description"]["linear"] == [0, 0]


@pytest.mark.parametrize("threads", [1000, 10**4, 2**40])
@pytest.mark.parametrize("checkpointed", [False, True], ids=["plain", "checkpointed"])
def test_thread_requests_beyond_the_work_cost_nothing(tmp_path, threads, checkpointed):
    # One rule with or without a checkpoint: any count, capped at the searches' limit.
    options = {"checkpoint": tmp_path / "search.json"} if checkpointed else {}
    target = random_state(16, seed=2)
    reference = closest(target, 4, 2)
    r = closest(target, 4, 2, threads=threads, **options)
    assert r["f_max_per_k"] == reference["f_max_per_k"] and r["description"] == reference["description"]


@pytest.mark.parametrize("checkpointed", [False, True], ids=["plain", "checkpointed"])
def test_negative_thread_counts_are_refused(tmp_path, checkpointed):
    options = {"checkpoint": tmp_path / "search.json"} if checkpointed else {}
    with pytest.raises(ValueError, match=r"^threads must be 0 \(every hardware thread\) or positive\.$"):
        closest(random_state(4, seed=2), 2, 2, threads=-1, **options)
    assert list(tmp_path.iterdir()) == []


NO_QUDIT_SEARCHES = {
    "max_stabilizer_fidelity": lambda t, d, path: vc.max_stabilizer_fidelity(t, 0, d, verbose=False)["f_max"],
    "closest_stabilizer_state": lambda t, d, path: closest(t, 0, d)["f_max"],
    "closest_stabilizer_state, checkpointed": lambda t, d, path: closest(t, 0, d, checkpoint=path)["f_max"],
    "stabilizer_extent": lambda t, d, path: 1 / vc.stabilizer_extent(t, 0, d, verbose=False)["extent"],
    "pursue_decomposition": lambda t, d, path: 1.0 - vc.pursue_decomposition(t, 0, d, 1, verbose=False).cost,
}


@pytest.mark.parametrize("search", NO_QUDIT_SEARCHES.values(), ids=NO_QUDIT_SEARCHES.keys())
@pytest.mark.parametrize("d", [2, 3])
def test_no_qudits_are_searched_like_any_other_state(tmp_path, search, d):
    # One amplitude: the stabilizer state 1 holds all of a unit target.
    assert search(np.array([0.6 - 0.8j]), d, tmp_path / "search.json") == pytest.approx(1.0, abs=1e-12)


def test_real_states_give_a_real_targets_fidelity(tmp_path):
    # A real target's closest real stabilizer state is as close as any: the
    # real-states search gives f_max with a real witness, with or without a
    # checkpoint, and refuses what the restriction does not hold for.
    target = random_state(64, seed=12).real
    target = target / np.linalg.norm(target)
    # The default search of a real target goes by the real states first, so
    # the counts compare with the complex tree's in the C++ tests only.
    every = vc.closest_stabilizer_state(target, 6, 2, verbose=False)
    real = vc.closest_stabilizer_state(target, 6, 2, verbose=False, real_states=True)
    assert real["f_max"] == every["f_max"]
    assert real["description"]["quarter"] == [0] * real["description"]["k"]
    np.testing.assert_allclose(real["state"].imag, 0, atol=1e-15)
    assert real["states_evaluated"] < distinct_stabilizer_states(6, 2) // 1000
    kept = vc.closest_stabilizer_state(target, 6, 2, verbose=False, real_states=True,
                                       checkpoint=tmp_path / "real.json")
    for key in ("f_max", "f_max_per_k", "states_per_k", "description"):
        assert kept[key] == real[key], key
    for args, message in [((target + 1e-9j, 6, 2), "real_states needs a real target."),
                          ((np.ones(9) / 3, 2, 3), "real_states needs d = 2.")]:
        with pytest.raises(ValueError, match=re.escape(message)):
            vc.closest_stabilizer_state(*args, verbose=False, real_states=True)


def real_random_state(n, seed):
    v = np.random.default_rng(seed).normal(size=2**n)
    return v / np.linalg.norm(v)


def product_state(single, n):
    state = np.ones(1)
    for _ in range(n):
        state = np.kron(state, single)
    return state


def normalised(v):
    return v / np.linalg.norm(v)


# Targets whose searches must agree with the full enumeration to the bit:
# random complex and real ones, magic states (the real one with many ties
# between permuted states), a real sum of two stabilizer states of exactly
# equal weight, and |+>^n, where every dimension's best ties massively; and
# the same kinds of qutrit targets, whose trees bound their nodes otherwise.
EXACT_CASES = {
    "random 5": (random_state(32, seed=31), 5, 2),
    "random 6": (random_state(64, seed=32), 6, 2),
    "real 5": (real_random_state(5, 33), 5, 2),
    "real 6": (real_random_state(6, 34), 6, 2),
    "T^5": (t_state_power(5), 5, 2),
    "real magic^5": (product_state(np.array([math.cos(math.pi / 8), math.sin(math.pi / 8)]), 5), 5, 2),
    "two real states tied": (normalised(np.eye(64)[0] + product_state(np.ones(2) / math.sqrt(2), 6)), 6, 2),
    "plus^6": (product_state(np.ones(2) / math.sqrt(2), 6), 6, 2),
    "qutrits, random 3": (random_state(27, seed=35), 3, 3),
    "qutrits, random 4": (random_state(81, seed=36), 4, 3),
    "qutrits, two states tied": (normalised(np.eye(81)[0] + product_state(np.ones(3) / math.sqrt(3), 4)), 4, 3),
    "qutrits, uniform^4": (product_state(np.ones(3) / math.sqrt(3), 4), 4, 3),
}


@pytest.fixture(scope="module")
def enumerated():
    """Each exact case's full enumeration, computed once."""
    return {name: closest(target, n, d, prune=False) for name, (target, n, d) in EXACT_CASES.items()}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", EXACT_CASES)
def test_the_tree_equals_the_full_enumeration_to_the_bit(enumerated, name, threads):
    # Real targets search the real states first; every figure but the counts
    # is the enumeration's, and with per_k=False the overall ones.
    target, n, d = EXACT_CASES[name]
    full = enumerated[name]
    every = closest(target, n, d, threads=threads)
    overall = closest(target, n, d, threads=threads, per_k=False)
    for run, keys in [(every, ("f_max_per_k", "states_per_k")), (overall, ())]:
        for key in ("f_max", "extent_lb", "extent_lower_bound", "description", *keys):
            assert run[key] == full[key], key
        assert np.array_equal(run["state"], full["state"])
    assert all(f <= e for f, e in zip(overall["f_max_per_k"], full["f_max_per_k"]))
