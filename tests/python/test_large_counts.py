"""Counts past 2^63: from 10 qubits and 8 qutrits on, the closest-state
enumeration has more stabilizer states, and its top dimension more phase
indices per coset, than a signed 64-bit integer holds. They are exact Python
ints, through the ranges, their merges and the checkpoints."""

import math

import numpy as np
import pytest

import velmar_core as vc
from states import t_state_power
from velmar_core import _core
from velmar_core.running import checkpoint, driver, jobs, ranges
from velmar_core.searches import fidelity_progress


def distinct_stabilizer_states(n, p):
    """p^n prod_{k=1..n} (p^k + 1), in Python's integers."""
    return p**n * math.prod(p**k + 1 for k in range(1, n + 1))


def top_dimension(layout):
    """The first job of the dimension k = n, and the states of each of its jobs."""
    return sum(layout["jobs_per_k"][:-1]), layout["states_per_job"][-1]


@pytest.mark.parametrize("n, d", [(10, 2), (11, 2), (8, 3)], ids=["10 qubits", "11 qubits", "8 qutrits"])
def test_counts_past_2_63_are_exact(n, d):
    layout = _core._closest_stabilizer_state_jobs(n, d)
    assert layout["states"] == distinct_stabilizer_states(n, d) > 2**63
    assert sum(j * s for j, s in zip(layout["jobs_per_k"], layout["states_per_job"])) == layout["states"]
    assert layout["jobs"] == sum(layout["jobs_per_k"]) < 2**63


def test_ranges_whose_phase_indices_cross_2_63_search_and_merge_exactly():
    """Two jobs of the one 10-qubit coset of dimension 10, on either side of
    phase index 2^63: pruned or not, whole or cut, the same witness, which is
    the state of its indices."""
    target = t_state_power(10)
    layout = _core._closest_stabilizer_state_jobs(10, 2)
    first, per_job = top_dimension(layout)
    middle = first + 2**63 // per_job  # its first phase index is 2^63
    search = lambda a, b, **options: _core._closest_stabilizer_state_range(  # noqa: E731
        target, 10, 2, a, b, threads=2, **options)
    whole = search(middle - 1, middle + 1)
    unpruned = search(middle - 1, middle + 1, prune=False)
    merged = _core._merge_closest_results([search(middle, middle + 1), search(middle - 1, middle)])
    assert whole["states_per_k"] == merged["states_per_k"] == [0] * 10 + [2 * per_job]
    assert unpruned["states_evaluated"] == 2 * per_job
    witness = whole["witness"]
    for other in (unpruned["witness"], merged["witness"]):
        assert (other["fidelity"], other["job"], other["phase"]) == (witness["fidelity"], witness["job"], witness["phase"])
    low = 2**63 - per_job
    assert low <= witness["phase"] < low + 2 * per_job
    assert witness["job"] == first + witness["phase"] // per_job
    (state,) = _core._describe_top_stabilizer_states(target, 10, 2, [(witness["job"], witness["phase"])])
    assert state["description"] == witness["description"]
    assert abs(abs(np.vdot(state["state"], target)) ** 2 - witness["fidelity"]) < 1e-12

    # The top states of the same jobs, kept past 2^63 and merged in any order.
    top = lambda a, b: _core._top_stabilizer_states_range(target, 10, 2, a, b, count=4, threads=2)  # noqa: E731
    keys = lambda r: [(s["fidelity"], s["job"], s["phase"]) for s in r["states"]]  # noqa: E731
    both = top(middle - 1, middle + 1)
    assert both["states_covered"] == 2 * per_job
    assert keys(_core._merge_top_stabilizer_states([top(middle, middle + 1), top(middle - 1, middle)])) == keys(both)
    assert all(low <= phase < low + 2 * per_job for _, _, phase in keys(both))


def test_a_checkpoint_keeps_counts_past_2_63(tmp_path):
    """The whole top dimension of 10 qubits (2^65 states) as a checkpoint's
    finished range, written and read back: the same counts."""
    target = np.full(1024, 1 / 32, dtype=complex)  # |+>^10
    layout = _core._closest_stabilizer_state_jobs(10, 2)
    first, _ = top_dimension(layout)
    progress = ranges.SearchProgress(layout["jobs"])
    progress.add(first, layout["jobs"], _core._closest_stabilizer_state_range(target, 10, 2, first, layout["jobs"]),
                 _core._merge_closest_results)
    assert progress.partial["states_per_k"][-1] == 2**65
    path = tmp_path / "search.json"
    problem = {"n": 10, "p": 2, "prune": True}
    with checkpoint.opened(path, 60.0, "closest_stabilizer_state", problem, target) as kept:
        kept.update(lambda: fidelity_progress.encoded(progress))
    with checkpoint.opened(path, 60.0, "closest_stabilizer_state", problem, target) as kept:
        read = kept.decoded(fidelity_progress.search_progress(layout, closest=True), lambda: None)
    assert read.done == [[first, layout["jobs"]]]
    for key in ("states_per_k", "states_evaluated", "jobs", "f_max_per_k"):
        assert read.partial[key] == progress.partial[key], key
    assert read.partial["witness"]["phase"] == progress.partial["witness"]["phase"]


