"""stabilizer_extent on the sizes it is meant for, and against the full cone
program over every stabilizer state.

    python bench/bench_extent.py [CASE ...]   # default: qubits6 qutrits4 full4
    python bench/bench_extent.py t7 qubits7     # the long ones
    python bench/bench_extent.py --threads 4 --searches haar8   # with a line per search
    python bench/bench_extent.py --threads 4 --against /work/base/site haar8   # against another build
    python bench/bench_extent.py --threads 15 --checkpoint /tmp/haar9.json haar9   # resumable

Cases: qubits6 (a random 6-qubit target), t7 (|T>^7, whose extent is
(4 - 2 sqrt 2)^7), qubits7 (a random 7-qubit target), qutrits4 (a random
4-qutrit target), qutrits5 (a random 5-qutrit target), haar8 and haar9
(Haar-random 8- and 9-qubit targets, drawn as the tests draw theirs:
normal pairs as real and imaginary parts, seeded by n; haar8's extent is
11.2810979), real8 and real9 (real Gaussian targets, seeded by n), full4 (a
random 4-qubit target by column generation and by one cone program over all
36,720 stabilizer states, the states listed by the top-states search, not
timed). With --searches, a line per search: its time, the states it kept and
those it evaluated. With --against DIR the same case runs by the
velmar_core installed in DIR (the main branch built with pip install
--target DIR, say) in a child process, alternating with this build (each in
a new process every round) for --rounds rounds, and each side keeps its
best: the row gives both, their ratio in wall time and thread-seconds (wall
time times threads) and the searches' counts. With --checkpoint the run
keeps its progress in the file and resumes from it. Each row gives the load
average (1 minute) before and after the run: the machine may be shared.
"""

import argparse
import json
import os
import subprocess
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


def haar(n, real=False):
    rng = np.random.default_rng(n)
    return rng.normal(size=2**n) if real else rng.normal(size=(2**n, 2)) @ [1, 1j]


CASES = {
    "qubits6": (lambda: random_state(64), 6, 2, None),
    "t7": (lambda: power(T, 7), 7, 2, (4 - 2 * np.sqrt(2)) ** 7),
    "qubits7": (lambda: random_state(128), 7, 2, None),
    "qutrits4": (lambda: random_state(81), 4, 3, None),
    "qutrits5": (lambda: random_state(243), 5, 3, None),
    "haar8": (lambda: haar(8), 8, 2, None),
    "real8": (lambda: haar(8, real=True), 8, 2, None),
    "real9": (lambda: haar(9, real=True), 9, 2, None),
    "haar9": (lambda: haar(9), 9, 2, None),
}


def load() -> str:
    return f"{os.getloadavg()[0]:.1f}"


def counted_searches(lines: bool) -> list[dict]:
    """Each search's time and counts, recorded (and printed, with ``lines``) as it ends."""
    searches: list[dict] = []
    search = _core._top_stabilizer_states_range

    def counted(*arguments, **options):
        started = time.perf_counter()
        found = search(*arguments, **options)
        if arguments[4] > arguments[3]:  # not the check of the arguments
            searches.append({"seconds": time.perf_counter() - started, "kept": len(found["states"]),
                             "evaluated": found["states_evaluated"], "jobs_pruned": found["jobs_pruned"]})
            if lines:
                row = searches[-1]
                print(f"    search {len(searches)}: {row['seconds']:.1f} s, {row['kept']:,} states kept, "
                      f"{row['evaluated']:,} evaluated, {row['jobs_pruned']:,} jobs cut whole", flush=True)
        return found

    _core._top_stabilizer_states_range = counted
    return searches


def measured(name: str, threads: int, verbose: bool, checkpoint: str | None, lines: bool) -> dict:
    """One run of a case, its figures as a dict."""
    make, n, d, _ = CASES[name]
    # With a checkpoint the searches run as tasks over job ranges: its console shows them.
    searches = counted_searches(lines) if checkpoint is None else []
    cpu = time.process_time()
    started = time.perf_counter()
    r = velmar_core.stabilizer_extent(make(), n, d, threads=threads, verbose=verbose, checkpoint=checkpoint)
    return {
        "seconds": time.perf_counter() - started, "cpu_seconds": time.process_time() - cpu,
        **{key: r[key] for key in ("extent", "lower_bound", "upper_bound", "iterations", "searches", "columns",
                                   "states_evaluated", "master_seconds", "search_seconds")},
        "used": len(r["coefficients"]), "per_search": searches,
    }


