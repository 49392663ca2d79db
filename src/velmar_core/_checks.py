"""Argument checks that the package's pure-Python functions share.

Every check runs in time independent of the sizes it is asked about: a
length is compared with p**n without computing p**n in full, and primality is
decided by a deterministic Miller-Rabin test.
"""

import math
import operator
import os
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmar_core import _core
from velmar_core._types import StateArray

# The extension's private constants: its stubs leave them out.
_private: Any = _core

# The dimensions the package takes: the searches hold p in a 32-bit int.
PRIME_LIMIT = 2**31
# Miller-Rabin with these bases is exact for every n below 3,215,031,751
# (the least strong pseudoprime to all four), so for every p below PRIME_LIMIT.
_WITNESSES = (2, 3, 5, 7)


def is_prime(p: int) -> bool:
    """Whether p, below :data:`PRIME_LIMIT` (2**31), is prime, exactly;
    ``ValueError`` for a larger p, whose test would not be exact.

    Example:
        >>> from velmar_core._checks import is_prime
        >>> [q for q in range(20) if is_prime(q)], is_prime(2**31 - 1), is_prime(2**31 - 3)
        ([2, 3, 5, 7, 11, 13, 17, 19], True, False)
    """
    if p >= PRIME_LIMIT:
        raise ValueError("p must be below 2**31.")
    if p < 2:
        return False
    for q in _WITNESSES:
        if p % q == 0:
            return p == q
    d, s = p - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in _WITNESSES:
        x = pow(a, d, p)
        if x in (1, p - 1):
            continue
        for _ in range(s - 1):
            x = x * x % p
            if x == p - 1:
                break
        else:
            return False
    return True


def prime(value: Any, name: str) -> int:
    """``value`` as a prime below 2**31, the dimensions every function of the
    package takes: ``TypeError`` for a non-integer, ``ValueError`` naming the
    argument for a larger integer, and for one that is not a prime.

    Example:
        >>> from velmar_core._checks import prime
        >>> prime(7, "p")
        7
        >>> prime(3317044064679887385961981, "p")
        Traceback (most recent call last):
        ValueError: p must be below 2**31.
    """
    p = integer(value, name)
    if p >= PRIME_LIMIT:
        raise ValueError(f"{name} must be below 2**31.")
    if not is_prime(p):
        raise ValueError(f"{name} must be a prime.")
    return p


def integer(value: Any, name: str) -> int:
    """``value`` as an int; ``TypeError`` naming the argument for anything
    that is not an integer (a float, a bool, a string)."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer.")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer.") from None


def bounded(value: Any, name: str, lo: int = -(2**31), hi: int = 2**31 - 1) -> int:
    """``value`` as an int in [lo, hi] (the core's 32-bit range by default):
    ``TypeError`` for a non-integer, ``ValueError`` for an integer out of
    range, as for any other value the core refuses."""
    x = integer(value, name)
    if not lo <= x <= hi:
        raise ValueError(f"{name} is out of range.")
    return x


def at_least_one(value: Any, name: str, hi: int = 2**31 - 1) -> int:
    """A count: ``bounded`` (at most ``hi``), and at least 1."""
    count = bounded(value, name, hi=hi)
    if count < 1:
        raise ValueError(f"{name} must be at least 1.")
    return count


# Counts of stabilizer states and phase indices are exact below this bound
# (the core's 128-bit counts): past 2^63 from 10 qubits and 8 qutrits on.
COUNT_LIMIT = 2**127


def per_task(value: Any, name: str, hi: int = 2**31 - 1) -> int | None:
    """A task's chains or states: None (sized by the run), or a count of at
    most ``hi``."""
    return None if value is None else at_least_one(value, name, hi)


def real(value: Any, name: str) -> float:
    """``value`` as a float; ``TypeError`` naming the argument otherwise."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number.")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name} is out of range.") from None


