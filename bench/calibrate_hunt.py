"""Calibrates the rank hunt: for each of a few settings of the annealing
chains, the share of chains that reach an exact decomposition (cost at most
1e-9) and the CPU time per success, on planted targets and on known
magic-state ranks, for p = 2, 3 and 5.

    python bench/calibrate_hunt.py [--quick] [--chains N] [--seconds S] [--magic-seconds S]
                                   [--settings NAME,...] [--targets NAME,...] [--per-class N]
                                   [--t7] [--large] [--threads T] [--seed SEED]

Targets:
  planted  normalised sums of k random stabilizer states of n qudits with
           complex normal coefficients; the states come from random Clifford
           circuits on |0...0> (Fourier, the quadratic phase gate and the sum
           gate, drawn here, not by the package), so they are not biased
           towards the search's own moves. Classes "p{p}n{n}k{k}", each with
           a few targets; --large adds sums of 6, 8, 10 and 12 states of 6
           and 7 qubits (p2n6k6 ... p2n7k12), meant for the pursuit's
           settings.
  magic    chi(|N>^3) <= 4 (Norrell), chi(|T3>^2) <= 3 (qutrit T state),
           chi(|T>^6) <= 7, and with --t7 chi(|T>^7) <= 12.

The settings named "pursuit..." run ``pursue_decomposition`` instead, once
per target (it has no seed): a cell's share is then the targets found. Its
searches run on ``--threads`` threads (default 1). Of these, the hybrids of
bench/hybrids.py run once per target within the cell's CPU seconds:
"pursuit-chains" the pursuit (beam 5, 64 candidates) to k - 1 states, then
chains at k from its basis and a random state; "pursuit-k-chains" the same
from the pursuit's k states; "pursuit-exchange" the pursuit to k + 1 states,
then exchange steps from its basis to k, polished round after round;
"pursuit-polish" and "pursuit-k-polish" as the first two with the
exchange's polishing chains (``hybrids.POLISH``), which keep their start.

Chain i of a cell runs ``run_sa_pauli_expansion(..., seed=seed + i * 1000003,
num_chains=1)``, the very call ``velmar_core.find_decomposition`` makes for its
chain i, so a cell's share is the chance that a given chain of a hunt
succeeds. A cell runs chains until it has run ``--chains`` of them or spent
``--seconds`` of CPU time (``--magic-seconds`` for the magic states), at
least one. CPU time is this process's (every thread), so other work on the
machine does not count. "CPU s / success" is the cell's CPU time over its
successes (with none, the time spent, as a lower bound ">").

Every cell prints a line as it ends; the tables at the end aggregate the
cells by class of target (planted classes per p, magic states one by one)
and setting. --quick runs one planted target per class, the magic states
but |T>^6, and four settings (one of them for p = 5 only), in a few
minutes. The settings named "...-phase" run for p > 3 only and "...-real"
for qubits only: elsewhere they repeat the cells without them.
"""

import argparse
import math
import time

import numpy as np

import hybrids
import velmar_core
from hybrids import random_stabilizer_state
from velmar_core import states

STRIDE = 1000003  # the seed stride of the chains of one hunt

