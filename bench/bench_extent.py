"""stabilizer_extent on the sizes it is meant for, and against the full cone
program over every stabilizer state.

    python bench/bench_extent.py [CASE ...]   # default: qubits6 qutrits4 full4
    python bench/bench_extent.py t7 qubits7     # the long ones

Cases: qubits6 (a random 6-qubit target), t7 (|T>^7, whose extent is
(4 - 2 sqrt 2)^7), qubits7 (a random 7-qubit target), qutrits4 (a random
4-qutrit target), qutrits5 (a random 5-qutrit target), full4 (a random
4-qubit target by column generation and by one cone program over all 36,720
stabilizer states, the states listed by the top-states search, not timed).
Each row gives the load average (1 minute) before and after the run: the
machine may be shared.
"""

import os
import sys
import time

import numpy as np

import velmar_core
from velmar_core import _core
from velmar_core.searches import extent_master

T = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)


def power(state, t):
    result = np.ones(1, dtype=complex)
    for _ in range(t):
        result = np.kron(result, state)
    return result


def random_state(size, seed=2026):
    rng = np.random.default_rng(seed)
    return rng.normal(size=size) + 1j * rng.normal(size=size)


CASES = {
    "qubits6": (lambda: random_state(64), 6, 2, None),
    "t7": (lambda: power(T, 7), 7, 2, (4 - 2 * np.sqrt(2)) ** 7),
    "qubits7": (lambda: random_state(128), 7, 2, None),
    "qutrits4": (lambda: random_state(81), 4, 3, None),
    "qutrits5": (lambda: random_state(243), 5, 3, None),
}


def load() -> str:
    return f"{os.getloadavg()[0]:.1f}"


def run(name: str) -> None:
    make, n, d, known = CASES[name]
    before = load()
    started = time.perf_counter()
    r = velmar_core.stabilizer_extent(make(), n, d, verbose=True)
    wall = time.perf_counter() - started
    check = "" if known is None else f", |xi - known| / known = {abs(r['extent'] - known) / known:.1e}"
    print(
        f"{name}: n={n} d={d} xi={r['extent']:.9f} in [{r['lower_bound']:.9f}, {r['upper_bound']:.9f}]{check}; "
        f"{r['iterations']} passes, {r['searches']} searches, {r['columns']} columns, {len(r['coefficients'])} used, "
        f"{r['states_evaluated']:,} states evaluated; master {r['master_seconds']:.1f} s, "
        f"search {r['search_seconds']:.1f} s, wall {wall:.1f} s; load {before} -> {load()}",
        flush=True,
    )


def full4() -> None:
    n, d = 4, 2
    target = random_state(16)
    psi = target / np.linalg.norm(target)
    layout = _core._closest_stabilizer_state_jobs(n, d)
    every = _core._top_stabilizer_states_range(psi, n, d, 0, layout["jobs"], count=layout["states"])
    states = np.array([s["state"] for s in every["states"]])
    before = load()
    started = time.perf_counter()
    _, _, optimum = extent_master._solve_master(psi, states, 1e-9)
    full_seconds = time.perf_counter() - started
    started = time.perf_counter()
    r = velmar_core.stabilizer_extent(target, n, d, verbose=False)
    ours = time.perf_counter() - started
    print(
        f"full4: {len(states):,} states; full program xi={optimum**2:.9f} in {full_seconds:.2f} s, "
        f"column generation xi={r['extent']:.9f} in {ours:.3f} s ({r['iterations']} passes): "
        f"{full_seconds / ours:.0f}x; relative difference {abs(r['extent'] - optimum**2) / optimum**2:.1e}; "
        f"load {before} -> {load()}",
        flush=True,
    )


def main() -> None:
    names = sys.argv[1:] or ["qubits6", "qutrits4", "full4"]
    for name in names:
        if name == "full4":
            full4()
        elif name in CASES:
            run(name)
        else:
            raise SystemExit(f"unknown case {name!r}; cases: {', '.join([*CASES, 'full4'])}")


if __name__ == "__main__":
    main()