def row(name: str, threads: int, r: dict) -> str:
    _, n, d, known = CASES[name]
    check = "" if known is None else f", |xi - known| / known = {abs(r['extent'] - known) / known:.1e}"
    evaluated = ", ".join(f"{search['evaluated']:,}" for search in r["per_search"])
    kept = ", ".join(f"{search['kept']:,}" for search in r["per_search"])
    return (
        f"{name}: n={n} d={d} threads={threads} xi={r['extent']:.9f} in [{r['lower_bound']:.9f}, "
        f"{r['upper_bound']:.9f}]{check}; {r['iterations']} passes, {r['searches']} searches, {r['columns']} "
        f"columns, {r['used']} used, {r['states_evaluated']:,} states evaluated "
        f"({evaluated}; kept {kept}); master {r['master_seconds']:.1f} s, "
        f"search {r['search_seconds']:.1f} s, wall {r['seconds']:.1f} s = {r['seconds'] * threads / 60:.2f} "
        f"thread-minutes"
    )


def run(name: str, threads: int, checkpoint: str | None, lines: bool) -> None:
    before = load()
    r = measured(name, threads, True, checkpoint, lines)
    print(f"{row(name, threads, r)}; load {before} -> {load()}", flush=True)


def against(name: str, threads: int, rounds: int, site: str) -> None:
    """A case by this build and by the one in ``site``, alternating, each in a new process."""
    here = os.path.dirname(os.path.abspath(__file__))
    ours_site = os.path.dirname(os.path.dirname(os.path.abspath(velmar_core.__file__)))
    command = [sys.executable, os.path.abspath(__file__), "--child", name, "--threads", str(threads)]

    def side(where: str) -> dict:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([where, here]))
        out = subprocess.run(command, env=env, check=True, capture_output=True, text=True, cwd="/")
        return json.loads(out.stdout)

    before = load()
    ours: dict | None = None
    theirs: dict | None = None
    for _ in range(rounds):
        r = side(ours_site)
        ours = r if ours is None or r["seconds"] < ours["seconds"] else ours
        print(f"  ours: {row(name, threads, r)}; load {load()}", flush=True)
        b = side(site)
        theirs = b if theirs is None or b["seconds"] < theirs["seconds"] else theirs
        print(f"  baseline: {row(name, threads, b)}; load {load()}", flush=True)
    assert ours is not None and theirs is not None
    print(f"{name}: best of {rounds}: ours {ours['seconds'] * threads / 60:.2f} thread-minutes, baseline "
          f"{theirs['seconds'] * threads / 60:.2f}: {theirs['seconds'] / ours['seconds']:.2f}x; xi "
          f"{ours['extent']:.9f} against {theirs['extent']:.9f}; load {before} -> {load()}", flush=True)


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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cases", nargs="*", default=["qubits6", "qutrits4", "full4"], help=", ".join([*CASES, "full4"]))
    parser.add_argument("--threads", type=int, default=0, help="the searches' threads (0: every CPU)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--searches", action="store_true", help="a line per search")
    parser.add_argument("--against", metavar="DIR", help="the baseline: the velmar_core installed in DIR")
    parser.add_argument("--checkpoint", metavar="FILE", help="keep the run's progress in FILE, resume from it")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measured(args.child, args.threads, False, None, False)))
        return
    for name in args.cases:
        if name == "full4":
            full4()
        elif name not in CASES:
            raise SystemExit(f"unknown case {name!r}; cases: {', '.join([*CASES, 'full4'])}")
        elif args.against:
            against(name, args.threads, args.rounds, args.against)
        else:
            run(name, args.threads, args.checkpoint, args.searches)


if __name__ == "__main__":
    main()
