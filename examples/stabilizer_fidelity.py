"""Stabilizer fidelity and extent bound of well-known magic states.

max_stabilizer_fidelity visits every stabilizer state of n qudits and returns
the largest fidelity F = max |<phi|psi>|^2 and the extent bound 1/F <= extent
(extent_lower_bound). 1/F bounds the extent only, not the stabilizer rank:
the strange state's square has 1/F = 3 and rank 2. Each row is compared with the value known in closed form; note that the
strange state's fidelity is not multiplicative: F(S x S) = 1/3 > F(S)^2.

    python examples/stabilizer_fidelity.py --max-qubits 3 --max-qutrits 2

The search writes its progress to standard error unless verbose=False; pass
--verbose to see those lines.
"""

import argparse

import numpy as np

import velmar_core
from velmar_core.states import CCZ, NORRELL, QUTRIT_T, STRANGE, T, tensor_power

W = np.zeros(8, dtype=complex)  # (|001> + |010> + |100>) / sqrt(3)
W[[1, 2, 4]] = 1 / np.sqrt(3)
F_T = (2 + np.sqrt(2)) / 4  # cos^2(pi/8)
F_QUTRIT_T = (1 + 2 * np.cos(2 * np.pi / 9)) ** 2 / 9

# name, p, n, state, fidelity known in closed form
STATES = [
    ("|T>", 2, 1, T.amplitudes, F_T),
    ("|T>^2", 2, 2, tensor_power(T, 2).amplitudes, F_T**2),
    ("|T>^3", 2, 3, tensor_power(T, 3).amplitudes, F_T**3),
    ("|CCZ>", 2, 3, CCZ.amplitudes, 9 / 16),
    ("|W>", 2, 3, W, 3 / 4),
    ("|S> strange", 3, 1, STRANGE.amplitudes, 1 / 2),
    ("|S>^2", 3, 2, tensor_power(STRANGE, 2).amplitudes, 1 / 3),
    ("|N> Norrell", 3, 1, NORRELL.amplitudes, 2 / 3),
    ("|N>^2", 3, 2, tensor_power(NORRELL, 2).amplitudes, 4 / 9),
    ("|T3> qutrit T", 3, 1, QUTRIT_T.amplitudes, F_QUTRIT_T),
    ("|T3>^2", 3, 2, tensor_power(QUTRIT_T, 2).amplitudes, F_QUTRIT_T**2),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-qubits", type=int, default=3, choices=[1, 2, 3])
    parser.add_argument("--max-qutrits", type=int, default=2, choices=[1, 2])
    parser.add_argument("--verbose", action="store_true", help="show the search's console lines")
    args = parser.parse_args()
    limit = {2: args.max_qubits, 3: args.max_qutrits}

    print(
        f"{'state':<14} {'p':>2} {'n':>2} {'states checked':>15} {'F_max':>10} {'known F':>10}"
        f" {'extent >=':>10}"
    )
    for name, p, n, state, known in STATES:
        if n > limit[p]:
            continue
        result = velmar_core.max_stabilizer_fidelity(state, n, d=p, verbose=args.verbose)
        print(
            f"{name:<14} {p:>2} {n:>2} {result['total_states']:>15} {result['f_max']:>10.6f} {known:>10.6f}"
            f" {result['extent_lower_bound']:>10.6f}"
        )


if __name__ == "__main__":
    main()
