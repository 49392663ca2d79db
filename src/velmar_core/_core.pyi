"""C++ accelerated velmar core library"""

from typing import Annotated

import numpy
from numpy.typing import NDArray


def run_sa_pauli_expansion(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,), writable=False)], n_orig: int, p_prime: int, k_subset_size: int, initial_basis: list, initial_temperature: float, cooling_rate: float, num_iterations_at_temp: int, min_temperature: float, rtol: float, atol: float, two_func_perturb_prob: float, random_replace_prob: float, use_real_qubit_moves: bool, clifford_ratio: float, early_exit_threshold: float, seed: int, num_chains: int, enable_tracing: bool, fixed_dimension: int, verbose: bool, trace_columns: bool, fit: str) -> tuple:
    """Run SA with Pauli expansion moves (C++ accelerated)."""

def least_squares_solve(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,), writable=False)], basis_funcs: list, rtol: float = 1e-05, atol: float = 1e-08) -> tuple:
    """Solve least-squares for target = sum(c_i * basis_i)."""

def apply_random_pauli_string(state: Annotated[NDArray[numpy.complex128], dict(shape=(None,), writable=False)], n: int, p: int, seed: int = 42, even_y_constraint: bool = False) -> tuple:
    """Apply a random Pauli string projector to a state vector."""

def max_stabilizer_fidelity(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,), writable=False)], n: int, d: int = 3) -> dict:
    """Exhaustive search for max |<phi|psi>|^2 over all stabilizer states."""
