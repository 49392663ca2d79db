"""The everyday magic measures: stabilizer Renyi entropies, the stabilizer nullity and the mana.

Each is read from one pass over the d**n shifts of the state, a Z_d**n
Fourier transform of d**n points per shift (docs/guide/magic_measures.md):
the Pauli spectrum |<psi|P|psi>|**2 for the entropies and the nullity, and
Gross's discrete Wigner function for the mana. The shifts are cut into
blocks fixed by n and d; the floating sums are kept per block and added
correctly rounded (``math.fsum``), so that a result does not depend on the
threads or the cluster tasks that computed it.

Example:
    >>> import math, numpy as np, velmar_core
    >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    >>> r = velmar_core.stabilizer_renyi_entropy(t, 1, 2)
    >>> round(r["entropy"], 12), round(math.log2(4 / 3), 12)
    (0.415037499279, 0.415037499279)
"""

import math
import time
from collections.abc import Callable
from typing import Any, TypedDict

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core._types import StateArray
from velmar_core.running import dask_types, driver, progress, ranges
from velmar_core.stabilizers.named import MagicState

# The extension's range entries: private, so its stubs leave them out.
_entries: Any = _core

# Runs of at least this many transform points show their progress (about
# ten seconds on one thread); shorter ones run in one call of the core.
_SHOWN_POINTS = 2**30


class RenyiResult(TypedDict):
    """The result of :func:`stabilizer_renyi_entropy`."""

    entropy: float
    """M_alpha in units of log ``base``."""
    alpha: float
    base: float
    moment: float
    """What the entropy is read from: sum_P |<P>|**(2 alpha) for an integer
    alpha >= 2, sum_P |<P>|**2 ln |<P>|**2 for alpha = 1, and the largest
    |<P>|**2 over P other than the identity for alpha = inf."""
    spectrum: NDArray[np.float64] | None
    """With ``spectrum=True``, Xi[x, z] = |<psi|Z^z X^x|psi>|**2 / d**n
    (x, z numbered as basis states); otherwise None."""
    histogram: list[int] | None
    """With ``histogram_bins=b``, the counts of |<P>|**2 in b equal bins of [0, 1]."""
    elapsed_seconds: float


class NullityResult(TypedDict):
    """The result of :func:`stabilizer_nullity`."""

    nullity: int
    unit_count: int
    """How many of the d**(2n) operators Z^z X^x have |<psi|P|psi>| = 1: d**(n - nullity)."""
    smallest_unit: float
    """The smallest |<P>|**2 counted as 1 (2.0 when none is): how close to
    the tolerance the operators counted lie."""
    largest_below: float
    """The largest |<P>|**2 not counted (-1.0 when none is)."""
    tolerance: float
    exact: bool
    """Whether every operator counted was proved to stabilize the target up
    to a phase, in exact arithmetic (``exact=True``)."""
    elapsed_seconds: float


class ManaResult(TypedDict):
    """The result of :func:`mana`."""

    mana: float
    """log sum_u |W(u)| in units of log ``base``."""
    negativity: float
    """The sum negativity, sum of |W(u)| over W(u) < 0: sum_u |W(u)| = 1 + 2 negativity."""
    base: float
    wigner: NDArray[np.float64] | None
    """With ``wigner=True``, W[q, p] (q, p numbered as basis states); otherwise None."""
    elapsed_seconds: float


