"""The stabilizer extent of well-known magic states, with its certificate.

stabilizer_extent returns xi = min (sum |c_j|)^2 over the decompositions into
stabilizer states, between a lower bound from a dual witness checked by the
exact search and an upper bound from an explicit decomposition. Beside it:
the fidelity bound 1/F_max <= xi (from closest_stabilizer_state), and the extent known in closed form where
there is one: (4 - 2 sqrt 2)^t for |T>^t (the extent is multiplicative for
products of states of at most three qubits) and 16/9 for CCZ|+++>. Note
that the extent of |S>^2 is not the square of that of |S>.

    python examples/stabilizer_extent.py --max-qubits 4 --max-qutrits 2
"""

import argparse

import numpy as np

import velmar_core
from velmar_core.states import CCZ, NORRELL, STRANGE, T, tensor_power

XI_T = 4 - 2 * np.sqrt(2)

# name, p, n, state, extent known in closed form (or None)
STATES = [
    *[(f"|T>^{t}", 2, t, tensor_power(T, t).amplitudes, XI_T**t) for t in range(1, 6)],
    ("|CCZ>", 2, 3, CCZ.amplitudes, 16 / 9),
    ("|S> strange", 3, 1, STRANGE.amplitudes, None),
    ("|S>^2", 3, 2, tensor_power(STRANGE, 2).amplitudes, None),
    ("|N> Norrell", 3, 1, NORRELL.amplitudes, None),
    ("|N>^2", 3, 2, tensor_power(NORRELL, 2).amplitudes, None),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-qubits", type=int, default=4, choices=[1, 2, 3, 4, 5])
    parser.add_argument("--max-qutrits", type=int, default=2, choices=[1, 2])
    args = parser.parse_args()
    limit = {2: args.max_qubits, 3: args.max_qutrits}

    print(
        f"{'state':<12} {'p':>2} {'n':>2} {'xi':>12} {'lower bound':>12} {'upper bound':>12} {'known xi':>12}"
        f" {'1/F_max':>10} {'terms':>6} {'passes':>6}"
    )
    shown = None
    for name, p, n, state, known in STATES:
        if n > limit[p]:
            continue
        r = velmar_core.stabilizer_extent(state, n, p, verbose=False)
        closest = velmar_core.closest_stabilizer_state(state, n, p, verbose=False)
        known_text = "-" if known is None else f"{known:.9f}"
        print(
            f"{name:<12} {p:>2} {n:>2} {r['extent']:>12.9f} {r['lower_bound']:>12.9f} {r['upper_bound']:>12.9f}"
            f" {known_text:>12} {closest['extent_lower_bound']:>10.6f}"
            f" {len(r['coefficients']):>6} {r['iterations']:>6}"
        )
        if name == "|S>^2":
            shown = (r, state, n, p)

    if shown is not None:
        r, state, n, p = shown
        print("\nThe certificate of |S>^2:")
        rebuilt = r["coefficients"] @ r["basis"]
        print(f"  decomposition: {len(r['coefficients'])} stabilizer states, sum |c_j| = "
              f"{np.sum(np.abs(r['coefficients'])):.9f}, |sum c_j phi_j - psi| = {np.linalg.norm(rebuilt - state):.1e}")
        largest = np.argsort(-np.abs(r["coefficients"]), kind="stable")[:3]
        print("  its three largest terms:")
        for c, description in zip(r["coefficients"][largest], [r["descriptions"][j] for j in largest]):
            phi = np.exp(1j * description["phase"]) * velmar_core.stabilizer_state(description, n, p)
            print(f"    {c:.6f} * {velmar_core.format_ket(phi, n, p)}")
        y = r["dual"]
        print(f"  dual witness y: max over stabilizer states |<phi|y>| = 1 (exact search), "
              f"|<y|psi>|^2 = {abs(np.vdot(y, state)) ** 2:.9f} <= xi")


if __name__ == "__main__":
    main()
