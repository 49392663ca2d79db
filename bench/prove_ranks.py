"""Proves the exact stabilizer ranks of small magic-state powers and keeps the
proof records in results/ranks/.

    OPENBLAS_NUM_THREADS=1 python bench/prove_ranks.py T^4 --threads 6

Each record holds the target, both bounds, the certified decomposition and,
per k below the lower bound, what was searched (velmar_core.stabilizer_rank's
``proofs``). A known decomposition (of results/, a tensor product of smaller
ones, or the beam pursuit's) is handed to the prover as its upper bound where
the search would not reach it.
"""

import argparse
import datetime
import os
import platform
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

import velmar_core
from velmar_core import states
from velmar_core.files import datafile as _datafile

ROOT = Path(__file__).resolve().parents[1]
RECORDS = ROOT / "results" / "ranks"
KIND = "velmar_core stabilizer rank"
VERSION = 1

# name: (max_k, where the upper bound comes from, or None)
TARGETS: dict[str, tuple[int, str | None]] = {
    "T^2": (2, None),
    "T^3": (3, None),
    "T^4": (3, "T^2 x T^2"),
    "CCZ^1": (2, None),
    "NORRELL^2": (3, None),
    "NORRELL^3": (3, "decomposition-n3-p3-k4-seed2026-chain0.json"),
    "QUTRIT_T^2": (3, None),
    "QUTRIT_T^3": (3, "QUTRIT_T^2 x QUTRIT_T^1"),
    "STRANGE^3": (3, "STRANGE^2 x STRANGE^1"),
    "PHASE_5^1": (3, None),
    "PHASE_5^2": (3, "pursuit:5"),
    "T^5": (2, "pursuit:6"),
}


def target_of(name: str) -> velmar_core.MagicState:
    base, power = name.split("^")
    state = states.phase_state(int(base.split("_")[1])) if base.startswith("PHASE_") else getattr(states, base)
    return states.tensor_power(state, int(power))


def known_of(name: str, source: str | None, threads: int) -> list[dict[str, Any]] | None:
    """The upper bound's stabilizer descriptions: a saved decomposition, a
    tensor product of two proven ones, or the beam pursuit's for k states."""
    if source is None:
        return None
    if source.startswith("pursuit:"):
        target = target_of(name)
        found = velmar_core.pursue_decomposition(
            target.amplitudes, target.n, target.p, int(source[8:]), threads=threads, verbose=False
        )
        return [dict(d) for d in found.descriptions]
    if source.endswith(".json"):
        return [dict(d) for d in velmar_core.load_decomposition(ROOT / "results" / source).descriptions]
    left, right = source.split(" x ")
    halves = []
    for name in (left, right):
        target = target_of(name)
        found = velmar_core.stabilizer_rank(target, target.n, target.p, max_k=3, threads=threads, verbose=False)
        halves.append([velmar_core.stabilizer_state(d, target.n, target.p) for d in found["basis"]])
    n = target_of(left).n + target_of(right).n
    p = target_of(left).p
    known = []
    for a in halves[0]:
        for b in halves[1]:
            d = dict(velmar_core.stabilizer_description(np.kron(a, b), n, p))
            d.pop("phase")
            known.append(d)
    return known


def record_path(name: str) -> Path:
    return RECORDS / f"rank-{name.replace('^', '-')}.json"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("target", choices=sorted(TARGETS))
    parser.add_argument("--threads", type=int, default=3)
    args = parser.parse_args()
    max_k, source = TARGETS[args.target]
    target = target_of(args.target)
    RECORDS.mkdir(parents=True, exist_ok=True)
    checkpoint = RECORDS / f".{record_path(args.target).stem}.checkpoint"
    # The processor time of earlier runs that the checkpoint resumes from.
    spent = checkpoint.with_suffix(".cpu")
    cpu = time.process_time() - (float(spent.read_text()) if spent.exists() else 0.0)
    try:
        result = velmar_core.stabilizer_rank(
            target, target.n, target.p, max_k=max_k, threads=args.threads,
            known=known_of(args.target, source, args.threads),
            checkpoint=checkpoint,
        )
    finally:
        cpu = time.process_time() - cpu
        spent.write_text(repr(cpu))
    payload = {
        "state": args.target, "n": target.n, "p": target.p,
        "target": {"sha256": _datafile.fingerprint(np.asarray(target.amplitudes)),
                   "amplitudes": _datafile.encode_complex(target.amplitudes)},
        "rank_at_least": result["rank_at_least"], "rank_at_most": result["rank_at_most"],
        "upper_bound_from": source or "the search", "field": result["field"],
        "basis": result["basis"], "coefficients": _datafile.encode_complex(np.array(result["coefficients"])),
        "proofs": result["proofs"], "max_k": max_k,
        "metadata": {"threads": args.threads, "elapsed_seconds": result["elapsed_seconds"],
                     "thread_minutes": cpu / 60,
                     "machine": platform.processor() or platform.machine(), "cpus": os.cpu_count(),
                     "date": datetime.date.today().isoformat(), "velmar_core": velmar_core.__version__},
    }
    _datafile.write(record_path(args.target), KIND, VERSION, payload)
    checkpoint.unlink(missing_ok=True)
    spent.unlink()
    print(f"{args.target}: rank at least {result['rank_at_least']}, at most {result['rank_at_most']}, "
          f"{result['elapsed_seconds']:.1f} s on {args.threads} threads, {cpu / 60:.2f} thread-minutes.",
          file=sys.stderr)


if __name__ == "__main__":
    main()