@pytest.mark.parametrize(
    "value, message",
    [
        (2**127, "counts and phase indices must be integers in (-2**127, 2**127)."),
        (-(2**127), "counts and phase indices must be integers in (-2**127, 2**127)."),
        (1.0, "counts and phase indices must be integers in (-2**127, 2**127)."),
        (True, "counts and phase indices must be integers in (-2**127, 2**127)."),
        # Within the range: the search says why the index is not one of its own.
        (-1, "a state's phase index is not one of its job's."),
        (2**64, "a state's phase index is not one of its job's."),
    ],
)
def test_phase_indices_beyond_the_enumeration_reach_a_clear_error(value, message):
    target = t_state_power(2)
    with pytest.raises(ValueError) as info:
        _core._describe_top_stabilizer_states(target, 2, 2, [(0, value)])
    assert str(info.value) == message


@pytest.mark.parametrize("value", [0, 2**31 - 1, 2**31, 2**63 - 1, 2**63, 2**64, 2**125, 2**126])
def test_merged_counts_add_exactly_up_to_2_127(value):
    part = _core._closest_stabilizer_state_range(t_state_power(2), 2, 2, 0, 1)
    forged = dict(part, states_per_k=[value, 0, 0], states_evaluated=value)
    if 2 * value >= 2**127:
        with pytest.raises(ValueError, match=r"^counts add up past the 128-bit range\.$"):
            _core._merge_closest_results([forged, forged])
        return
    merged = _core._merge_closest_results([forged, forged])
    assert merged["states_per_k"][0] == 2 * value and merged["states_evaluated"] == 2 * value


def test_the_refusal_names_what_no_longer_fits():
    """12 qubits: the top dimension alone has 2^70 jobs."""
    with pytest.raises(ValueError) as info:
        vc.closest_stabilizer_state(np.zeros(4096, complex), 12, 2)
    assert str(info.value) == "n and d give more jobs than a signed 64-bit job number can hold."


def test_the_cluster_split_of_10_qubits_counts_exactly():
    """Tasks of 2^62 states each, from the largest dimension down: contiguous,
    covering every job, each with the exact states of its jobs."""
    layout = _core._closest_stabilizer_state_jobs(10, 2)
    tasks = driver.search_ranges(layout, 2**62, 4, downwards=True)
    pieces = sorted(tasks)
    assert pieces[0][0] == 0 and pieces[-1][1] == layout["jobs"]
    assert all(a[1] == b[0] for a, b in zip(pieces, pieces[1:]))
    assert all(states == jobs.states_in(layout, first, last) for first, last, states in tasks)
    assert sum(states for _, _, states in tasks) == layout["states"]
    # The first, of the top dimension's last 2^42 jobs of 2^20 states.
    assert tasks[0] == (layout["jobs"] - 2**42, layout["jobs"], 2**62)


@pytest.mark.parametrize(
    "value, message",
    [
        (-1, "states_per_task must be at least 1."),
        (0, "states_per_task must be at least 1."),
        (2**31 - 1, None),
        (2**31, None),
        (2**63 - 1, None),
        (2**64, None),
        (2**127, "states_per_task is out of range."),
    ],
)
def test_states_per_task_reaches_the_counts_range(tmp_path, value, message):
    target = t_state_power(2)
    search = lambda: vc.closest_stabilizer_state(  # noqa: E731
        target, 2, 2, verbose=False, states_per_task=value, checkpoint=tmp_path / "search.json")
    if message is not None:
        with pytest.raises(ValueError) as info:
            search()
        assert str(info.value) == message
    else:
        assert search()["description"] == vc.closest_stabilizer_state(target, 2, 2, verbose=False)["description"]


def test_a_10_qubit_search_is_cut_into_a_bounded_number_of_tasks():
    """A checkpoint written every 5 s asks for tasks of 1.25 s: by the phase
    tree's cost per job, 10 qubits would take some 10^8 of them."""
    layout = _core._closest_stabilizer_state_jobs(10, 2)
    tasks = driver.search_ranges(layout, None, 4, 1.25, downwards=True, job_cost=jobs.tree_job_seconds)
    assert len(tasks) <= 110_000
    assert sorted(tasks)[0][0] == 0 and tasks[0][1] == layout["jobs"]
    assert sum(states for _, _, states in tasks) == layout["states"]
