"""Exact stabilizer ranks of small targets: proofs that no fewer states suffice.

The rank chi(psi) is the least k with psi in the span of k stabilizer
states. A decomposition proves chi <= k; :func:`stabilizer_rank` proves the
bound from below, one k at a time, by searching every stabilizer state (the
method and its proof are in docs/guide/ranks.md):

- k = 1: psi is not a stabilizer state when the closest one has F < 1.
- k >= 2, once no k - 1 states span psi: psi lies in span(phi_1 ... phi_k)
  exactly when phi_k lies in V = span(psi, phi_1 ... phi_(k-1)) and not in
  span(phi_1 ... phi_(k-1)). So for every (k-1)-set of states, up to the
  target's symmetries, the largest ||P_V phi||^2 over the other stabilizer
  states phi says whether a k-term decomposition goes through the set: it
  is 1 exactly when one does. Values within the rounding bound of 1 are
  decided in exact arithmetic.
"""

import functools
import itertools
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from os import PathLike
from pathlib import Path
from typing import Any, TypedDict

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks
from velmar_core.files import datafile as _datafile
from velmar_core.running import dask_types, driver
from velmar_core.searches import rank_symmetry as _rank_symmetry
from velmar_core.stabilizers import table as _stabilizer_table
from velmar_core.stabilizers.certify import _exact_target, _ratios, certify_decomposition
from velmar_core.searches.fidelity import closest_stabilizer_state
from velmar_core.stabilizers.descriptions import StabilizerDescription
from velmar_core.stabilizers.tools import _period, stabilizer_description
from velmar_core.stabilizers.named import MagicState

ComplexArray = NDArray[np.complex128]
IntArray = NDArray[np.int64]

# A fit at least 1 - _NEAR is decided exactly; the fits' rounding errors,
# bounded per set as in _rounding_bound, are thousands of times smaller.
_NEAR = 1e-9
# The table of all states is kept in memory: 2**27 amplitudes are 2 GiB.
_LARGEST_TABLE = 2**27
_LARGEST_K = 3
# Sets per matrix product: the product holds about this many amplitudes.
_BATCH_AMPLITUDES = 1 << 22
_PROGRESS_SECONDS = 5.0
_CHECKPOINT_KIND = "velmar_core rank proof"
_CHECKPOINT_VERSION = 1


class RankProof(TypedDict):
    """What :func:`stabilizer_rank` searched to prove that k states do not suffice."""

    k: int
    search: str
    sets: int
    """The (k-1)-sets of states tried, each with every state (0 for k = 1)."""
    first_state_orbits: int
    states_evaluated: int
    symmetry: str
    symmetry_order: int
    """The group's order (0 for a caller's group too large to list)."""
    largest_fit: float
    """The largest ||P_V phi||^2 over the sets and the states outside their span (F_max for k = 1)."""
    margin: float
    """1 - largest_fit: how far the best fit misses an exact one."""
    near_misses: int
    """Fits within the rounding threshold of 1 decided exactly (none of them exact)."""
    in_span: int
    """States found in the span of their set (excluded: they give no k-term decomposition)."""
    rounding_bound: float
    """The largest bound on a fit's rounding error; fits above 1 - max(threshold, 8 bound) are decided exactly."""
    threshold: float
    seconds: float


class RankResult(TypedDict):
    """The result of :func:`stabilizer_rank`."""

    rank_at_least: int
    rank_at_most: int | None
    coefficients: list[complex]
    basis: list[StabilizerDescription]
    field: int
    proofs: list[RankProof]
    elapsed_seconds: float


def _numeric(target: MagicState | Sequence[Any]) -> ComplexArray:
    if isinstance(target, MagicState):
        return np.array(target.amplitudes, dtype=np.complex128)
    return np.array([complex(a) for a in target], dtype=np.complex128)


def _description(state: ComplexArray, n: int, p: int) -> StabilizerDescription:
    d = dict(stabilizer_description(state, n, p))
    d.pop("phase")
    return d  # type: ignore[return-value]


