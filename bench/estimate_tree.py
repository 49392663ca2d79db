"""An estimate of a closest-state search too long to run, from shares of its jobs.

    python bench/estimate_tree.py 7 3 --whole 0 1 2 3 --share 4=0.01 5=1e-3 6=1e-4 7=1e-4

Searches a random target of n qudits (seeded as bench_tree.py's) dimension by
dimension with per_k=False: the dimensions given with --whole entirely, from
the smallest, then the first share of the jobs of each dimension given with
--share, every range against the best F found so far (as best_per_k). Each
row gives the wall and CPU time, the states evaluated and the time that the
whole dimension would take at the range's rate. The best found before the
largest dimensions lies below the overall best, which the search itself
finds early (the early bar), and a range of a dimension's first jobs pays for
its cosets' roots whatever its share: the estimates are upper bounds.
"""

import argparse
import os
import time

import numpy as np

from velmar_core import _core


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n", type=int)
    parser.add_argument("d", type=int)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--whole", type=int, nargs="*", default=[], help="dimensions searched whole")
    parser.add_argument("--share", nargs="*", default=[], help="k=fraction: the first fraction of k's jobs")
    args = parser.parse_args()
    n, d = args.n, args.d
    rng = np.random.default_rng(2026)
    target = rng.normal(size=d**n) + 1j * rng.normal(size=d**n)
    target /= np.linalg.norm(target)
    layout = _core._closest_stabilizer_state_jobs(n, d)
    first = np.concatenate([[0], np.cumsum(layout["jobs_per_k"])]).tolist()
    shares = [(k, 1.0) for k in args.whole] + [(int(k), float(f)) for k, f in (s.split("=") for s in args.share)]
    best = 0.0
    print(f"n={n} d={d} threads={args.threads}, load {os.getloadavg()[0]:.1f}", flush=True)
    for k, share in shares:
        jobs = first[k + 1] - first[k]
        last = first[k] + max(1, round(jobs * share))
        wall, cpu = time.perf_counter(), time.process_time()
        r = _core._closest_stabilizer_state_range(target, n, d, first[k], last, best_per_k=[best] * (n + 1),
                                                  threads=args.threads, per_k=False)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        best = max(best, *r["f_max_per_k"])
        scale = jobs / (last - first[k])
        print(f"k={k}: {last - first[k]:,} of {jobs:,} jobs: {wall:.1f} s wall, {cpu:.1f} s CPU, "
              f"{r['states_evaluated']:,} states evaluated, {r['jobs_pruned']:,} jobs cut whole; the whole "
              f"dimension about {wall * scale:,.0f} s wall, {cpu * scale:,.0f} s CPU; best so far {best:.9f}; "
              f"load {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
