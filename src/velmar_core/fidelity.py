"""The stabilizer fidelity of a target: the exhaustive search."""

from typing import TypedDict

from velmar_core import _core
from velmar_core._types import StateArray


class FidelityResult(TypedDict):
    """The result of :func:`max_stabilizer_fidelity`."""

    f_max: float
    extent_lb: int
    total_states: int
    elapsed_seconds: float
    f_max_per_k: list[float]
    states_per_k: list[int]


def max_stabilizer_fidelity(target: StateArray, n: int, d: int = 3) -> FidelityResult:
    """Exhaustive search for max |<phi|psi>|^2 over all stabilizer states.

    Visits every stabilizer state phi of n qudits of prime dimension d and
    returns the largest fidelity F = max |<phi|target>|^2 (the target is not
    normalised for you), overall and per subspace dimension k = 0 ... n.

    Parameters:
        target: d**n amplitudes (complex128; other numeric dtypes, strided
            and read-only arrays are converted).
        n: the number of qudits.
        d: the qudit dimension, a prime (default 3).

    Returns:
        A :class:`FidelityResult` dict: ``f_max``; ``extent_lb`` = ceil(1/F)
        (0 when F is 0); ``total_states``, the states evaluated (the
        enumeration visits some states more than once: 7,560 for 3 qubits);
        ``elapsed_seconds``; ``f_max_per_k`` and ``states_per_k``, indexed by k.

    Console (standard error, from C++ on file descriptor 2): a header, the
    total, a line for each new best, one line per dimension, a final line,
    and a progress line every 5 s when more than 1,000,000 states are to be
    checked.

    Threads: the search uses every hardware thread.

    Example:
        >>> import numpy as np, velmar_core
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> r = velmar_core.max_stabilizer_fidelity(t, 1, d=2)
        >>> round(r["f_max"], 6), r["total_states"]
        (0.853553, 10)
    """
    result: FidelityResult = _core.max_stabilizer_fidelity(target, n, d)
    return result
