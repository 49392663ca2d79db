"""The closest-state and top-states searches by the phase tree, in thread-seconds.

    python bench/bench_tree.py                      # the short cases, against the full enumeration
    python bench/bench_tree.py qubits8 t8 real8     # longer cases, the tree alone
    python bench/bench_tree.py --threads 4 qubits9  # the 9-qubit search, on 4 threads
    python bench/bench_tree.py --tree-only          # the short cases, the tree alone
    python bench/bench_tree.py --overall qubits7 pair8  # per_k=False against the default tree
    python bench/bench_tree.py --threads 4 --against /tmp/base/site real8 t8   # against another build
    python bench/bench_tree.py --threads 4 --against /tmp/base/site --check   # the exactness table

Every case is a closest_stabilizer_state search (or, for the top64 cases, a
search of the 64 states of largest fidelity, as the beam pursuit asks for;
the _real_states cases search the real stabilizer states of a real target). A
case with a baseline also runs the full enumeration of the same build
(prune=False, which visits every state with the SIMD kernels): the two
alternate for --rounds rounds, each side keeps its best time, and the row
gives the ratio; with --overall the closest-state cases run with
per_k=False (the overall maximum only) against the default tree. With
--against DIR the baseline is the same search by the velmar_core installed
in DIR (say, the main branch built with pip install --target DIR), run in a
child process in alternate rounds, as is this build (each side in a new
process every round, so that neither is warm where the other is cold): the
row gives both sides' best wall time and CPU time (which a loaded machine
inflates less), states evaluated and the ratios, and asserts that f_max, f_max_per_k (with
per_k) and the witness are the same. --check runs the table of targets
whose results must stay exact at the sizes of a benchmark (random 7 and 8
qubits, real 7 and 8, |T>^7 and ^8, a sum of two stabilizer states, |+>^8)
that way, with both per_k settings. Thread-seconds are wall time times the
threads used. Each row gives the load average (1 minute) before and after:
the machine may be shared, and the figures of a loaded machine are upper
bounds. Where the published branch and bound (arXiv 2406.16673) was timed on
a case on 4 threads beside ours, the row gives its time too.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import hybrids
import velmar_core
from bench_extent import T, power
from hunt_past_bounds import saved_decomposition
from velmar_core import _core

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "results")


def pair8():
    """The part of |T>^8 on states 0 and 3 of the product of the saved
    7-state decomposition of |T>^6 and the pursuit's of |T>^2, refitted: the
    sum of two stabilizer states that an exchange step searches at eight
    qubits (bench/hybrids.py). Its closest states have F about 0.18, the
    best of dimensions 3 to 6 lie near 0.03 to 0.09."""
    state = velmar_core.states.T
    basis, _ = hybrids.product_decomposition(saved_decomposition(state, 6, RESULTS),
                                             saved_decomposition(state, 2, RESULTS))
    coefficients, _ = hybrids.fitted(velmar_core.states.tensor_power(state, 8).amplitudes, list(basis))
    return coefficients[0] * basis[0] + coefficients[3] * basis[3]


def random_state(size, seed=2026, real=False):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=size) + (0j if real else 1j * rng.normal(size=size))
    return v / np.linalg.norm(v)


# name: (target, n, d, baseline?, top-states count or None, closest_stabilizer_state options)
CASES = {
    "qubits6": (lambda: random_state(64), 6, 2, True, None, {}),
    "qubits7": (lambda: random_state(128), 7, 2, True, None, {}),
    "t7": (lambda: power(T, 7), 7, 2, True, None, {}),
    "real7": (lambda: random_state(128, real=True), 7, 2, True, None, {}),
    "real7_real_states": (lambda: random_state(128, real=True), 7, 2, False, None, {"real_states": True}),
    "qutrits4": (lambda: random_state(81), 4, 3, True, None, {}),
    "qutrits5": (lambda: random_state(243), 5, 3, False, None, {}),
    "top64_7": (lambda: random_state(128), 7, 2, False, 64, {}),
    "top64_t7": (lambda: power(T, 7), 7, 2, False, 64, {}),
    "qubits8": (lambda: random_state(256), 8, 2, False, None, {}),
    "t8": (lambda: power(T, 8), 8, 2, False, None, {}),
    "real8": (lambda: random_state(256, real=True), 8, 2, False, None, {}),
    "real8_real_states": (lambda: random_state(256, real=True), 8, 2, False, None, {"real_states": True}),
    "qutrits6": (lambda: random_state(729), 6, 3, False, None, {}),
    "qubits9": (lambda: random_state(512), 9, 2, False, None, {}),
    "pair8": (pair8, 8, 2, False, None, {}),
    "real6": (lambda: random_state(64, real=True), 6, 2, True, None, {}),
    "real9": (lambda: random_state(512, real=True), 9, 2, False, None, {}),
    "t9": (lambda: power(T, 9), 9, 2, False, None, {}),
    "plus8": (lambda: np.full(256, 1 / 16), 8, 2, False, None, {}),
}
CHECK = ["qubits7", "qubits8", "real7", "real8", "t7", "t8", "pair8", "plus8"]

# The published branch and bound's wall times on 4 threads (seconds, as a
# range where it was run more than once), as reported beside ours.
PEER = {"qubits7": "0.26", "t7": "0.18-0.21", "qubits8": "19", "t8": "4.4-4.8", "real8": "0.16-0.20",
        "qubits9": "> 900"}
SHORT = ["qubits6", "qubits7", "t7", "real7", "real7_real_states", "qutrits4", "qutrits5", "top64_7", "top64_t7"]


def load() -> str:
    return f"{os.getloadavg()[0]:.1f}"


def closest(target, n, d, threads, prune, options):
    started = time.perf_counter()
    r = velmar_core.closest_stabilizer_state(target, n, d, threads=threads, verbose=False, prune=prune, **options)
    return time.perf_counter() - started, r


def top(target, n, d, threads, count):
    layout = _core._closest_stabilizer_state_jobs(n, d)
    started = time.perf_counter()
    r = _core._top_stabilizer_states_range(target, n, d, 0, layout["jobs"], count=count, threads=threads)
    return time.perf_counter() - started, r


def child(name: str, threads: int, per_k: bool) -> None:
    """One closest-state search of a case by the velmar_core on sys.path, as JSON."""
    make, n, d, _, _, options = CASES[name]
    cpu = time.process_time()
    seconds, r = closest(make(), n, d, threads, True, dict(options, per_k=per_k))
    print(json.dumps({"seconds": seconds, "cpu_seconds": time.process_time() - cpu, "states_evaluated": r["states_evaluated"], "f_max": r["f_max"],
                      "f_max_per_k": r["f_max_per_k"], "description": r["description"]}))


def against(name: str, threads: int, rounds: int, per_k: bool, site: str, record: str | None) -> None:
    """A case by this build and by the one in `site`, alternating."""
    _, n, d, _, _, _ = CASES[name]
    # Both sides run in a new process each round, so that neither has the
    # warm caches and started threads of the one before.
    here = os.path.dirname(os.path.abspath(__file__))
    ours_site = os.path.dirname(os.path.dirname(os.path.abspath(velmar_core.__file__)))
    command = [sys.executable, os.path.abspath(__file__), "--child", name, "--threads", str(threads)]
    command += [] if per_k else ["--overall"]

    def side(where: str) -> dict:
        # One BLAS thread: NumPy's, spinning after the target is drawn, would
        # count in the child's CPU time.
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([where, here]))
        env.setdefault("OPENBLAS_NUM_THREADS", "1")
        out = subprocess.run(command, env=env, check=True, capture_output=True, text=True, cwd="/")
        return json.loads(out.stdout)

    before = load()
    ours = theirs = ours_cpu = theirs_cpu = float("inf")
    for _ in range(rounds):
        r = side(ours_site)
        ours, ours_cpu = min(ours, r["seconds"]), min(ours_cpu, r["cpu_seconds"])
        base = side(site)
        theirs, theirs_cpu = min(theirs, base["seconds"]), min(theirs_cpu, base["cpu_seconds"])
        assert base["f_max"] == r["f_max"] and base["description"] == r["description"], name
        assert not per_k or base["f_max_per_k"] == r["f_max_per_k"], name
    peer = f"; peer {PEER[name]} s" if name in PEER and per_k else ""
    print(f"{name}: n={n} threads={threads} per_k={per_k}: ours {ours:.3f} s = {ours * threads:.2f} thread-s, "
          f"{r['states_evaluated']:,} evaluated; baseline {theirs:.3f} s = {theirs * threads:.2f} thread-s, "
          f"{base['states_evaluated']:,} evaluated: {theirs / ours:.2f}x; CPU {ours_cpu:.2f} s against "
          f"{theirs_cpu:.2f} s: {theirs_cpu / ours_cpu:.2f}x{peer}; F={r['f_max']:.9f}; "
          f"load {before} -> {load()}", flush=True)
    if record:
        with open(record, "a") as out:
            out.write(json.dumps({"case": name, "n": n, "threads": threads, "per_k": per_k, "ours": ours,
                                  "baseline": theirs, "ours_cpu": ours_cpu,
                                  "baseline_cpu": theirs_cpu, "evaluated": r["states_evaluated"],
                                  "baseline_evaluated": base["states_evaluated"]}) + "\n")


def run(name: str, threads: int, rounds: int, compare: bool, overall: bool) -> None:
    make, n, d, baseline, count, options = CASES[name]
    if overall:
        # The default tree is the baseline of the tree cut by the overall best.
        baseline, options, against = count is None, dict(options, per_k=False), dict(options)
    else:
        baseline, against = baseline and compare, {}
    target = make()
    total = _core._closest_stabilizer_state_jobs(n, d)["states"]
    before = load()
    best_tree = best_full = float("inf")
    for _ in range(rounds if baseline else 1):
        if count is None:
            seconds, r = closest(target, n, d, threads, True, options)
        else:
            seconds, r = top(target, n, d, threads, count)
        best_tree = min(best_tree, seconds)
        if baseline:
            seconds, full = closest(target, n, d, threads, overall, against)
            best_full = min(best_full, seconds)
            assert full["f_max"] == r["f_max"] and full["description"] == r["description"], name
    found = r["f_max"] if count is None else r["states"][0]["fidelity"]
    peer = f"; peer {PEER[name]} s on 4 threads" if name in PEER and not overall else ""
    row = (
        f"{name}: n={n} d={d} threads={threads}: tree {best_tree:.3f} s = {best_tree * threads:.2f} thread-s; "
        f"{r['states_evaluated']:,} of {total:,} states evaluated ({1 - r['states_evaluated'] / total:.9%} cut), "
        f"{r['jobs_pruned']:,} jobs cut whole; F={found:.9f}"
    )
    if baseline:
        row += f"; {'every dimension' if overall else 'full enumeration'} {best_full:.3f} s: {best_full / best_tree:.1f}x"
    print(f"{row}{peer}; load {before} -> {load()}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cases", nargs="*", default=SHORT, help=", ".join(CASES))
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tree-only", action="store_true", help="no full enumeration to compare with")
    parser.add_argument("--overall", action="store_true",
                        help="the tree cut by the best of any dimension (per_k=False), against the default tree")
    parser.add_argument("--against", metavar="DIR", help="the baseline: the velmar_core installed in DIR")
    parser.add_argument("--check", action="store_true", help="with --against: the exactness table, both per_k")
    parser.add_argument("--record", metavar="FILE", help="with --against: append each row to FILE as JSON")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.threads, not args.overall)
        return
    cases = CHECK if args.check else args.cases
    for name in cases:
        if name not in CASES:
            raise SystemExit(f"unknown case {name!r}; cases: {', '.join(CASES)}")
        if args.against:
            for per_k in [True, False] if args.check else [not args.overall]:
                against(name, args.threads, 2 if args.check else args.rounds, per_k, args.against, args.record)
        else:
            run(name, args.threads, args.rounds, not args.tree_only, args.overall)


if __name__ == "__main__":
    main()