class _Problem:
    """The target, the table of states and what the levels share."""

    def __init__(self, target: MagicState | Sequence[Any], n: int, p: int, symmetries: Sequence[Any] | None,
                 reduce: bool) -> None:
        self.target, self.n, self.p = target, n, p
        exact = _exact_target(target, n, p)
        self.exact_ratios = _ratios(exact)[1]
        self.unit = _checks.unit(_numeric(target), "target")
        self.table = _stabilizer_table.all_states(n, p)
        self.fits = np.abs(self.table.conj() @ self.unit) ** 2
        self.dims = np.rint(np.log(np.count_nonzero(np.abs(self.table) > 1e-9, axis=1)) / np.log(p)).astype(np.int64)
        index = _stabilizer_table.Index(self.table, p)
        states = self.table.shape[0]
        if symmetries is not None:
            self.symmetry = _rank_symmetry.caller_symmetry(symmetries, self.unit, self.table, index)
        elif reduce:
            self.symmetry = _rank_symmetry.tensor_power_symmetry(self.exact_ratios, self.unit, n, p, self.table, index)
        else:
            self.symmetry = _rank_symmetry._group([], "none", states, 1)
        labels = _rank_symmetry.orbits(self.symmetry, states)
        representatives = np.flatnonzero(labels == np.arange(states))
        # Likely members of a decomposition first: those closest to the target.
        self.representatives = representatives[np.argsort(-self.fits[representatives], kind="stable")]
        position = np.empty(states, dtype=np.int64)
        position[self.representatives] = np.arange(self.representatives.size)
        self.orbit_position = position[labels]
        # The table's conjugate by orbit position: a set whose last state is in
        # orbit j needs only the states of orbits j, j + 1, ... (see sets()).
        self.order = np.argsort(self.orbit_position, kind="stable")
        self.sorted_row = np.argsort(self.order)
        self.conjugate = np.ascontiguousarray(self.table[self.order].conj())
        self.start = np.searchsorted(self.orbit_position[self.order], np.arange(self.representatives.size))

    def certify(self, rows: Sequence[int]) -> Any:
        """Whether the target lies in the span of the rows' states, exactly: a Certificate."""
        descriptions = [_description(self.table[r], self.n, self.p) for r in rows]
        return certify_decomposition(self.target, descriptions, self.n, self.p)

    def sets(self, k: int) -> Iterator[tuple[int, ...]]:
        """The (k-1)-sets of states to try, one per class under the symmetries,
        each to be completed by the states of its last state's orbit or later
        ones: a set {a, b, c} with orbit positions a <= b <= c is mapped by
        the group to (r, s, c'), r a representative, s canonical under the
        group elements that fix r, and positions are invariant."""
        for r in self.representatives.tolist():
            if k == 2:
                yield (r,)
                continue
            later = self.order[self.start[self.orbit_position[r]]:]
            later = later[later != r]
            elements = self.symmetry.elements
            if elements is not None:
                fixing = [g for g in elements if g[r] == r]
                canonical = np.min(np.stack([g[later] for g in fixing]), axis=0)
                later = later[canonical == later]
            for s in later.tolist():
                yield (r, s)


def _rounding_bound(columns: ComplexArray) -> NDArray[np.float64]:
    """A bound on the rounding error of every fit ||P_V phi||^2, V the span of a
    set's columns (B x D x r, unit columns), computed by Householder QR and a
    product: the QR's backward error, about D r eps, turns V by at most that
    over the smallest singular value, and the products add r D eps."""
    sizes = columns.shape[1] * columns.shape[2]
    smallest = np.linalg.svd(columns, compute_uv=False)[:, -1]
    # Typed: NumPy's stubs give the entries of an array's shape as Any.
    bound: NDArray[np.float64] = 64 * sizes * columns.shape[2] * np.finfo(float).eps / smallest
    return bound


# A batch's results: per set its largest fit, near misses and rounding bound.
_Batch = dict[str, Any]


