"""Argument checks that the package's pure-Python functions share.

Every check runs in time independent of the sizes it is asked about: a
length is compared with p**n without computing p**n in full, and primality is
decided by a deterministic Miller-Rabin test.
"""

import math
import operator
from typing import Any

import numpy as np
from numpy.typing import NDArray

# Miller-Rabin with these bases is exact for every n below 3.3e24.
_WITNESSES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41)


def is_prime(p: int) -> bool:
    """Whether p is prime, exactly and quickly for any p below 3.3e24.

    Example:
        >>> from velmar_core._checks import is_prime
        >>> [q for q in range(20) if is_prime(q)], is_prime(2**61 - 1)
        ([2, 3, 5, 7, 11, 13, 17, 19], True)
    """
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


def at_least_one(value: Any, name: str) -> int:
    """A count: ``bounded``, and at least 1."""
    count = bounded(value, name)
    if count < 1:
        raise ValueError(f"{name} must be at least 1.")
    return count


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
    """n >= 1 qudits of prime dimension p, as ints."""
    n, p = integer(n, "n"), integer(p, "p")
    if n < 1:
        raise ValueError("n must be at least 1.")
    if not is_prime(p):
        raise ValueError("p must be a prime.")
    return n, p


def has_length(length: int, n: int, p: int) -> bool:
    """Whether length == p**n (n >= 1, p >= 2), without computing a huge power."""
    return n <= length.bit_length() and p**n == length


def amplitudes(value: Any, name: str) -> NDArray[np.complex128]:
    """A one-dimensional array of numbers as complex128 (other numeric dtypes,
    byte orders and precisions, strided and read-only arrays converted);
    ``TypeError`` naming the argument for anything else."""
    if not isinstance(value, np.ndarray) or value.ndim != 1 or value.dtype.kind not in "biufc":
        raise TypeError(f"{name} must be a one-dimensional NumPy array of numbers.")
    return np.ascontiguousarray(value, dtype=np.complex128)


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
