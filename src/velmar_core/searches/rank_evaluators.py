"""Where the rank prover evaluates a level's batches of sets: on a pool of threads, or as tasks of a Dask cluster."""

import itertools
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

from velmar_core.files import datafile as _datafile
from velmar_core.running import dask_types, driver
from velmar_core.searches.rank_problem import _numeric, _Problem
from velmar_core.searches.rank_search import Evaluator, _Batch, _batches, _evaluate
from velmar_core.stabilizers.named import MagicState


def _evaluator(runner: driver.Runner, task: Callable[..., list[_Batch]], arguments: Callable[..., tuple[Any, ...]],
               batches_per_task: int) -> Evaluator:
    """Batches as tasks of ``runner``, ``batches_per_task`` each (``task(should_stop,
    *arguments(problem, k, first, last, batches))`` evaluates the batches first ...
    last - 1), up to two tasks a thread at a time, their results yielded in order."""

    def evaluate(problem: _Problem, k: int, first: int) -> Iterator[_Batch]:
        source = itertools.islice(_batches(problem, k), first, None)
        submitted, done = first, {}
        with runner.tasks() as tasks:

            def submit_next() -> None:
                nonlocal submitted
                batches = list(itertools.islice(source, batches_per_task))
                if batches:
                    cut = (submitted, submitted + len(batches))
                    tasks.submit(cut, task, *arguments(problem, k, *cut, batches), priority=-cut[0])
                    submitted = cut[1]

            for _ in range(2 * runner.threads):
                submit_next()
            for (a, _), results in tasks:
                done[a] = results
                while first in done:
                    results = done.pop(first)
                    first += len(results)
                    yield from results
                submit_next()

    return evaluate


def local_evaluator(threads: int) -> Evaluator:
    """Batches on a pool of threads (NumPy's products release the interpreter lock)."""

    def task(should_stop: Callable[[], bool], problem: _Problem, batch: list[tuple[int, ...]]) -> list[_Batch]:
        return [_evaluate(problem, batch)]

    return _evaluator(driver.Runner(None, threads), task, lambda problem, k, a, b, batches: (problem, *batches), 1)


_WORKER_PROBLEM: dict[str, _Problem] = {}


def _problem_of(target: MagicState | Sequence[Any], n: int, p: int, symmetries: Sequence[Any] | None,
                reduce: bool) -> _Problem:
    """The problem of a cluster task, built once per worker process."""
    key = _datafile.fingerprint(_numeric(target), {"n": n, "p": p, "reduce": reduce},
                                *([np.asarray(g, dtype=np.complex128) for g in symmetries] if symmetries else []))
    if key not in _WORKER_PROBLEM:
        _WORKER_PROBLEM.clear()
        _WORKER_PROBLEM[key] = _Problem(target, n, p, symmetries, reduce)
    return _WORKER_PROBLEM[key]


def _evaluate_range(should_stop: Callable[[], bool], target: MagicState | Sequence[Any], n: int, p: int,
                    symmetries: Sequence[Any] | None, reduce: bool, k: int, first: int, last: int) -> list[_Batch]:
    """A cluster task: level k's batches first ... last - 1."""
    problem = _problem_of(target, n, p, symmetries, reduce)
    return [_evaluate(problem, batch) for batch in itertools.islice(_batches(problem, k), first, last)]


def cluster_evaluator(client: dask_types.Client, target: MagicState | Sequence[Any], symmetries: Sequence[Any] | None,
                      reduce: bool, batches_per_task: int) -> Evaluator:
    """Batches as tasks of a Dask client, ``batches_per_task`` each; every worker
    builds the table and the group once."""
    return _evaluator(
        driver.Runner(client), _evaluate_range,
        lambda problem, k, a, b, _: (target, problem.n, problem.p, symmetries, reduce, k, a, b), batches_per_task,
    )