def flag(value: Any, name: str) -> bool:
    """``value`` as a bool: True, False or NumPy's booleans only."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False.")
    return bool(value)


def dimensions(n: Any, p: Any) -> tuple[int, int]:
    """n >= 0 qudits of prime dimension p, as ints. No qudits are allowed
    everywhere but in the annealing: their state is one amplitude, and its
    one stabilizer state is the number 1."""
    n = integer(n, "n")
    if n < 0:
        raise ValueError("n must be non-negative.")
    return n, prime(p, "p")


def has_length(length: int, n: int, p: int) -> bool:
    """Whether length == p**n (n >= 0, p >= 2), without computing a huge power."""
    return n <= length.bit_length() and p**n == length


def _power_text(n: int, d: int) -> str:
    """d**n written out when it has at most 64 bits, as ``d**n`` otherwise."""
    return str(d**n) if n <= 64 and d**n < 2**64 else f"{d}**{n}"


def search_arguments(target: Any, n: Any, d: Any) -> tuple[NDArray[np.complex128], int, int]:
    """The target, n and d of a search over the stabilizer states of n >= 0
    qudits of dimension d >= 2, once the target has d**n entries; the
    search itself checks the rest (d a prime, the counts, finite amplitudes).

    A wrong length is told with the numbers, and a power-of-two length for
    d = 3, the searches' default, with the hint that qubits take d=2.

    Example:
        >>> import numpy as np
        >>> from velmar_core._checks import search_arguments
        >>> search_arguments(np.ones(8), 3, 3)
        Traceback (most recent call last):
        ValueError: target must have d**n = 27 entries (n = 3, d = 3); it has 8. For qubits pass d=2.
    """
    amplitudes_ = amplitudes(target, "target")
    n, d = bounded(n, "n"), bounded(d, "d")
    if n < 0:
        raise ValueError("n must be non-negative.")
    if d < 2:
        raise ValueError("d must be at least 2.")
    length = amplitudes_.size
    if not has_length(length, n, d):
        hint = " For qubits pass d=2." if d == 3 and length >= 2 and length & (length - 1) == 0 else ""
        raise ValueError(
            f"target must have d**n = {_power_text(n, d)} entries (n = {n}, d = {d}); it has {length}.{hint}"
        )
    return amplitudes_, n, d


def usable_cpus() -> int:
    """The CPUs this process may run on (its affinity, which ``taskset`` and
    batch systems narrow), as the core counts them for ``threads=0``.

    Example:
        >>> import os
        >>> from velmar_core._checks import usable_cpus
        >>> usable_cpus() == len(os.sched_getaffinity(0))
        True
    """
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def threads(value: Any) -> int:
    """A search's thread count: 0 for one per usable CPU (:func:`usable_cpus`),
    or a positive count, of which no search runs more than the core's limit (256): a larger
    count means that limit.

    Example:
        >>> from velmar_core._checks import threads
        >>> threads(0), threads(3), threads(2**40)
        (0, 3, 256)
    """
    count = integer(value, "threads")
    if count < 0:
        raise ValueError("threads must be 0 (every hardware thread) or positive.")
    return min(count, _private._max_search_threads)


def _largest_state() -> int:
    """The most complex128 amplitudes this machine's memory holds."""
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // np.dtype(np.complex128).itemsize


def state_length(n: int, p: int) -> int:
    """p**n (n >= 0, p >= 0), the length of a state the package is to build,
    once such a state fits in this machine's memory; ``ValueError``
    otherwise, without computing a huge power.

    Example:
        >>> from velmar_core._checks import state_length
        >>> state_length(3, 2)
        8
        >>> state_length(64, 2)
        Traceback (most recent call last):
        ValueError: p**n is too large: 2**64 amplitudes do not fit in this machine's memory.
    """
    largest = _largest_state()
    if (p >= 2 and n > largest.bit_length()) or p**n > largest:
        raise ValueError(f"p**n is too large: {p}**{n} amplitudes do not fit in this machine's memory.")
    return int(p**n)


