"""Cutting an exhaustive search's jobs into contiguous ranges, for the
cluster's tasks and for runs that keep a checkpoint. A search's layout is the
dict of the extension's ``_closest_stabilizer_state_jobs`` or
``_max_stabilizer_fidelity_jobs``: jobs numbered by subspace dimension k
first, ``jobs_per_k[k]`` of them of ``states_per_job[k]`` states each."""

import math
from collections.abc import Callable, Sequence
from typing import Any

# Rough costs of this machine's build, used only to size ranges (runs with a
# checkpoint take from them the relative costs of jobs, and measure the
# scale): results do not depend on how the work is cut.
SECONDS_PER_SEARCHED_JOB = 5.0e-6
SECONDS_PER_SEARCHED_STATE = 6.5e-9


# The phase tree cuts nearly every state, and a job costs about the same
# whatever its states: at eight qubits, a random target's jobs took 0.1 to
# 1.1e-6 s each in every dimension once the bar was near the best.
SECONDS_PER_TREE_JOB = 2.0e-6


def job_seconds(states: int) -> float:
    """About how long one thread takes for a job of ``states`` states."""
    return SECONDS_PER_SEARCHED_JOB + SECONDS_PER_SEARCHED_STATE * states


def tree_job_seconds(states: int) -> float:
    """The same for the searches by the phase tree."""
    return SECONDS_PER_TREE_JOB


def cost(layout: dict[str, Any], job_cost: Callable[[int], float]) -> float:
    """The cost of all jobs, a job of ``s`` states costing ``job_cost(s)``."""
    return float(sum(jobs * job_cost(per_job) for jobs, per_job in zip(layout["jobs_per_k"], layout["states_per_job"])))


def job_ranges(
    layout: dict[str, Any], job_cost: Callable[[int], float], task_cost: Callable[[float], float]
) -> list[tuple[int, int, int]]:
    """Cuts the jobs 0 ... jobs - 1 into contiguous ranges (first, last,
    states) of at least one job each: a job of ``s`` states costs
    ``job_cost(s)``, and a range is cut once it costs ``task_cost(c)``, where
    ``c`` is the cost of the jobs left when it starts."""
    ranges = []
    remaining = cost(layout, job_cost)
    first = job = states = 0
    spent = 0.0
    aim = task_cost(remaining)
    for jobs, per_job in zip(layout["jobs_per_k"], layout["states_per_job"]):
        each = job_cost(per_job)
        while jobs:
            take = min(jobs, max(1, math.ceil((aim - spent) / each)))
            job += take
            jobs -= take
            states += take * per_job
            spent += take * each
            if spent >= aim:
                ranges.append((first, job, states))
                remaining -= spent
                first, states, spent = job, 0, 0.0
                aim = task_cost(remaining)
    if job > first:
        ranges.append((first, job, states))
    return ranges


def range_cost(layout: dict[str, Any], first: int, last: int, job_cost: Callable[[int], Any]) -> Any:
    """The cost of the jobs first ... last - 1, a job of ``s`` states costing ``job_cost(s)``."""
    total = start = 0
    for jobs, per_job in zip(layout["jobs_per_k"], layout["states_per_job"]):
        total += max(0, min(last, start + jobs) - max(first, start)) * job_cost(per_job)
        start += jobs
    return total


def states_in(layout: dict[str, Any], first: int, last: int) -> int:
    """The states of the jobs first ... last - 1."""
    states: int = range_cost(layout, first, last, lambda per_job: per_job)
    return states


def within(
    layout: dict[str, Any], ranges: Sequence[tuple[int, int, int]], pending: Sequence[tuple[int, int]]
) -> list[tuple[int, int, int]]:
    """The parts of the ranges (first, last, states) that lie in the pending
    intervals [a, b) (sorted and disjoint), with their states."""
    parts = []
    for first, last, _ in ranges:
        for a, b in pending:
            low, high = max(first, a), min(last, b)
            if low < high:
                parts.append((low, high, states_in(layout, low, high)))
    return parts