def stabilizer_renyi_entropy(
    target: StateArray, n: int, d: int = 2, alpha: float = 2, *, base: float = 2.0, spectrum: bool = False,
    histogram_bins: int = 0, threads: int = 0, verbose: bool = True, client: dask_types.Client | None = None,
) -> RenyiResult:
    """The stabilizer Renyi entropy M_alpha of a pure state of n qudits of prime dimension d.

    M_alpha = (1 - alpha)**-1 log sum_P Xi_P**alpha - n log d with
    Xi_P = |<psi|P|psi>|**2 / d**n over the d**(2n) operators Z^z X^x (the
    Pauli strings up to phase for d = 2, the Weyl operators for odd d); the
    target is normalised first. ``alpha``: a positive integer, 1 for the
    Shannon form -sum_P Xi_P log Xi_P - n log d, or ``math.inf`` for
    -log max_(P != I) |<P>|**2 (see the guide: the limit of the formula
    itself is 0 for every state). In bits by default; ``base`` another
    logarithm's base (``math.e`` for nats).

    Args:
        target: d**n amplitudes, qudit 0 the most significant digit.
        spectrum: also return every Xi_P, d**(2n) doubles.
        histogram_bins: also count the |<P>|**2 in that many bins of [0, 1].
        threads: 0 (default) for every hardware thread, or how many.
        verbose: a progress bar (or lines) for runs of more than about ten
            seconds, on standard error.
        client: None (default) to run here, or a ``distributed.Client``
            whose workers take the blocks of shifts as tasks: same result.

    Cost: d**n transforms of d**n points, O(n d**(2n)) operations, and
    O(d**n) memory per thread (but the spectrum's, if asked for).

    Example:
        >>> import math, velmar_core
        >>> t = velmar_core.states.T.amplitudes
        >>> r = velmar_core.stabilizer_renyi_entropy(velmar_core.tensor_power(t, 3), 3, 2)
        >>> round(r["entropy"], 10), round(3 * math.log2(4 / 3), 10)
        (1.2451124978, 1.2451124978)
    """
    started = time.monotonic()
    amplitudes, n, d = _checks.search_arguments(target, n, d)
    power, shannon = _alpha(alpha)
    log_base = _log_base(base)
    bins = _checks.bounded(histogram_bins, "histogram_bins", 0)
    options = {
        "alpha": power, "shannon": shannon, "extremes": not (power or shannon), "histogram_bins": bins,
        "spectrum": _checks.flag(spectrum, "spectrum"),
    }
    parts = _run("_pauli_sums_range", amplitudes, n, d, options, threads, verbose, client, "operator")
    if shannon:
        moment = math.fsum(_blocks(parts, "shannon"))
        entropy = -moment / d**n
    elif power:
        moment = math.fsum(_blocks(parts, "power"))
        entropy = (math.log(moment) - n * math.log(d)) / (1 - power)
    else:
        moment = max(part["largest"] for part in parts) if n else 1.0
        entropy = -math.log(moment)
    return {
        "entropy": entropy / log_base + 0.0,
        "alpha": alpha,
        "base": float(base),
        "moment": moment,
        "spectrum": _rows(parts, "spectrum"),
        "histogram": [sum(c) for c in zip(*(part["histogram"] for part in parts))] if bins else None,
        "elapsed_seconds": time.monotonic() - started,
    }


def stabilizer_nullity(
    target: StateArray | MagicState, n: int, d: int = 2, *, tolerance: float = 1e-9, exact: bool = False,
    threads: int = 0, verbose: bool = True, client: dask_types.Client | None = None,
) -> NullityResult:
    """The stabilizer nullity n - log_d |{P : |<psi|P|psi>| = 1}| of a pure state.

    An operator counts when |<P>|**2 >= 1 - ``tolerance`` (the target is
    normalised first). The operators of |<P>| = 1 form a group of d**k
    elements for some k; a count that is not a power of d means that the
    tolerance did not separate them from the others, and raises
    ``ValueError``. ``smallest_unit`` and ``largest_below`` say how far the
    values lie from the tolerance on either side. For states whose
    amplitudes are exact to a few roundings (the named states, stabilizer
    states, their products) the transform's rounding is below 1e-12, far
    inside the default tolerance; for a state that is not a stabilizer of an
    operator but within 1e-9 of one, floating point cannot decide.

    With ``exact=True`` and a :class:`~velmar_core.states.MagicState` (whose
    amplitudes are exact), every operator the tolerance counts is checked in
    exact cyclotomic arithmetic to have the target as an eigenvector, and
    dropped if it has not: with the transform's rounding bound (the guide),
    the count is then exact. It needs the d**(2n) spectrum and N products
    in the cyclotomic field per operator counted, for small n only.

    Example:
        >>> import velmar_core
        >>> ccz = velmar_core.states.CCZ
        >>> velmar_core.stabilizer_nullity(ccz.amplitudes, 3, 2)["nullity"]
        3
        >>> r = velmar_core.stabilizer_nullity(velmar_core.tensor_power(ccz, 2), 6, 2, exact=True)
        >>> r["nullity"], r["exact"]
        (6, True)
    """
    started = time.monotonic()
    exact = _checks.flag(exact, "exact")
    if exact and not isinstance(target, MagicState):
        raise ValueError("exact=True needs a MagicState, whose amplitudes are exact.")
    named = target if isinstance(target, MagicState) else None
    amplitudes, n, d = _checks.search_arguments(named.amplitudes if named is not None else target, n, d)
    tolerance = _checks.finite_non_negative(tolerance, "tolerance")
    if tolerance >= 0.5:
        raise ValueError("tolerance must be below 0.5.")
    options = {"alpha": 0, "unit_tolerance": tolerance, "spectrum": exact}
    parts = _run("_pauli_sums_range", amplitudes, n, d, options, threads, verbose, client, "operator")
    count = sum(part["unit"] for part in parts)
    if named is not None and exact:
        spectrum = _rows(parts, "spectrum")
        assert spectrum is not None
        candidates = np.argwhere(spectrum * d**n >= 1 - tolerance)
        count = _exactly_stabilizing(named, n, d, candidates)
    rank = round(math.log(count, d)) if count else -1
    if count < 1 or d**rank != count:
        raise ValueError(
            f"tolerance does not decide the nullity: {count} operators have |<P>|**2 >= 1 - tolerance, not a power of d."
        )
    return {
        "nullity": n - rank,
        "unit_count": count,
        "smallest_unit": min(part["smallest_unit"] for part in parts),
        "largest_below": max(part["largest_below"] for part in parts),
        "tolerance": tolerance,
        "exact": exact,
        "elapsed_seconds": time.monotonic() - started,
    }


