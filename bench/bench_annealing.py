"""Annealing steps per second: velmar_core's two fits against the same chain written with NumPy.

Times are processor time of the process, which on a machine shared with other
work leaves out the time spent waiting for a core. The NumPy chain makes the
same kinds of moves with the default probabilities
(Pauli-string projections, two-function moves, fresh random stabilizer states),
solves each fit with numpy.linalg.lstsq and applies the same Metropolis rule.
Steps are timed at temperature 1, the start of the schedule, where almost every
move is accepted. If the C++ benchmark binary is given (built with
-DVELMAR_BUILD_BENCH=ON), its step and bare-solve figures, which also cover a
low temperature, are printed first.

With --t-state SECONDS it then runs default-schedule chains on |T>^(x)5 with
k = 6, seed after seed, each seed in both fits, until SECONDS have passed, and
reports the time each fit took to its first exact decomposition (cost <= 1e-9).

The table covers qubits 3 to 8 and qutrits 2 to 5, as microseconds a step
against p^n. With --against DIR a second build of the package, imported from
DIR (a copy of an installed velmar_core, say the one before a change), is
timed in a worker process in the same rounds, and each fit's ratio of the two
is printed: a before/after figure measured under the same load.

With --record FILE each row of the table is also appended to FILE as one
line of JSON (microseconds a step of each fit, this build and, with
--against, the other; the NumPy chain's; the load before and after the
row), which bench/plot_annealing.py draws.

    python bench/bench_annealing.py [build/bench/bench_annealing] [--t-state SECONDS]
                                    [--against DIR] [--cases 6,2,7 4,3,6] [--record FILE]
"""
import functools
import itertools
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

import velmar_core

# (n, p, k): qubits 3 to 8, qutrits 2 to 5; 6 qubits with k = 7 and 4 qutrits
# with k = 6 are the sizes the targets are set at.
CASES = [(3, 2, 4), (4, 2, 5), (5, 2, 6), (6, 2, 7), (7, 2, 10), (8, 2, 12),
         (2, 3, 3), (3, 3, 4), (4, 3, 6), (5, 3, 8)]
FITS = ["qr", "update"]
STEPS = 3000  # at p^n = 64; scaled inversely with p^n
ROUNDS = 7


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
    start = time.process_time()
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
    return (time.process_time() - start) / steps


def module_seconds_per_step(target, n, p, k, steps, fit):
    start = time.process_time()
    velmar_core.run_sa_pauli_expansion(
        target, n, p, k, [], num_iterations_at_temp=steps, cooling_rate=0.5, min_temperature=0.6,
        early_exit_threshold=0.0, fit=fit, verbose=False,
    )
    return (time.process_time() - start) / steps


def t_state_power(n):
    t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    return functools.reduce(np.kron, [t] * n)


def time_to_exact(budget_seconds, n=5, k=6):
    """Default-schedule chains on |T>^(x)n, seeds 1, 2, ... in both fits in turn."""
    target = t_state_power(n)
    runs = {fit: [] for fit in FITS}  # (seed, wall seconds, cpu seconds, cost)
    start = time.perf_counter()
    seed = 0
    print(f"|T>^(x){n}, k={k}, default schedule; exact means cost <= 1e-9", flush=True)
    while time.perf_counter() - start < budget_seconds:
        seed += 1
        for fit in FITS:
            wall, cpu = time.perf_counter(), time.process_time()
            cost = velmar_core.run_sa_pauli_expansion(target, n, 2, k, [], seed=seed, fit=fit, verbose=False)[4]
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            runs[fit].append((seed, wall, cpu, cost))
            print(f"  seed {seed:3d} {fit:<6} {wall:8.1f} s wall {cpu:8.1f} s cpu  cost {cost:.3g}", flush=True)
    for fit in FITS:
        found = [i for i, run in enumerate(runs[fit]) if run[3] <= 1e-9]
        wall = sum(run[1] for run in runs[fit])
        cpu = sum(run[2] for run in runs[fit])
        first = (
            f"first exact at seed {runs[fit][found[0]][0]} after {sum(r[1] for r in runs[fit][: found[0] + 1]):.1f} s wall"
            f" ({sum(r[2] for r in runs[fit][: found[0] + 1]):.1f} s cpu)"
            if found else "no exact decomposition"
        )
        print(f"{fit:<6}: {len(runs[fit])} chains, {len(found)} exact, {wall:.1f} s wall ({cpu:.1f} s cpu); {first}")