def amplitudes(value: Any, name: str) -> NDArray[np.complex128]:
    """A one-dimensional array of numbers as complex128 (other numeric dtypes,
    byte orders and precisions, strided and read-only arrays converted);
    ``TypeError`` naming the argument for anything else."""
    if not isinstance(value, np.ndarray) or value.ndim != 1 or value.dtype.kind not in "biufc":
        raise TypeError(f"{name} must be a one-dimensional NumPy array of numbers.")
    return np.ascontiguousarray(value, dtype=np.complex128)


# Within 2^-400 .. 2^400, as in the core's power-of-two scaling, squares and
# sums of a few billion of them stay normal doubles.
_SAFE_EXPONENT = 400


def norm(values: StateArray) -> float:
    """The 2-norm of ``values``, taken on them scaled exactly (by a power of
    two, to a largest modulus near 1) so that no square overflows or
    underflows: a vector of norm 1e-170 or 1e170 has its norm, and only one
    of norm beyond the largest float has an infinite one. The sum of squares
    is rounded once, where np.linalg.norm sums in the order of the BLAS
    kernel the processor selects: the same values give the same bits on
    every machine.

    Example:
        >>> from velmar_core._checks import norm
        >>> round(norm([3e200, 4e200]) / 1e200, 12), round(norm([3e-200, 4e-200]) * 1e200, 12)  # squares: inf, 0
        (5.0, 5.0)
    """
    pairs = np.ascontiguousarray(values, dtype=np.complex128).reshape(-1).view(np.float64)
    largest = float(np.max(np.abs(pairs), initial=0.0))
    if largest == 0.0 or not math.isfinite(largest):
        return largest
    exponent = math.frexp(largest)[1]
    try:
        return math.ldexp(math.sqrt(math.fsum(np.ldexp(pairs, -exponent) ** 2)), exponent)
    except OverflowError:
        return math.inf


def unit(amplitudes: NDArray[np.complex128], name: str) -> NDArray[np.complex128]:
    """Finite amplitudes divided by their norm, as a new array: first scaled
    by an exact power of two when their largest part lies outside 2^-400 ..
    2^400, where the squares of the norm would overflow or fall into the
    subnormals (1e-160 times a state lost a digit in three; 1e-170 times
    one had norm 0). ``ValueError`` naming the argument when all are zero.

    Example:
        >>> import numpy as np
        >>> from velmar_core._checks import unit
        >>> unit(np.array([3e-320, 4e-320j]), "state").round(3).tolist()
        [(0.6+0j), 0.8j]
    """
    largest = max(float(np.max(np.abs(amplitudes.real), initial=0.0)),
                  float(np.max(np.abs(amplitudes.imag), initial=0.0)))
    if largest == 0.0:
        raise ValueError(f"{name} must be nonzero.")
    if not 2.0**-_SAFE_EXPONENT <= largest <= 2.0**_SAFE_EXPONENT:
        e = -math.frexp(largest)[1]
        scaled = np.empty_like(amplitudes)
        scaled.real, scaled.imag = np.ldexp(amplitudes.real, e), np.ldexp(amplitudes.imag, e)
        amplitudes = scaled
    result: NDArray[np.complex128] = amplitudes / norm(amplitudes)
    return result


def finite_non_negative(value: Any, name: str) -> float:
    """A tolerance: a finite number at least 0."""
    x = real(value, name)
    if not (math.isfinite(x) and x >= 0.0):
        raise ValueError(f"{name} must be a non-negative finite number.")
    return x


def states(value: Any, name: str) -> list[NDArray[np.complex128]]:
    """Any sequence of one-dimensional arrays (a list, a tuple), as a list of
    complex128 arrays; ``TypeError`` naming the argument otherwise."""
    if isinstance(value, (str, bytes, np.ndarray)) or not isinstance(value, (list, tuple)):
        raise TypeError(f"{name} must be a list or tuple of one-dimensional NumPy arrays.")
    return [amplitudes(entry, f"every {name} entry") for entry in value]
