"""A run's tasks on local threads: results as they come, errors raised, and
cancelled or ended runs that stop their running tasks within seconds."""

import threading
import time

import numpy as np
import pytest

from velmar_core import _core
from velmar_core.running.tasks import LocalTasks

# A top-states search of 9 qubits: minutes on one thread, unless stopped.
NINE = np.exp(1j * np.arange(512)) / np.sqrt(512)
NINE_JOBS = _core._closest_stabilizer_state_jobs(9, 2)["jobs"]


def long_search(should_stop):
    return _core._top_stabilizer_states_range(NINE, 9, 2, 0, NINE_JOBS, count=8, threads=1, _should_stop=should_stop)


def test_every_task_s_result_comes_once_with_its_tag():
    with LocalTasks(3) as tasks:
        for first in range(10):
            tasks.submit((first, first + 1), lambda should_stop, x: (x, threading.get_ident()), first)
        results = dict(tasks)
    assert sorted(results) == [(first, first + 1) for first in range(10)]
    assert [value for value, _ in (results[(first, first + 1)] for first in range(10))] == list(range(10))


def test_an_error_inside_a_task_reaches_the_run():
    def fails(should_stop):
        raise ValueError("n must be at most 12.")

    with LocalTasks(2) as tasks:
        tasks.submit((0,), fails)
        with pytest.raises(ValueError, match=r"^n must be at most 12\.$"):
            list(tasks)


@pytest.mark.parametrize("how", ["cancelled", "ended"])
def test_running_tasks_stop_when_cancelled_or_when_the_run_ends(how):
    # Cancelled: the two long tasks from 1 on stop and give nothing, the
    # short one before them still comes. Ended: leaving the block stops both.
    started = time.monotonic()
    with LocalTasks(3) as tasks:
        tasks.submit((0,), lambda should_stop: "short")
        tasks.submit((1,), long_search)
        tasks.submit((2,), long_search)
        time.sleep(0.5)
        if how == "cancelled":
            tasks.cancel_from(1)
            assert list(tasks) == [((0,), "short")]
    assert time.monotonic() - started < 5
