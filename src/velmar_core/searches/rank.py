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
import math
import sys
import time
from collections.abc import Callable, Mapping, Sequence
from os import PathLike
from pathlib import Path
from typing import Any, TypedDict

from velmar_core import _checks
from velmar_core.running import checkpoint as _checkpoint
from velmar_core.running import dask_types
from velmar_core.searches.rank_evaluators import cluster_evaluator, local_evaluator
from velmar_core.searches.rank_problem import _description, _Problem
from velmar_core.searches.rank_record import _Record, claimed
from velmar_core.searches.rank_search import _NEAR, Evaluator, _first_level, _search_level
from velmar_core.stabilizers import table as _stabilizer_table
from velmar_core.stabilizers.certify import certify_decomposition
from velmar_core.stabilizers.descriptions import StabilizerDescription
from velmar_core.stabilizers.named import MagicState

# The table of all states is kept in memory: 2**27 amplitudes are 2 GiB.
_LARGEST_TABLE = 2**27
_LARGEST_K = 3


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


def _exact_decomposition(certificate: Any, descriptions: list[StabilizerDescription]) -> dict[str, Any]:
    import sympy  # type: ignore[import-untyped]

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
            written every ``checkpoint_seconds``, when a level ends and when
            the proof ends however it ends (Ctrl-C, an error); held
            (``checkpoint + ".lock"``) while the proof runs, so that a second
            run on it refuses, as a search's checkpoint is.
        checkpoint_seconds: the longest time between two writes (default
            60), at least 1.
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
    seconds = math.inf if checkpoint is None else _checkpoint.checked_seconds(checkpoint_seconds)
    if _stabilizer_table.state_count(n, d) * d**n > _LARGEST_TABLE:
        raise ValueError("the table of all stabilizer states is too large for the prover.")
    with claimed(checkpoint) as path:
        proofs, upper = _proven(target, n, d, max_k, verbose, path, seconds, symmetries, reduce, known, threads,
                                evaluator)
    return {
        "rank_at_least": len(proofs) + 1,
        "rank_at_most": None if upper is None else upper["k"],
        "coefficients": [] if upper is None else upper["coefficients"],
        "basis": [] if upper is None else upper["basis"],
        "field": 0 if upper is None else upper["field"],
        "proofs": proofs,
        "elapsed_seconds": time.monotonic() - started,
    }


def _proven(
    target: MagicState | Sequence[Any], n: int, d: int, max_k: int, verbose: bool, path: Path | None, seconds: float,
    symmetries: Sequence[Any] | None, reduce: bool, known: Sequence[Mapping[str, Any]] | None, threads: int,
    evaluator: Callable[[], Evaluator],
) -> tuple[list[RankProof], dict[str, Any] | None]:
    """The proofs of the levels up to ``max_k`` and the smallest decomposition
    found or known (its size as ``k``), the progress kept at ``path``."""
    problem = _Problem(target, n, d, symmetries, reduce)
    upper: dict[str, Any] | None = None
    if known is not None:
        descriptions = [dict(description) for description in known]
        certificate = certify_decomposition(target, descriptions, n, d)
        if not certificate.certified:
            raise ValueError("known must be an exact decomposition of the target.")
        upper = _exact_decomposition(certificate, descriptions)  # type: ignore[arg-type]
        upper["k"] = len(descriptions)
    proofs: list[RankProof] = []
    last = max_k if upper is None else min(max_k, upper["k"] - 1)
    with _Record(path, seconds, problem, reduce) as record:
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
    return proofs, upper