def _evaluate(problem: _Problem, sets: list[tuple[int, ...]]) -> _Batch:
    """The fits of every state to V = span(target, set) for each set, and the
    near misses to decide exactly."""
    columns = np.stack([np.column_stack([problem.unit] + [problem.table[r] for r in s]) for s in sets])
    q = np.linalg.qr(columns)[0]
    bounds = _rounding_bound(columns)
    width = q.shape[2]
    first = int(min(problem.start[problem.orbit_position[s[-1]]] for s in sets))
    overlaps = problem.conjugate[first:] @ q.transpose(1, 0, 2).reshape(q.shape[1], -1)
    fits = np.square(overlaps.view(np.float64)).reshape(overlaps.shape[0], len(sets), 2 * width).sum(axis=2)
    for b, s in enumerate(sets):
        own = problem.sorted_row[list(s)] - first
        fits[own[own >= 0], b] = -1.0  # a set's own states are in its span
    thresholds = np.maximum(_NEAR, 8 * bounds)
    near = [problem.order[first + np.flatnonzero(fits[:, b] >= 1 - thresholds[b])] for b in range(len(sets))]
    return {"fits": fits.max(axis=0), "near": near, "bounds": bounds, "sets": sets, "states": fits.shape[0]}


def _in_span(problem: _Problem, s: tuple[int, ...], row: int, bound: float) -> bool | None:
    """Whether the stabilizer state lies in the span of the set's, decided without
    exact arithmetic when the gap below (the Gram determinant of unnormalised
    states, an algebraic integer, is at least H^(1 - phi(m)) when nonzero)
    exceeds the rounding; None when it does not."""
    m = _period(problem.p)
    phi = 2 if m == 4 else problem.p - 1
    height = float(problem.p) ** int(problem.dims[list(s) + [row]].sum())
    gap = height ** -phi
    if 8 * bound >= gap / 2:
        return None
    q = np.linalg.qr(np.column_stack([problem.table[r] for r in s]))[0]
    distance = 1 - float(np.sum(np.abs(q.conj().T @ problem.table[row]) ** 2))
    return distance < gap / 2




def _exact_state(problem: _Problem, row: int) -> list[Any]:
    """A table state's amplitudes as exact roots of unity (its ray: the norm left out)."""
    import sympy  # type: ignore[import-untyped]

    period = _period(problem.p)
    values = []
    for a in problem.table[row].tolist():
        turns = round(float(np.angle(a)) * period / (2 * np.pi)) % period
        root = sympy.exp(2 * sympy.pi * sympy.I * sympy.Rational(turns, period))
        values.append(sympy.Integer(0) if abs(a) < 1e-9 else root)
    return values


def _spans_state(problem: _Problem, s: tuple[int, ...], row: int) -> bool:
    """Whether the state lies in the span of the set's states, decided exactly."""
    descriptions = [_description(problem.table[r], problem.n, problem.p) for r in s]
    return certify_decomposition(_exact_state(problem, row), descriptions, problem.n, problem.p).certified


def _largest_fit_without(problem: _Problem, s: tuple[int, ...], excluded: list[int]) -> float:
    """The set's largest fit over the states neither in it nor in its span."""
    q = np.linalg.qr(np.column_stack([problem.unit] + [problem.table[r] for r in s]))[0]
    first = int(problem.start[problem.orbit_position[s[-1]]])
    fits = np.sum(np.abs(problem.conjugate[first:] @ q) ** 2, axis=1)
    own = problem.sorted_row[list(s) + excluded] - first
    fits[own[own >= 0]] = -1.0
    return float(fits.max())


def _decide(problem: _Problem, result: _Batch, level: dict[str, Any]) -> tuple[list[int], Any] | None:
    """Adds a batch to the level's record after deciding its near misses exactly;
    the rows and certificate of a decomposition when one goes through a set."""
    fits = result["fits"].copy()
    for b, s in enumerate(result["sets"]):
        bound = float(result["bounds"][b])
        level["rounding_bound"] = max(level["rounding_bound"], bound)
        excluded = []
        for row in result["near"][b].tolist():
            inside = _in_span(problem, s, row, bound) if len(s) > 1 else False
            if inside:
                excluded.append(row)
                continue
            certificate = problem.certify(list(s) + [row])
            if certificate.certified:
                return list(s) + [row], certificate
            if inside is None and _spans_state(problem, s, row):
                excluded.append(row)
            else:
                level["near_misses"] += 1
        level["in_span"] += len(excluded)
        if excluded:
            fits[b] = _largest_fit_without(problem, s, excluded)
    level["sets"] += len(result["sets"])
    level["states_evaluated"] += len(result["sets"]) * result["states"]
    level["largest_fit"] = max(level["largest_fit"], float(fits.max()))
    return None


