"""Decompose a qutrit magic state into as few stabilizer states as the search finds.

The target is |S>^n, a tensor power of the qutrit strange state
|S> = (|1> - |2>)/sqrt(2), or of the Norrell state (-|0> + 2|1> - |2>)/sqrt(6)
with --state norrell. For k = 1, 2, ... the annealing search looks for k
stabilizer states whose span holds the target, and least_squares_solve checks
each basis it returns. The first k with a zero residual bounds the stabilizer
rank of the target from above. For k = 1 no basis can beat sqrt(1 - F_max),
with F_max from the exhaustive max_stabilizer_fidelity.

    python examples/qutrit_decomposition.py --qutrits 2 --max-k 4
"""

import argparse

import numpy as np

import velmar_core
from velmar_core.states import NORRELL, STRANGE, tensor_power

P = 3
STATES = {"strange": STRANGE, "norrell": NORRELL}
EXACT = 1e-9


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--state", choices=sorted(STATES), default="strange")
    parser.add_argument("--qutrits", type=int, default=2)
    parser.add_argument("--max-k", type=int, default=4)
    parser.add_argument("--steps-per-temperature", type=int, default=200)
    parser.add_argument("--cooling-rate", type=float, default=0.97)
    parser.add_argument("--chains", type=int, default=2)
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()

    n = args.qutrits
    target = tensor_power(STATES[args.state], n).amplitudes
    f_max = velmar_core.max_stabilizer_fidelity(target, n, d=P)["f_max"]
    print(f"\n{args.state} state, {n} qutrits: F_max = {f_max:.6f}, so k=1 leaves at least {np.sqrt(1 - f_max):.6f}")

    for k in range(1, args.max_k + 1):
        _, basis, coefficients, _, cost, _ = velmar_core.run_sa_pauli_expansion(
            target,
            n,
            P,
            k,
            [],
            num_iterations_at_temp=args.steps_per_temperature,
            cooling_rate=args.cooling_rate,
            num_chains=args.chains,
            seed=args.seed,
        )
        _, _, residual = velmar_core.least_squares_solve(target, basis)
        print(f"\nk={k}: annealing cost {cost:.6e}, least_squares_solve residual {residual:.6e}")
        if residual <= EXACT:
            print(f"{args.state} state^{n} is a sum of {k} stabilizer states (shown up to a global phase):")
            for j, (c, state) in enumerate(zip(coefficients, basis)):
                print(f"  c_{j} = {c.real:+.4f}{c.imag:+.4f}j   phi_{j} = {velmar_core.format_ket(state, n, P)}")
            break
    else:
        print(f"\nno exact decomposition with k <= {args.max_k}; try a larger --max-k or a longer schedule")


if __name__ == "__main__":
    main()
