"""The random Pauli-string projector."""

from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _core
from velmar_core._types import StateArray


class ProjectionResult(NamedTuple):
    """The result of :func:`apply_random_pauli_string`; unpacks as the 2-tuple
    ``(projected_state, letters)``."""

    projected_state: NDArray[np.complex128]
    letters: str


def apply_random_pauli_string(
    state: StateArray, n: int, p: int, seed: int = 42, even_y_constraint: bool = False
) -> ProjectionResult:
    """Apply a random Pauli string projector to a state vector.

    Draws a Pauli string P of n letters from "IXYZ" with ``seed`` and returns
    R = sum_m omega^m P^m state (omega = e^(2 pi i / p)), unnormalised and
    possibly zero, with the letters. Y = X Z, which for qubits is not the
    Hermitian Pauli Y. When P^p = I (always for odd p; for qubits when the
    number of Y letters is even, which ``even_y_constraint=True`` enforces), R
    is p times the projection of the state onto the omega^-1 eigenspace of P.

    Parameters:
        state: p**n amplitudes (complex128; other numeric dtypes, strided and
            read-only arrays are converted), all finite.
        n: the number of qudits, at least 0.
        p: the qudit dimension, a prime.
        seed: the seed of the draw (default 42).
        even_y_constraint: for qubits, redraw until the string has an even
            number of Y letters (default False).

    Returns:
        A :class:`ProjectionResult` ``(projected_state, letters)``; qudit 0's
        letter comes first.

    Raises ``ValueError`` for a p that is not a prime and for a state with a
    NaN or infinite amplitude, as the searches do.

    Writes nothing. A short projection (up to some four million amplitude
    updates, p - 1 per amplitude) runs on the calling thread, holding the
    interpreter lock; a longer one releases it, and Ctrl-C raises
    KeyboardInterrupt within about a second.

    Example:
        >>> import numpy as np, velmar_core
        >>> zero = np.array([1, 0], complex)
        >>> r = velmar_core.apply_random_pauli_string(zero, 1, 2, seed=3)
        >>> len(r.letters), r.projected_state.shape
        (1, (2,))
    """
    amplitudes = _checks.amplitudes(state, "state")
    n, p = _checks.bounded(n, "n"), _checks.bounded(p, "p")
    seed = _checks.bounded(seed, "seed", 0, 2**64 - 1)
    even_y_constraint = _checks.flag(even_y_constraint, "even_y_constraint")
    if n >= 0 and p >= 2:  # otherwise the extension's sentences
        _checks.prime(p, "p")
        if not np.isfinite(amplitudes).all():
            raise ValueError("state must contain only finite values.")
    return ProjectionResult(*_core.apply_random_pauli_string(amplitudes, n, p, seed, even_y_constraint))
