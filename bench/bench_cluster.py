"""The cluster layer on this machine: a LocalCluster of worker processes against
the local threaded run of the same work, and the rank hunt as a user runs it.

    python bench/bench_cluster.py efficiency [short] [QUBITS]   # efficiency and overhead per task
    python bench/bench_cluster.py hunt [rows]          # chains and time to the first exact decomposition

efficiency: one LocalCluster of W single-threaded worker processes (W = the
cores), against the local call on W threads, on the same work, alternating
local and cluster runs and keeping each side's best: 16 default-schedule
chains of |T>^5 at k = 6, and closest_stabilizer_state of a 6-qubit state (or
of QUBITS qubits, once).
Efficiency = local time / cluster time (the cluster's start-up is reported
on its own). The overhead per task is measured on 400 chains of 17 steps, one
task each.

hunt: find_decomposition on the same cluster for |T>^t, t = 3 ... 6, at
k = chi(|T>^t) = 3, 4, 6, 7, and for |S>^2 (qutrit strange state), under a few
settings; each row gives the index of the first exact chain (chains needed =
index + 1), the chains that ran and the wall time.
"""

import math
import os
import sys
import time

import numpy as np
from distributed import Client, LocalCluster

import velmar_core
from velmar_core import _core


def power(state, t):
    result = np.ones(1, dtype=complex)
    for _ in range(t):
        result = np.kron(result, state)
    return result


T = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
T_REAL = np.array([np.cos(np.pi / 8), np.sin(np.pi / 8)])  # H-type: Clifford-equivalent to T
STRANGE = np.array([0, 1, -1]) / np.sqrt(2)


def timed(function):
    started = time.perf_counter()
    result = function()
    return time.perf_counter() - started, result


def efficiency(client, workers, schedule, qubits):
    target5 = power(T, 5)
    # "short": a fifth of the default schedule's 1,146,000 steps, for a
    # machine too busy for the default one.
    chains = dict(num_chains=16, seed=3, verbose=False, **({"cooling_rate": 0.95} if schedule == "short" else {}))
    rng = np.random.default_rng(6)
    target = rng.normal(size=2**qubits) + 1j * rng.normal(size=2**qubits)
    target /= np.linalg.norm(target)
    layout = _core._closest_stabilizer_state_jobs(qubits, 2)
    cases = [
        (f"16 {schedule}-schedule chains, |T>^5, k = 6", 1,
         lambda: velmar_core.run_sa_pauli_expansion(target5, 5, 2, 6, [], **chains),
         lambda: velmar_core.run_sa_pauli_expansion(target5, 5, 2, 6, [], client=client, **chains),
         lambda a, b: a.cost == b.cost and all((x == y).all() for x, y in zip(a.basis, b.basis))),
        (f"closest_stabilizer_state, {qubits} qubits ({layout['states']:,} states)", 5 if qubits <= 6 else 1,
         lambda: _core.closest_stabilizer_state(target, qubits, 2, verbose=False),
         lambda: velmar_core.closest_stabilizer_state(target, qubits, 2, client=client, verbose=False),
         lambda a, b: a["f_max"] == b["f_max"] and a["description"] == b["description"]),
    ]
    for name, rounds, local, remote, same in cases:
        best = {"local": math.inf, "cluster": math.inf}
        for _ in range(rounds):
            local_seconds, local_result = timed(local)
            remote_seconds, remote_result = timed(remote)
            assert same(local_result, remote_result), name
            best["local"] = min(best["local"], local_seconds)
            best["cluster"] = min(best["cluster"], remote_seconds)
            print(f"  {name}: local {local_seconds:.2f} s, cluster {remote_seconds:.2f} s", flush=True)
        print(f"{name}: local {best['local']:.2f} s, cluster {best['cluster']:.2f} s, "
              f"efficiency {best['local'] / best['cluster']:.1%}", flush=True)

    tiny = dict(cooling_rate=0.5, num_iterations_at_temp=1, num_chains=400, seed=1, verbose=False)
    local_seconds, _ = timed(lambda: velmar_core.run_sa_pauli_expansion(target5, 5, 2, 6, [], **tiny))
    remote_seconds, _ = timed(lambda: velmar_core.run_sa_pauli_expansion(
        target5, 5, 2, 6, [], client=client, chains_per_task=1, **tiny))
    print(f"400 tasks of one 17-step chain: local {local_seconds:.3f} s, cluster {remote_seconds:.3f} s: "
          f"{(remote_seconds - local_seconds) / 400 * 1e3:.2f} ms wall time per task, "
          f"{(remote_seconds * workers - local_seconds * workers) / 400 * 1e3:.2f} ms of worker time per task",
          flush=True)