MEDIUM = dict(cooling_rate=0.97)  # 378 temperatures of 1000 steps
SHORT = dict(cooling_rate=0.95, num_iterations_at_temp=300)  # 225 temperatures of 300 steps
SETTINGS = {
    # find_decomposition's settings before the calibration: run_sa_pauli_expansion's defaults
    "plain": {},
    "clifford": dict(clifford_ratio=0.3),
    "medium-update": dict(MEDIUM, fit="update"),
    "medium-clifford": dict(MEDIUM, clifford_ratio=0.3),
    "medium-clifford-half": dict(MEDIUM, clifford_ratio=0.5),
    "medium-clifford-update": dict(MEDIUM, clifford_ratio=0.3, fit="update"),
    "medium-clifford-half-update": dict(MEDIUM, clifford_ratio=0.5, fit="update"),
    "short-clifford-update": dict(SHORT, clifford_ratio=0.3, fit="update"),
    "short-clifford-half-update": dict(SHORT, clifford_ratio=0.5, fit="update"),
    "medium-clifford-update-real": dict(MEDIUM, clifford_ratio=0.3, fit="update", use_real_qubit_moves=True),
    "medium-clifford-update-phase": dict(MEDIUM, clifford_ratio=0.3, fit="update", qudit_phase_gate=True),
    "short-clifford-half-update-phase": dict(SHORT, clifford_ratio=0.5, fit="update", qudit_phase_gate=True),
    # find_decomposition's defaults, which depend on p
    "hunt": velmar_core.hunt_defaults,
    # beam pursuit, at its defaults and wider
    "pursuit": dict(beam_width=200, candidates=64),
    "pursuit-wide": dict(beam_width=1000, candidates=256),
    # narrower beams, for 6 and 7 qubits
    "pursuit-beam5": dict(beam_width=5, candidates=64),
    "pursuit-beam20": dict(beam_width=20, candidates=64),
    "pursuit-beam20-candidates256": dict(beam_width=20, candidates=256),
    # hybrids (bench/hybrids.py), within the cell's CPU seconds: the pursuit to k - 1 states (or k) and
    # chains from its basis; the pursuit to k + 1 and exchange steps from its basis to k
    "pursuit-chains": dict(hybrid="pursuit-chains", beam_width=5, candidates=64, missing=1),
    "pursuit-k-chains": dict(hybrid="pursuit-chains", beam_width=5, candidates=64, missing=0),
    "pursuit-exchange": dict(hybrid="exchange", beam_width=5, candidates=64),
    # the same two with the exchange's polishing chains (hybrids.POLISH: a low first temperature keeps the start)
    "pursuit-polish": dict(hybrid="pursuit-chains", beam_width=5, candidates=64, missing=1, polish=True),
    "pursuit-k-polish": dict(hybrid="pursuit-chains", beam_width=5, candidates=64, missing=0, polish=True),
}
QUICK_SETTINGS = ["plain", "medium-clifford-update", "medium-clifford-update-phase", "short-clifford-update"]
QUBIT_ONLY = {"medium-clifford-update-real"}
# The phase gate changes nothing for p = 2, 3: those cells would repeat the ones without it.
ABOVE_3_ONLY = {"medium-clifford-update-phase", "short-clifford-half-update-phase"}

# (p, n, k) of the planted classes, sized so that a chain takes at most a few seconds.
PLANTED = [(2, 3, 3), (2, 4, 4), (2, 4, 6), (3, 2, 3), (3, 3, 4), (3, 4, 4), (5, 2, 2), (5, 2, 3), (5, 3, 4)]
# Classes of --large, for the pursuit: one of its searches takes about 0.2 s at 7 qubits.
LARGE = [(2, 6, 6), (2, 6, 8), (2, 6, 10), (2, 6, 12), (2, 7, 6), (2, 7, 8), (2, 7, 10), (2, 7, 12)]
TARGETS_PER_CLASS = 2


def planted_target(n, p, k, rng):
    coefficients = rng.normal(size=k) + 1j * rng.normal(size=k)
    target = sum(c * random_stabilizer_state(n, p, rng) for c in coefficients)
    return states.normalise(target)


def targets(classes, per_class, with_t6, with_t7, seed):
    found = []
    for p, n, k in classes:
        for index in range(per_class):
            # A generator of each target's own: target #i of a class is the same whatever else runs.
            target = planted_target(n, p, k, np.random.default_rng([seed, p, n, k, index]))
            found.append((f"p{p}n{n}k{k}", f"p{p}n{n}k{k}#{index}", target, n, p, k, "planted"))
    magic = [("|N>^3", states.NORRELL, 3, 4), ("|T3>^2", states.QUTRIT_T, 2, 3)]
    magic += [("|T>^6", states.T, 6, 7)] if with_t6 else []
    magic += [("|T>^7", states.T, 7, 12)] if with_t7 else []
    for name, state, m, k in magic:
        power = states.tensor_power(state, m)
        found.append((name, name, power.amplitudes, power.n, power.p, k, "magic"))
    return found


def cell(target, n, p, k, settings, seed, chains, seconds, threads=1):
    """(successes, chains run, CPU seconds, best cost) of the chains 0, 1, ... of one hunt,
    or of the one pursuit of a pursuit's settings (its searches on ``threads`` threads)."""
    if "hybrid" in settings:
        found = hybrid_cell(target, n, p, k, settings, seed, seconds, threads)
        return int(found.cost <= 1e-9), 1, found.cpu_seconds, found.cost
    if "beam_width" in settings:
        started = time.process_time()
        result = velmar_core.pursue_decomposition(target, n, p, k, threads=threads, verbose=False, **settings)
        return int(result.cost <= 1e-9), 1, time.process_time() - started, result.cost
    successes, spent, best, run = 0, 0.0, math.inf, 0
    while run < chains and (run == 0 or spent < seconds):
        started = time.process_time()
        result = velmar_core.run_sa_pauli_expansion(
            target, n, p, k, [], seed=(seed + run * STRIDE) % 2**64, num_chains=1, verbose=False, **settings
        )
        spent += time.process_time() - started
        run += 1
        successes += result.cost <= 1e-9
        best = min(best, result.cost)
    return successes, run, spent, best


