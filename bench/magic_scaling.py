"""M_2 of Haar-random qubit states on every thread of the machine: wall time against n, for docs/benchmarks.md.

    python bench/magic_scaling.py --record bench/magic_scaling.jsonl 8 9 10 11 12 13 14 15 16 17 18
    python bench/magic_scaling.py --plot docs/magic_scaling.png bench/magic_scaling.jsonl

Each n appends one row to the record: the wall seconds (best of ROUNDS
rounds below a minute, one round above), the threads, the processor seconds
of the process (what the threads got of the machine, which shares its cores
with other work) and the 1-minute load average before and after. The run is
one call of the core (``verbose=False``), the shifts shared among the
threads; the state is drawn from a seed per n, so rows of separate runs
agree. The figure draws wall x threads (thread-seconds) and the processor
seconds against n, log scale, with each point's load beside it.
"""

import argparse
import json
import os
import time

import numpy as np

import velmar_core

ROUNDS = 3


def haar(size, rng):
    v = rng.normal(size=size) + 1j * rng.normal(size=size)
    return v / np.linalg.norm(v)


def measure(n, threads):
    psi = haar(2**n, np.random.default_rng(n))
    best = None
    load_before = os.getloadavg()[0]
    rounds = ROUNDS
    while rounds:
        wall, cpu = time.monotonic(), time.process_time()
        result = velmar_core.stabilizer_renyi_entropy(psi, n, 2, 2, threads=threads, verbose=False)
        wall, cpu = time.monotonic() - wall, time.process_time() - cpu
        if best is None or wall < best[0]:
            best = (wall, cpu)
        rounds = rounds - 1 if wall < 60 else 0
    return {
        "n": n, "threads": threads, "wall": best[0], "cpu": best[1], "entropy": result["entropy"],
        "load_before": load_before, "load_after": os.getloadavg()[0],
    }


def plot(record, figure):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = sorted((json.loads(line) for line in open(record) if line.strip()), key=lambda r: r["n"])
    ns = [r["n"] for r in rows]
    fig, ax = plt.subplots(figsize=(5.5, 3.6))
    ax.semilogy(ns, [r["wall"] for r in rows], "o-", label="wall seconds")
    ax.semilogy(ns, [r["wall"] * r["threads"] for r in rows], "s--", label="wall x threads")
    ax.semilogy(ns, [r["cpu"] for r in rows], "^:", label="processor seconds")
    for r in rows:
        ax.annotate(f"{(r['load_before'] + r['load_after']) / 2:.0f}", (r["n"], r["wall"]),
                    textcoords="offset points", xytext=(0, -11), ha="center", fontsize=6)
    ax.set_ylim(bottom=min(r["wall"] for r in rows) / 4)
    ax.set_xlabel("n (qubits)")
    ax.set_ylabel("seconds")
    ax.set_title(f"M_2 of a Haar-random state, {rows[0]['threads']} threads (1-min load average below each point)", fontsize=8)
    ax.set_xticks(ns)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(figure, dpi=72)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", help="n to measure, or the record to draw with --plot")
    parser.add_argument("--record", help="the JSON-lines file to append rows to")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--plot", help="draw the record given as the one argument into this PNG")
    args = parser.parse_args()
    if args.plot:
        plot(args.sizes[0], args.plot)
        return
    for n in map(int, args.sizes):
        row = measure(n, args.threads)
        print(json.dumps(row), flush=True)
        if args.record:
            with open(args.record, "a") as file:
                file.write(json.dumps(row) + "\n")


if __name__ == "__main__":
    main()