def random_target(n, p):
    rng = np.random.default_rng(1)
    target = rng.normal(size=p**n) + 1j * rng.normal(size=p**n)
    return target / np.linalg.norm(target)


def serve():
    """Worker mode: reads "n p k fit steps" lines, answers seconds per step."""
    for line in sys.stdin:
        n, p, k, fit, steps = line.split()
        n, p, k, steps = int(n), int(p), int(k), int(steps)
        print(module_seconds_per_step(random_target(n, p), n, p, k, steps, fit), flush=True)


class Worker:
    """The benchmark in a process of its own, on the package found in `directory`
    (None: the one installed). Both builds run in workers, apart from NumPy,
    whose BLAS threads keep spinning for a while after each solve and would be
    counted in the processor time of a process that timed the module too."""

    def __init__(self, directory=None):
        env = dict(os.environ)
        if directory:
            env["PYTHONPATH"] = directory
        self.process = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=env)

    def seconds_per_step(self, n, p, k, steps, fit):
        self.process.stdin.write(f"{n} {p} {k} {fit} {steps}\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def table(cases, against, record=None):
    current = Worker()
    worker = Worker(against) if against else None
    header = f"{'case':<16} {'p^n':>5} {'qr (us)':>9} {'update (us)':>12} {'numpy (us)':>11} {'numpy/update':>13}"
    if worker:
        header += f" {'before qr':>10} {'before upd':>11} {'qr gain':>8} {'upd gain':>9}"
    print(header, flush=True)
    for n, p, k in cases:
        load_before = os.getloadavg()[0]
        target = random_target(n, p)
        steps = max(300, int(STEPS * 64 / p**n))
        # Rounds alternate between every side so that a burst of load on a
        # shared machine slows them alike; the best round of each is kept.
        best = {fit: math.inf for fit in FITS}
        before = {fit: math.inf for fit in FITS}
        numpy_best = math.inf
        for _ in range(ROUNDS):
            for fit in FITS:
                best[fit] = min(best[fit], current.seconds_per_step(n, p, k, steps, fit))
                if worker:
                    before[fit] = min(before[fit], worker.seconds_per_step(n, p, k, steps, fit))
            numpy_best = min(numpy_best, numpy_chain_seconds_per_step(target, n, p, k, max(100, steps // 10)))
        qr, update = best["qr"], best["update"]
        row = (f"n={n} p={p} k={k:<6} {p**n:5d} {qr * 1e6:9.2f} {update * 1e6:12.2f} {numpy_best * 1e6:11.2f} "
               f"{numpy_best / update:13.1f}")
        if worker:
            row += (f" {before['qr'] * 1e6:10.2f} {before['update'] * 1e6:11.2f} {before['qr'] / qr:8.2f}"
                    f" {before['update'] / update:9.2f}")
        print(row, flush=True)
        if record:
            entry = {"n": n, "p": p, "k": k, "amplitudes": p**n, "qr_us": qr * 1e6, "update_us": update * 1e6,
                     "numpy_us": numpy_best * 1e6, "rounds": ROUNDS, "load": [load_before, os.getloadavg()[0]],
                     "date": time.strftime("%Y-%m-%d %H:%M", time.gmtime())}
            if worker:
                entry.update(before_qr_us=before["qr"] * 1e6, before_update_us=before["update"] * 1e6,
                             before=against)
            with open(record, "a") as out:
                out.write(json.dumps(entry) + "\n")
    current.close()
    if worker:
        worker.close()


def main():
    args = sys.argv[1:]
    if args == ["--serve"]:
        serve()
        return
    budget = None
    against = None
    cases = CASES
    if "--t-state" in args:
        at = args.index("--t-state")
        budget = float(args[at + 1])
        del args[at : at + 2]
    if "--against" in args:
        at = args.index("--against")
        against = args[at + 1]
        del args[at : at + 2]
    record = None
    if "--record" in args:
        at = args.index("--record")
        record = args[at + 1]
        del args[at : at + 2]
    if "--cases" in args:
        at = args.index("--cases")
        end = at + 1
        while end < len(args) and args[end].count(",") == 2:
            end += 1
        cases = [tuple(int(x) for x in case.split(",")) for case in args[at + 1 : end]]
        del args[at:end]
    if args:
        print(subprocess.run([args[0]], capture_output=True, text=True, check=True).stdout)
    print(f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; one thread a chain; T = 1", flush=True)
    table(cases, against, record)
    if budget is not None:
        time_to_exact(budget)


if __name__ == "__main__":
    main()