def hybrid_cell(target, n, p, k, settings, seed, seconds, threads):
    """The :class:`hybrids.Found` of one hybrid run on a target, within ``seconds`` of CPU time."""
    beam = dict(beam_width=settings["beam_width"], candidates=settings["candidates"], threads=threads)
    if settings["hybrid"] == "pursuit-chains":
        chains = dict(velmar_core.hunt_defaults(p), **hybrids.POLISH) if settings.get("polish") else None
        return hybrids.pursuit_then_chains(target, n, p, k, head=k - settings["missing"], seed=seed,
                                           seconds=seconds, settings=chains, **beam)
    started = time.process_time()
    above = velmar_core.pursue_decomposition(target, n, p, k + 1, verbose=False, **beam)
    spent = time.process_time() - started
    if len(above.basis) <= k:
        return hybrids.Found(above.basis, above.coefficients, above.cost, spent, [])
    step = hybrids.exchange_step(target, n, p, above.basis, rounds=10**9, seed=seed, threads=threads,
                                 seconds=max(seconds - spent, 0.0))
    return step._replace(cpu_seconds=spent + step.cpu_seconds)


def per_success(successes, spent):
    return f"{spent / successes:.2f}" if successes else f"> {spent:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--chains", type=int, default=None, help="the most chains a cell runs")
    parser.add_argument("--seconds", type=float, default=None, help="CPU seconds after which a planted cell stops")
    parser.add_argument("--magic-seconds", type=float, default=None, help="the same for the magic states")
    parser.add_argument("--settings", default=None, help="comma-separated names of " + ", ".join(SETTINGS))
    parser.add_argument("--targets", default=None, help="comma-separated classes (p3n3k4, |N>^3, ...)")
    parser.add_argument("--per-class", type=int, default=None, help="planted targets per class")
    parser.add_argument("--t7", action="store_true", help="add chi(|T>^7) <= 12")
    parser.add_argument("--large", action="store_true", help="add the planted classes of 6 and 7 qubits")
    parser.add_argument("--threads", type=int, default=1, help="the threads of a pursuit's searches")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()
    chains = args.chains or (4 if args.quick else 12)
    seconds = args.seconds or (3.0 if args.quick else 12.0)
    magic_seconds = args.magic_seconds or (20.0 if args.quick else 120.0)
    names = args.settings.split(",") if args.settings else (QUICK_SETTINGS if args.quick else list(SETTINGS))
    per_class = args.per_class or (1 if args.quick else TARGETS_PER_CLASS)
    chosen = targets(PLANTED + LARGE * args.large, per_class, not args.quick, args.t7, args.seed)
    if args.targets:
        chosen = [t for t in chosen if t[0] in args.targets.split(",")]

    totals = {}  # (class, setting) -> [successes, chains, seconds]
    print("| target | setting | successes / chains | CPU s | CPU s / success | best cost |")
    print("|---|---|---|---|---|---|", flush=True)
    for group, label, target, n, p, k, kind in chosen:
        for name in names:
            if (name in QUBIT_ONLY and p != 2) or (name in ABOVE_3_ONLY and p <= 3):
                continue
            limit = magic_seconds if kind == "magic" else seconds
            magic_chains = max(chains, 400)
            settings = SETTINGS[name](p) if callable(SETTINGS[name]) else SETTINGS[name]
            successes, run, spent, best = cell(
                target, n, p, k, settings, args.seed, magic_chains if kind == "magic" else chains, limit, args.threads
            )
            total = totals.setdefault((group, name), [0, 0, 0.0])
            total[0] += successes
            total[1] += run
            total[2] += spent
            print(f"| {label} | {name} | {successes} / {run} | {spent:.1f} | {per_success(successes, spent)} "
                  f"| {best:.1e} |", flush=True)

    print("\nBy class (share of chains that succeed; CPU s per success):\n")
    groups = list(dict.fromkeys(group for group, _ in totals))
    print("| class | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for group in groups:
        row = []
        for name in names:
            if (group, name) not in totals:
                row.append("")
                continue
            successes, run, spent = totals[group, name]
            row.append(f"{successes}/{run} ({per_success(successes, spent)} s)")
        print(f"| {group} | " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
