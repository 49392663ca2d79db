"""Exact certificates: the whole certify_decomposition call, and its rational solve
by FLINT's fmpq_mat against SymPy's DomainMatrix over QQ on the same system.

Each case certifies a tensor power of a named state against k random full-support
stabilizer states (the target is not in their span, so the solve reduces every
row), seed 1. Times are the best of ROUNDS, processor time of the process.

    python bench/bench_certify.py
"""
import time

import numpy as np
import sympy
from sympy.polys.matrices import DomainMatrix

import velmar_core
from velmar_core import states
from velmar_core.stabilizers import certify
from velmar_core.stabilizers.tools import _parse

# state, copies, k
CASES = [(states.T, 3, 3), (states.T, 6, 7), (states.T, 8, 12), (states.QUTRIT_T, 3, 6), (states.STRANGE, 4, 8)]
ROUNDS = 3


def random_descriptions(rng, n, p, k):
    period = 4 if p == 2 else p
    return [{"k": n, "offset": [0] * n, "basis": np.eye(n, dtype=int).tolist(), "linear": rng.integers(0, p, n).tolist(),
             "diagonal": rng.integers(0, p, n).tolist(), "cross": rng.integers(0, p, n * (n - 1) // 2).tolist(),
             "quarter": rng.integers(0, period, n).tolist()} for _ in range(k)]


def best(function):
    times = []
    for _ in range(ROUNDS):
        start = time.process_time()
        result = function()
        times.append(time.process_time() - start)
    return min(times), result


def domain_matrix_solve(system):
    """The same consistency test and solution by SymPy's exact row reduction over QQ."""
    columns = len(system[0]) - 1
    rows = [[sympy.QQ(int(c.p), int(c.q)) for c in row] for row in system]
    reduced, pivots = DomainMatrix(rows, (len(rows), columns + 1), sympy.QQ).rref()
    if columns in pivots:
        return None
    return [reduced[r, columns].element if c < columns else None for r, c in enumerate(pivots)]


def main():
    rng = np.random.default_rng(1)
    print(f"{'target':<12} {'k':>3} {'rational system':>16} {'certify':>9} {'fmpq_mat':>9} {'DomainMatrix':>13}")
    for state, copies, k in CASES:
        target = states.tensor_power(state, copies)
        n, p = target.n, target.p
        descriptions = random_descriptions(rng, n, p, k)
        whole, certificate = best(lambda: velmar_core.certify_decomposition(target, descriptions, n, p))
        _, ratios = certify._ratios(target.exact())
        system = certify._system(ratios, [_parse(d, n, p) for d in descriptions], n, p, certificate.field)
        flint_time, flint_solution = best(lambda: certify._solve(system))
        sympy_time, sympy_solution = best(lambda: domain_matrix_solve(system))
        assert (flint_solution is None) == (sympy_solution is None)
        shape = f"{len(system)} x {len(system[0]) - 1}"
        print(f"{target.name:<12} {k:>3} {shape:>16} {whole:>8.3f}s {flint_time:>8.4f}s {sympy_time:>12.4f}s")


if __name__ == "__main__":
    main()
