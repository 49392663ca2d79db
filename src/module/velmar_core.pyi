"""C++ accelerated velmar core library"""

from typing import Annotated

import numpy
from numpy.typing import NDArray


def run_sa_pauli_expansion(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,))], n_orig: int, p_prime: int, k_subset_size: int, initial_basis: list, initial_temperature: float = 1.0, cooling_rate: float = 0.99, num_iterations_at_temp: int = 1000, min_temperature: float = 1e-05, rtol: float = 1e-05, atol: float = 1e-08, two_func_perturb_prob: float = 0.1, random_replace_prob: float = 0.01, use_real_qubit_moves: bool = False, clifford_ratio: float = 0.0, early_exit_threshold: float = 1e-09, seed: int = 42, num_chains: int = 1, enable_tracing: bool = False, fixed_dimension: int = -1, *, fit: str = 'qr') -> tuple:
    """
    Run SA with Pauli expansion moves (C++ accelerated).

    fit chooses how each step's cost is computed. "qr", the default, fits the
    basis afresh with a Householder QR at every step, and its results are
    reproducible to the bit. "update" keeps a thin QR factorisation of the current
    basis and updates it for the one or two states a move changes, which costs
    O(n k) per step instead of O(n k^2) (n = p_prime ** n_orig); a rejected move
    leaves the factorisation as it was. Its costs stay within about 1e-12 of a
    fresh fit (it refactorises every so many accepted moves and whenever the basis
    becomes nearly dependent) and reach ~1e-16 at exact decompositions. Each mode
    gives the same result for the same seed on every run, but the two modes may
    follow different trajectories where their costs differ in the last bits. In
    both, the returned coefficients, error and cost are those least_squares_solve
    gives for the returned basis.

    >>> import numpy as np, velmar_core
    >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    >>> target = np.kron(np.kron(t, t), t)
    >>> k, basis, coeffs, error, cost, trace = velmar_core.run_sa_pauli_expansion(
    ...     target, 3, 2, 3, [], num_iterations_at_temp=100, seed=1, fit="update")
    >>> cost == velmar_core.least_squares_solve(target, basis)[2]
    True
    """

def least_squares_solve(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,))], basis_funcs: list, rtol: float = 1e-05, atol: float = 1e-08) -> tuple:
    """Solve least-squares for target = sum(c_i * basis_i)."""

def apply_random_pauli_string(state: Annotated[NDArray[numpy.complex128], dict(shape=(None,))], n: int, p: int, seed: int = 42, even_y_constraint: bool = False) -> tuple:
    """Apply a random Pauli string projector to a state vector."""

def max_stabilizer_fidelity(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,))], n: int, d: int = 3) -> dict:
    """Exhaustive search for max |<phi|psi>|^2 over all stabilizer states."""
