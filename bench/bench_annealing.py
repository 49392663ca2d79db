"""Annealing steps per second: velmar_core against the same chain written with NumPy.

The NumPy chain makes the same kinds of moves with the default probabilities
(Pauli-string projections, two-function moves, fresh random stabilizer states),
solves each fit with numpy.linalg.lstsq and applies the same Metropolis rule.
If the C++ benchmark binary is given (built with -DVELMAR_BUILD_BENCH=ON), its
step and bare-solve figures are printed first.

    python bench/bench_annealing.py [build/bench/bench_annealing]
"""

import itertools
import math
import subprocess
import sys
import time

import numpy as np

import velmar_core

CASES = [(6, 2, 7), (4, 3, 6)]
STEPS = 3000
ROUNDS = 9


def random_stabilizer(rng, n, p):
    """A full-support phase-polynomial state, as the module's sampler draws them."""
    points = np.array(list(itertools.product(range(p), repeat=n)))
    linear = rng.integers(0, p, n)
    cross = np.triu(rng.integers(0, p, (n, n)), 1)
    quad = np.einsum("ij,pi,pj->p", cross, points, points)
    if p == 2:
        quarter = rng.integers(0, 2, n)
        phase = (2 * points @ linear + 2 * quad + points @ quarter) % 4 / 4
    else:
        diagonal = rng.integers(0, p, n)
        phase = (points @ linear + (points**2) @ diagonal + quad) % p / p
    state = np.exp(2j * np.pi * phase)
    return state / np.linalg.norm(state)


def random_pauli_projection(rng, state, n, p):
    omega = np.exp(2j * np.pi / p)
    letters = rng.integers(0, 4, n)  # I, X, Y, Z
    digits = np.arange(p)

    def apply_string(psi):
        t = psi.reshape((p,) * n)
        for q, letter in enumerate(letters):
            shape = [1] * n
            shape[q] = p
            if letter in (2, 3):  # Y and Z carry the clock phase
                t = t * (omega**digits).reshape(shape)
            if letter in (1, 2):  # X and Y shift
                t = np.roll(t, 1, axis=q)
        return t.reshape(-1)

    result = state.copy()
    current = state
    for m in range(1, p):
        current = apply_string(current)
        result = result + omega**m * current
    return result


def numpy_chain_seconds_per_step(target, n, p, k, steps, seed=42):
    rng = np.random.default_rng(seed)
    basis = np.stack([random_stabilizer(rng, n, p) for _ in range(k)], axis=1)

    def cost(matrix):
        x, *_ = np.linalg.lstsq(matrix, target, rcond=None)
        return np.linalg.norm(target - matrix @ x)

    current = cost(basis)
    temperature = 1.0
    start = time.perf_counter()
    for _ in range(steps):
        u = rng.random()
        candidate = basis.copy()
        if u < 0.01:
            columns = [rng.integers(k)]
            fresh = [random_stabilizer(rng, n, p)]
        else:
            columns = list(rng.choice(k, 2, replace=False)) if u < 0.11 else [rng.integers(k)]
            fresh = [random_pauli_projection(rng, basis[:, j], n, p) for j in columns]
        for j, state in zip(columns, fresh):
            norm = np.linalg.norm(state)
            if norm > 1e-9:
                candidate[:, j] = state / norm
        new = cost(candidate)
        delta = new - current
        if delta < 0 or np.exp(-delta / temperature) > rng.random():
            basis, current = candidate, new
    return (time.perf_counter() - start) / steps


def module_seconds_per_step(target, n, p, k, steps):
    start = time.perf_counter()
    velmar_core.run_sa_pauli_expansion(
        target, n, p, k, [], num_iterations_at_temp=steps, cooling_rate=0.5, min_temperature=0.6,
        early_exit_threshold=0.0,
    )
    return (time.perf_counter() - start) / steps


def main():
    if len(sys.argv) > 1:
        print(subprocess.run([sys.argv[1]], capture_output=True, text=True, check=True).stdout)
    print(f"{'case':<16} {'module (us)':>12} {'numpy (us)':>12} {'speed-up':>10}")
    for n, p, k in CASES:
        rng = np.random.default_rng(1)
        target = rng.normal(size=p**n) + 1j * rng.normal(size=p**n)
        target /= np.linalg.norm(target)
        # Rounds alternate between the two so that a burst of load on a shared
        # machine slows both alike; the best round of each is kept.
        ours, theirs = math.inf, math.inf
        for _ in range(ROUNDS):
            ours = min(ours, module_seconds_per_step(target, n, p, k, STEPS))
            theirs = min(theirs, numpy_chain_seconds_per_step(target, n, p, k, STEPS // 3))
        print(f"n={n} p={p} k={k:<6} {ours * 1e6:12.2f} {theirs * 1e6:12.2f} {theirs / ours:10.1f}")


if __name__ == "__main__":
    main()
