"""Target states shared by the tests."""

import numpy as np

from velmar_core.states import T, tensor_power


def t_state_power(n):
    """|T>^n for the single-qubit T state (|0> + e^(i pi/4)|1>)/sqrt(2)."""
    return tensor_power(T, n).amplitudes


def clifford_generators(n, p):
    """Generators of the Clifford group of n qudits of prime dimension p, as
    matrices: Fourier, the phase gate diag(w^(x^2)) (S for qubits) and X on
    each qudit, and the sum gate on each ordered pair."""
    size = p**n
    w = np.exp(2j * np.pi / p)
    x = np.arange(p)
    fourier = w ** np.outer(x, x) / np.sqrt(p)
    phase = np.diag([1, 1j]) if p == 2 else np.diag(w ** (x * x))
    shift = np.roll(np.eye(p), 1, axis=0)
    digits = (np.arange(size)[:, None] // p ** np.arange(n - 1, -1, -1)) % p
    gates = [
        np.kron(np.kron(np.eye(p**q), g), np.eye(p ** (n - 1 - q)))
        for q in range(n) for g in (fourier, phase, shift)
    ]
    for a in range(n):
        for b in range(n):
            if a != b:
                moved = digits.copy()
                moved[:, b] = (moved[:, b] + moved[:, a]) % p
                gate = np.zeros((size, size))
                gate[moved @ p ** np.arange(n - 1, -1, -1), np.arange(size)] = 1.0
                gates.append(gate)
    return gates


def random_stabilizer_state(n, p, rng):
    """|0...0> after a random word of 20 n^2 Clifford generators, times a
    random phase: drawn independently of the package's samplers."""
    gates = clifford_generators(n, p)
    state = np.zeros(p**n, dtype=complex)
    state[0] = 1.0
    for index in rng.integers(len(gates), size=20 * n * n):
        state = gates[index] @ state
    return state * np.exp(2j * np.pi * rng.random())


def every_stabilizer_state(n, p):
    """Every stabilizer state of n qudits of prime dimension p, one per row,
    up to global phase: the orbit of |0...0> under the Clifford generators,
    by breadth-first search, independent of the package's enumerations."""
    size = p**n
    gates = clifford_generators(n, p)

    def key(state):
        first = state[np.flatnonzero(np.abs(state) > 1e-9)[0]]
        return (np.round(state * abs(first) / first, 8) + 0.0).tobytes()  # no -0.0

    start = np.zeros(size, dtype=complex)
    start[0] = 1.0
    seen = {key(start): start}
    frontier = [start]
    while frontier:
        following = []
        for state in frontier:
            for gate in gates:
                image = gate @ state
                k = key(image)
                if k not in seen:
                    seen[k] = image
                    following.append(image)
        frontier = following
    return np.array(list(seen.values()))
