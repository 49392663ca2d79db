"""What a checkpoint keeps of a rank hunt, and how a resumed hunt checks it.

The progress is ``done`` (the chains run to their end), ``hit`` and ``best``
(the lowest-index chain that reached the threshold and the lowest-cost chain
otherwise, each ``{"chain", "result"}`` or null) and ``chains_run``.
"""

from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from velmar_core.files import datafile as _datafile
from velmar_core.running.checkpoint import ROUNDING as _ROUNDING
from velmar_core.running.checkpoint import Mismatch
from velmar_core.running.ranges import Finished, intervals, pending
from velmar_core.searches.annealing import AnnealingResult, _lowest_cost, trace_dtype
from velmar_core.stabilizers.tools import verify_decomposition


Chain = tuple[int, AnnealingResult]


class _Record(NamedTuple):
    done: Finished
    hit: Chain | None
    best: Chain | None
    chains_run: int


class HuntProgress:
    """The chains a hunt has run to their end, the lowest-index chain that
    reached the threshold and the lowest-cost chain (each (index, result)
    or None), and the number of chains run.

    The four are kept as one record, replaced whole by :meth:`finished`: an
    interrupt (a Ctrl-C) at any instant of an update leaves the old record or
    the new one, never chains marked run without their best, which a resumed
    hunt would not see."""

    def __init__(
        self, done: list[list[int]] | None = None, hit: Chain | None = None, best: Chain | None = None,
        chains_run: int = 0,
    ):
        self._record = _Record(Finished(done or []), hit, best, chains_run)

    @property
    def done(self) -> list[list[int]]:
        return self._record.done.folded()

    @property
    def hit(self) -> Chain | None:
        return self._record.hit

    @property
    def best(self) -> Chain | None:
        return self._record.best

    @property
    def chains_run(self) -> int:
        return self._record.chains_run

    def finished(self, first: int, last: int, chain: Chain, ran: int, reached: bool) -> bool:
        """Records a task of the chains [first, last) that ran ``ran`` of
        them and returned ``chain``: the first that ``reached`` the
        threshold (the chains after it not run), or else the lowest-cost
        one. True if it is the new hit."""
        record = self._record
        new_hit = reached and (record.hit is None or chain[0] < record.hit[0])
        if reached:
            record = record._replace(done=record.done.plus(first, chain[0]), hit=chain if new_hit else record.hit)
        else:
            best = chain if record.best is None else _lowest_cost(record.best, chain)
            record = record._replace(done=record.done.plus(first, last), best=best)
        self._record = record._replace(chains_run=record.chains_run + ran)
        return new_hit

    def pending(self, max_chains: int) -> list[tuple[int, int]]:
        """The chains still to run: those below the hit (or max_chains) not run."""
        end = max_chains if self.hit is None else self.hit[0]
        return pending(self.done, end)

    def encode(self) -> dict[str, Any]:
        record = self._record
        return {
            "done": record.done.folded(),
            "hit": _encode_chain(record.hit),
            "best": _encode_chain(record.best),
            "chains_run": record.chains_run,
        }


def hunt_progress(
    max_chains: int, n: int, p: int, k: int, threshold: float
) -> Callable[..., HuntProgress]:
    """The decoder of a hunt's saved progress, checked against the target
    and the initial basis: the hit and the best chain must be
    decompositions of the target into k states that are stabilizer states
    (or states of the initial basis, which a chain keeps until it moves
    them) with the saved cost as their residual, the hit's within
    ``threshold``. A hunt saved with a lower ``max_chains`` resumes (the
    chains from there on run); one that ran more chains than
    ``max_chains`` without a hit below it is of another problem."""

    def decode(value: Any, target: NDArray[np.complex128], *initial: NDArray[np.complex128]) -> HuntProgress:
        progress = HuntProgress(
            intervals(value["done"], None),
            _decode_chain(value["hit"], "hit", n, p, k, target, initial),
            _decode_chain(value["best"], "best", n, p, k, target, initial),
            _datafile.integer(value["chains_run"], "chains_run"),
        )
        if progress.hit is not None and not progress.hit[1].cost <= threshold:
            raise ValueError("hit.result.cost is above the hunt's threshold")
        ran = max([0] + [b for _, b in progress.done[-1:]] + [c[0] + 1 for c in (progress.hit, progress.best) if c])
        if ran > max_chains and (progress.hit is None or progress.hit[0] >= max_chains):
            raise Mismatch(f"its hunt ran {ran} chains, more than max_chains {max_chains}")
        return progress

    return decode


