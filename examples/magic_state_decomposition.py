"""Decompose a tensor power of the single-qubit T state into k stabilizer states.

The annealing search looks for k stabilizer states whose span holds the target;
`least_squares_solve` then checks the fit independently.

    python examples/magic_state_decomposition.py --qubits 3 --k 4
"""

from _shared import annealing_parser

import velmar_core
from velmar_core.states import T, tensor_power


def main() -> None:
    parser = annealing_parser(__doc__.splitlines()[0], cooling_rate=0.98)
    parser.add_argument("--chains", type=int, default=2)
    args = parser.parse_args()

    target = tensor_power(T, args.qubits).amplitudes
    k, basis, coefficients, error, cost, _ = velmar_core.run_sa_pauli_expansion(
        target,
        args.qubits,
        2,
        args.k,
        [],
        num_iterations_at_temp=args.steps_per_temperature,
        cooling_rate=args.cooling_rate,
        num_chains=args.chains,
        seed=args.seed,
    )
    print(f"\n|T>^{args.qubits} as a sum of k={k} stabilizer states: residual norm {cost:.3e}")
    for j, (c, state) in enumerate(zip(coefficients, basis)):
        ket = velmar_core.format_ket(state, args.qubits, 2, global_phase=True)
        print(f"  c_{j} = {c.real:+.4f}{c.imag:+.4f}j   phi_{j} = {ket}")

    success, _, residual = velmar_core.least_squares_solve(target, basis)
    print(f"least_squares_solve on that basis: residual {residual:.3e}, within tolerance: {success}")


if __name__ == "__main__":
    main()