SHORT = dict(cooling_rate=0.9, num_iterations_at_temp=100)  # about 11,000 steps
MEDIUM = dict(cooling_rate=0.97)  # 378,000 steps, a third of the default
HUNTS = [
    # (name, target, t, p, k, settings name, settings, max_chains)
    ("|T>^3", power(T, 3), 3, 2, 3, "default", {}, 6),
    ("|T>^3", power(T, 3), 3, 2, 3, "short", SHORT, 100),
    ("|T>^3", power(T, 3), 3, 2, 3, "short, clifford_ratio=0.5", dict(SHORT, clifford_ratio=0.5), 100),
    ("|T_real>^3", power(T_REAL, 3), 3, 2, 3, "short, real moves", dict(SHORT, use_real_qubit_moves=True), 100),
    ("|T>^4", power(T, 4), 4, 2, 4, "short, clifford_ratio=0.5", dict(SHORT, clifford_ratio=0.5), 200),
    ("|T_real>^4", power(T_REAL, 4), 4, 2, 4, "short, real moves", dict(SHORT, use_real_qubit_moves=True), 200),
    ("|T>^5", power(T, 5), 5, 2, 6, "short, clifford_ratio=0.5", dict(SHORT, clifford_ratio=0.5), 200),
    ("|T_real>^5", power(T_REAL, 5), 5, 2, 6, "short, real moves", dict(SHORT, use_real_qubit_moves=True), 200),
    ("|T>^6", power(T, 6), 6, 2, 7, "short, clifford_ratio=0.5", dict(SHORT, clifford_ratio=0.5), 200),
    ("|T_real>^6", power(T_REAL, 6), 6, 2, 7, "short, real moves", dict(SHORT, use_real_qubit_moves=True), 200),
    ("|S>^2", power(STRANGE, 2), 2, 3, 2, "short", SHORT, 100),
    ("|S>^2", power(STRANGE, 2), 2, 3, 2, "short, clifford_ratio=0.5", dict(SHORT, clifford_ratio=0.5), 100),
    ("|T>^4", power(T, 4), 4, 2, 4, "default", {}, 12),
    ("|T>^5", power(T, 5), 5, 2, 6, "medium, clifford_ratio=0.5", dict(MEDIUM, clifford_ratio=0.5), 40),
    ("|T>^5", power(T, 5), 5, 2, 6, "medium", MEDIUM, 20),
    ("|T>^5", power(T, 5), 5, 2, 6, "default, fit=update", dict(fit="update"), 40),
    ("|T>^6", power(T, 6), 6, 2, 7, "default, fit=update", dict(fit="update"), 160),
    ("|T>^6", power(T, 6), 6, 2, 7, "medium, fit=update", dict(MEDIUM, fit="update"), 160),
]


def hunt(client, selected):
    print("| target | k | settings | first exact chain | chains run | wall time |")
    print("|---|---|---|---|---|---|", flush=True)
    for number, (name, target, t, p, k, label, settings, max_chains) in enumerate(HUNTS):
        if selected and str(number) not in selected:
            continue
        seconds, found = timed(lambda: velmar_core.find_decomposition(
            target, t, p, k, client=client, seed=1, max_chains=max_chains, verbose=False, **settings))
        chain = str(found.chain) if found.found else f"none in {max_chains}"
        print(f"| {name} | {k} | {label} | {chain} | {found.chains_run} | {seconds:.1f} s |", flush=True)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "efficiency"
    workers = len(os.sched_getaffinity(0))
    seconds, local = timed(lambda: LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None))
    print(f"LocalCluster of {workers} worker processes started in {seconds:.1f} s; load {os.getloadavg()[0]:.1f}",
          flush=True)
    with local, Client(local) as client:
        if mode == "efficiency":
            efficiency(client, workers, sys.argv[2] if len(sys.argv) > 2 else "default",
                       int(sys.argv[3]) if len(sys.argv) > 3 else 6)
        else:
            hunt(client, sys.argv[2:])
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