def _encode_chain(chain: tuple[int, AnnealingResult] | None) -> dict[str, Any] | None:
    if chain is None:
        return None
    index, result = chain
    trace: Any = result.trace
    if isinstance(trace, np.ndarray):
        trace = {"array": [[row[name].tolist() for name in trace.dtype.names or ()] for row in trace]}
    return {
        "chain": index,
        "result": {
            "k": result.k,
            "basis": [_datafile.encode_complex(state) for state in result.basis],
            "coefficients": _datafile.encode_complex(result.coefficients),
            "error": result.error,
            "cost": result.cost,
            "trace": trace,
        },
    }


def _decode_chain(
    value: Any, name: str, n: int, p: int, k: int, target: NDArray[np.complex128],
    initial: Sequence[NDArray[np.complex128]],
) -> tuple[int, AnnealingResult] | None:
    if value is None:
        return None
    index = _datafile.integer(value["chain"], f"{name}.chain")
    saved = value["result"]
    if saved["k"] != k or not isinstance(saved["basis"], list) or len(saved["basis"]) != k:
        raise ValueError(f"{name}.result does not have k states")
    error = _datafile.number(saved["error"], f"{name}.result.error")
    cost = _datafile.number(saved["cost"], f"{name}.result.cost")
    trace = saved["trace"]
    try:
        if isinstance(trace, dict):
            rows = trace["array"]
            trace = np.array([tuple(row) for row in rows], dtype=trace_dtype(k)) if rows else np.empty(0, trace_dtype(k))
        elif not isinstance(trace, list) or not all(isinstance(row, dict) for row in trace):
            raise ValueError
    except (KeyError, TypeError, ValueError, OverflowError):
        raise ValueError(f"{name}.result.trace is malformed") from None
    basis = [_datafile.decode_complex(state, p**n, f"{name}.result.basis[{j}]") for j, state in enumerate(saved["basis"])]
    coefficients = _datafile.decode_complex(saved["coefficients"], k, f"{name}.result.coefficients")
    _check_chain(name, target, basis, coefficients, n, p, error, cost, initial)
    return index, AnnealingResult(k, basis, coefficients, error, cost, trace)


def _check_chain(
    name: str, target: NDArray[np.complex128], basis: list[NDArray[np.complex128]],
    coefficients: NDArray[np.complex128], n: int, p: int, error: float, cost: float,
    initial: Sequence[NDArray[np.complex128]],
) -> None:
    """That a chain's saved result is what it claims, by
    :func:`velmar_core.verify_decomposition`."""
    check = verify_decomposition(target, basis, coefficients, n, p)
    own = {state.tobytes() for state in initial}
    for j, (state, stabilizer) in enumerate(zip(basis, check.is_stabilizer)):
        if not stabilizer and state.tobytes() not in own:
            raise ValueError(f"{name}.result.basis[{j}] is not a stabilizer state (nor one of the initial basis)")
    slack = _ROUNDING * max(float(np.linalg.norm(target)), cost)
    if not (abs(check.residual_norm - cost) <= slack and abs(error - cost) <= slack):
        raise ValueError(
            f"{name}.result.cost is {cost!r}, but its basis and coefficients leave the residual {check.residual_norm!r}"
        )