def _batches(problem: _Problem, k: int) -> Iterator[list[tuple[int, ...]]]:
    size = max(1, _BATCH_AMPLITUDES // (problem.table.shape[0] * k))
    sets = problem.sets(k)
    while batch := list(itertools.islice(sets, size)):
        yield batch


# Evaluates level k's batches from the given one on, yielding their results in order.
Evaluator = Callable[[_Problem, int, int], Iterator[_Batch]]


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


def _search_level(problem: _Problem, k: int, level: dict[str, Any], evaluate: Evaluator, verbose: bool,
                  keep: Callable[[dict[str, Any]], None]) -> tuple[list[int], Any] | None:
    """Runs level k on from the batch where ``level`` stopped; the rows and
    certificate of a decomposition when one goes through a set. Batches are
    decided in their order however they were evaluated, so the result is the same."""
    started = time.monotonic() - level["seconds"]
    shown = time.monotonic()
    results = evaluate(problem, k, level["batches"])
    try:
        for result in results:
            found = _decide(problem, result, level)
            level["batches"] += 1
            level["seconds"] = time.monotonic() - started
            if found is not None:
                return found
            keep(level)
            if verbose and time.monotonic() - shown >= _PROGRESS_SECONDS:
                shown = time.monotonic()
                print(f"  k={k}: {level['sets']:,} sets, largest fit {level['largest_fit']:.12f}, "
                      f"{level['seconds']:.0f} s", file=sys.stderr, flush=True)
    finally:
        results.close()  # type: ignore[attr-defined]
    return None


def _first_level(problem: _Problem, threads: int) -> tuple[dict[str, Any], tuple[list[int], Any] | None]:
    """k = 1: the closest stabilizer state, exactly decided when its F is near 1."""
    started = time.monotonic()
    closest = closest_stabilizer_state(problem.unit, problem.n, problem.p, threads=threads, verbose=False)
    f = float(closest["f_max"])
    level = {"k": 1, "batches": 1, "sets": 0, "states_evaluated": int(closest["states_evaluated"]),
             "largest_fit": f, "near_misses": 0, "in_span": 0,
             "rounding_bound": 64 * problem.unit.size * float(np.finfo(float).eps)}
    found = None
    if f >= 1 - _NEAR:
        row = int(np.argmax(problem.fits))
        certificate = problem.certify([row])
        if certificate.certified:
            found = ([row], certificate)
        level["near_misses"] = 1
    level["seconds"] = time.monotonic() - started
    return level, found


def _proof(problem: _Problem, level: dict[str, Any]) -> RankProof:
    k = level["k"]
    first = k == 1
    return {
        "k": k,
        "search": "the closest stabilizer state" if first else
        f"every {k - 1}-set of states up to the symmetries, with every other state",
        "sets": level["sets"],
        "first_state_orbits": 0 if first else int(problem.representatives.size),
        "states_evaluated": level["states_evaluated"],
        "symmetry": "none" if first else problem.symmetry.kind,
        "symmetry_order": 1 if first else problem.symmetry.order,
        "largest_fit": level["largest_fit"],
        "margin": 1 - level["largest_fit"],
        "near_misses": level["near_misses"],
        "in_span": level["in_span"],
        "rounding_bound": level["rounding_bound"],
        "threshold": _NEAR,
        "seconds": level["seconds"],
    }


class _Record:
    """The proof's progress in a checkpoint file: the levels done and the batches
    of the level under way."""

    def __init__(self, path: str | PathLike[str] | None, seconds: float, problem: _Problem, reduce: bool) -> None:
        self.path = None if path is None else Path(path)
        self.seconds = seconds
        self.written = time.monotonic()
        self.key = _datafile.fingerprint(problem.unit, {"n": problem.n, "p": problem.p, "reduce": reduce,
                                                       "symmetry": problem.symmetry.kind})
        self.levels: list[dict[str, Any]] = []
        self.current: dict[str, Any] | None = None
        if self.path is not None and self.path.exists():
            payload = _datafile.read(self.path, _CHECKPOINT_KIND, _CHECKPOINT_VERSION, "rank proof checkpoint")
            if payload.get("problem") != self.key:
                raise ValueError("checkpoint holds the progress of another proof.")
            self.levels, self.current = payload["levels"], payload["current"]

    def write(self) -> None:
        if self.path is not None:
            payload = {"problem": self.key, "levels": self.levels, "current": self.current}
            _datafile.write(self.path, _CHECKPOINT_KIND, _CHECKPOINT_VERSION, payload, "rank proof checkpoint")
            self.written = time.monotonic()

    def keep(self, level: dict[str, Any]) -> None:
        self.current = level
        if time.monotonic() - self.written >= self.seconds:
            self.write()


def _exact_decomposition(certificate: Any, descriptions: list[StabilizerDescription]) -> dict[str, Any]:
    import sympy

    return {"coefficients": [complex(sympy.N(c, 30)) for c in certificate.coefficients], "basis": descriptions,
            "field": certificate.field}


def stabilizer_rank(
    target: MagicState | Sequence[Any], n: int, d: int, *, max_k: int, threads: int = 0, verbose: bool = True,
    checkpoint: str | PathLike[str] | None = None, checkpoint_seconds: float = 60.0,
    symmetries: Sequence[Any] | None = None, reduce: bool = True,
    known: Sequence[Mapping[str, Any]] | None = None, client: dask_types.Client | None = None,
    batches_per_task: int = 16,
) -> RankResult:
    """The stabilizer rank of a target, proven from below and met from above.

    For k = 1, 2, ... up to ``max_k`` the search proves that no k stabilizer
    states span the target, or finds k that do (and stops): k = 1 by the
    closest stabilizer state, k >= 2 by the subspace fits of every (k-1)-set
    of states up to the target's symmetries (docs/guide/ranks.md has the
    method and its proof). Every fit that rounding could put at 1 is
    decided in exact arithmetic (:func:`certify_decomposition`), so a proof
    rests on no threshold.

    Parameters:
        target: exact amplitudes, as :func:`certify_decomposition` takes
            them: a :class:`~velmar_core.states.MagicState` or a sequence of
            SymPy numbers.
        n: the number of qudits.
        d: the qudit dimension, a prime. The table of all stabilizer states
            must fit in 2**27 amplitudes (up to 5 qubits, 3 qutrits, 2 ququints).
        max_k: the largest k to search, 1 to 3.
        threads: worker threads for k >= 2, 0 for one per CPU the process may run on
            (default); NumPy's BLAS threads are set by its own environment
            (``OPENBLAS_NUM_THREADS``).
        verbose: write a line per k and progress lines every 5 s to
            standard error (default True).
        checkpoint: a file to keep the proof's progress in, or None
            (default): a run resumes from the levels and batches it records,
            written every ``checkpoint_seconds`` and when a level ends.
        checkpoint_seconds: the longest time between two writes (default 60).
        symmetries: generators (unitary p**n x p**n matrices, Clifford
            operations) of a group that fixes the target up to phase, checked
            in floating point; None (default) computes the group of a tensor
            power of a single-qudit state (checked exactly), or none.
        reduce: divide the search by the symmetries (default True); False
            searches every state first.
        known: a decomposition (stabilizer descriptions) the caller knows,
            certified exactly and taken as the upper bound: the search stops
            below its size.
        client: None (default) to run here, or a ``distributed.Client``
            whose workers evaluate each level's sets as tasks (each worker
            process builds the table of stabilizer states and the symmetry
            group once); the batches are decided here in their order, near
            misses exactly, so the result is the same but for the times.
            k = 1 runs here.
        batches_per_task: with a client, batches of sets per task (default
            16), at least 1.

    Returns:
        A :class:`RankResult`: ``rank_at_least`` (proven: no fewer states
        suffice), ``rank_at_most`` (the smallest decomposition found or
        known, or None), its ``coefficients`` and ``basis`` (the target is
        ``sum_j coefficients[j] * stabilizer_state(basis[j], n, d)``,
        certified exactly in Q(zeta_field)), ``proofs`` (a
        :class:`RankProof` per k below ``rank_at_least``) and
        ``elapsed_seconds``. The bounds meet when the rank is exact.

    Example:
        >>> from velmar_core import stabilizer_rank, states, tensor_power
        >>> r = stabilizer_rank(tensor_power(states.T, 2), 2, 2, max_k=2, verbose=False)
        >>> r["rank_at_least"], r["rank_at_most"], [round(p["margin"], 6) for p in r["proofs"]]
        (2, 2, [0.271447])
    """
    threads = _checks.bounded(threads, "threads", 0, 256)
    evaluator: Callable[[], Evaluator] = functools.partial(local_evaluator, threads or _checks.usable_cpus())
    if client is not None:
        per_task = _checks.at_least_one(batches_per_task, "batches_per_task")
        evaluator = functools.partial(cluster_evaluator, client, target, symmetries, reduce, per_task)
    return _stabilizer_rank(target, n, d, max_k, verbose, checkpoint, checkpoint_seconds, symmetries, reduce, known,
                            threads, evaluator)


def _stabilizer_rank(
    target: MagicState | Sequence[Any], n: int, d: int, max_k: int, verbose: bool,
    checkpoint: str | PathLike[str] | None, checkpoint_seconds: float, symmetries: Sequence[Any] | None,
    reduce: bool, known: Sequence[Mapping[str, Any]] | None, threads: int, evaluator: Callable[[], Evaluator],
) -> RankResult:
    """stabilizer_rank with the levels' batches evaluated by ``evaluator()``
    (threads, or a cluster's tasks); ``threads`` serve the closest-state search."""
    started = time.monotonic()
    n, d = _checks.dimensions(n, d)
    max_k = _checks.at_least_one(max_k, "max_k")
    if max_k > _LARGEST_K:
        raise ValueError("max_k must be at most 3.")
    verbose, reduce = _checks.flag(verbose, "verbose"), _checks.flag(reduce, "reduce")
    seconds = _checks.finite_non_negative(checkpoint_seconds, "checkpoint_seconds")
    if _stabilizer_table.state_count(n, d) * d**n > _LARGEST_TABLE:
        raise ValueError("the table of all stabilizer states is too large for the prover.")
    problem = _Problem(target, n, d, symmetries, reduce)
    upper: dict[str, Any] | None = None
    if known is not None:
        descriptions = [dict(description) for description in known]
        certificate = certify_decomposition(target, descriptions, n, d)
        if not certificate.certified:
            raise ValueError("known must be an exact decomposition of the target.")
        upper = _exact_decomposition(certificate, descriptions)  # type: ignore[arg-type]
        upper["k"] = len(descriptions)
    record = _Record(checkpoint, seconds, problem, reduce)
    proofs: list[RankProof] = []
    last = max_k if upper is None else min(max_k, upper["k"] - 1)
    for k in range(1, last + 1):
        if k <= len(record.levels):
            level, found = record.levels[k - 1], None
        elif k == 1:
            level, found = _first_level(problem, threads)
        else:
            current = record.current if record.current is not None and record.current["k"] == k else None
            level = current if current is not None else {
                "k": k, "batches": 0, "sets": 0, "states_evaluated": 0, "largest_fit": 0.0, "near_misses": 0,
                "in_span": 0, "rounding_bound": 0.0, "seconds": 0.0}
            if verbose:
                print(f"Stabilizer rank, n={n}, d={d}, k={k}: {problem.representatives.size:,} first states of "
                      f"{problem.table.shape[0]:,} (symmetry of order {problem.symmetry.order}).", file=sys.stderr,
                      flush=True)
            found = _search_level(problem, k, level, evaluator(), verbose, record.keep)
        if found is not None:
            rows, certificate = found
            upper = _exact_decomposition(certificate, [_description(problem.table[r], n, d) for r in rows])
            upper["k"] = k
            break
        proofs.append(_proof(problem, level))
        if k > len(record.levels):
            record.levels.append(level)
            record.current = None
            record.write()
        if verbose:
            print(f"  k={k}: no decomposition, largest fit {level['largest_fit']:.12f}, {level['seconds']:.1f} s.",
                  file=sys.stderr, flush=True)
    return {
        "rank_at_least": len(proofs) + 1,
        "rank_at_most": None if upper is None else upper["k"],
        "coefficients": [] if upper is None else upper["coefficients"],
        "basis": [] if upper is None else upper["basis"],
        "field": 0 if upper is None else upper["field"],
        "proofs": proofs,
        "elapsed_seconds": time.monotonic() - started,
    }
