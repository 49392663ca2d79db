"""C++ accelerated velmar core library"""

from typing import Annotated, Any

import numpy
from numpy.typing import NDArray

from velmar_core.searches.annealing import TraceRow


def run_sa_pauli_expansion(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,), writable=False)], n_orig: int, p_prime: int, k_subset_size: int, initial_basis: list[NDArray[numpy.complex128]], initial_temperature: float, cooling_rate: float, num_iterations_at_temp: int, min_temperature: float, rtol: float, atol: float, two_func_perturb_prob: float, random_replace_prob: float, use_real_qubit_moves: bool, clifford_ratio: float, early_exit_threshold: float, seed: int, num_chains: int, enable_tracing: bool, fixed_dimension: int, verbose: bool, trace_columns: bool, fit: str, qudit_phase_gate: bool, *, _should_stop: object | None = None) -> tuple[int, list[NDArray[numpy.complex128]], NDArray[numpy.complex128], float, float, list[TraceRow] | dict[str, NDArray[Any]]]:
    """
    Run SA with Pauli expansion moves (C++ accelerated).

    _should_stop: None, or a callable asked about once a second whether to
    abandon the run, which then raises RuntimeError.
    """

def least_squares_solve(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,), writable=False)], basis_funcs: list[NDArray[numpy.complex128]], rtol: float = 1e-05, atol: float = 1e-08) -> tuple[bool, NDArray[numpy.complex128], float]:
    """Solve least-squares for target = sum(c_i * basis_i)."""

def apply_random_pauli_string(state: Annotated[NDArray[numpy.complex128], dict(shape=(None,), writable=False)], n: int, p: int, seed: int = 42, even_y_constraint: bool = False) -> tuple[NDArray[numpy.complex128], str]:
    """Apply a random Pauli string projector to a state vector."""

def max_stabilizer_fidelity(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,), writable=False)], n: int, d: int = 3, *, verbose: bool = True, threads: int = 0) -> dict[str, Any]:
    """
    Exhaustive search for max |<phi|psi>|^2 over all stabilizer states.

    Visits a fixed superset of the stabilizer states of n qudits of prime
    dimension d on `threads` threads (0: one per usable CPU),
    with the interpreter lock released; the result does not depend on them.
    Returns a dict: f_max, extent_lb (ceil(1/f_max), an F within 1e-12 of 1/m
    counting as 1/m; 0 when f_max is 0), total_states, elapsed_seconds,
    f_max_per_k, states_per_k (per subspace dimension k = 0 ... n) and
    extent_lower_bound (1/f_max as a float, 0.0 when f_max is 0). verbose=False
    writes nothing to standard error.

    >>> import numpy as np, velmar_core
    >>> r = velmar_core.max_stabilizer_fidelity(np.array([1, 0j]), 1, 2, verbose=False)
    >>> r["f_max"], r["extent_lb"], r["total_states"]
    (1.0, 1, 10)
    """

def closest_stabilizer_state(target: Annotated[NDArray[numpy.complex128], dict(shape=(None,), writable=False)], n: int, d: int = 3, *, threads: int = 0, verbose: bool = True, prune: bool = True, real_states: bool = False, per_k: bool = True) -> dict[str, Any]:
    """
    The stabilizer state closest to the target, by exact exhaustive search.

    Visits every stabilizer state of n qudits of prime dimension d once up to
    global phase (reduced row-echelon subspaces, offsets zero on the pivots,
    each phase polynomial once), each (subspace, offset) by branch and bound:
    what cannot reach the best of its dimension is cut. Runs on `threads`
    threads (0: one per usable CPU) with the interpreter lock released;
    Ctrl-C raises KeyboardInterrupt. verbose=False writes nothing to standard
    error; prune=False evaluates every state. real_states=True (d = 2, a real
    target) searches the real stabilizer states only: f_max is the same, but
    f_max_per_k, the state and the counts are those of the real states.
    per_k=False (with prune) cuts against the best of every dimension, from the
    largest down, instead of each dimension's own: f_max, extent_lb,
    extent_lower_bound, the state and description are the same, but
    f_max_per_k holds the best found in each dimension (at most its maximum)
    and the counts change; far faster where the best states of the small
    dimensions lie far below the overall best.

    Returns a dict: f_max, extent_lb, extent_lower_bound (as in
    max_stabilizer_fidelity, whose f_max and f_max_per_k it equals),
    f_max_per_k, states_per_k (stabilizer states of each subspace dimension k),
    state (the closest state, p**n amplitudes, normalised, <state|target> real
    and positive), description ({"k", "offset": n ints, "basis": k rows of n
    ints, "linear": k ints, "diagonal": k ints, all 0 for d = 2, "cross":
    k(k-1)/2 ints for the pairs (0,1), (0,2), ..., (1,2), ..., "quarter": k ints
    in 0..3, all 0 for d != 2}: for each t in Z_d^k the point
    x = offset + sum_r t_r basis[r] (mod d) has amplitude e^(2 pi i s(t)/T)/sqrt(d^k),
    with T = 4 and s = 2 sum l_i t_i + 2 sum c_ab t_a t_b + sum w_i t_i for d = 2,
    T = d and s = sum l_i t_i + sum d_i t_i^2 + sum c_ab t_a t_b otherwise, times
    a global phase), states_evaluated, jobs_pruned and elapsed_seconds.

    >>> import numpy as np, velmar_core
    >>> r = velmar_core.closest_stabilizer_state(np.array([1, 1j]) / np.sqrt(2), 1, 2, verbose=False)
    >>> round(r["f_max"], 12), r["description"]["quarter"]
    (1.0, [1])
    """

def simd_target() -> str:
    """
    The instruction set the exhaustive searches' kernels and the updated
    fit's products run on: "avx512", "avx2" or "baseline".

    The widest set the processor has is chosen at import, unless VELMAR_SIMD in
    the environment names a narrower one: VELMAR_SIMD=baseline forces the
    baseline. Every set gives the same results bit for bit.

    >>> import velmar_core
    >>> velmar_core.simd_target() in ("avx512", "avx2", "baseline")
    True
    """