def _exactly_stabilizing(state: MagicState, n: int, d: int, candidates: NDArray[np.intp]) -> int:
    """How many of the operators Z^z X^x, (x, z) in ``candidates``, have the
    state's exact amplitudes psi as an eigenvector: (Z^z X^x psi)(k) =
    w^(z.k) psi(k - x) proportional to psi(k), tested as
    (P psi)(k) psi(k0) = (P psi)(k0) psi(k) for every k, psi(k0) != 0, with
    no division and no conjugate."""
    from velmar_core.stabilizers import cyclotomic

    if state.n != n or state.p != d:
        raise ValueError("the MagicState must be of n qudits of dimension d.")
    psi = [cyclotomic.from_sympy(a) for a in state.exact()]
    size = d**n
    digits = (np.arange(size)[:, None] // d ** np.arange(n - 1, -1, -1)) % d
    weights = d ** np.arange(n - 1, -1, -1)
    k0 = next(k for k, a in enumerate(psi) if not a.value.is_zero())
    minus_one = cyclotomic.rational(-1)
    count = 0
    for x, z in candidates:
        source = ((digits - digits[x]) % d) @ weights
        phases = (digits @ digits[z]) % d

        def moved(k: int) -> cyclotomic.Cyclotomic:
            return cyclotomic.multiply(cyclotomic.root_of_unity(int(phases[k]), d), psi[int(source[k])])

        at_k0 = moved(k0)
        count += all(
            cyclotomic.add(
                cyclotomic.multiply(moved(k), psi[k0]), cyclotomic.multiply(minus_one, cyclotomic.multiply(at_k0, psi[k]))
            ).value.is_zero()
            for k in range(size)
        )
    return count


def mana(
    target: StateArray, n: int, p: int = 3, *, base: float = math.e, wigner: bool = False, threads: int = 0,
    verbose: bool = True, client: dask_types.Client | None = None,
) -> ManaResult:
    """The mana log sum_u |W(u)| of a state of n qudits of odd prime dimension p.

    W is Gross's discrete Wigner function, W(q, p') = p**-n Tr(A_(q,p') rho)
    with the phase-point operators A_(q,p') = X^q Z^p' A_0 Z^-p' X^-q and
    A_0 = sum_s |-s><s| (docs/guide/magic_measures.md). ``target``: d**n
    amplitudes of a pure state (normalised first), or a d**n x d**n density
    matrix (divided by its trace; Hermitian to within 1e-9 of it). In nats by
    default, as Veitch et al.; ``base`` another logarithm's base.

    Example:
        >>> import math, velmar_core
        >>> strange = velmar_core.states.STRANGE.amplitudes
        >>> r = velmar_core.mana(strange, 1, 3)
        >>> round(r["mana"], 12), round(math.log(5 / 3), 12), round(r["negativity"], 12)
        (0.510825623766, 0.510825623766, 0.333333333333)
    """
    started = time.monotonic()
    log_base = _log_base(base)
    if isinstance(target, np.ndarray) and target.ndim == 2:
        rho = np.ascontiguousarray(target, dtype=np.complex128)
        n, p = _checks.bounded(n, "n"), _checks.bounded(p, "p")
        entry = "_wigner_sums_range_of_density"
        state: NDArray[np.complex128] = rho
    else:
        state, n, p = _checks.search_arguments(target, n, p)
        entry = "_wigner_sums_range"
    if p == 2:
        raise ValueError("p must be an odd prime: the mana is of Gross's Wigner function, of odd dimensions.")
    options = {"wigner": _checks.flag(wigner, "wigner")}
    parts = _run(entry, state, n, p, options, threads, verbose, client, "point")
    negativity = math.fsum(_blocks(parts, "negative"))
    return {
        "mana": math.log1p(2 * negativity) / log_base,
        "negativity": negativity,
        "base": float(base),
        "wigner": _rows(parts, "wigner"),
        "elapsed_seconds": time.monotonic() - started,
    }


def _alpha(alpha: Any) -> tuple[int, bool]:
    """(the integer power summed, 0 for alpha = inf or 1; whether the Shannon sum is)."""
    if isinstance(alpha, float) and math.isinf(alpha) and alpha > 0:
        return 0, False
    value = alpha
    if isinstance(alpha, (float, np.floating)) and float(alpha).is_integer():
        value = int(alpha)
    try:
        power = _checks.bounded(value, "alpha", 1, 64)
    except (TypeError, ValueError):
        raise ValueError("alpha must be a positive integer up to 64, or math.inf.") from None
    return (0, True) if power == 1 else (power, False)


def _log_base(base: Any) -> float:
    value = _checks.real(base, "base")
    if not (math.isfinite(value) and value > 0 and value != 1):
        raise ValueError("base must be a positive finite number other than 1.")
    return math.log(value)


def _range(
    entry: str, should_stop: Callable[[], bool] | None, target: NDArray[np.complex128], n: int, d: int, first: int,
    last: int, threads: int, options: dict[str, Any],
) -> dict[str, Any]:
    """Blocks [first, last) by the extension's range entry of that name (a
    name, which a cluster's task carries to its worker)."""
    partial: dict[str, Any] = getattr(_entries, entry)(
        target, n, d, first, last, threads=threads, _should_stop=should_stop, **options
    )
    return partial


def _run(
    entry: str, target: NDArray[np.complex128], n: int, d: int, options: dict[str, Any],
    threads: Any, verbose: Any, client: dask_types.Client | None, unit: str,
) -> list[dict[str, Any]]:
    """The partial results of every block, in block order: one call of the
    core on ``threads`` threads, or (with a client, or a long run shown)
    tasks over ranges of blocks on the driver of the ranged searches."""
    threads, verbose = _checks.threads(threads), _checks.flag(verbose, "verbose")
    # An empty range checks the arguments as the tasks would, before any start.
    _range(entry, None, target, n, d, 0, 0, 1, options)
    layout = _entries._magic_blocks(n, d)
    blocks, per_block, points = layout["blocks"], layout["shifts_per_block"], layout["points"]
    if client is None and not (verbose and points * points >= _SHOWN_POINTS):
        return [_range(entry, None, target, n, d, 0, blocks, threads, options)]
    search_layout = {
        "jobs": blocks, "jobs_per_k": [blocks], "states_per_job": [per_block * points], "states": points * points,
    }
    done = ranges.SearchProgress(blocks)
    with progress.bar(points * points, unit, verbose) as bar:
        merged = driver.run_search(
            driver.Runner(client, threads), search_layout, None, _RangeTask(entry),
            lambda first, last, known: (target, n, d, first, last, options), _joined, done,
            known=lambda merged: None, covered=bar.update,
        )
    parts: list[dict[str, Any]] = sorted(merged["parts"], key=lambda part: part["first"])
    return parts


class _RangeTask:
    """A range task of the driver, picklable for the cluster's workers: one
    thread, and its result as the parts of a merge."""

    def __init__(self, entry: str) -> None:
        self.entry = entry

    def __call__(
        self, should_stop: Callable[[], bool], target: NDArray[np.complex128], n: int, d: int, first: int, last: int,
        options: dict[str, Any],
    ) -> dict[str, Any]:
        return {"parts": [_range(self.entry, should_stop, target, n, d, first, last, 1, options)]}


def _joined(partials: list[dict[str, Any]]) -> dict[str, Any]:
    """The merge of ranges' results: their parts, kept apart until the end."""
    return {"parts": [part for partial in partials for part in partial["parts"]]}


def _blocks(parts: list[dict[str, Any]], key: str) -> list[float]:
    return [value for part in parts for value in part[key]]


def _rows(parts: list[dict[str, Any]], key: str) -> NDArray[np.float64] | None:
    rows = [part[key] for part in parts if part[key] is not None]
    return np.concatenate(rows) if rows else None
